/*
 * Tracks, per connection id, a map from subscription key to identifier; its size is the count that
 * HasRoom tests.
 */
#include "api/server/source/ZoSubscriptionLimit.h"

namespace zoapi {

bool ZoSubscriptionLimit::HasRoom(uint32_t connectionId) const {
    return Held(connectionId) < perConnection;
}

void ZoSubscriptionLimit::Hold(uint32_t connectionId, uint16_t key, uint32_t identifier) {
    // operator[] creates the connection's map on first use; holding again under the same key
    // overwrites the identifier without adding to the count.
    live[connectionId][key] = identifier;
}

bool ZoSubscriptionLimit::End(uint32_t connectionId, uint16_t key, uint32_t identifier) {
    auto connection = live.find(connectionId);
    if (connection == live.end()) return false;
    auto held = connection->second.find(key);
    if (held == connection->second.end() || held->second != identifier) return false;
    connection->second.erase(held);
    // Dropping an emptied map keeps the table from growing with connections that hold nothing;
    // Held then answers 0 through the not-found path.
    if (connection->second.empty()) live.erase(connection);
    return true;
}

uint32_t ZoSubscriptionLimit::Held(uint32_t connectionId) const {
    auto found = live.find(connectionId);
    return found == live.end() ? 0 : static_cast<uint32_t>(found->second.size());
}

}  // namespace zoapi
