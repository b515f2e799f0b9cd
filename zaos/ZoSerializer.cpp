/*
 * Every multi-byte read or write goes through read or write, which pass the bytes through
 * copyAdjustEndianness and then move position on by the byte count. readValue and writeValue turn
 * a typed value into its raw byte image and back with memcpy, so when swapBytes is set the whole
 * image is reversed at once. Single bytes skip the copy, since byte order cannot change them. No
 * bounds are checked, and position only grows.
 */
#include "zaos/ZoSerializer.h"

#include <cstring>

ZoSerializer::ZoSerializer(uint8_t* buffer_, Endianness endianness)
    : buffer(buffer_), position(0), swapBytes(endianness != eHostOrder) {}

void ZoSerializer::copyAdjustEndianness(uint8_t* destination, uint8_t const* source,
                                        size_t count) const {
    for (size_t i = 0; i < count; ++i) {
        // Swapping reads the source from its end: with count 4, bytes 01 02 03 04 land as 04 03 02
        // 01, since i = 0 takes source[3].
        destination[i] = swapBytes ? source[count - 1 - i] : source[i];
    }
}

void ZoSerializer::read(uint8_t* destination, size_t count) {
    copyAdjustEndianness(destination, buffer + position, count);
    position += count;
}

void ZoSerializer::write(uint8_t const* source, size_t count) {
    copyAdjustEndianness(buffer + position, source, count);
    position += count;
}

// A value's memory image, in host order or reversed.
template <typename T>
T ZoSerializer::readValue() {
    uint8_t image[sizeof(T)];
    read(image, sizeof(T));
    T v;
    // memcpy from a byte image rather than a cast pointer, because buffer + position may not be
    // aligned for T.
    std::memcpy(&v, image, sizeof(T));
    return v;
}

template <typename T>
void ZoSerializer::writeValue(T v) {
    uint8_t image[sizeof(T)];
    std::memcpy(image, &v, sizeof(T));
    write(image, sizeof(T));
}

uint8_t ZoSerializer::readUInt8() {
    // One byte has no order to adjust, so it is taken directly, whatever swapBytes says.
    return buffer[position++];
}
int8_t ZoSerializer::readInt8() {
    return static_cast<int8_t>(buffer[position++]);
}
uint16_t ZoSerializer::readUInt16() {
    return readValue<uint16_t>();
}
int16_t ZoSerializer::readInt16() {
    return readValue<int16_t>();
}
uint32_t ZoSerializer::readUInt32() {
    return readValue<uint32_t>();
}
int32_t ZoSerializer::readInt32() {
    return readValue<int32_t>();
}
float ZoSerializer::readFloat() {
    return readValue<float>();
}
uint64_t ZoSerializer::readUInt64() {
    return readValue<uint64_t>();
}
int64_t ZoSerializer::readInt64() {
    return readValue<int64_t>();
}
double ZoSerializer::readDouble() {
    return readValue<double>();
}

void ZoSerializer::writeUInt8(uint8_t v) {
    buffer[position++] = v;
}
void ZoSerializer::writeInt8(int8_t v) {
    buffer[position++] = static_cast<uint8_t>(v);
}
void ZoSerializer::writeUInt16(uint16_t v) {
    writeValue(v);
}
void ZoSerializer::writeInt16(int16_t v) {
    writeValue(v);
}
void ZoSerializer::writeUInt32(uint32_t v) {
    writeValue(v);
}
void ZoSerializer::writeInt32(int32_t v) {
    writeValue(v);
}
void ZoSerializer::writeFloat(float v) {
    writeValue(v);
}
void ZoSerializer::writeUInt64(uint64_t v) {
    writeValue(v);
}
void ZoSerializer::writeInt64(int64_t v) {
    writeValue(v);
}
void ZoSerializer::writeDouble(double v) {
    writeValue(v);
}
