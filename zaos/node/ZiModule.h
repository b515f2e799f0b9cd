// ZiModule: a node that moves data through two pipes of fixed-size elements.
//
// The read pipe holds what the module received, for its user (the module produces with
// GetReadBufferForWrite / CommitReadBufferForWrite, the user consumes with GetReadBuffer /
// CommitReadBuffer). The write pipe holds what the user gives the module to send (the user
// produces with GetWriteBuffer / CommitWriteBuffer, the module consumes with
// GetWriteBufferForRead / CommitWriteBufferForRead). Each pipe is a ZoRingBuffer of
// 2^k elements over an internal buffer that the module owns: set it with
// SetInternalBufferPointer (allocated with malloc or realloc; the destructor frees it), then fix
// the geometry with SetReadDataTypeSize / SetWriteDataTypeSize. A full pipe drops its oldest
// element and counts an overrun; an empty pipe, or one without slots, yields null.
//
// Thread rules: none. One producer and one consumer per pipe, on the thread polling the module.
#pragma once

#include <cstdint>

#include "zaos/node/ZiNode.h"
#include "zaos/ZoRingBuffer.h"

class ZiModule : public ZiNode {
public:
    enum ePipeBufferDirection : int { kPipeRead = 0, kPipeWrite = 1, kPipeBoth = 2 };

    ZiModule(unsigned classId, unsigned instance, void* owner);
    ZiModule() : ZiModule(kClassIdNone, 0, nullptr) {}
    // Frees the internal buffers that are set.
    ~ZiModule() override;

    // The order of these virtual operations is part of the module contract (after ZiNode's).
    // `dir` is kPipeRead or kPipeWrite; other values are ignored (null for the getter).
    virtual uint8_t* GetInternalBuffer(ePipeBufferDirection dir);
    // Stored for the module's own use; the framework does not read it.
    virtual void SetInternalBufferSize(ePipeBufferDirection dir, int size);
    // The module takes ownership of p (malloc'ed); the previous buffer is not freed.
    virtual void SetInternalBufferPointer(ePipeBufferDirection dir, uint8_t* p);
    // Empty the pipe, then take the geometry when count is a power of two (silently keep the
    // previous one otherwise). The internal buffer must hold count * size bytes.
    virtual void SetReadDataTypeSize(int elementSize, int elementCount);
    virtual void SetWriteDataTypeSize(int elementSize, int elementCount);
    virtual uint8_t* GetReadBuffer();
    virtual int CommitReadBuffer();
    virtual uint8_t* GetReadBufferForWrite();
    virtual int CommitReadBufferForWrite();
    virtual int FlushRead();
    virtual int GetReadSize();
    virtual uint8_t* GetWriteBuffer();
    virtual int CommitWriteBuffer();
    virtual uint8_t* GetWriteBufferForRead();
    virtual int CommitWriteBufferForRead();
    virtual int FlushWrite();
    virtual int GetWriteSize();

    // The ring of a pipe (kPipeRead or kPipeWrite), e.g. for its element size or overrun count.
    ZoRingBuffer const& GetRing(ePipeBufferDirection dir) const { return m_Ring[dir == 1 ? 1 : 0]; }

protected:
    static bool ValidDirection(int dir) { return dir == kPipeRead || dir == kPipeWrite; }

    uint8_t* m_pInternalBuffer[2];
    ZoRingBuffer m_Ring[2];
    int m_nInternalBufferSize[2];
};

// The smallest concrete module: no factory, no device, all 32 feature bits.
class ZoHW : public ZiModule {
public:
    ZoHW() = default;
    ZoHW(unsigned classId, unsigned instance, void* owner) : ZiModule(classId, instance, owner) {}

    int Init(ZiNodeConfig const&) override { return 1; }
    void Exit() override {}
    void Process() override {}
    uint32_t GetFeatures() override { return 0xFFFFFFFFu; }
};
