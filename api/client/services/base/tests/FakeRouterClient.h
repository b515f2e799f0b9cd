// FakeRouterClient: a router client for client tests. It records every call and answers send()
// with what `reply` returns (by default a future that never becomes ready). sendWithTimeout()
// (the future form) answers with what `reply` has ready at once, as a response frame; otherwise,
// for a time-out of 0, with the router's time-out answer 2/131; otherwise not (the test calls
// the recorded response function). Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/client/FrameHandler.h"
#include "api/client/IRouterClient.h"
#include "api/common/ZDetailedException.h"
#include "api/common/ZError.h"

namespace Tamrix {
namespace Api {
namespace clienttest {

// One recorded call, copied field by field from the arguments. sendWithCallback leaves options
// default-constructed, and withCallback is true for both callback forms and false for send.
struct SentRequest {
    std::string payload;
    uint32_t serviceVersion = 0;
    uint32_t functionUid = 0;
    uint32_t deviceId = 0;
    RouterClientSendOptions options;
    bool withCallback = false;
    std::function<void(Frame const&)> response;  // sendWithCallback, sendWithTimeout
};

class FakeRouterClient : public IRouterClient {
public:
    // Bridged-frame callbacks are neither recorded nor kept.
    void registerBridgedFrameCallback(std::function<void(Frame&)>) override {}

    // Each call appends its service id, duplicates included, but notify keeps only the latest
    // callback, so a second registration replaces the first one's dispatcher.
    void registerNotificationCallback(uint32_t serviceId,
                                      std::function<Error(Frame&)> callback) override {
        std::lock_guard<std::mutex> lock(mutex);
        registrations.push_back(serviceId);
        notify = std::move(callback);
    }

    std::future<Frame> send(std::string const& payload, uint32_t serviceVersion,
                            uint32_t functionUid, uint32_t deviceId,
                            RouterClientSendOptions const& options) override {
        SentRequest sent{payload, serviceVersion, functionUid, deviceId, options, false, {}};
        std::function<std::future<Frame>(SentRequest const&)> answer;
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(sent);
            // reply is copied under the lock and called only after the lock is released, so a
            // reply function may call back into this fake (last(), for example) without
            // deadlocking on the non-recursive mutex.
            answer = reply;
        }
        if (answer) return answer(sent);
        // The promise is kept in unanswered so its future stays valid and pending rather than
        // becoming a broken promise; a test can fulfil it from there later.
        auto promise = std::make_shared<std::promise<Frame>>();
        std::lock_guard<std::mutex> lock(mutex);
        unanswered.push_back(promise);
        return promise->get_future();
    }

    // The callback is stored and never called here; the result is whatever the test put in
    // callbackResult.
    Error sendWithCallback(std::string const& payload, uint32_t serviceVersion,
                           uint32_t functionUid, uint32_t deviceId,
                           std::function<void(Frame const&)> callback) override {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(
            {payload, serviceVersion, functionUid, deviceId, {}, true, std::move(callback)});
        return callbackResult;
    }

    Error sendWithTimeout(std::string const& payload, uint32_t serviceVersion, uint32_t functionUid,
                          uint32_t deviceId, uint32_t timeoutMs,
                          std::function<void(Frame const&)> callback) override {
        RouterClientSendOptions options;
        options.timeoutMs = timeoutMs;
        SentRequest sent{payload, serviceVersion, functionUid, deviceId, options, true, callback};
        std::function<std::future<Frame>(SentRequest const&)> answer;
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(sent);
            answer = reply;
        }
        if (answer) {
            std::future<Frame> future = answer(sent);
            // A zero wait only polls. A future that is not ready yet, or a deferred one, falls
            // through to the time-out branch below without blocking.
            if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                Frame frame;
                try {
                    frame = future.get();
                } catch (ZDetailedException const& e) {
                    frame = FrameHandler::ErrorFrame(0, e.getErrorRecord().getError());
                }
                // The callback runs on the caller's thread before sendWithTimeout returns, and the
                // request stays recorded with its response function.
                callback(frame);
                return Error();
            }
        }
        if (timeoutMs == 0) {
            callback(FrameHandler::ErrorFrame(
                0, ZError::fillError(ERROR_PROTOCOL_CLIENT, METHOD_TIMEOUT, "no response")));
        }
        return Error();
    }

    Error sendBridgedFrame(Frame const&) override { return Error(); }

    // Precondition: at least one request has been recorded, since back() on an empty vector is
    // undefined.
    SentRequest last() {
        std::lock_guard<std::mutex> lock(mutex);
        return requests.back();
    }

    // A future that is ready with a frame of this payload (no header).
    static std::future<Frame> Ready(std::string const& payload) {
        std::promise<Frame> promise;
        Frame frame;
        frame.set_payload(payload);
        // The value is set before the future is handed out, so sendWithTimeout's zero wait sees it
        // as ready.
        promise.set_value(frame);
        return promise.get_future();
    }

    // Guards every field below; tests that read or set them while calls may run on other threads
    // must lock it too.
    std::mutex mutex;
    std::vector<SentRequest> requests;
    std::vector<uint32_t> registrations;
    std::function<Error(Frame&)> notify;
    // When empty, send leaves its future pending in unanswered, and sendWithTimeout answers only a
    // zero time-out.
    std::function<std::future<Frame>(SentRequest const&)> reply;
    Error callbackResult;
    std::vector<std::shared_ptr<std::promise<Frame>>> unanswered;
};

}  // namespace clienttest
}  // namespace Api
}  // namespace Tamrix
