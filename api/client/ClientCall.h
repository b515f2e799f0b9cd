// ClientCall: the logic behind every generated service client (<Svc>Client, protoc-gen-tamrix).
//
// A generated member is one line that hands its constants (function uid, time-out text) and its
// arguments to one of these:
//   Call<R>           blocking: send, wait at most options.timeoutMs, return the parsed R (or
//                     nothing for R = void);
//   Async             the blocking member run by std::async(std::launch::async) on a new thread,
//                     with copies of the request, the device id, the options and the client
//                     pointer (the client must outlive the future's thread);
//   CallWithCallback  sendWithCallback with a response function that decodes the response frame
//                     (DecodeResponse) and calls the user function once; an empty user function
//                     gives an empty response function. Never waits, never throws for the remote;
//   Subscribe<N>      a blocking subscription; registers a CallbackFunction<N> under the handle's
//                     identifier & 0xFFFF in the client's dispatcher;
//   Unsubscribe       a blocking unsubscription; on success drops the local callbacks of the key.
//
// Errors of the blocking forms (and so of the futures): std::runtime_error with the member's
// time-out text ("timeout detected: <Svc>Client::<Method>\n") when no answer comes in time; the
// exception the router client stored (ZDetailedException for an error answer); ZDetailedException
// 2/13 "Deserialization error: the payload could not be deserialized." when the answer's payload
// is not a valid R (a subscription then registers nothing).
//
// Threads: nothing here locks, except the dispatcher's table in Subscribe/Unsubscribe; any number
// of calls may run at once. Response functions run on the router client's thread and refer to
// nothing of the client.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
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

// Registers the dispatcher's call() with the router client for the service id.
void RegisterDispatcher(IRouterClient* router, uint32_t serviceId, NotificationHandler* handler);

// Sends the payload (or the serialized request) and waits for the answer (see above).
Frame Exchange(IRouterClient* router, std::string const& payload, uint32_t functionUid,
               uint32_t deviceId, RouterClientSendOptions const& options, char const* timeoutText);
Frame Exchange(IRouterClient* router, Message const& request, uint32_t functionUid,
               uint32_t deviceId, RouterClientSendOptions const& options, char const* timeoutText);

// Parses the payload into *result; throws ZDetailedException 2/13 when it does not parse.
void ParseResult(Frame const& frame, Message* result);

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

// Runs the task on a new thread; the future's destructor waits for it. Instantiated once per
// result type: the task is type-erased, which keeps the generated code small to compile.
template <typename R>
std::future<R> RunAsync(std::function<R()> task) {
    return std::async(std::launch::async, std::move(task));
}

// Runs (client->*method)(args...) on a new thread with copies of the arguments.
template <typename Client, typename R, typename... Params, typename... Args>
std::future<R> Async(Client* client, R (Client::*method)(Params...), Args const&... args) {
    return RunAsync<R>([client, method, args...]() -> R { return (client->*method)(args...); });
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

template <typename N>
Common::NotificationHandle Subscribe(IRouterClient* router, NotificationHandler* handler,
                                     std::function<void(N)> callback, Message const& request,
                                     uint32_t functionUid, uint32_t deviceId,
                                     RouterClientSendOptions const& options,
                                     char const* timeoutText, EmptyCallback empty) {
    auto handle = Call<Common::NotificationHandle>(router, request, functionUid, deviceId, options,
                                                   timeoutText);
    if (callback || empty == EmptyCallback::kRegister) {
        handler->addCallback<N>(handle.identifier() & 0xFFFF, std::move(callback));
    }
    return handle;
}

void Unsubscribe(IRouterClient* router, NotificationHandler* handler,
                 Common::NotificationHandle const& handle, uint32_t functionUid, uint32_t deviceId,
                 RouterClientSendOptions const& options, char const* timeoutText);

}  // namespace ClientCall
}  // namespace Api
}  // namespace Tamrix
