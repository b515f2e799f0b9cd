// ZiModuleTranslator: moves elements between the pipes of two modules.
//
// The translator has two end points of two tunnel places each. In a module pipe the first place
// of an end point holds the tunnel of that module's read pipe (the source), the second the
// tunnel of its write pipe (the destination). Process() moves at most one element in each
// direction: the oldest element of end point i's module read pipe goes, through FilterData, into
// a free slot of the other end point's module write pipe, and that tunnel is asked to transfer.
// While that pipe is full the element waits in its read pipe (nothing the destination has still
// to send is overwritten).
// A derived translator overrides FilterData to transform elements or to hold them back.
//
// Thread rules: none; driven by the owner's polling thread.
#pragma once

#include <cstdint>

#include "zaos/node/ZiModule.h"
#include "zaos/node/ZiModuleTunnel.h"
#include "zaos/node/ZiNode.h"

class ZiModuleTranslator : public ZiNode {
public:
    enum eEndPoint : int { kEndPoint0 = 0, kEndPoint1 = 1, kEndPointBoth = 2 };
    static constexpr int kEndPoints = 2;
    static constexpr int kPlaces = 2;

    ZiModuleTranslator() : ZiModuleTranslator(kClassIdNone, 0, nullptr) {}
    ZiModuleTranslator(unsigned classId, unsigned instance, void* owner);

    // The order of these virtual operations is part of the translator contract.
    // Clears the end-point table.
    ~ZiModuleTranslator() override;
    int Init(ZiNodeConfig const&) override { return 0; }
    void Exit() override {}
    // One transfer step in each direction.
    void Process() override;
    uint32_t GetFeatures() override { return 0xFFFFFFFFu; }
    // Fills destination from source; false holds the element back. The default copies
    // min(sourceSize, destinationSize) bytes and clears the rest of the destination (a narrower
    // element arrives zero-extended in host byte order, a wider one cut to its first bytes).
    virtual bool FilterData(uint8_t* source, unsigned sourceSize, uint8_t* destination,
                            unsigned destinationSize);
    // Calls RqTransfer() of the end point's tunnels that serve `dir` (kPipeBoth: all). Returns 1.
    virtual int Trigger(eEndPoint endPoint, ZiModule::ePipeBufferDirection dir);
    // Puts the tunnel in the first empty place of the end point (of both for kEndPointBoth);
    // true when it was stored at least once.
    virtual bool RegisterEndPoint(eEndPoint endPoint, ZiModuleTunnel* tunnel);
    // Clears every place of the end point holding the tunnel (pointers are only compared); true
    // when a place was cleared.
    virtual bool UnRegisterEndPoint(eEndPoint endPoint, ZiModuleTunnel* tunnel);
    virtual void UnRegisterAllEndPoints();

    // The tunnel registered at a place of an end point; null when empty or out of range.
    ZiModuleTunnel* GetEndPoint(int endPoint, int place) const {
        bool const inRange =
            endPoint >= 0 && endPoint < kEndPoints && place >= 0 && place < kPlaces;
        return inRange ? m_pEndPoints[endPoint][place] : nullptr;
    }

private:
    // End points selected by `endPoint`: [first, last); empty for a value out of range.
    static void EndPointRange(eEndPoint endPoint, int& first, int& last);
    void MoveOne(int from, int to);

    ZiModuleTunnel* m_pEndPoints[kEndPoints][kPlaces];
};
