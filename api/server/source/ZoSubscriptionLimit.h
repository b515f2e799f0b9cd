// ZoSubscriptionLimit: how many live subscriptions each connection holds in one service, so that
// no connection can take the subscription keys (65536 per service) that others need.
//
// Admit() counts a new subscription, or refuses it in O(1) when the connection is at the limit;
// Release() and Forget() give counts back as subscriptions end. With the transport's connection
// limit (128 by default) and the default limit here, all connections together hold at most
// 32768 keys of a service.
// Thread rules: none; the router's polling thread.
// In namespace zoapi with the server library's other helpers: a generated stub sees this header,
// and a schema without package may declare a message of the same name in the global namespace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace zoapi {

class ZoSubscriptionLimit {
public:
    static constexpr uint32_t kDefaultPerConnection = 256;

    // False, counting nothing, when the connection already holds `PerConnection()` subscriptions.
    bool Admit(uint32_t connectionId);
    // `count` subscriptions of the connection ended.
    void Release(uint32_t connectionId, size_t count = 1);
    // Every subscription of the connection ended (its session went).
    void Forget(uint32_t connectionId) { live.erase(connectionId); }

    uint32_t Held(uint32_t connectionId) const;
    uint32_t PerConnection() const { return perConnection; }
    void SetPerConnection(uint32_t limit) { perConnection = limit; }

private:
    uint32_t perConnection = kDefaultPerConnection;
    std::unordered_map<uint32_t, uint32_t> live;
};

}  // namespace zoapi
