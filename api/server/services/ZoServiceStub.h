// ZoServiceStub: the hand-written half of every generated server stub (<Svc>ServerRpc.h/.cc).
//
// A generated stub passes its constants (types, handler, topic map, service and function ids)
// to these functions; the logic lives here once:
//   Decode       request payload -> handler -> response payload and status
//   Subscribe    a topic's subscription decoder; Publish its Notify<Topic>
//   Unsubscribe  cancels one of the caller's own subscriptions, in any topic of the stub
//
// Answers (the status goes into header word 0, the payload replaces the request bytes):
//   - handler returns error_code 0: the serialized response (its sub-code travels in the header);
//   - handler returns an error: the serialized Error, the response is dropped;
//   - request payload that does not parse: 1/13 PAYLOAD_DECODING_ERR, the handler is not called;
//   - handler throws: 4/1 ERROR_INTERNAL/METHOD_FAILED with the exception's what() text.
// Nothing a peer sends makes these functions throw.
//
// Subscriptions: the key of a subscription is the low 16 bits of its id, taken from the router's
// shared counter. Once that counter has passed 65535, ids whose key is still live in one of the
// stub's topics are skipped, so a new subscription never takes over a live one and the reply's
// identifier always matches the message id of the notifications. A connection holds at most the
// service's ZoSubscriptionLimit of live subscriptions; beyond it (or with every key live) a
// subscription is refused 1/20 NO_MORE_STORAGE_SPACE, and nothing held is touched. The limit
// also records each live subscription's whole identifier: Unsubscribe ends a subscription only
// by that, never by its key alone.
//
// Thread rules: everything runs on the thread that polls the router; nothing here locks.
#pragma once

#include <google/protobuf/message_lite.h>

#include <array>
#include <cstddef>
#include <exception>
#include <map>
#include <string>

#include "api/server/source/ZoApiRouter.h"
#include "api/server/source/ZoApiService.h"
#include "schemas/Common.pb.h"
#include "schemas/Error.pb.h"

// One topic's subscriptions: subscription key -> the subscriber's connection.
using ZoSubscriptionMap = std::map<unsigned short, ClientConnectionHandle>;

// Every topic map of a stub, as the stub lists them: a std::array or a C array of map pointers
// (a generated stub writes the former, one written by hand may hold either). A view: the list
// outlives the call it is handed to.
class ZoSubscriptionMaps {
public:
    template <std::size_t N>
    ZoSubscriptionMaps(std::array<ZoSubscriptionMap*, N> const& maps)  // NOLINT: converts
        : maps_(maps.data()), count_(N) {}
    template <std::size_t N>
    ZoSubscriptionMaps(ZoSubscriptionMap* const (&maps)[N])  // NOLINT: converts
        : maps_(maps), count_(N) {}

    ZoSubscriptionMap* const* begin() const { return maps_; }
    ZoSubscriptionMap* const* end() const { return maps_ + count_; }

private:
    ZoSubscriptionMap* const* maps_;
    std::size_t count_;
};

// What answers a function id of a stub.
enum class ZoStubRole { kHandler, kSubscription, kUnsubscribe, kUnsubscribeAlias };

// One row of a stub's function table (in registration order).
struct ZoStubFunction {
    unsigned short functionId;
    char const* method;
    ZoStubRole role;
};

class ZoServiceStub {
public:
    // The answer of every handler that is not overridden: 1/5, empty description.
    static Tamrix::Api::Error DefaultAnswer();

    // Decodes `payload` into Req, calls `handler` on `stub` (virtually, when it is virtual) and
    // replaces `payload` with the answer (see the file comment).
    template <class Stub, class Req, class Resp>
    static ReturnStatus Decode(Stub* stub,
                               Tamrix::Api::Error (Stub::*handler)(ZoApiRouter::tSessionInfo const&,
                                                                   Req*, Resp*),
                               ZoApiRouter::tSessionInfo const& session, std::string* payload) {
        Req request;
        if (!request.ParseFromString(*payload)) return Undecodable(payload);
        Resp response;
        try {
            return Answer((stub->*handler)(session, &request, &response), response, payload);
        } catch (std::exception const& e) {
            return HandlerFailed(e.what(), payload);
        } catch (...) {
            return HandlerFailed("unknown exception", payload);
        }
    }

    // A topic's subscription decoder: parses `request` (not used further) from `payload`, stores
    // the session's connection in `topic` under a free key and answers the NotificationHandle.
    // `all` lists every topic map of the stub (a key is unique among them); a stub writes that
    // list once and hands it to each of its decoders.
    static ReturnStatus Subscribe(ZoApiRouter* router, zoapi::ZoSubscriptionLimit& limit,
                                  ZoApiRouter::tSessionInfo const& session,
                                  google::protobuf::MessageLite* request, std::string* payload,
                                  ZoSubscriptionMap& topic, ZoSubscriptionMaps all);

    // Sends `message`, serialized once, to every subscriber of `topic` in ascending key order,
    // with the key as message id. Serializes nothing when nobody listens.
    static void Publish(ZoApiRouter* router, ZoSubscriptionMap& topic,
                        google::protobuf::MessageLite const& message, int serviceId,
                        int functionId);

    // Ends the session's connection's subscription named by the handle's whole identifier:
    // erases its entry (under the identifier's key) from the map of `all` that holds it. Success
    // when one was erased, else 1/11 - also for a spent handle whose key a newer subscription of
    // the connection holds now.
    static Tamrix::Api::Error Unsubscribe(zoapi::ZoSubscriptionLimit& limit,
                                          ZoApiRouter::tSessionInfo const& session,
                                          Tamrix::Api::Common::NotificationHandle const& handle,
                                          ZoSubscriptionMaps all);

private:
    static ReturnStatus Answer(Tamrix::Api::Error const& error,
                               google::protobuf::MessageLite const& response, std::string* payload);
    static ReturnStatus Undecodable(std::string* payload);
    static ReturnStatus HandlerFailed(char const* what, std::string* payload);
};
