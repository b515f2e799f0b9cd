// ClientConnectionHandle: names one connection of a server transport. Two handles denote the
// same connection exactly when their connectionId values are equal; no other field counts.
// The enumerations are scoped: a schema without package declares its enumerators in the global
// namespace too (CONNECTION_TYPE_UNSPECIFIED is the usual first value of a ConnectionType).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class eConnectionKind : uint32_t {
    CONNECTION_KIND_UDP_PEER = 1,
    CONNECTION_KIND_TCP_CLIENT = 2,
};

// Roles a connection may play; the server transport leaves the list empty.
enum class eConnectionType : uint32_t {
    CONNECTION_TYPE_UNSPECIFIED = 0,
};

struct ClientConnectionHandle {
    uint32_t connectionId = 0;    // unique among the transport's connections, never 0
    uint32_t connectionKind = 0;  // an eConnectionKind's value
    std::string connectionInfo;   // describes the peer
    std::vector<eConnectionType> connectionTypes;

    bool operator==(ClientConnectionHandle const& other) const {
        return connectionId == other.connectionId;
    }
    bool operator!=(ClientConnectionHandle const& other) const { return !(*this == other); }
};
