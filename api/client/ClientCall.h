// ClientCall: the logic behind every generated service client (<Svc>Client, protoc-gen-tamrix).
//
// A generated member is one line that hands its constants (function uid, time-out text) and its
// arguments to one of these:
//   Call<R>           blocking: IRouterClient::exchange, waiting at most options.timeoutMs, and
//                     the parsed R (or nothing for R = void);
//   AsyncCall<R>      the same request sent at once with a response function
//                     (IRouterClient::sendWithTimeout, options.timeoutMs) that completes the
//                     returned future; no thread per call, and the future does not wait when it
//                     is destroyed. Made on the thread receiving for the router client (in a
//                     response function, IRouterClient::receivesHere), which alone could complete
//                     it, it is the blocking call: it returns a ready future, so a wait on it
//                     there ends (a router client that refuses blocking calls on that thread
//                     leaves its refusal in the future, RouterClient's 2/1). A request the
//                     router client refuses at once (sendWithTimeout returns an error, as when
//                     the client is not open) leaves that error in the future before the member
//                     returns, so a function that disconnect() or connect() ends on an owner's
//                     thread may wait on it. Another future made on another thread is no such
//                     call: a response function must not wait on it, since the thread it blocks
//                     is the one that would complete it;
//   CallWithCallback  sendWithCallback with a response function that decodes the response frame
//                     (DecodeResponse) and calls the user function once; an empty user function
//                     gives an empty response function. Never throws for the remote;
//   Subscribe<N>      a blocking subscription; registers a CallbackFunction<N> under the device
//                     id and the handle's identifier & 0xFFFF in the client's dispatcher, on the
//                     thread that receives the reply and before anything received later is
//                     dispatched, for the connection the reply came on
//                     (IRouterClient::connectionNumber) and the device's sessions closed by then
//                     (IRouterClient::sessionClosings). Once the router client made a new
//                     connection, or a CloseSession of the device (or of device 0, whose session
//                     carries the sub-devices') was answered, no run of the callbacks confirmed
//                     before begins, not even for notifications queued before; the dispatcher
//                     releases them at its first notification, subscription or unsubscription
//                     of that device on the new connection or session;
//   Unsubscribe       a blocking unsubscription; on success drops the callbacks its own
//                     subscription installed on that device (another's whose identifier has the
//                     same low 16 bits, or another device's, stay): once it returns, no run of
//                     theirs begins (a run already in progress on the dispatcher's delivery
//                     thread may finish; it is not waited for). Refused 1/11 (the device holds
//                     no such subscription), it drops them as well; unanswered (its time-out, or
//                     2/50), it keeps them, as the device may still send, until the device
//                     confirms another subscription under their key, which it gives only once
//                     this one ended (NotificationHandler::markEnding).
//
// Errors of the blocking forms and of the futures: std::runtime_error with the member's time-out
// text ("timeout detected: <Svc>Client::<Method>\n") when no answer comes in time to a request
// sent (ZDetailedException 2/131 "request not sent within N ms" when it never left); the exception
// the router client reports (ZDetailedException for an error answer, 2/50 for a lost
// connection); ZDetailedException 2/13 "Deserialization error: the payload could not be
// deserialized." when the answer's payload is not a valid R (a subscription then registers
// nothing).
//
// Waits: AsyncCall and CallWithCallback never wait for the answer; they return once their
// request is handed to the transport. That send waits for its turn and its first byte while
// other threads send or the device does not take the bytes, at most until the call's time-out
// (options.timeoutMs; for CallWithCallback the router client's send time-out, within its
// response-function time-out), and a request none of which went out by then ends the call with
// 2/131 and is never sent. A request begun cannot be taken back: it is sent on to its end
// within the call's own time-out (for CallWithCallback the response-function time-out), so
// that send may last as long, and is answered like any other (RouterClient.h). Waiting for the
// send rather than queueing the request bounds what a device that never reads can make the
// client hold, and loses no call.
//
// A device id beyond the frame header's 8-bit field ends the call at once with error 2/52
// (INVALID_DEVICE): the blocking form throws it (ZDetailedException), the future holds it, the
// user function gets it as its error record; nothing is sent.
//
// Threads: nothing here locks, except the dispatcher's table; any number of calls may run at
// once. Response functions run on the router client's receiving thread and refer to nothing of
// the client.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "api/client/IRouterClient.h"
#include "api/client/NotificationHandler.h"
#include "schemas/Common.pb.h"
#include "schemas/Error.pb.h"
#include "schemas/Frame.pb.h"

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace Tamrix {
namespace Api {
namespace ClientCall {

using Message = google::protobuf::MessageLite;

// The texts a client reports decoding failures with.
extern char const kDeserializationText[];  // "Deserialization error: the payload could not ..."
extern char const kNonParsableText[];      // "non-parsable error received from server"
extern char const kNonDetailedText[];      // "non-detailed error received from server"

// Registers the dispatcher's call() with the router client for the service id, and has it follow
// the router client's connections (NotificationHandler::followConnections); returns the
// registration that WithdrawDispatcher takes back. WithdrawDispatcher, for a client's
// destructor, also stops the handler's delivery (when given); on the router client's receiving
// thread (a response function destroying the client), and on any thread when the owner polls
// the router client, it receives on until a notification function still running returned
// (IRouterClient::receiveUntil), so that function's calls (blocking, futures, response
// functions) get their answers. Where the router client cannot receive there (a transport that
// keeps its own thread), the handler's destructor waits for that function without receiving, and
// a blocking call it makes ends with its time-out.
uint32_t RegisterDispatcher(IRouterClient* router, uint32_t serviceId,
                            NotificationHandler* handler);
void WithdrawDispatcher(IRouterClient* router, uint32_t serviceId, uint32_t registration,
                        NotificationHandler* handler = nullptr);

// Sends the payload (or the serialized request) and waits for the answer (see above); onAnswer
// runs with an answer without error on the receiving thread.
Frame Exchange(IRouterClient* router, std::string const& payload, uint32_t functionUid,
               uint32_t deviceId, RouterClientSendOptions const& options, char const* timeoutText,
               std::function<void(Frame const&)> const& onAnswer = {});
Frame Exchange(IRouterClient* router, Message const& request, uint32_t functionUid,
               uint32_t deviceId, RouterClientSendOptions const& options, char const* timeoutText,
               std::function<void(Frame const&)> const& onAnswer = {});

// Parses the payload into *result; throws ZDetailedException 2/13 when it does not parse.
void ParseResult(Frame const& frame, Message* result);
// What ParseResult throws.
std::exception_ptr DeserializationError();

// Turns a response frame into the error record (and the result, when `result` is not null) by
// the header's error code (frame_info bits 15..12) and sub-code (bits 11..0):
//   code 0 (or no header): success; a result is parsed, failing that error 2/13;
//   code 1..15: the payload as an Error when it parses with a non-zero code, otherwise the
//               header's codes with the non-parsable / non-detailed text; the result stays empty.
void DecodeResponse(Frame const& frame, Error* error, Message* result);

template <typename R, typename In>
R Call(IRouterClient* router, In const& in, uint32_t functionUid, uint32_t deviceId,
       RouterClientSendOptions const& options, char const* timeoutText) {
    Frame frame = Exchange(router, in, functionUid, deviceId, options, timeoutText);
    if constexpr (!std::is_void_v<R>) {
        R result;
        ParseResult(frame, &result);
        return result;
    }
}

// The future form. The request is serialized and handed to the router client before the member
// returns; the response function turns the answer into the future's value or exception: the
// time-out text when the router client reports the time-out (2/131) once the call's time-out
// has passed, what a blocking call would throw otherwise.
using AsyncResponse = std::function<void(Frame const*, std::exception_ptr)>;
void SendAsync(IRouterClient* router, std::string const& payload, uint32_t functionUid,
               uint32_t deviceId, RouterClientSendOptions const& options, char const* timeoutText,
               AsyncResponse response);
void SendAsync(IRouterClient* router, Message const& request, uint32_t functionUid,
               uint32_t deviceId, RouterClientSendOptions const& options, char const* timeoutText,
               AsyncResponse response);

template <typename R>
void CompleteAsync(std::promise<R>& promise, Frame const* frame, std::exception_ptr error) {
    try {
        if (error) {
            promise.set_exception(error);
        } else if constexpr (std::is_void_v<R>) {
            promise.set_value();
        } else {
            R result;
            if (result.ParseFromString(frame->payload())) {
                promise.set_value(std::move(result));
            } else {
                promise.set_exception(DeserializationError());
            }
        }
    } catch (std::future_error const&) {
        // A router client that answered twice: the first answer stands.
    }
}

// The promise of a future call, shared by every copy of its response function: the first to
// complete it takes it and lets it go at once, on its own thread. So the result (an exception)
// is released by the future's holder, not later by another copy on another thread while the
// holder still reads it (as when the call is refused at once and its response function ends
// again on the receiving side).
template <typename R>
class PromiseCell {
public:
    std::future<R> future() { return promise->get_future(); }
    std::unique_ptr<std::promise<R>> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(promise);
    }

private:
    std::mutex mutex;
    std::unique_ptr<std::promise<R>> promise = std::make_unique<std::promise<R>>();
};

template <typename R, typename In>
std::future<R> AsyncCall(IRouterClient* router, In const& in, uint32_t functionUid,
                         uint32_t deviceId, RouterClientSendOptions const& options,
                         char const* timeoutText) {
    auto cell = std::make_shared<PromiseCell<R>>();
    std::future<R> future = cell->future();
    SendAsync(router, in, functionUid, deviceId, options, timeoutText,
              [cell](Frame const* frame, std::exception_ptr error) {
                  if (auto promise = cell->take()) CompleteAsync(*promise, frame, std::move(error));
              });
    return future;
}

template <typename R>
struct ResponseFunction {
    std::function<void(Error const&, R const&)> user;
    void operator()(Frame const& frame) const {
        Error error;
        R result;
        DecodeResponse(frame, &error, &result);
        user(error, result);
    }
};

void SendWithCallback(IRouterClient* router, std::string const& payload, uint32_t functionUid,
                      uint32_t deviceId, std::function<void(Frame const&)> response);
void SendWithCallback(IRouterClient* router, Message const& request, uint32_t functionUid,
                      uint32_t deviceId, std::function<void(Frame const&)> response);

// Method without result: the user function gets the error record alone.
template <typename In>
void CallWithCallback(IRouterClient* router, In const& in, uint32_t functionUid, uint32_t deviceId,
                      std::function<void(Error const&)> user) {
    std::function<void(Frame const&)> response;
    if (user) {
        response = [user = std::move(user)](Frame const& frame) {
            Error error;
            DecodeResponse(frame, &error, nullptr);
            user(error);
        };
    }
    SendWithCallback(router, in, functionUid, deviceId, std::move(response));
}

template <typename In, typename R>
void CallWithCallback(IRouterClient* router, In const& in, uint32_t functionUid, uint32_t deviceId,
                      std::function<void(Error const&, R const&)> user) {
    std::function<void(Frame const&)> response;
    if (user) response = ResponseFunction<R>{std::move(user)};
    SendWithCallback(router, in, functionUid, deviceId, std::move(response));
}

// What a subscription with an empty user function leaves in the dispatcher.
enum class EmptyCallback { kSkip, kRegister };

// Registers a subscription's callback object: its identifier, and where its reply came from.
using Install = std::function<void(uint32_t identifier, NotificationHandler::Origin const& origin)>;

// Where a frame of the device delivered now comes from: read on the receiving thread.
NotificationHandler::Origin Here(IRouterClient* router, uint32_t deviceId);

// Sends the subscription and returns the device's handle; `install` (may be empty) registers the
// callback object on the thread that receives the reply.
Common::NotificationHandle SubscribeWith(IRouterClient* router, Message const& request,
                                         uint32_t functionUid, uint32_t deviceId,
                                         RouterClientSendOptions const& options,
                                         char const* timeoutText, Install const& install);

template <typename N>
Common::NotificationHandle Subscribe(IRouterClient* router, NotificationHandler* handler,
                                     std::function<void(N)> callback, Message const& request,
                                     uint32_t functionUid, uint32_t deviceId,
                                     RouterClientSendOptions const& options,
                                     char const* timeoutText, EmptyCallback empty) {
    Install install;
    if (callback || empty == EmptyCallback::kRegister) {
        install = [&](uint32_t identifier, NotificationHandler::Origin const& origin) {
            handler->addSubscription<N>(identifier, origin, std::move(callback));
        };
    }
    return SubscribeWith(router, request, functionUid, deviceId, options, timeoutText, install);
}

void Unsubscribe(IRouterClient* router, NotificationHandler* handler,
                 Common::NotificationHandle const& handle, uint32_t functionUid, uint32_t deviceId,
                 RouterClientSendOptions const& options, char const* timeoutText);

}  // namespace ClientCall
}  // namespace Api
}  // namespace Tamrix
