// Tamrix::Api::NotificationHandler routes notification frames to the callbacks an application
// subscribed, keyed by notification id (the low 16 bits of the subscription id, which a
// notification frame carries as its message id).
//
// Each generated client owns one handler and registers its call() with the router client for its
// service id. A subscription stores a CallbackFunction<T> (T: the topic's notification message)
// under the id the device returned. For each notification, every callback object of its id parses
// the payload into T and runs the user's function on a new detached thread: user functions run
// concurrently, in no fixed order, never on the receiving thread, and must be thread-safe. An
// exception a user function throws is printed to stderr and ends only its own thread.
//
// Threads: call() runs on the router client's receiving thread; subscriptions and the clear
// operations on application threads. callbacksMutex guards the table; call() holds it while the
// callback objects parse and start their threads (they never touch the handler).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "schemas/Error.pb.h"
#include "schemas/Frame.pb.h"

namespace Tamrix {
namespace Api {

class AbstractCallbackFunction {
public:
    virtual ~AbstractCallbackFunction() = default;
    // Parses the frame's payload and starts the user's function; the result reports a payload
    // that does not parse (code 2/13).
    virtual Error call(Frame& frame) = 0;
};

template <typename T>
class CallbackFunction : public AbstractCallbackFunction {
public:
    explicit CallbackFunction(std::function<void(T)> callback) : callback(std::move(callback)) {}

    Error call(Frame& frame) override;

    std::function<void(T)> callback;
};

class NotificationHandler {
public:
    NotificationHandler() = default;
    ~NotificationHandler();

    NotificationHandler(NotificationHandler const&) = delete;
    NotificationHandler& operator=(NotificationHandler const&) = delete;

    // Dispatches one notification frame. Code 0 when the id has callback objects (their own
    // results are discarded); 2/11 (UNREGISTERED_NOTIFICATION_RECEIVED) otherwise.
    Error call(Frame& frame);

    // Appends a callback object for T under the notification id (subscription order is kept).
    template <typename T>
    void addCallback(uint32_t notificationId, std::function<void(T)> callback) {
        auto object = std::make_shared<CallbackFunction<T>>(std::move(callback));
        std::lock_guard<std::mutex> lock(callbacksMutex);
        callbacks[notificationId].push_back(std::move(object));
    }

    // Removes the id's entry and releases its callback objects; an absent id changes nothing.
    void clearIdKeyCallbacks(uint32_t notificationId);
    // Removes every entry.
    void clearAll();

private:
    std::unordered_map<uint32_t, std::vector<std::shared_ptr<AbstractCallbackFunction>>> callbacks;
    std::mutex callbacksMutex;
};

namespace detail {
Error NotificationPayloadError(Frame const& frame);
// Prints what a user callback threw on its delivery thread to stderr.
void ReportCallbackException(std::exception_ptr thrown);
}  // namespace detail

template <typename T>
Error CallbackFunction<T>::call(Frame& frame) {
    T message;
    if (!message.ParseFromString(frame.payload())) return detail::NotificationPayloadError(frame);
    if (callback) {
        // The thread owns its copies of the function and of the message.
        std::thread([function = callback, message = std::move(message)]() mutable {
            // Nothing waits for this thread: an exception must end here, not the program.
            try {
                function(std::move(message));
            } catch (...) {
                detail::ReportCallbackException(std::current_exception());
            }
        }).detach();
    }
    return Error();
}

}  // namespace Api
}  // namespace Tamrix
