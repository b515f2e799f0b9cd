/*
 * Implements the handlers of the demo's Session and Test services. Each handler takes the caller's
 * session info and the decoded request, fills the response message, and returns an Error that is
 * empty on success. The session handlers change a copy of the session info and write it back
 * through the router's UpdateUserSessionInfo, so the router's map holds which sessions are open.
 * The test handlers share the stored mock struct and the published counter across calls.
 */
#include "examples/device_demo/DemoServices.h"

#include <algorithm>
#include <chrono>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "api/common/ZError.h"

using Tamrix::Api::Error;
using Tamrix::Api::ZError;

namespace {

Error Success() {
    return Error();
}

// The session service serves unopened sessions (to open them); its other calls do not.
Error Unopened() {
    return ZError::fillError(Tamrix::Api::ERROR_PROTOCOL_SERVER,
                             Tamrix::Api::INVALID_USER_SESSION_ACCESS, "");
}

// Sleeps on the calling thread, capped at kMaxDelayMs: a request for 30000 ms sleeps 10000 ms, and
// one for 0 returns at once.
void Delay(uint32_t milliseconds) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::min(milliseconds, DemoTestService::kMaxDelayMs)));
}

}  // namespace

// ------------------------------------------------------------------------------ Session ------

Error DemoSessionService::CreateSession(ZoApiRouter::tSessionInfo const& session,
                                        Tamrix::Api::Session::CreateSessionInfo* request,
                                        Tamrix::Api::Common::Empty*) {
    // Does not check sessionOpened, so a second CreateSession on an open session only replaces its
    // two time-outs.
    ZoApiRouter::tSessionInfo opened = session;
    opened.sessionOpened = true;
    opened.sessionTimeoutMs = request->session_inactivity_timeout();
    opened.connectionTimeoutMs = request->connection_inactivity_timeout();
    router->UpdateUserSessionInfo(opened);
    return Success();
}

Error DemoSessionService::CloseSession(ZoApiRouter::tSessionInfo const& session,
                                       Tamrix::Api::Common::Empty*, Tamrix::Api::Common::Empty*) {
    if (!session.sessionOpened) return Unopened();
    ZoApiRouter::tSessionInfo closed = session;
    closed.sessionOpened = false;
    // The router learns of the close before the owner's function runs, so that function sees the
    // session already closed.
    router->UpdateUserSessionInfo(closed);
    if (sessionClosed) sessionClosed(closed);
    return Success();
}

Error DemoSessionService::KeepAlive(ZoApiRouter::tSessionInfo const& session,
                                    Tamrix::Api::Common::Empty*, Tamrix::Api::Common::Empty*) {
    return session.sessionOpened ? Success() : Unopened();
}

Error DemoSessionService::GetConnections(ZoApiRouter::tSessionInfo const& session,
                                         Tamrix::Api::Common::Empty*,
                                         Tamrix::Api::Session::ConnectionList* response) {
    if (!session.sessionOpened) return Unopened();
    // Lists every entry of the router's connections map without filtering, one ConnectionList
    // element per entry with its session id and connection information.
    for (auto const& entry : router->GetConnectionsMap()) {
        auto* connection = response->add_connections();
        connection->set_session_id(entry.second.sessionId);
        connection->set_connection_information(entry.second.connection.connectionInfo);
    }
    return Success();
}

// --------------------------------------------------------------------------------- Test ------

Error DemoTestService::SetMockValidationStruct(Session const&,
                                               Tamrix::Api::Test::validateStruct* request, Empty*) {
    // Kept until the next SetMockValidationStruct, and TestReturnOnly answers from it; before any
    // call it holds a default-constructed struct.
    mock = *request;
    return Success();
}

Error DemoTestService::TestParamAndReturn(Session const&, Tamrix::Api::Test::SendStruct* request,
                                          Tamrix::Api::Test::RcvStruct* response) {
    response->set_value(request->value());
    response->set_text(request->text());
    return Success();
}

Error DemoTestService::TestParamOnly(Session const&, Tamrix::Api::Test::SendStruct*, Empty*) {
    return Success();
}

Error DemoTestService::TestReturnOnly(Session const&, Empty*,
                                      Tamrix::Api::Test::RcvStruct* response) {
    response->set_value(mock.value());
    response->set_text(mock.text());
    return Success();
}

Error DemoTestService::TestTimeout(Session const&, Empty*, Empty*) {
    // Sleeps kTestTimeoutDelayMs (1000 ms), below the kMaxDelayMs cap, so the client sees a
    // one-second answer.
    Delay(kTestTimeoutDelayMs);
    return Success();
}

Error DemoTestService::TestAsync(Session const&, Tamrix::Api::Test::timeToResponse* request,
                                 Empty*) {
    Delay(request->time_ms());
    return Success();
}

Error DemoTestService::TestConcurrence(Session const&, Empty*, Empty*) {
    return Success();
}

Error DemoTestService::TestTriggerNotif(Session const&, Empty*, Empty*) {
    Tamrix::Api::Test::TestNotification notification;
    // published is shared with TriggerSomethingChangeTopic, so values rise across both topics: the
    // first trigger of either sends 1, and the next trigger of either sends 2.
    notification.set_value(++published);
    notification.set_text("TestNotif");
    NotifyTestNotif(notification);
    return Success();
}

Error DemoTestService::TestNotImplemented(Session const&, Empty*, Empty*) {
    return ZError::fillError(Tamrix::Api::ERROR_PROTOCOL_SERVER, Tamrix::Api::UNIMPLEMENTED, "");
}

Error DemoTestService::ServerError(Session const&, Tamrix::Api::Test::TestError* request,
                                   Tamrix::Api::Test::TestError* response) {
    *response = *request;
    // The response is a copy of the request, and the request's own error becomes the call's
    // status, so the client gets back the error it sent.
    return request->error();
}

Error DemoTestService::TriggerSomethingChangeTopic(Session const&, Empty*, Empty*) {
    Tamrix::Api::Test::SomethingChanged notification;
    notification.set_value(++published);
    NotifySomethingChangeTopic(notification);
    return Success();
}

Error DemoTestService::Wait(Session const&, Tamrix::Api::Test::Delay* request, Empty*) {
    Delay(request->delay_ms());
    return Success();
}

Error DemoTestService::Throw(Session const&, Tamrix::Api::Error* request, Empty*) {
    // Never returns normally; the exception leaves the handler with the request's description as
    // its message.
    throw std::runtime_error(request->description());
}

Error DemoTestService::Disconnect(Session const& session, Empty*, Empty*) {
    // Only hands the handle to the owner's function; DeviceDemo queues it in pendingCloses and
    // closes it once this answer is sent. Success is still answered, and without a function set
    // nothing closes.
    if (closeConnection) closeConnection(session.connection);
    return Success();
}

Error DemoTestService::Forget(Session const&, Empty*, Empty*) {
    return Success();
}

Error DemoTestService::NotImplemented(Session const&, Empty*, Empty*) {
    return ZError::fillError(Tamrix::Api::ERROR_PROTOCOL_SERVER, Tamrix::Api::UNIMPLEMENTED, "");
}

Error DemoTestService::Deprecated(Session const&, Empty*, Empty*) {
    return Success();
}

// The line goes through deprecatedLog's Print, so a client calling in a loop cannot flood the
// output.
Error DemoTestService::DeprecatedWithMessage(Session const&, Empty*, Empty*) {
    // Any client can call it as often as it likes.
    deprecatedLog.Print(
        [](std::ostream& out) { out << "DeprecatedWithMessage: this function is deprecated\n"; });
    return Success();
}
