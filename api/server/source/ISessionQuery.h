// ISessionQuery: what a server transport may ask about the session a connection holds. The
// router answers (ZoApiRouter); the transport uses the answers to close connections that open no
// session in time and to keep UDP peers for as long as their session lasts.
//
// Threads: asked on the thread that polls the transport and the router.
// In namespace zoapi with the server library's other helpers: a generated stub sees this header,
// and a schema without package may declare a message of the same name in the global namespace.
#pragma once

#include <cstdint>
#include <optional>

namespace zoapi {

class ISessionQuery {
public:
    virtual ~ISessionQuery() = default;

    // The session inactivity time-out, in milliseconds, of the opened session the connection
    // holds; none when it holds no opened session.
    virtual std::optional<uint32_t> OpenedSessionTimeoutMs(uint32_t connectionId) const = 0;
};

}  // namespace zoapi
