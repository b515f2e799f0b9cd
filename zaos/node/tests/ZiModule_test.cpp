/*
 * Tests a module's ring-buffer pipes through ZoHW. The fixture gives each pipe a calloc'ed buffer
 * and its element geometry, and helpers produce 4-byte elements into the read pipe and peek at its
 * oldest one. The cases cover an empty pipe, overrun of a full ring, index wrap, refused geometry
 * changes, the write pipe's consuming side, a one-slot ring and an unconfigured module.
 */
#include "zaos/node/ZiModule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "zaos/ZoRingBuffer.h"
#include "zaos/node/tests/NodeConfigHelper.h"

namespace {

// A module with malloc'ed pipes of `count` elements of `size` bytes.
class Module : public ::testing::Test {
protected:
    void SetUpPipe(ZiModule::ePipeBufferDirection dir, int size, int count) {
        // Never freed here; the module frees its buffers, which the last test checks through the
        // leak sanitizer.
        auto* buffer = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size * count), 1));
        m_Hw.SetInternalBufferPointer(dir, buffer);
        m_Hw.SetInternalBufferSize(dir, size * count);
        if (dir == ZiModule::kPipeRead) {
            m_Hw.SetReadDataTypeSize(size, count);
        } else {
            m_Hw.SetWriteDataTypeSize(size, count);
        }
    }
    // Produces one 4-byte element into the read pipe.
    void Produce(uint32_t value) {
        uint8_t* slot = m_Hw.GetReadBufferForWrite();
        ASSERT_NE(slot, nullptr);
        std::memcpy(slot, &value, sizeof value);
        EXPECT_EQ(m_Hw.CommitReadBufferForWrite(), 0);
    }
    // Peeks without committing; an empty pipe gives 0 because GetReadBuffer then returns null.
    uint32_t Oldest() {
        uint8_t* slot = m_Hw.GetReadBuffer();
        uint32_t value = 0;
        if (slot != nullptr) std::memcpy(&value, slot, sizeof value);
        return value;
    }

    ZoHW m_Hw;
};

TEST_F(Module, ANewPipeIsEmpty) {
    SetUpPipe(ZiModule::kPipeRead, 4, 8);
    EXPECT_EQ(m_Hw.GetReadSize(), 0);
    EXPECT_EQ(m_Hw.GetReadBuffer(), nullptr);
    // On an empty ring the producer's slot is the start of the internal buffer.
    EXPECT_EQ(m_Hw.GetReadBufferForWrite(), m_Hw.GetInternalBuffer(ZiModule::kPipeRead));
}

TEST_F(Module, AFullRingDropsItsOldestElement) {
    SetUpPipe(ZiModule::kPipeRead, 4, 8);
    // An 8-slot ring holds 7 elements here; the eighth produce below is the first overrun.
    for (uint32_t v = 1; v <= 7; ++v) Produce(v);
    EXPECT_EQ(m_Hw.GetReadSize(), 7);
    EXPECT_EQ(m_Hw.GetRing(ZiModule::kPipeRead).m_nOverrunCount, 0);

    // The oldest element, 1, is dropped, so the count stays 7 and the overrun count becomes 1.
    Produce(8);
    EXPECT_EQ(m_Hw.GetReadSize(), 7);
    EXPECT_EQ(m_Hw.GetRing(ZiModule::kPipeRead).m_nOverrunCount, 1);
    EXPECT_EQ(Oldest(), 2u);

    for (uint32_t expected = 2; expected <= 8; ++expected) {
        EXPECT_EQ(Oldest(), expected);
        EXPECT_EQ(m_Hw.CommitReadBuffer(), 0);
    }
    EXPECT_EQ(m_Hw.GetReadBuffer(), nullptr);

    // FlushRead also resets the overrun count to 0.
    EXPECT_EQ(m_Hw.FlushRead(), 0);
    EXPECT_EQ(m_Hw.GetRing(ZiModule::kPipeRead).m_nOverrunCount, 0);
}

TEST_F(Module, IndicesWrapWithTheMask) {
    // Three produce and consume pairs move both indices to 3, so 10 lands in slot 3 and 11 wraps
    // to slot 0.
    SetUpPipe(ZiModule::kPipeRead, 4, 4);
    for (uint32_t v = 0; v < 3; ++v) {
        Produce(v);
        m_Hw.CommitReadBuffer();
    }
    Produce(10);
    Produce(11);
    EXPECT_EQ(m_Hw.GetReadSize(), 2);
    EXPECT_EQ(Oldest(), 10u);
}

TEST_F(Module, ARefusedCountResetsThePipeButKeepsItsGeometry) {
    SetUpPipe(ZiModule::kPipeWrite, 4, 8);
    uint8_t* const buffer = m_Hw.GetInternalBuffer(ZiModule::kPipeWrite);
    // Counts 6, 0 and -4 each leave the geometry at 8 elements of 4 bytes; two elements go in
    // first so each pass shows the ring is still emptied.
    for (int count : {6, 0, -4}) {
        m_Hw.CommitWriteBuffer();
        m_Hw.CommitWriteBuffer();
        ASSERT_EQ(m_Hw.GetWriteSize(), 2);
        m_Hw.SetWriteDataTypeSize(2, count);
        ZoRingBuffer const& ring = m_Hw.GetRing(ZiModule::kPipeWrite);
        EXPECT_EQ(m_Hw.GetWriteSize(), 0) << count;
        EXPECT_EQ(ring.m_nElementCount, 8);
        EXPECT_EQ(ring.m_nElementSize, 4);
        EXPECT_EQ(ring.m_nLog2Count, 3);
        EXPECT_EQ(ring.m_pBuffer, buffer);
        EXPECT_EQ(ring.m_nWriteIndex, 0);
        EXPECT_EQ(ring.m_nReadIndex, 0);
    }
}

TEST_F(Module, WritePipeIsConsumedByTheModule) {
    SetUpPipe(ZiModule::kPipeWrite, 2, 4);
    // GetWriteBuffer is the producing side of the write pipe; GetWriteBufferForRead is the
    // module's consuming side.
    uint8_t* slot = m_Hw.GetWriteBuffer();
    ASSERT_NE(slot, nullptr);
    slot[0] = 0xAB;
    m_Hw.CommitWriteBuffer();
    EXPECT_EQ(m_Hw.GetWriteSize(), 1);
    ASSERT_NE(m_Hw.GetWriteBufferForRead(), nullptr);
    EXPECT_EQ(m_Hw.GetWriteBufferForRead()[0], 0xAB);
    m_Hw.CommitWriteBufferForRead();
    EXPECT_EQ(m_Hw.GetWriteSize(), 0);
    EXPECT_EQ(m_Hw.GetWriteBufferForRead(), nullptr);
    EXPECT_EQ(m_Hw.FlushWrite(), 0);
}

TEST_F(Module, ARingOfOneSlotHoldsNothing) {
    // A one-slot ring holds nothing: each produce counts as one more overrun and nothing becomes
    // readable.
    SetUpPipe(ZiModule::kPipeRead, 4, 1);
    for (int i = 1; i <= 3; ++i) {
        Produce(static_cast<uint32_t>(i));
        EXPECT_EQ(m_Hw.GetReadSize(), 0);
        EXPECT_EQ(m_Hw.GetRing(ZiModule::kPipeRead).m_nOverrunCount, i);
    }
    EXPECT_EQ(m_Hw.GetReadBuffer(), nullptr);
}

TEST(ModuleWithoutSlots, OffersNoSlotAndIgnoresCommits) {
    ZoHW unset;  // count 0: never configured
    EXPECT_EQ(unset.GetReadBufferForWrite(), nullptr);
    EXPECT_EQ(unset.GetWriteBuffer(), nullptr);
    EXPECT_EQ(unset.GetReadBuffer(), nullptr);
    EXPECT_EQ(unset.GetWriteBufferForRead(), nullptr);
    // Commits on an unconfigured pipe are accepted and change nothing.
    unset.CommitReadBufferForWrite();
    unset.CommitWriteBuffer();
    unset.CommitReadBuffer();
    EXPECT_EQ(unset.GetReadSize(), 0);
    EXPECT_EQ(unset.GetWriteSize(), 0);
    EXPECT_EQ(unset.GetRing(ZiModule::kPipeRead).m_nOverrunCount, 0);

    ZoHW noBuffer;  // a geometry but no buffer
    noBuffer.SetReadDataTypeSize(4, 8);
    // Without a buffer no producer slot is offered, even with a valid geometry.
    EXPECT_EQ(noBuffer.GetReadBufferForWrite(), nullptr);
}

TEST_F(Module, ConsumerCommitOnAnEmptyPipeChangesNothing) {
    SetUpPipe(ZiModule::kPipeRead, 4, 4);
    // The read index must stay put here, so the element produced next is the oldest one.
    m_Hw.CommitReadBuffer();
    EXPECT_EQ(m_Hw.GetReadSize(), 0);
    Produce(5);
    EXPECT_EQ(Oldest(), 5u);
}

TEST(ZoHW, IsTheSmallestConcreteModule) {
    ZoHW hw(0, 0, &hw);
    EXPECT_EQ(hw.GetFeatures(), 0xFFFFFFFFu);
    EXPECT_EQ(hw.Init(TestNodeConfig(1)), 1);
    EXPECT_EQ(hw.GetOwner(), &hw);
    // kPipeBoth names no single buffer: the getter gives null and the setter below ignores it.
    EXPECT_EQ(hw.GetInternalBuffer(ZiModule::kPipeBoth), nullptr);
    hw.SetInternalBufferPointer(ZiModule::kPipeBoth, nullptr);  // ignored
    // Both buffers are freed with the module (checked by the leak sanitizer).
    hw.SetInternalBufferPointer(ZiModule::kPipeRead, static_cast<uint8_t*>(std::malloc(16)));
    hw.SetInternalBufferPointer(ZiModule::kPipeWrite, static_cast<uint8_t*>(std::malloc(16)));
}

}  // namespace
