// ZoSerializer: reads and writes integers, floats and doubles at a moving position in a caller's
// byte buffer, in the host's byte order or reversed.
//
// The buffer is not owned and its size is not known: the caller provides room for every value it
// reads or writes. Each typed read/write moves `position` by the value's size. Nothing is
// reported. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

class ZoSerializer {
public:
    // 1 selects the host's order; every other value the reverse.
    enum Endianness : int { eReversedOrder = 0, eHostOrder = 1 };

    ZoSerializer(uint8_t* buffer, Endianness endianness);
    virtual ~ZoSerializer() {}

    // Copies count bytes, reversed when swapBytes is set; the position does not move.
    void copyAdjustEndianness(uint8_t* destination, uint8_t const* source, size_t count) const;
    void read(uint8_t* destination, size_t count);
    void write(uint8_t const* source, size_t count);

    uint8_t readUInt8();
    int8_t readInt8();
    uint16_t readUInt16();
    int16_t readInt16();
    uint32_t readUInt32();
    int32_t readInt32();
    float readFloat();
    uint64_t readUInt64();
    int64_t readInt64();
    double readDouble();

    void writeUInt8(uint8_t v);
    void writeInt8(int8_t v);
    void writeUInt16(uint16_t v);
    void writeInt16(int16_t v);
    void writeUInt32(uint32_t v);
    void writeInt32(int32_t v);
    void writeFloat(float v);
    void writeUInt64(uint64_t v);
    void writeInt64(int64_t v);
    void writeDouble(double v);

    uint8_t* buffer;
    size_t position;
    bool swapBytes;

private:
    template <typename T>
    T readValue();
    template <typename T>
    void writeValue(T v);
};
