// ZoApiRouter: the device side's entry point for frames of the remote interface.
//
// The owner constructs it, gives it a transport and an error callback (Init), lets each service
// register under its service id, then polls it (ProcessReceive, ProcessConnectionsSanity) on one
// thread. Each received frame is parsed and checked; a request is handed to its service (or,
// addressed to a sub-device, to the bridging callback); protocol errors are answered with error
// frames on the same connection. The router keeps one session record per connection.
//
// Errors: what a peer sends never throws out of the router. A frame that does not parse, a
// notification or bridged frame without session, and an outgoing frame that cannot be sent go to
// the error callback as a ZError (a response that cannot be sent is also answered with an error
// frame under its request's ids; nothing takes a notification's place); bad requests are
// answered to the peer only. An exception thrown by a service or by the bridging callback is
// answered 4/1 (ERROR_INTERNAL / METHOD_FAILED) with its what() text. Registration clashes throw
// ZBasicException (std::runtime_error for a second bridging callback).
//
// Thread rules: no locks. Everything runs on the polling thread (or is serialized with it by the
// owner), except GetNextNotificationId, which is atomic. The router keeps the registered function
// objects for its whole life; stop polling before destroying services or the bridge. The
// transport is not owned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "api/common/HeaderWords.h"
#include "api/common/ZError.h"
#include "api/server/source/ClientConnectionHandle.h"
#include "api/server/source/ISessionQuery.h"
#include "api/server/source/ITransportServer.h"
#include "api/server/source/LogRateLimiter.h"
#include "api/server/source/ReturnStatus.h"
#include "api/server/source/SessionIdBitmap.h"
#include "schemas/Frame.pb.h"

class ZoApiRouter : public zoapi::ISessionQuery {
public:
    using Clock = std::chrono::steady_clock;

    // The router's record per connection.
    struct tSessionInfo {
        uint32_t userData = 0;  // the owner's, set through UpdateUserSessionInfo
        bool sessionOpened = false;
        bool sessionAlive = true;  // cleared once, when the session time-out elapses
        uint32_t sessionTimeoutMs = 0;
        uint32_t connectionTimeoutMs = 0;
        // The 16-bit session id of header word 1. With a bridge, the router gives each
        // connection one (non-zero, unique among live sessions, 0 when none is free; found in
        // bounded time however many are held) and frames never change it; without, it is what
        // the connection's last frame carried.
        uint32_t sessionId = 0;
        ClientConnectionHandle connection;
        Clock::time_point lastActivityTime{};          // last frame served
        Clock::time_point lastInactivityNotifyTime{};  // epoch = never
    };

    using ServiceFunction = std::function<int(tSessionInfo const&, int deviceId, int functionId,
                                              int messageId, std::string* payload)>;
    using SessionCallback = std::function<void(tSessionInfo const&)>;
    using CleanupCallback = std::function<void(ClientConnectionHandle const&)>;
    using ErrorCallback = std::function<void(Tamrix::Api::ZError)>;
    using BridgingCallback = std::function<void(uint8_t deviceId, Tamrix::Api::Frame&)>;
    using SessionValidity = std::function<bool(tSessionInfo const&)>;

    // Frames above this size are reported when the transport cannot take them (largest UDP
    // payload); smaller ones are dropped silently.
    static constexpr unsigned long kMaxReportFreeFrameSize = 65507;

    // With allSessionsValid false, only sessions opened through UpdateUserSessionInfo pass the
    // session-validity test (bridged requests; services apply their own test).
    explicit ZoApiRouter(bool allSessionsValid);
    ~ZoApiRouter() override;

    ZoApiRouter(ZoApiRouter const&) = delete;
    ZoApiRouter& operator=(ZoApiRouter const&) = delete;

    // Stores the transport, registers the error callback (throws as RegisterErrorCallback) and
    // hooks this router into the transport's receive path. Returns true.
    bool Init(ITransportServer* transport, ErrorCallback errorCallback);
    void Exit() {}

    // Throws ZBasicException for an empty callback or when one is already registered.
    void RegisterErrorCallback(ErrorCallback callback);
    // Throws ZBasicException when the id is taken. Ids above 4095 never receive a frame.
    bool RegisterService(unsigned int serviceId, ServiceFunction service);
    // Keyed by the low 16 bits of the id; throws ZBasicException when the key is taken.
    void RegisterCleanupNotification(unsigned int serviceId, CleanupCallback callback);
    // Throws std::runtime_error when a bridging callback is already stored. Sessions that exist
    // keep the session ids their frames gave them; later ones are given ids apart from those.
    void registerBridgingCallback(BridgingCallback callback);

    // The transport's receive function: one serialized frame from a connection.
    void OnMessage(ClientConnectionHandle const& connection, unsigned char* data, int length);

    // Runs every cleanup callback with the handle, then forgets the connection's session. Does
    // nothing when the connection has no session. The owner calls it when a connection goes.
    void RemoveSessionInfo(ClientConnectionHandle const& connection);
    // Copies connectionTimeoutMs, sessionTimeoutMs, userData and sessionOpened into the session
    // of info.connection (the calling connection). No session: nothing happens. Closing an opened
    // session (sessionOpened false) runs every cleanup callback with the connection, as
    // RemoveSessionInfo does: its subscriptions end while the connection stays.
    void UpdateUserSessionInfo(tSessionInfo const& info);
    std::unordered_map<uint32_t, tSessionInfo> const& GetConnectionsMap() const { return sessions; }
    // Whether the connection has a session that was opened (UpdateUserSessionInfo).
    bool IsSessionOpened(uint32_t connectionId) const;
    // That session's sessionTimeoutMs (the owner hands the router to its transport as the query).
    std::optional<uint32_t> OpenedSessionTimeoutMs(uint32_t connectionId) const override;

    // Composes a response or notification and sends it to the session's connection. A null
    // payload sends an empty one (word 3 zero).
    void Send(tSessionInfo const& session, Tamrix::Api::FrameTypes type, ReturnStatus const& status,
              std::string const* payload, int deviceId, int serviceVersion, int serviceId,
              int functionId, int messageId);
    // Serializes a complete frame into the transport's buffer and sends it. A frame the transport
    // cannot take is reported to the error callback when it is larger than a UDP datagram (else
    // dropped silently). reportToClient: a failed response is also answered to the peer with an
    // error frame under the response's ids; a failed notification never is.
    void SendMsgFrame(tSessionInfo const& session, Tamrix::Api::Frame const& frame,
                      bool reportToClient);
    // A notification to the session of `connection`; its message id is the notification id's
    // low 16 bits. No session: reported to the error callback (1/12).
    void Notify(ClientConnectionHandle const& connection, int notificationId,
                std::string const* payload, int serviceVersion, int serviceId, int functionId);
    // A frame returned by a sub-device, sent unchanged to the session named by its word 1.
    void sendBridgedMsgFrame(Tamrix::Api::Frame const& frame);
    // The next subscription id: 1, 2, ... (modulo 2^32). Safe from any thread.
    unsigned int GetNextNotificationId();

    // Replace the stored callback; an empty function removes it.
    void RegisterConnectionsInactivityCallback(SessionCallback callback);
    void RegisterSessionInactivityCallback(SessionCallback callback);

    // One receive step of the transport.
    void ProcessReceive();
    void ProcessConnectionsSanity() { CheckConnectionsInactivityTimeout(); }
    // Judged at `servedUpTo` instead of the clock: the time up to which the transport has served
    // every connection (TransportServerZaos::ServedUpTo), so that time the loop spent elsewhere
    // does not make a session idle whose frame was waiting to be read.
    void ProcessConnectionsSanity(Clock::time_point servedUpTo) {
        CheckConnectionsInactivityTimeout(servedUpTo);
    }
    // Reports idle connections and expires idle sessions (opened and alive ones only), at the
    // clock's time or at `now`.
    void CheckConnectionsInactivityTimeout() { CheckConnectionsInactivityTimeout(Now()); }
    void CheckConnectionsInactivityTimeout(Clock::time_point now);
    // The earliest time at which CheckConnectionsInactivityTimeout may have something to do
    // (time_point::max() when no session can expire or be reported), so that a loop can sleep
    // until then.
    Clock::time_point NextInactivityDeadline() const;

    // The error answer to a request: its header with word 0 replaced (header version 1,
    // FRAME_TYPE_RESPONSE, the request's device id, code and sub-code) and word 3 set to the
    // length of the serialized Error {code, subCode, text}, which is the payload.
    static Tamrix::Api::Frame CreateErrorFrame(Tamrix::Api::Header const& request,
                                               Tamrix::Api::ErrorCodes code,
                                               Tamrix::Api::SubErrorCodes subCode,
                                               std::string const& text);

    // The time source of activity and inactivity (steady clock by default); tests set their own.
    void SetClock(std::function<Clock::time_point()> now) { clock = std::move(now); }

private:
    tSessionInfo& FindOrCreateSession(ClientConnectionHandle const& connection);
    void RunCleanups(ClientConnectionHandle const& connection) const;
    void AnswerError(tSessionInfo const& session, Tamrix::Api::Frame const& request,
                     Tamrix::Api::ErrorCodes code, Tamrix::Api::SubErrorCodes subCode,
                     std::string const& text);
    void ReportError(Tamrix::Api::ZError const& error) const;
    // Whether CheckConnectionsInactivityTimeout at `now` would change anything: stamp a first
    // notify time, report an idle connection or expire a session.
    bool AnyInactivityDue(Clock::time_point now) const;
    // Has `write` put `size` bytes into the transport's buffer and sends them; a failure is
    // reported (see SendMsgFrame), with an error answer built on `header`.
    template <typename Write>
    void Transmit(tSessionInfo const& session, Tamrix::Api::Header const& header, size_t size,
                  Write const& write, bool reportToClient);
    Clock::time_point Now() const { return clock ? clock() : Clock::now(); }

    // What handling one received frame works in: the frame and the copy of its session.
    struct Scratch {
        Tamrix::Api::Frame frame;
        tSessionInfo requester;
    };
    // Payload bytes the kept frame may hold on to between frames.
    static constexpr size_t kKeptPayloadCapacity = 64 * 1024;
    void ReleaseScratch();

    ITransportServer* transport = nullptr;
    std::unordered_map<int, ServiceFunction> services;
    std::unordered_map<uint32_t, tSessionInfo> sessions;
    // With a bridge: the session ids live sessions hold.
    zoapi::SessionIdBitmap bridgedSessionIds;
    std::atomic<uint32_t> notificationCounter{0};
    SessionCallback connectionsInactivityCallback;
    SessionCallback sessionInactivityCallback;
    std::unordered_map<uint16_t, CleanupCallback> cleanupCallbacks;
    ErrorCallback errorCallback;
    BridgingCallback bridgingCallback;
    SessionValidity sessionValidity;
    std::function<Clock::time_point()> clock;
    zoapi::LogRateLimiter serviceLog;
    Scratch scratch;  // kept from one received frame to the next
    bool scratchInUse = false;
};
