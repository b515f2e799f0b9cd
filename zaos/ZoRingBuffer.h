// ZoRingBuffer: a ring of fixed-size elements over a buffer that someone else owns.
//
// The record is shared by the module pipes (ZiModule), the logger and the telnet stream; each
// applies its own discipline to the fields. The helpers below are the module pipes' discipline:
// the element count is a power of two, one slot stays free (a ring of N slots holds at most
// N - 1 elements) and the newest element always wins: a producer commit into a full ring drops
// the oldest element and counts an overrun (the count stops at INT_MAX).
//
// A ring without slots (count 0, or no buffer) offers no slot: the slot getters return null and
// commits do nothing.
//
// Thread rules: none. One producer and one consumer, on the same thread.
#pragma once

#include <climits>
#include <cstdint>

class ZoRingBuffer {
public:
    ZoRingBuffer() = default;
    virtual ~ZoRingBuffer() {}  // the buffer belongs to the owner

    // Empties the ring and clears the overrun count; the geometry stays.
    void Reset() {
        m_nWriteIndex = 0;
        m_nReadIndex = 0;
        m_nOverrunCount = 0;
    }

    // Resets, then takes the geometry when count is a power of two (1, 2, 4, ...) and the
    // element size is positive. Returns false (geometry unchanged) otherwise: slots of no size
    // would all share one address. `buffer` must hold count * size bytes.
    bool Configure(uint8_t* buffer, int elementSize, int elementCount) {
        Reset();
        if (elementSize <= 0) return false;
        if (elementCount <= 0 || (elementCount & (elementCount - 1)) != 0) return false;
        int log2 = 0;
        while ((1 << log2) < elementCount) ++log2;
        m_pBuffer = buffer;
        m_nElementCount = elementCount;
        m_nElementSize = elementSize;
        m_nLog2Count = log2;
        return true;
    }

    bool HasSlots() const { return m_nElementCount > 0 && m_pBuffer != nullptr; }

    // The producer's slot at the write index.
    uint8_t* ProducerSlot() const { return HasSlots() ? SlotAt(m_nWriteIndex) : nullptr; }

    // Publishes the producer's slot; a full ring drops its oldest element.
    void ProducerCommit() {
        if (!HasSlots()) return;
        int const mask = m_nElementCount - 1;
        m_nWriteIndex = (m_nWriteIndex + 1) & mask;
        if (m_nWriteIndex == m_nReadIndex) {
            if (m_nOverrunCount < INT_MAX) ++m_nOverrunCount;  // stops at its top, never wraps
            m_nReadIndex = (m_nWriteIndex + 1) & mask;
        }
    }

    // The oldest element, or null when the ring is empty.
    uint8_t* ConsumerSlot() const {
        return HasSlots() && m_nReadIndex != m_nWriteIndex ? SlotAt(m_nReadIndex) : nullptr;
    }

    // Consumes the oldest element; nothing on an empty ring (the read index never passes the
    // write index).
    void ConsumerCommit() {
        if (!HasSlots() || m_nReadIndex == m_nWriteIndex) return;
        m_nReadIndex = (m_nReadIndex + 1) & (m_nElementCount - 1);
    }

    // The number of elements waiting.
    int Size() const {
        int d = m_nWriteIndex - m_nReadIndex;
        if (d < 0) d += 1 << m_nLog2Count;
        return d;
    }

    // Fields, in record order; public for the rings with disciplines of their own.
    uint8_t* m_pBuffer = nullptr;
    int m_nWriteIndex = 0;
    int m_nReadIndex = 0;
    int m_nElementCount = 0;
    int m_nElementSize = 0;
    int m_nLog2Count = 0;
    int m_nOverrunCount = 0;

private:
    uint8_t* SlotAt(int index) const {
        return m_pBuffer + static_cast<long>(index) * m_nElementSize;
    }
};
