/*
 * Checks ZoSerializer, which reads and writes fixed-size integers, floats and raw bytes through a
 * caller's buffer at a running position, in host or reversed byte order. Each test writes with one
 * serializer and reads back with a second on the same buffer and order, then compares the bytes
 * and the advanced position. The expected images assume a little-endian host: host order puts 0x44
 * first for 0x11223344.
 */
#include "zaos/ZoSerializer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(ZoSerializer, ByteOrderOf32BitValue) {
    struct {
        ZoSerializer::Endianness order;
        Bytes image;
    } const cases[] = {{ZoSerializer::eHostOrder, {0x44, 0x33, 0x22, 0x11}},
                       {ZoSerializer::eReversedOrder, {0x11, 0x22, 0x33, 0x44}},
                       {static_cast<ZoSerializer::Endianness>(7), {0x11, 0x22, 0x33, 0x44}}};
    for (auto const& c : cases) {
        uint8_t buffer[4] = {};
        ZoSerializer out(buffer, c.order);
        out.writeUInt32(0x11223344);
        EXPECT_EQ(out.position, 4u);
        EXPECT_EQ(Bytes(buffer, buffer + 4), c.image);
        ZoSerializer in(buffer, c.order);
        EXPECT_EQ(in.readUInt32(), 0x11223344u);
        EXPECT_EQ(in.position, 4u);
    }
}

TEST(ZoSerializer, BytesAreNeverReversedAndRawWritesAre) {
    uint8_t buffer[5] = {};
    ZoSerializer s(buffer, ZoSerializer::eReversedOrder);
    s.writeUInt8(0xAB);
    s.writeInt8(-2);
    uint8_t const raw[3] = {1, 2, 3};
    // A raw write in reversed order reverses its whole run, so {1, 2, 3} lands as 3, 2, 1, and
    // read reverses it back; single bytes are stored unchanged.
    s.write(raw, 3);
    EXPECT_EQ(Bytes(buffer, buffer + 5), (Bytes{0xAB, 0xFE, 3, 2, 1}));
    ZoSerializer r(buffer, ZoSerializer::eReversedOrder);
    EXPECT_EQ(r.readUInt8(), 0xAB);
    EXPECT_EQ(r.readInt8(), -2);
    uint8_t back[3];
    r.read(back, 3);
    EXPECT_EQ(Bytes(back, back + 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(r.position, 5u);
}

TEST(ZoSerializer, RoundTripEveryTypeInBothOrders) {
    for (auto order : {ZoSerializer::eHostOrder, ZoSerializer::eReversedOrder}) {
        uint8_t buffer[64] = {};
        ZoSerializer w(buffer, order);
        w.writeUInt16(0xBEEF);
        w.writeInt16(-300);
        w.writeInt32(-70000);
        w.writeFloat(1.5f);
        w.writeUInt64(0x0102030405060708ULL);
        w.writeInt64(std::numeric_limits<int64_t>::min());
        w.writeDouble(-0.1);
        // Position advances by each value's width: 2 + 2 + 4 + 4 + 8 + 8 + 8 = 36 bytes.
        EXPECT_EQ(w.position, 2u + 2 + 4 + 4 + 8 + 8 + 8);
        ZoSerializer r(buffer, order);
        EXPECT_EQ(r.readUInt16(), 0xBEEF);
        EXPECT_EQ(r.readInt16(), -300);
        EXPECT_EQ(r.readInt32(), -70000);
        EXPECT_EQ(r.readFloat(), 1.5f);
        EXPECT_EQ(r.readUInt64(), 0x0102030405060708ULL);
        EXPECT_EQ(r.readInt64(), std::numeric_limits<int64_t>::min());
        EXPECT_EQ(r.readDouble(), -0.1);
        EXPECT_EQ(r.position, w.position);
    }
}

TEST(ZoSerializer, FloatsTravelAsIeeeBitPatterns) {
    uint8_t buffer[4];
    // On a little-endian host reversed order writes the most significant byte first, so 1.0f shows
    // its IEEE 754 single-precision bits 0x3F800000.
    ZoSerializer(buffer, ZoSerializer::eReversedOrder).writeFloat(1.0f);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0x3F, 0x80, 0x00, 0x00}));
}

}  // namespace
