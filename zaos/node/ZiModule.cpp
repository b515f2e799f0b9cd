/*
 * Implements ZiModule's pipe operations by forwarding each one to the ring of its pipe:
 * m_Ring[kPipeRead] or m_Ring[kPipeWrite]. The internal buffers are owned here and freed on
 * destruction.
 */
#include "zaos/node/ZiModule.h"

#include <cstdlib>

ZiModule::ZiModule(unsigned classId, unsigned instance, void* owner)
    : ZiNode(classId, instance, owner), m_pInternalBuffer{}, m_Ring{}, m_nInternalBufferSize{} {}

ZiModule::~ZiModule() {
    // Each of the two slots is freed. std::free of a null pointer does nothing, so a direction
    // that was never given a buffer needs no check.
    for (uint8_t*& buffer : m_pInternalBuffer) {
        std::free(buffer);
        buffer = nullptr;
    }
}

uint8_t* ZiModule::GetInternalBuffer(ePipeBufferDirection dir) {
    // The check keeps kPipeBoth and any other value from indexing past the two-element arrays.
    return ValidDirection(dir) ? m_pInternalBuffer[dir] : nullptr;
}

void ZiModule::SetInternalBufferSize(ePipeBufferDirection dir, int size) {
    if (ValidDirection(dir)) m_nInternalBufferSize[dir] = size;
}

void ZiModule::SetInternalBufferPointer(ePipeBufferDirection dir, uint8_t* p) {
    if (ValidDirection(dir)) m_pInternalBuffer[dir] = p;
}

void ZiModule::SetReadDataTypeSize(int elementSize, int elementCount) {
    // The ring gets the pointer held at this moment, so SetInternalBufferPointer must come first.
    // A later pointer change reaches the ring only through another call here.
    m_Ring[kPipeRead].Configure(m_pInternalBuffer[kPipeRead], elementSize, elementCount);
}

void ZiModule::SetWriteDataTypeSize(int elementSize, int elementCount) {
    m_Ring[kPipeWrite].Configure(m_pInternalBuffer[kPipeWrite], elementSize, elementCount);
}

uint8_t* ZiModule::GetReadBuffer() {
    return m_Ring[kPipeRead].ConsumerSlot();
}

int ZiModule::CommitReadBuffer() {
    m_Ring[kPipeRead].ConsumerCommit();
    // Always 0: the ring's result is not passed on.
    return 0;
}

uint8_t* ZiModule::GetReadBufferForWrite() {
    return m_Ring[kPipeRead].ProducerSlot();
}

int ZiModule::CommitReadBufferForWrite() {
    m_Ring[kPipeRead].ProducerCommit();
    return 0;
}

int ZiModule::FlushRead() {
    m_Ring[kPipeRead].Reset();
    return 0;
}

int ZiModule::GetReadSize() {
    return m_Ring[kPipeRead].Size();
}

uint8_t* ZiModule::GetWriteBuffer() {
    return m_Ring[kPipeWrite].ProducerSlot();
}

int ZiModule::CommitWriteBuffer() {
    m_Ring[kPipeWrite].ProducerCommit();
    return 0;
}

uint8_t* ZiModule::GetWriteBufferForRead() {
    return m_Ring[kPipeWrite].ConsumerSlot();
}

int ZiModule::CommitWriteBufferForRead() {
    m_Ring[kPipeWrite].ConsumerCommit();
    return 0;
}

int ZiModule::FlushWrite() {
    m_Ring[kPipeWrite].Reset();
    return 0;
}

int ZiModule::GetWriteSize() {
    return m_Ring[kPipeWrite].Size();
}
