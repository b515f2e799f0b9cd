#include "api/server/source/ZoApiRouter.h"

#include <google/protobuf/stubs/common.h>

#include <algorithm>
#include <exception>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "api/common/FrameWire.h"
#include "api/common/HeaderInfo.h"
#include "api/common/ZBasicException.h"

using namespace Tamrix::Api;
namespace HW = Tamrix::Api::HeaderWords;

namespace {
char const* const kUnknownException = "unknown exception";
}  // namespace

ZoApiRouter::ZoApiRouter(bool allSessionsValid) {
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    if (allSessionsValid) {
        sessionValidity = [](tSessionInfo const&) { return true; };
    } else {
        sessionValidity = [](tSessionInfo const& session) { return session.sessionOpened; };
    }
}

ZoApiRouter::~ZoApiRouter() = default;

bool ZoApiRouter::Init(ITransportServer* newTransport, ErrorCallback callback) {
    transport = newTransport;
    RegisterErrorCallback(std::move(callback));
    transport->OnMessage([this](ClientConnectionHandle const& connection, unsigned char* data,
                                int length) { OnMessage(connection, data, length); });
    return true;
}

void ZoApiRouter::RegisterErrorCallback(ErrorCallback callback) {
    if (!callback) throw ZBasicException("Error callback registration error: callback is invalid.");
    if (errorCallback)
        throw ZBasicException(
            "Error callback registration error: an error callback is already registered in "
            "router.");
    errorCallback = std::move(callback);
}

bool ZoApiRouter::RegisterService(unsigned int serviceId, ServiceFunction service) {
    int const key = static_cast<int>(serviceId);
    if (services.count(key) != 0)
        throw ZBasicException("There is already a service registered for service id " +
                              std::to_string(serviceId));
    services.emplace(key, std::move(service));
    return true;
}

void ZoApiRouter::RegisterCleanupNotification(unsigned int serviceId, CleanupCallback callback) {
    uint16_t const key = static_cast<uint16_t>(serviceId);
    if (cleanupCallbacks.count(key) != 0)
        throw ZBasicException("There is already a cleanup notification registered for service id " +
                              std::to_string(serviceId));
    cleanupCallbacks.emplace(key, std::move(callback));
}

void ZoApiRouter::registerBridgingCallback(BridgingCallback callback) {
    if (bridgingCallback)
        throw std::runtime_error(
            "sub-device bridging registration error: there is already a registered bridge in "
            "the serverS router !!");
    bridgingCallback = std::move(callback);
    // Sessions that came before keep the ids their frames gave them; newcomers take others.
    for (auto const& entry : sessions) {
        bridgedSessionIds.Hold(static_cast<uint16_t>(entry.second.sessionId));
    }
}

ZoApiRouter::tSessionInfo& ZoApiRouter::FindOrCreateSession(
    ClientConnectionHandle const& connection) {
    auto found = sessions.find(connection.connectionId);
    if (found != sessions.end()) return found->second;
    tSessionInfo session;
    // Answers of sub-devices find their session by the 16-bit session id alone, so no two live
    // sessions may share one, and the record keeps exactly the id its frames carry: the owner's
    // tables (links to sub-devices) key by it too. The first free one from the connection id's
    // low 16 bits on; 0 when all 65,535 are held (its bridged requests are refused).
    session.sessionId = bridgingCallback ? bridgedSessionIds.Take(connection.connectionId) : 0;
    session.connection = connection;
    session.lastActivityTime = Now();
    return sessions.emplace(connection.connectionId, std::move(session)).first->second;
}

void ZoApiRouter::OnMessage(ClientConnectionHandle const& connection, unsigned char* data,
                            int length) {
    // The outermost call works in `scratch`, whose allocations serve the next frame too; a call
    // nested in a service's handler gets one of its own.
    std::unique_ptr<Scratch> nested;
    if (scratchInUse) nested = std::make_unique<Scratch>();
    Scratch& work = nested ? *nested : scratch;
    bool const outermost = !nested;
    scratchInUse = true;
    struct Release {
        ZoApiRouter& router;
        bool outermost;
        ~Release() {
            if (outermost) router.ReleaseScratch();
        }
    } const release{*this, outermost};

    Frame& frame = work.frame;
    if (length < 0 || (length > 0 && data == nullptr) || !frame.ParseFromArray(data, length)) {
        ReportError(ZError(ERROR_PROTOCOL_SERVER, FRAME_DECODING_ERR,
                           "Protobuf deserialization error: the message frame could not be "
                           "deserialized."));
        return;
    }
    HeaderInfo const words(frame.header());
    uint32_t const headerVersion = HW::HeaderVersion(words.frameInfo);
    uint32_t const frameType = HW::FrameType(words.frameInfo);
    uint32_t const deviceId = HW::DeviceId(words.frameInfo);
    uint32_t const serviceId = HW::ServiceId(words.serviceInfo);
    uint32_t const functionId = HW::FunctionId(words.serviceInfo);
    uint32_t const messageId = HW::MessageId(words.messageInfo);

    tSessionInfo& session = FindOrCreateSession(connection);
    if (!bridgingCallback) {
        session.sessionId = HW::SessionId(words.messageInfo);
    } else if (deviceId != 0) {
        if (!sessionValidity(session)) {
            AnswerError(session, frame, ERROR_PROTOCOL_SERVER, INVALID_USER_SESSION_ACCESS, "");
            return;
        }
        if (session.sessionId == 0) {
            AnswerError(session, frame, ERROR_PROTOCOL_SERVER, NO_MORE_STORAGE_SPACE,
                        "no session id is free for a bridged request");
            return;
        }
        session.lastActivityTime = Now();
        // The sub-device's answer comes back through sendBridgedMsgFrame, which finds the
        // session by word 1: carry this connection's session id, whatever the client wrote.
        frame.mutable_header()->set_message_info(
            HW::ComposeMessageInfo(session.sessionId, messageId));
        work.requester = session;
        tSessionInfo const& requester = work.requester;
        try {
            bridgingCallback(static_cast<uint8_t>(deviceId), frame);
        } catch (std::exception const& e) {
            AnswerError(requester, frame, ERROR_INTERNAL, METHOD_FAILED, e.what());
        } catch (...) {
            AnswerError(requester, frame, ERROR_INTERNAL, METHOD_FAILED, kUnknownException);
        }
        return;
    }

    // The frame is not needed past this point except for its header: its payload is the
    // service's to read and to replace with the answer.
    std::string* const payload = frame.mutable_payload();
    if (headerVersion != HW::kHeaderVersion) {
        AnswerError(session, frame, ERROR_PROTOCOL_SERVER, INCOMPATIBLE_HEADER_VERSION,
                    "The frame's header version is incompatible : header unsupported" +
                        std::to_string(headerVersion) + "\n");
        return;
    }
    if (frameType != FRAME_TYPE_REQUEST) {
        AnswerError(session, frame, ERROR_PROTOCOL_SERVER, UNSUPPORTED_FRAME_TYPE,
                    "The frame type is incorrect : only Request with Payload is supported\n");
        return;
    }
    auto service = services.find(static_cast<int>(serviceId));
    if (service == services.end()) {
        serviceLog.Print([serviceId](std::ostream& out) {
            out << "Service not registered for service id: " << static_cast<int>(serviceId)
                << "\n";
        });
        AnswerError(session, frame, ERROR_PROTOCOL_SERVER, UNSUPPORTED_SERVICE,
                    "Service not registered for service id: " + std::to_string(serviceId) + "\n");
        return;
    }
    session.lastActivityTime = Now();
    // The service gets a copy: its handlers may remove or update the stored record.
    work.requester = session;
    tSessionInfo const& requester = work.requester;
    try {
        service->second(requester, static_cast<int>(deviceId), static_cast<int>(functionId),
                        static_cast<int>(messageId), payload);
    } catch (std::exception const& e) {
        AnswerError(requester, frame, ERROR_INTERNAL, METHOD_FAILED, e.what());
    } catch (...) {
        AnswerError(requester, frame, ERROR_INTERNAL, METHOD_FAILED, kUnknownException);
    }
    // The peer waited while its request was served: that time is not its silence.
    auto const served = sessions.find(connection.connectionId);
    if (served != sessions.end()) served->second.lastActivityTime = Now();
}

void ZoApiRouter::ReleaseScratch() {
    scratchInUse = false;
    // A large frame gives its memory back rather than holding it for every later one.
    std::string* const payload = scratch.frame.mutable_payload();
    if (payload->capacity() > kKeptPayloadCapacity) std::string().swap(*payload);
}

Frame ZoApiRouter::CreateErrorFrame(Header const& request, ErrorCodes code, SubErrorCodes subCode,
                                    std::string const& text) {
    Frame frame;
    std::string serialized = ZError::fillError(code, subCode, text).SerializeAsString();
    Header* header = frame.mutable_header();
    header->CopyFrom(request);
    header->set_frame_info(HW::ComposeFrameInfo(FRAME_TYPE_RESPONSE,
                                                HW::DeviceId(request.frame_info()), code, subCode));
    header->set_payload_info(HW::ComposePayloadInfo(serialized.size()));
    frame.set_payload(std::move(serialized));
    return frame;
}

void ZoApiRouter::AnswerError(tSessionInfo const& session, Frame const& request, ErrorCodes code,
                              SubErrorCodes subCode, std::string const& text) {
    SendMsgFrame(session, CreateErrorFrame(request.header(), code, subCode, text), true);
}

void ZoApiRouter::ReportError(ZError const& error) const {
    if (errorCallback) errorCallback(error);
}

void ZoApiRouter::RunCleanups(ClientConnectionHandle const& connection) const {
    for (auto const& entry : cleanupCallbacks) {
        if (entry.second) entry.second(connection);
    }
}

void ZoApiRouter::RemoveSessionInfo(ClientConnectionHandle const& connection) {
    if (sessions.count(connection.connectionId) == 0) return;
    RunCleanups(connection);
    // Looked up again: a cleanup may have removed the session itself.
    auto found = sessions.find(connection.connectionId);
    if (found == sessions.end()) return;
    if (bridgingCallback) bridgedSessionIds.Release(static_cast<uint16_t>(found->second.sessionId));
    sessions.erase(found);
}

bool ZoApiRouter::IsSessionOpened(uint32_t connectionId) const {
    return OpenedSessionTimeoutMs(connectionId).has_value();
}

std::optional<uint32_t> ZoApiRouter::OpenedSessionTimeoutMs(uint32_t connectionId) const {
    auto found = sessions.find(connectionId);
    if (found == sessions.end() || !found->second.sessionOpened) return std::nullopt;
    return found->second.sessionTimeoutMs;
}

void ZoApiRouter::UpdateUserSessionInfo(tSessionInfo const& info) {
    // By connection: a session id is chosen by the client and could name another connection.
    auto found = sessions.find(info.connection.connectionId);
    if (found == sessions.end()) return;
    tSessionInfo& session = found->second;
    bool const closes = session.sessionOpened && !info.sessionOpened;
    session.connectionTimeoutMs = info.connectionTimeoutMs;
    session.sessionTimeoutMs = info.sessionTimeoutMs;
    session.userData = info.userData;
    session.sessionOpened = info.sessionOpened;
    // A session that closes ends what it held in the services (subscriptions), as when its
    // connection goes: a copy of the handle, as a cleanup may update the record.
    if (closes) RunCleanups(ClientConnectionHandle(session.connection));
}

void ZoApiRouter::Send(tSessionInfo const& session, FrameTypes type, ReturnStatus const& status,
                       std::string const* payload, int deviceId, int serviceVersion, int serviceId,
                       int functionId, int messageId) {
    Header header;
    header.set_frame_info(HW::ComposeFrameInfo(
        type, static_cast<uint32_t>(deviceId), static_cast<uint32_t>(status.error.error_code()),
        static_cast<uint32_t>(status.error.sub_error_code())));
    header.set_message_info(
        HW::ComposeMessageInfo(session.sessionId, static_cast<uint32_t>(messageId)));
    header.set_service_info(HW::ComposeServiceInfo(static_cast<uint32_t>(serviceId),
                                                   static_cast<uint32_t>(functionId),
                                                   static_cast<uint32_t>(serviceVersion)));
    if (payload != nullptr) header.set_payload_info(HW::ComposePayloadInfo(payload->size()));
    // The frame's wire form written directly, which spares a Frame and a copy of the payload.
    FrameWire const wire(header, payload != nullptr ? payload->data() : nullptr,
                         payload != nullptr ? payload->size() : 0);
    Transmit(
        session, header, wire.Size(),
        [&](uint8_t* out) {
            wire.Write(out);
            return true;
        },
        true);
}

void ZoApiRouter::SendMsgFrame(tSessionInfo const& session, Frame const& frame,
                               bool reportToClient) {
    size_t const size = frame.ByteSizeLong();
    Transmit(
        session, frame.header(), size,
        [&](uint8_t* out) {
            return size <= static_cast<size_t>(INT32_MAX) &&
                   frame.SerializeToArray(out, static_cast<int>(size));
        },
        reportToClient);
}

template <typename Write>
void ZoApiRouter::Transmit(tSessionInfo const& session, Header const& header, size_t size,
                           Write const& write, bool reportToClient) {
    // Only a response answers something the peer waits for: an error answer takes its place,
    // carrying its message id. Any other frame (a notification) is reported here alone, so that
    // nothing stands in for it under the id of a call the peer still waits on.
    reportToClient = reportToClient && HW::FrameType(header.frame_info()) == FRAME_TYPE_RESPONSE;
    unsigned long capacity = size;
    uint8_t* buffer = transport != nullptr ? transport->GetTxBuffer(&capacity) : nullptr;
    if (buffer != nullptr && size <= capacity) {
        if (write(buffer)) {
            transport->Send(session.connection, reinterpret_cast<char*>(buffer),
                            static_cast<int>(size));
            return;
        }
        if (reportToClient) {
            char const* text = "The frame could not be serialized properly.";
            ReportError(ZError(ERROR_PROTOCOL_SERVER, FRAME_ENCODING_ERR, text));
            SendMsgFrame(session,
                         CreateErrorFrame(header, ERROR_PROTOCOL_SERVER, FRAME_ENCODING_ERR, text),
                         false);
        } else {
            ReportError(ZError(ERROR_PROTOCOL_SERVER, FRAME_ENCODING_ERR,
                               "The frame could not be serialized properly and the error could "
                               "not be reported to the client."));
        }
        return;
    }
    if (size <= kMaxReportFreeFrameSize) return;  // the transport cannot take it: dropped
    if (reportToClient) {
        char const* text = "The payload was too large to be sent.";
        ReportError(ZError(ERROR_PROTOCOL_SERVER, TOO_LARGE_ENCODED_PAYLOAD_BUFFER, text));
        SendMsgFrame(session,
                     CreateErrorFrame(header, ERROR_PROTOCOL_SERVER,
                                      TOO_LARGE_ENCODED_PAYLOAD_BUFFER, text),
                     true);
    } else {
        ReportError(ZError(ERROR_PROTOCOL_SERVER, TOO_LARGE_ENCODED_PAYLOAD_BUFFER,
                           "The payload was too large to be sent and the error could not be "
                           "reported to the client."));
    }
}

void ZoApiRouter::Notify(ClientConnectionHandle const& connection, int notificationId,
                         std::string const* payload, int serviceVersion, int serviceId,
                         int functionId) {
    auto found = sessions.find(connection.connectionId);
    if (found == sessions.end()) {
        ReportError(ZError(ERROR_PROTOCOL_SERVER, INVALID_SESSION,
                           "error trying to send a notification to a disconnected client"));
        return;
    }
    ReturnStatus const ok;
    Send(found->second, FRAME_TYPE_NOTIFICATION, ok, payload, 0, serviceVersion, serviceId,
         functionId, notificationId);
}

void ZoApiRouter::sendBridgedMsgFrame(Frame const& frame) {
    uint32_t const key = HW::SessionId(frame.header().message_info());
    for (auto const& entry : sessions) {
        if (entry.second.sessionId == key) {
            SendMsgFrame(entry.second, frame, true);
            return;
        }
    }
    ReportError(ZError(ERROR_PROTOCOL_SERVER, INVALID_SESSION,
                       "Bridge message frame could not be sent because the session is invalid : "
                       "sessionId= " +
                           std::to_string(key) + "\n"));
}

unsigned int ZoApiRouter::GetNextNotificationId() {
    return notificationCounter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void ZoApiRouter::RegisterConnectionsInactivityCallback(SessionCallback callback) {
    connectionsInactivityCallback = std::move(callback);
}

void ZoApiRouter::RegisterSessionInactivityCallback(SessionCallback callback) {
    sessionInactivityCallback = std::move(callback);
}

void ZoApiRouter::ProcessReceive() {
    if (transport != nullptr) transport->Process();
}

namespace {

// Whole milliseconds of an idle time, never negative, in 64 bits (no wrap after 49 days).
uint64_t ElapsedMs(ZoApiRouter::Clock::duration idle) {
    return idle.count() <= 0
               ? 0
               : static_cast<uint64_t>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(idle).count());
}

}  // namespace

bool ZoApiRouter::AnyInactivityDue(Clock::time_point now) const {
    for (auto const& entry : sessions) {
        tSessionInfo const& session = entry.second;
        if (!session.sessionOpened || !session.sessionAlive) continue;
        if (session.lastInactivityNotifyTime == Clock::time_point{}) return true;
        uint64_t const elapsedMs = ElapsedMs(now - session.lastActivityTime);
        if (connectionsInactivityCallback && elapsedMs > session.connectionTimeoutMs &&
            session.lastActivityTime > session.lastInactivityNotifyTime) {
            return true;
        }
        if (elapsedMs > session.sessionTimeoutMs) return true;
    }
    return false;
}

void ZoApiRouter::CheckConnectionsInactivityTimeout(Clock::time_point now) {
    // The common pass, with nothing to do, walks the sessions without taking memory.
    if (!AnyInactivityDue(now)) return;
    // The callbacks may remove sessions: walk a list of ids and look each one up afresh.
    std::vector<uint32_t> ids;
    ids.reserve(sessions.size());
    for (auto const& entry : sessions) ids.push_back(entry.first);

    for (uint32_t id : ids) {
        auto found = sessions.find(id);
        if (found == sessions.end()) continue;
        tSessionInfo& session = found->second;
        if (!session.sessionOpened || !session.sessionAlive) continue;
        uint64_t const elapsedMs = ElapsedMs(now - session.lastActivityTime);
        if (session.lastInactivityNotifyTime == Clock::time_point{})
            session.lastInactivityNotifyTime = now;
        if (connectionsInactivityCallback && elapsedMs > session.connectionTimeoutMs &&
            session.lastActivityTime > session.lastInactivityNotifyTime) {
            session.lastInactivityNotifyTime = now;
            tSessionInfo const copy = session;
            connectionsInactivityCallback(copy);
            found = sessions.find(id);
            if (found == sessions.end()) continue;
        }
        if (elapsedMs > found->second.sessionTimeoutMs) {
            found->second.sessionAlive = false;
            if (sessionInactivityCallback) {
                tSessionInfo const copy = found->second;
                sessionInactivityCallback(copy);
            }
        }
    }
}

ZoApiRouter::Clock::time_point ZoApiRouter::NextInactivityDeadline() const {
    // A check acts once the idle time, in whole milliseconds, exceeds a time-out: at
    // lastActivityTime + time-out + 1 ms.
    auto const after = [](Clock::time_point since, uint32_t timeoutMs) {
        return since + std::chrono::milliseconds(uint64_t{timeoutMs} + 1);
    };
    Clock::time_point next = Clock::time_point::max();
    for (auto const& entry : sessions) {
        tSessionInfo const& session = entry.second;
        if (!session.sessionOpened || !session.sessionAlive) continue;
        // A first check only stamps the notify time; it need not come early.
        next = std::min(next, after(session.lastActivityTime, session.sessionTimeoutMs));
        if (connectionsInactivityCallback &&
            session.lastInactivityNotifyTime != Clock::time_point{} &&
            session.lastActivityTime > session.lastInactivityNotifyTime) {
            next = std::min(next, after(session.lastActivityTime, session.connectionTimeoutMs));
        }
    }
    return next;
}
