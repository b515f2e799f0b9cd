#include "api/server/source/ZoSubscriptionLimit.h"

namespace zoapi {

bool ZoSubscriptionLimit::Admit(uint32_t connectionId) {
    uint32_t& held = live[connectionId];
    if (held >= perConnection) {
        if (held == 0) live.erase(connectionId);
        return false;
    }
    ++held;
    return true;
}

void ZoSubscriptionLimit::Release(uint32_t connectionId, size_t count) {
    auto found = live.find(connectionId);
    if (found == live.end()) return;
    if (found->second <= count) {
        live.erase(found);
    } else {
        found->second -= static_cast<uint32_t>(count);
    }
}

uint32_t ZoSubscriptionLimit::Held(uint32_t connectionId) const {
    auto found = live.find(connectionId);
    return found == live.end() ? 0 : found->second;
}

}  // namespace zoapi
