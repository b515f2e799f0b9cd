// FakeRouterClient: an in-memory IRouterClient for tests of the generated clients.
//
// It records every notification registration and every request (payload, service version,
// function uid, device id, which operation sent it), and answers each request at once with the
// scripted reply: a response frame, a stored exception, or nothing at all (the future never
// becomes ready, the response function is never called; sendWithTimeout's function gets the
// router's time-out answer 2/131). Response functions run on the calling thread, before
// sendWithCallback or sendWithTimeout returns.
//
// Threads: any thread may call it; one mutex guards the records.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/client/FrameHandler.h"
#include "api/client/IRouterClient.h"
#include "api/common/ZError.h"

namespace Tamrix {
namespace Api {
namespace Testing {

class FakeRouterClient : public IRouterClient {
public:
    struct Request {
        std::string payload;
        uint32_t serviceVersion = 0;
        uint32_t functionUid = 0;
        uint32_t deviceId = 0;
        bool withCallback = false;
    };

    // Every later request is answered with `frame`.
    void answer(Frame frame) {
        std::lock_guard<std::mutex> lock(mutex);
        reply = Reply::kFrame;
        replyFrame = std::move(frame);
    }
    // Every later request is answered with a payload and no header.
    void answerPayload(std::string payload) {
        Frame frame;
        frame.set_payload(std::move(payload));
        answer(std::move(frame));
    }
    // Every later blocking request fails with `error` (as an error response does); response
    // functions get `frame`.
    void answerError(std::exception_ptr error, Frame frame) {
        std::lock_guard<std::mutex> lock(mutex);
        reply = Reply::kException;
        replyError = std::move(error);
        replyFrame = std::move(frame);
    }
    // Every later request stays unanswered.
    void answerNothing() {
        std::lock_guard<std::mutex> lock(mutex);
        reply = Reply::kNothing;
    }

    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }
    Request lastRequest() const {
        std::lock_guard<std::mutex> lock(mutex);
        return sent.empty() ? Request() : sent.back();
    }
    // Service ids in registration order.
    std::vector<uint32_t> registeredServices() const {
        std::lock_guard<std::mutex> lock(mutex);
        return registrationOrder;
    }

    // Hands a notification frame to the function registered for the service id, as the
    // receiving thread of a router client does.
    Error notify(uint32_t serviceId, Frame frame) {
        std::function<Error(Frame&)> function;
        {
            std::lock_guard<std::mutex> lock(mutex);
            function = notificationFunctions.at(serviceId);
        }
        return function(frame);
    }

    void registerBridgedFrameCallback(std::function<void(Frame&)>) override {}

    void registerNotificationCallback(uint32_t serviceId,
                                      std::function<Error(Frame&)> callback) override {
        std::lock_guard<std::mutex> lock(mutex);
        registrationOrder.push_back(serviceId);
        notificationFunctions[serviceId] = std::move(callback);
    }

    std::future<Frame> send(std::string const& payload, uint32_t serviceVersion,
                            uint32_t functionUid, uint32_t deviceId,
                            RouterClientSendOptions const&) override {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back({payload, serviceVersion, functionUid, deviceId, false});
        std::promise<Frame> promise;
        std::future<Frame> future = promise.get_future();
        if (reply == Reply::kFrame) {
            promise.set_value(replyFrame);
        } else if (reply == Reply::kException) {
            promise.set_exception(replyError);
        } else {
            unanswered.push_back(std::move(promise));  // kept, so the future just waits
        }
        return future;
    }

    Error sendWithCallback(std::string const& payload, uint32_t serviceVersion,
                           uint32_t functionUid, uint32_t deviceId,
                           std::function<void(Frame const&)> callback) override {
        Frame frame;
        bool answered = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            sent.push_back({payload, serviceVersion, functionUid, deviceId, true});
            answered = reply != Reply::kNothing;
            frame = replyFrame;
        }
        if (answered && callback) callback(frame);
        return Error();
    }

    Error sendWithTimeout(std::string const& payload, uint32_t serviceVersion, uint32_t functionUid,
                          uint32_t deviceId, uint32_t,
                          std::function<void(Frame const&)> callback) override {
        bool silent = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            silent = reply == Reply::kNothing;
        }
        sendWithCallback(payload, serviceVersion, functionUid, deviceId, callback);
        if (silent) {
            callback(FrameHandler::ErrorFrame(
                0, ZError::fillError(ERROR_PROTOCOL_CLIENT, METHOD_TIMEOUT, "no response")));
        }
        return Error();
    }

    Error sendBridgedFrame(Frame const&) override { return Error(); }

private:
    enum class Reply { kFrame, kException, kNothing };

    mutable std::mutex mutex;
    Reply reply = Reply::kFrame;
    Frame replyFrame;
    std::exception_ptr replyError;
    std::vector<Request> sent;
    std::vector<std::promise<Frame>> unanswered;
    std::vector<uint32_t> registrationOrder;
    std::map<uint32_t, std::function<Error(Frame&)>> notificationFunctions;
};

}  // namespace Testing
}  // namespace Api
}  // namespace Tamrix
