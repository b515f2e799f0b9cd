// The services the device demo serves, as a device program implements them.
//
// DemoSessionService: CreateSession opens the calling connection's session (with the requested
// inactivity time-outs), CloseSession closes it (the router ends its subscriptions, then the
// owner's sessionClosed function ends what else it held: its sub-device connections),
// GetConnections lists the sessions. Anybody may call CreateSession; the other calls, like every
// other service, need an opened session (else 1/54 INVALID_USER_SESSION_ACCESS) - so a
// stranger's small datagram cannot fetch a long list.
//
// DemoTestService: the Test service with handlers that do what each test function is for:
// echoes (TestParamAndReturn, TestReturnOnly returns what SetMockValidationStruct stored),
// delays (Wait, TestAsync: the given milliseconds, at most kMaxDelayMs; TestTimeout: 1 s),
// errors (ServerError answers the error it was sent, the not-implemented functions answer
// 1/2 UNIMPLEMENTED, Throw throws, which the router answers 4/1 with the text), deprecation
// (DeprecatedWithMessage prints a line, rate-limited like every line a peer causes), triggers
// that publish to the two topics, and Disconnect, which closes the caller's connection once the
// answer is out.
//
// Both run on the demo's loop thread, like everything of the device side; a delay blocks the
// whole device for its duration, as a slow handler would.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "api/server/services/SessionServerRpc.h"
#include "api/server/source/LogRateLimiter.h"
#include "api/server/services/TestServerRpc.h"

class DemoSessionService : public SessionServer {
public:
    using SessionFunction = std::function<void(ZoApiRouter::tSessionInfo const&)>;

    // sessionClosed: called with the session CloseSession closed (may be empty).
    explicit DemoSessionService(SessionFunction sessionClosed = nullptr)
        : SessionServer(true), sessionClosed(std::move(sessionClosed)) {}

    Tamrix::Api::Error CreateSession(ZoApiRouter::tSessionInfo const& session,
                                     Tamrix::Api::Session::CreateSessionInfo* request,
                                     Tamrix::Api::Common::Empty* response) override;
    Tamrix::Api::Error CloseSession(ZoApiRouter::tSessionInfo const& session,
                                    Tamrix::Api::Common::Empty* request,
                                    Tamrix::Api::Common::Empty* response) override;
    Tamrix::Api::Error KeepAlive(ZoApiRouter::tSessionInfo const& session,
                                 Tamrix::Api::Common::Empty* request,
                                 Tamrix::Api::Common::Empty* response) override;
    Tamrix::Api::Error GetConnections(ZoApiRouter::tSessionInfo const& session,
                                      Tamrix::Api::Common::Empty* request,
                                      Tamrix::Api::Session::ConnectionList* response) override;

private:
    SessionFunction sessionClosed;
};

class DemoTestService : public TestServer {
public:
    static constexpr uint32_t kMaxDelayMs = 10000;
    static constexpr uint32_t kTestTimeoutDelayMs = 1000;

    // closeConnection: how Disconnect asks the loop to close a connection after answering.
    explicit DemoTestService(std::function<void(ClientConnectionHandle const&)> closeConnection)
        : TestServer(false), closeConnection(std::move(closeConnection)) {}

    using Error = Tamrix::Api::Error;
    using Empty = Tamrix::Api::Common::Empty;
    using Session = ZoApiRouter::tSessionInfo;

    Error SetMockValidationStruct(Session const&, Tamrix::Api::Test::validateStruct* request,
                                  Empty*) override;
    Error TestParamAndReturn(Session const&, Tamrix::Api::Test::SendStruct* request,
                             Tamrix::Api::Test::RcvStruct* response) override;
    Error TestParamOnly(Session const&, Tamrix::Api::Test::SendStruct*, Empty*) override;
    Error TestReturnOnly(Session const&, Empty*, Tamrix::Api::Test::RcvStruct* response) override;
    Error TestTimeout(Session const&, Empty*, Empty*) override;
    Error TestAsync(Session const&, Tamrix::Api::Test::timeToResponse* request, Empty*) override;
    Error TestConcurrence(Session const&, Empty*, Empty*) override;
    Error TestTriggerNotif(Session const&, Empty*, Empty*) override;
    Error TestNotImplemented(Session const&, Empty*, Empty*) override;
    Error ServerError(Session const&, Tamrix::Api::Test::TestError* request,
                      Tamrix::Api::Test::TestError* response) override;
    Error TriggerSomethingChangeTopic(Session const&, Empty*, Empty*) override;
    Error Wait(Session const&, Tamrix::Api::Test::Delay* request, Empty*) override;
    Error Throw(Session const&, Tamrix::Api::Error* request, Empty*) override;
    Error Disconnect(Session const& session, Empty*, Empty*) override;
    Error Forget(Session const&, Empty*, Empty*) override;
    Error NotImplemented(Session const&, Empty*, Empty*) override;
    Error Deprecated(Session const&, Empty*, Empty*) override;
    Error DeprecatedWithMessage(Session const&, Empty*, Empty*) override;

private:
    std::function<void(ClientConnectionHandle const&)> closeConnection;
    Tamrix::Api::Test::validateStruct mock;
    uint32_t published = 0;
    zoapi::LogRateLimiter deprecatedLog;
};
