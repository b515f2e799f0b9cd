// ZoSubscriptionLimit: the live subscriptions each connection holds in one service - how many,
// so that no connection can take the subscription keys (65536 per service) that others need,
// and by which identifier each holds its key, so that a subscription is ended only by its own
// whole identifier (a spent handle whose key a newer subscription took names nothing).
//
// HasRoom() tells in O(1) whether a connection may take one more; Hold() records one, End()
// ends one named by key and identifier, Forget() every one of a connection (its session went).
// With the transport's connection limit (128 by default) and the default limit here, all
// connections together hold at most 32768 keys of a service.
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

    // Whether the connection holds fewer than `PerConnection()` subscriptions.
    bool HasRoom(uint32_t connectionId) const;
    // The connection now holds the subscription `identifier` under `key` (the identifier's low
    // 16 bits), whether or not it had room.
    void Hold(uint32_t connectionId, uint16_t key, uint32_t identifier);
    // True, and the subscription forgotten, when the connection holds `identifier` under `key`;
    // false, changing nothing, for any other key or identifier.
    bool End(uint32_t connectionId, uint16_t key, uint32_t identifier);
    // Every subscription of the connection ended (its session went).
    void Forget(uint32_t connectionId) { live.erase(connectionId); }

    uint32_t Held(uint32_t connectionId) const;
    uint32_t PerConnection() const { return perConnection; }
    void SetPerConnection(uint32_t limit) { perConnection = limit; }

private:
    using Identifiers = std::unordered_map<uint16_t, uint32_t>;  // key -> identifier

    uint32_t perConnection = kDefaultPerConnection;
    std::unordered_map<uint32_t, Identifiers> live;
};

}  // namespace zoapi
