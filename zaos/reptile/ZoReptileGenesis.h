// ZoReptileGenesis: the VM's built-in object (class hash 0, instance 0) that carries the result of
// a synchronous call back to the caller.
//
// A synchronous call tile ends with cmi 0, 0, SignalReturnValue(caller id, result). Run on the
// serving VM, SignalReturnValue forges an asynchronous call of ReturnValue with the same two
// words into a tile that goes back where the running tile came from; run on the calling VM,
// ReturnValue stores the result under the caller id (ZoReptile::SignalCallerId), which wakes the
// waiting caller. The other members exist for generated code and do nothing here.
//
// Constructed and owned by ZoReptile. Runs on the thread that runs ZoReptile::Process.
#pragma once

#include "zaos/reptile/ZoReptileProxy.h"

class ZoReptileGenesis : public ZoReptileProxy {
public:
    enum eMember : uint32_t {
        eGetClassInstance = 0,
        eCBGetClassInstance = 1,
        eCBClassLifeCycle = 2,
        eReturnValue = 3,
        eSignalReturnValue = 4,
    };
    static constexpr uint32_t kClassHash = 0;

    explicit ZoReptileGenesis(ZoReptile* vm);

    uint32_t ReptileProcessCallMemberInstance(tReplicativeTile* tile, uint32_t member,
                                              uint32_t* arguments) override;

    template <eProxyOrigin O>
    uint32_t GetClassInstance(uint32_t classHash, uint32_t enumId, tReplicativeTile* pTile) {
        return Member<O>(eGetClassInstance, pTile, {classHash, enumId}, nullptr, [] { return 0u; });
    }
    template <eProxyOrigin O>
    uint32_t CB_GetClassInstance(uint32_t classHash, uint32_t enumId, tReplicativeTile* pTile) {
        return Member<O>(eCBGetClassInstance, pTile, {classHash, enumId}, nullptr,
                         [] { return 0u; });
    }
    template <eProxyOrigin O>
    uint32_t CB_ClassLifeCycle(tReplicativeTile* pTile) {
        return Member<O>(eCBClassLifeCycle, pTile, {}, nullptr, [] { return 0u; });
    }
    // Serving side: stores the value under the caller id; returns the value.
    template <eProxyOrigin O>
    uint32_t ReturnValue(uint32_t callerId, uint32_t value, tReplicativeTile* pTile) {
        return Member<O>(eReturnValue, pTile, {callerId, value}, nullptr, [&] {
            GetVM()->SignalCallerId(callerId, value);
            return value;
        });
    }
    // Serving side: sends ReturnValue(callerId, value) back to the caller of pTile; returns 0.
    template <eProxyOrigin O>
    uint32_t SignalReturnValue(uint32_t callerId, uint32_t value, tReplicativeTile* pTile) {
        return Member<O>(eSignalReturnValue, pTile, {callerId, value}, nullptr, [&] {
            ReturnValue<eOriginAsync>(callerId, value, pTile);
            return 0u;
        });
    }

    static uint32_t ReptileGetRPCMemberHash(uint32_t index);
    static int ReptileGetRPCMemberArgc(uint32_t index);
    static char const* ReptileGetRPCMemberSignature(uint32_t index);
    static char const* ReptileGetRPCMemberStreamConstructionMeta(uint32_t index);
    static uint32_t ReptileGetRPCProxyHash(bool alternate);
};
