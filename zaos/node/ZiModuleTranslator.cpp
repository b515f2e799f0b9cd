/*
 * Routes elements between two modules. In each end point the first place holds a source module's
 * tunnel and the second a destination module's tunnel. Process moves one element from end point
 * i's source into end point 1 - i's destination, then runs both tunnels' own Process. Register,
 * UnRegister and Trigger select end points through EndPointRange, so a selector out of range
 * touches nothing.
 */
#include "zaos/node/ZiModuleTranslator.h"

#include <cstring>

ZiModuleTranslator::ZiModuleTranslator(unsigned classId, unsigned instance, void* owner)
    : ZiNode(classId, instance, owner), m_pEndPoints{} {}

ZiModuleTranslator::~ZiModuleTranslator() {
    // Only nulls the places; the tunnels are neither deleted nor told.
    UnRegisterAllEndPoints();
}

void ZiModuleTranslator::EndPointRange(eEndPoint endPoint, int& first, int& last) {
    first = 0;
    last = 0;
    // kEndPoint1 gives [1, 2), kEndPointBoth gives [0, 2), and any other value gives [0, 0), so
    // callers loop zero times.
    if (endPoint == kEndPoint0 || endPoint == kEndPoint1) {
        first = endPoint;
        last = endPoint + 1;
    } else if (endPoint == kEndPointBoth) {
        last = kEndPoints;
    }
}

bool ZiModuleTranslator::FilterData(uint8_t* source, unsigned sourceSize, uint8_t* destination,
                                    unsigned destinationSize) {
    // With a 2-byte source and a 4-byte destination, n is 2: two bytes are copied and two cleared.
    unsigned const n = sourceSize < destinationSize ? sourceSize : destinationSize;
    if (n > 0) std::memcpy(destination, source, n);
    // The slot may hold an earlier element (or whatever its buffer held): a narrower element
    // fills it whole, zero-extended.
    if (destinationSize > n) std::memset(destination + n, 0, destinationSize - n);
    return true;
}

int ZiModuleTranslator::Trigger(eEndPoint endPoint, ZiModule::ePipeBufferDirection dir) {
    int first, last;
    EndPointRange(endPoint, first, last);
    for (int e = first; e < last; ++e) {
        for (ZiModuleTunnel* tunnel : m_pEndPoints[e]) {
            if (tunnel == nullptr) continue;
            int const served = tunnel->GetDirection();
            // A request of kPipeBoth, or a tunnel serving kPipeBoth, matches; otherwise the
            // directions must be equal.
            if (dir == ZiModule::kPipeBoth || served == ZiModule::kPipeBoth || served == dir) {
                tunnel->RqTransfer();
            }
        }
    }
    return 1;
}

bool ZiModuleTranslator::RegisterEndPoint(eEndPoint endPoint, ZiModuleTunnel* tunnel) {
    if (tunnel == nullptr) return false;
    int first, last;
    EndPointRange(endPoint, first, last);
    bool stored = false;
    for (int e = first; e < last; ++e) {
        // The break leaves only the inner loop, so kEndPointBoth stores the tunnel once in each
        // end point. A full end point stores nothing, and a tunnel already present takes another
        // empty place.
        for (ZiModuleTunnel*& place : m_pEndPoints[e]) {
            if (place == nullptr) {
                place = tunnel;
                stored = true;
                break;
            }
        }
    }
    return stored;
}

bool ZiModuleTranslator::UnRegisterEndPoint(eEndPoint endPoint, ZiModuleTunnel* tunnel) {
    if (tunnel == nullptr) return false;
    int first, last;
    EndPointRange(endPoint, first, last);
    bool cleared = false;
    for (int e = first; e < last; ++e) {
        // No break: every place holding the tunnel is cleared, duplicates included.
        for (ZiModuleTunnel*& place : m_pEndPoints[e]) {
            if (place == tunnel) {
                place = nullptr;
                cleared = true;
            }
        }
    }
    return cleared;
}

void ZiModuleTranslator::UnRegisterAllEndPoints() {
    for (auto& endPoint : m_pEndPoints) {
        for (ZiModuleTunnel*& place : endPoint) place = nullptr;
    }
}

// Moves the oldest element of end point `from`'s source module into end point `to`'s
// destination module.
void ZiModuleTranslator::MoveOne(int from, int to) {
    // The source place must be filled; Process checks it before calling.
    ZiModule* source = m_pEndPoints[from][0]->GetModule();
    if (source->GetReadSize() <= 0) return;
    ZiModuleTunnel* sink = m_pEndPoints[to][1];
    if (sink == nullptr || sink->GetModule() == nullptr) return;
    ZiModule* destination = sink->GetModule();

    // Only into a free slot: a commit into a full pipe would drop what the destination has
    // still to send. The element waits in its source pipe until the destination has room.
    ZoRingBuffer const& pending = destination->GetRing(ZiModule::kPipeWrite);
    // The ring counts as full one element below its element count: with 8 slots, moving stops at 7
    // pending.
    if (pending.Size() >= pending.m_nElementCount - 1) return;
    uint8_t* out = destination->GetWriteBuffer();
    uint8_t* in = source->GetReadBuffer();
    // A destination pipe without slots takes nothing: the element waits.
    if (out == nullptr || in == nullptr) return;
    unsigned const inSize =
        static_cast<unsigned>(source->GetRing(ZiModule::kPipeRead).m_nElementSize);
    unsigned const outSize =
        static_cast<unsigned>(destination->GetRing(ZiModule::kPipeWrite).m_nElementSize);
    // On false neither pipe is committed, so the element stays in its source pipe.
    if (!FilterData(in, inSize, out, outSize)) return;
    destination->CommitWriteBuffer();
    // The source element is released only after the destination slot is committed.
    source->CommitReadBuffer();
    sink->RqTransfer();
}

void ZiModuleTranslator::Process() {
    for (int i = 0; i < kEndPoints; ++i) {
        ZiModuleTunnel* source = m_pEndPoints[i][0];
        if (source == nullptr || source->GetModule() == nullptr) continue;
        // 1 - i pairs end point 0's source with end point 1's destination, and the reverse.
        MoveOne(i, 1 - i);
        if (m_pEndPoints[i][0] != nullptr) m_pEndPoints[i][0]->Process();
        if (m_pEndPoints[i][1] != nullptr) m_pEndPoints[i][1]->Process();
    }
}
