/*
 * Implements a router client on top of an owned transport. A request takes a message id, is
 * registered with the FrameHandler, and is then serialized into the transport's transmit buffer
 * and sent, all under sendMutex. The transport's receiving thread calls dispatch, which hands
 * notifications to per-service functions or the bridged-frame function and responses to the
 * FrameHandler. The atomic flag lost is set by connectionLost or disconnect and cleared by
 * connect; while it is set, sends fail, and setting it is followed by abandoning every pending
 * request. call adds a timed wait on the future that send returns.
 */
#include "examples/router_client/SampleRouterClient.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include "api/common/HeaderWords.h"
#include "api/common/ZDetailedException.h"
#include "api/common/ZError.h"

namespace Tamrix {
namespace Api {

namespace {

// Ids are 16 bits: the counter runs 0xFFFE, 0xFFFF, then back to 0.
constexpr uint32_t kMessageIds = 0x10000;

Error Fail(ErrorCodes code, SubErrorCodes subCode, std::string text) {
    return ZError::fillError(code, subCode, std::move(text));
}

// One error for every failure caused by the lost connection, whether raised by a send or by
// abandoning pending requests.
Error LostError() {
    return Fail(ERROR_PROTOCOL_CLIENT, DEVICE_DISCONNECTED, "connection to the device lost");
}

}  // namespace

// Both transport functions capture this; the destructor disconnects the transport before the
// members go away.
SampleRouterClient::SampleRouterClient(std::unique_ptr<ITransportClient> transport,
                                       uint32_t callbackTimeoutMs)
    : transportClient(std::move(transport)), frameHandler(callbackTimeoutMs) {
    transportClient->onMessage(
        [this](char const* data, uint32_t length) { dispatch(data, length); });
    transportClient->onConnectionLost([this] { connectionLost(); });
}

SampleRouterClient::~SampleRouterClient() {
    transportClient->disconnect();
}

// Taking sendMutex makes connect wait for a send already in progress before lost is cleared.
bool SampleRouterClient::connect(std::string const& host, uint32_t port) {
    std::lock_guard<std::mutex> lock(sendMutex);
    lost = false;
    return transportClient->connect(host, port);
}

// lost is set before the pending requests are abandoned, so a send that starts meanwhile fails
// rather than registering a request that nothing will ever answer.
void SampleRouterClient::disconnect() {
    transportClient->disconnect();
    lost = true;
    frameHandler.abandonAll(LostError());
}

void SampleRouterClient::setSessionId(uint32_t id) {
    std::lock_guard<std::mutex> lock(sendMutex);
    // Only the low 16 bits are kept: 0x12345 becomes 0x2345.
    sessionId = id & 0xFFFF;
}

void SampleRouterClient::registerBridgedFrameCallback(std::function<void(Frame&)> callback) {
    std::lock_guard<std::mutex> lock(callbacksMutex);
    bridgedFrameCallback = std::move(callback);
}

void SampleRouterClient::registerNotificationCallback(uint32_t serviceId,
                                                      std::function<Error(Frame&)> callback) {
    std::lock_guard<std::mutex> lock(callbacksMutex);
    notificationCallbacks[serviceId] = std::move(callback);
}

// At most 65536 tries, one per id. With lastMessageId 0xFFFF, the next candidate is 0; if 0 is
// pending, 1 is tried, and so on.
uint32_t SampleRouterClient::nextMessageId() {
    for (uint32_t tries = 0; tries < kMessageIds; ++tries) {
        lastMessageId = (lastMessageId + 1) % kMessageIds;
        if (!frameHandler.isPending(lastMessageId)) return lastMessageId;
    }
    // Every id is pending: the oldest requests were abandoned long ago; reuse the next one.
    return lastMessageId = (lastMessageId + 1) % kMessageIds;
}

// The function uid is split into its service id and function id for the service word, and the
// payload size goes into the payload word.
Frame SampleRouterClient::requestFrame(std::string const& payload, uint32_t serviceVersion,
                                       uint32_t functionUid, uint32_t deviceId,
                                       uint32_t messageId) const {
    Frame frame;
    Header* header = frame.mutable_header();
    header->set_frame_info(HeaderWords::ComposeFrameInfo(FRAME_TYPE_REQUEST, deviceId, 0, 0));
    header->set_message_info(HeaderWords::ComposeMessageInfo(sessionId, messageId));
    header->set_service_info(HeaderWords::ComposeServiceInfo(
        functionUidServiceId(functionUid), functionUidFunctionId(functionUid), serviceVersion));
    header->set_payload_info(HeaderWords::ComposePayloadInfo(payload.size()));
    frame.set_payload(payload);
    return frame;
}

// Each check returns before the transport is touched: the loss flag first, then the size against
// the largest transmit buffer, then the buffer itself. A send exception becomes METHOD_FAILED with
// its text.
Error SampleRouterClient::sendFrame(Frame const& frame) {
    if (lost) return LostError();
    size_t const size = frame.ByteSizeLong();
    if (size > transportClient->getMaxTxBufferSize()) {
        return Fail(ERROR_PROTOCOL_CLIENT, TOO_LARGE_ENCODED_FRAME_BUFFER,
                    "frame of " + std::to_string(size) + " bytes is too large to send");
    }
    uint32_t const length = static_cast<uint32_t>(size);
    uint8_t* buffer = transportClient->getTxBuffer(length);
    if (buffer == nullptr) {
        return Fail(ERROR_PROTOCOL_CLIENT, TOO_LARGE_ENCODED_FRAME_BUFFER,
                    "no transmit buffer for a frame of " + std::to_string(size) + " bytes");
    }
    if (!frame.SerializeToArray(buffer, static_cast<int>(length))) {
        return Fail(ERROR_PROTOCOL_CLIENT, FRAME_ENCODING_ERR, "frame could not be serialized");
    }
    try {
        transportClient->send(reinterpret_cast<char const*>(buffer), length);
    } catch (std::exception const& e) {
        return Fail(ERROR_PROTOCOL_CLIENT, METHOD_FAILED, e.what());
    }
    return Error();
}

// The request is registered before it is sent, so an answer that arrives at once on the receiving
// thread already finds its id. The options are not used.
std::future<Frame> SampleRouterClient::send(std::string const& payload, uint32_t serviceVersion,
                                            uint32_t functionUid, uint32_t deviceId,
                                            RouterClientSendOptions const& /*options*/) {
    std::lock_guard<std::mutex> lock(sendMutex);
    uint32_t const messageId = nextMessageId();
    std::future<Frame> future = frameHandler.registerMessage(messageId);
    Frame const frame = requestFrame(payload, serviceVersion, functionUid, deviceId, messageId);
    Error error = sendFrame(frame);
    // A loss during the send may already have failed this future. setMessageException then throws
    // ZBasicException, which is ignored.
    if (error.error_code() == 0 && lost) error = LostError();  // lost while we were sending
    if (error.error_code() != 0) {
        HeaderInfo header(frame.header());
        try {
            frameHandler.setMessageException(header, error);
        } catch (ZBasicException const&) {
            // Already failed by the connection loss.
        }
    }
    return future;
}

// The callback is registered before the frame is sent, and the result of sendFrame is returned as
// it is.
Error SampleRouterClient::sendWithCallback(std::string const& payload, uint32_t serviceVersion,
                                           uint32_t functionUid, uint32_t deviceId,
                                           std::function<void(Frame const&)> callback) {
    std::lock_guard<std::mutex> lock(sendMutex);
    uint32_t const messageId = nextMessageId();
    frameHandler.registerMessageCallback(messageId, callback);
    return sendFrame(requestFrame(payload, serviceVersion, functionUid, deviceId, messageId));
}

// The frame goes out with its own header ids and is not registered. Its answers therefore reach
// dispatch as unregistered frames and go to the bridged-frame function.
Error SampleRouterClient::sendBridgedFrame(Frame const& frame) {
    std::lock_guard<std::mutex> lock(sendMutex);
    return sendFrame(frame);
}

// The service version is always 1. future.get rethrows the error stored by setMessageException or
// abandonAll.
Frame SampleRouterClient::call(std::string const& payload, uint32_t functionUid,
                               RouterClientSendOptions const& options, uint32_t deviceId) {
    std::future<Frame> future = send(payload, 1, functionUid, deviceId, options);
    if (future.wait_for(std::chrono::milliseconds(options.timeoutMs)) !=
        std::future_status::ready) {
        throw ZDetailedException(
            ZError(Fail(ERROR_PROTOCOL_CLIENT, METHOD_FAILED, "Request timed out")));
    }
    return future.get();
}

// The functions are copied under callbacksMutex and called after it is released, so a callback can
// register functions without deadlocking. A notification function takes precedence over the
// bridged one; a notification with neither is dropped.
void SampleRouterClient::dispatch(char const* data, uint32_t length) {
    try {
        Frame frame;
        if (!frame.ParseFromArray(data, static_cast<int>(length))) {
            std::printf("Dropped a received frame that does not parse (%u bytes)\n", length);
            return;
        }
        uint32_t const frameInfo = frame.header().frame_info();
        if (HeaderWords::FrameType(frameInfo) == FRAME_TYPE_NOTIFICATION) {
            std::function<Error(Frame&)> function;
            std::function<void(Frame&)> bridged;
            {
                std::lock_guard<std::mutex> lock(callbacksMutex);
                auto found = notificationCallbacks.find(
                    HeaderWords::ServiceId(frame.header().service_info()));
                if (found != notificationCallbacks.end()) function = found->second;
                bridged = bridgedFrameCallback;
            }
            if (function) {
                function(frame);
            } else if (bridged) {
                bridged(frame);
            }
            return;
        }
        Error const result = frameHandler.manageReceivedMessage(frame);
        if (result.sub_error_code() == UNREGISTERED_FRAME_RECEIVED) {
            std::function<void(Frame&)> bridged;
            {
                std::lock_guard<std::mutex> lock(callbacksMutex);
                bridged = bridgedFrameCallback;
            }
            // Answers to frames bridged for a sub-device carry their original client's ids.
            if (bridged) bridged(frame);
        }
    } catch (std::exception const& e) {
        std::printf("Exception while dispatching a received frame: %s\n", e.what());
    }
    // Flushed so that the lines printed here appear promptly even when stdout is not
    // line-buffered.
    std::fflush(stdout);
}

// This runs on the transport's thread. lost is set first, so a racing send either fails in
// sendFrame or is caught by the check after it.
void SampleRouterClient::connectionLost() {
    lost = true;
    frameHandler.abandonAll(LostError());
}

}  // namespace Api
}  // namespace Tamrix
