/*
 * Dispatches incoming calls on the VM's built-in object and answers its RPC metadata queries. The
 * kMembers table, in eMember order, supplies each member's hash, argument count and signature to
 * the static Reptile* lookups through the Meta helpers of ZoReptileProxy, while
 * ReptileProcessCallMemberInstance routes a member index to its handler with server origin.
 */
#include "zaos/reptile/ZoReptileGenesis.h"

namespace {

ZoReptileProxy::tMemberMeta const kMembers[] = {
    {230082, 2,
     "ZoReptileGenesis::GetClassInstance(uint32_t classHash, uint32_t enumId, tReplicativeTile* "
     "pTile)",
     nullptr},
    {218316, 2,
     "ZoReptileGenesis::CB_GetClassInstance(uint32_t classHash, uint32_t enumId, "
     "tReplicativeTile* pTile)",
     nullptr},
    {212417, 0, "ZoReptileGenesis::CB_ClassLifeCycle(tReplicativeTile* pTile)", nullptr},
    {231081, 2,
     "ZoReptileGenesis::ReturnValue(uint32_t callerId, uint32_t value, tReplicativeTile* pTile)",
     nullptr},
    {235743, 2,
     "ZoReptileGenesis::SignalReturnValue(uint32_t callerId, uint32_t value, tReplicativeTile* "
     "pTile)",
     nullptr},
};

}  // namespace

ZoReptileGenesis::ZoReptileGenesis(ZoReptile* vm) : ZoReptileProxy(kClassHash, vm, nullptr) {}

uint32_t ZoReptileGenesis::ReptileProcessCallMemberInstance(tReplicativeTile* tile, uint32_t member,
                                                            uint32_t* arguments) {
    // Only ReturnValue and SignalReturnValue run here, each reading the first two argument words;
    // every other member index returns 0 without touching arguments.
    switch (member) {
        case eReturnValue:
            return ReturnValue<eOriginServer>(arguments[0], arguments[1], tile);
        case eSignalReturnValue:
            return SignalReturnValue<eOriginServer>(arguments[0], arguments[1], tile);
        default:
            return 0;
    }
}

uint32_t ZoReptileGenesis::ReptileGetRPCMemberHash(uint32_t index) {
    return MetaHash(kMembers, index);
}

int ZoReptileGenesis::ReptileGetRPCMemberArgc(uint32_t index) {
    return MetaArgc(kMembers, index);
}

char const* ZoReptileGenesis::ReptileGetRPCMemberSignature(uint32_t index) {
    return MetaSignature(kMembers, index);
}

char const* ZoReptileGenesis::ReptileGetRPCMemberStreamConstructionMeta(uint32_t index) {
    return MetaStream(kMembers, index);
}

uint32_t ZoReptileGenesis::ReptileGetRPCProxyHash(bool alternate) {
    return alternate ? 227217 : 1354856;
}
