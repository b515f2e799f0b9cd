// ClientTable: checks a generated client, row by row, against its method table.
//
// Each row names a member and its function id, request and response types (void: none). The
// member pointers are taken with the exact types the row implies, so a wrong signature of any of
// the three forms fails to compile. At run time each form is called once through a
// FakeRouterClient and the check compares what was sent (payload, service version 1, uid,
// device id) and what came back with the row, and the blocking and future forms' time-out
// texts with "timeout detected: <Class>::<Member>\n".
//
// Messages get recognisable content whatever their fields: an unknown varint field, which
// survives serialization and parsing unchanged.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "api/client/IRouterClient.h"
#include "api/client/services/testing/FakeRouterClient.h"
#include "schemas/Common.pb.h"

namespace Tamrix {
namespace Api {
namespace Testing {

template <class R>
struct UserFunctionOf {
    using type = std::function<void(Error const&, R const&)>;
};
template <>
struct UserFunctionOf<void> {
    using type = std::function<void(Error const&)>;
};

// The member-pointer types of the three forms of a method.
template <class C, class Req, class Resp>
struct Forms {
    using Blocking = Resp (C::*)(Req const&, uint32_t, RouterClientSendOptions const&);
    using Async = std::future<Resp> (C::*)(Req const&, uint32_t, RouterClientSendOptions const&);
    using Callback = void (C::*)(Req const&, typename UserFunctionOf<Resp>::type, uint32_t);
};
template <class C, class Resp>
struct Forms<C, void, Resp> {
    using Blocking = Resp (C::*)(uint32_t, RouterClientSendOptions const&);
    using Async = std::future<Resp> (C::*)(uint32_t, RouterClientSendOptions const&);
    using Callback = void (C::*)(typename UserFunctionOf<Resp>::type, uint32_t);
};

template <class C, class Options, class N>
using SubscriptionOf = Common::NotificationHandle (C::*)(std::function<void(N)>, Options const&,
                                                         uint32_t, RouterClientSendOptions const&);
template <class C>
using UnsubscriptionOf = void (C::*)(Common::NotificationHandle const&, uint32_t,
                                     RouterClientSendOptions const&);

constexpr int kMarkField = 4000;

// A message whose serialization is unique to `mark`.
template <class M>
M Marked(uint64_t mark) {
    M message;
    message.GetReflection()->MutableUnknownFields(&message)->AddVarint(kMarkField, mark);
    return message;
}

// A frame of the service's header words: message id `messageId`, service id `serviceId`, from
// the device `deviceId` (a subscription's notifications come from the device it was made on).
inline Frame NotificationFrame(uint32_t serviceId, uint32_t messageId, std::string payload,
                               uint32_t deviceId = 0) {
    Frame frame;
    frame.mutable_header()->set_frame_info(5u << 28 | (deviceId & 0xFF) << 16);
    frame.mutable_header()->set_message_info(messageId & 0xFFFF);
    frame.mutable_header()->set_service_info(serviceId << 16);
    frame.set_payload(std::move(payload));
    return frame;
}

template <class C>
class ClientTable {
public:
    static constexpr uint32_t kDeviceId = 3;
    // Not a valid message: a response that must never be parsed is answered with it.
    static constexpr char kJunk[] = "\x0a\x05";

    ClientTable(char const* className, uint32_t serviceId)
        : className(className), serviceId(serviceId), client(&router) {
        static_assert(std::is_same_v<decltype(&C::getUniqueFctId), uint32_t (*)(uint16_t)>);
    }

    template <class Req, class Resp>
    void method(char const* name, uint16_t functionId,
                typename Forms<C, Req, Resp>::Blocking blocking,
                typename Forms<C, Req, Resp>::Async async,
                typename Forms<C, Req, Resp>::Callback callback) {
        SCOPED_TRACE(name);
        uint32_t const uid = row(functionId);
        std::string payload;
        std::string answer = kJunk;
        if constexpr (!std::is_void_v<Resp>)
            answer = Marked<Resp>(0x1000 + functionId).SerializeAsString();
        RouterClientSendOptions options;
        options.timeoutMs = 5000;

        if constexpr (std::is_void_v<Req>) {
            router.answerPayload(answer);
            EXPECT_EQ(resultOf([&] { return (client.*blocking)(kDeviceId, options); }), answer);
            expectRequest("", uid, false);
            EXPECT_EQ(resultOf([&] { return (client.*async)(kDeviceId, options).get(); }), answer);
            expectRequest("", uid, true);
            int calls = 0;
            (client.*callback)(userFunction<Resp>(&calls, answer), kDeviceId);
            EXPECT_EQ(calls, 1);
            expectRequest("", uid, true);
            router.answerNothing();
            options.timeoutMs = 0;
            expectTimeout(name, [&] { (client.*blocking)(kDeviceId, options); });
            expectTimeout(name, [&] { (client.*async)(kDeviceId, options).get(); });
        } else {
            Req const request = Marked<Req>(functionId);
            payload = request.SerializeAsString();
            router.answerPayload(answer);
            EXPECT_EQ(resultOf([&] { return (client.*blocking)(request, kDeviceId, options); }),
                      answer);
            expectRequest(payload, uid, false);
            EXPECT_EQ(resultOf([&] { return (client.*async)(request, kDeviceId, options).get(); }),
                      answer);
            expectRequest(payload, uid, true);
            int calls = 0;
            (client.*callback)(request, userFunction<Resp>(&calls, answer), kDeviceId);
            EXPECT_EQ(calls, 1);
            expectRequest(payload, uid, true);
            router.answerNothing();
            options.timeoutMs = 0;
            expectTimeout(name, [&] { (client.*blocking)(request, kDeviceId, options); });
            expectTimeout(name, [&] { (client.*async)(request, kDeviceId, options).get(); });
        }
    }

    // A subscription: sends its options message, returns the device's handle and delivers the
    // notifications under the handle's key (identifier & 0xFFFF) to the user function.
    template <class Options, class N>
    void topic(char const* name, uint16_t functionId, SubscriptionOf<C, Options, N> subscribe) {
        SCOPED_TRACE(name);
        uint32_t const uid = row(functionId);
        Options const request = Marked<Options>(functionId);
        Common::NotificationHandle handle;
        handle.set_identifier(0x70000u | (0x100u + functionId));
        router.answerPayload(handle.SerializeAsString());
        RouterClientSendOptions options;
        options.timeoutMs = 5000;

        auto received = std::make_shared<std::promise<std::string>>();
        auto const got =
            (client.*subscribe)([received](N n) { received->set_value(n.SerializeAsString()); },
                                request, kDeviceId, options);
        EXPECT_EQ(got.identifier(), handle.identifier());
        expectRequest(request.SerializeAsString(), uid, false);

        std::string const notification = Marked<N>(0x2000 + functionId).SerializeAsString();
        Error const delivered = router.notify(
            serviceId, NotificationFrame(serviceId, handle.identifier(), notification, kDeviceId));
        EXPECT_EQ(delivered.error_code(), 0u);
        auto future = received->get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(future.get(), notification);

        router.answerNothing();
        options.timeoutMs = 0;
        expectTimeout(name, [&] { (client.*subscribe)(nullptr, request, kDeviceId, options); });
    }

    // An unsubscription: sends the handle, returns nothing.
    void unsubscribe(char const* name, uint16_t functionId, UnsubscriptionOf<C> unsubscribe) {
        SCOPED_TRACE(name);
        uint32_t const uid = row(functionId);
        Common::NotificationHandle handle;
        handle.set_identifier(0x600u + functionId);
        router.answerPayload("");
        RouterClientSendOptions options;
        options.timeoutMs = 5000;
        (client.*unsubscribe)(handle, kDeviceId, options);
        expectRequest(handle.SerializeAsString(), uid, false);
        router.answerNothing();
        options.timeoutMs = 0;
        expectTimeout(name, [&] { (client.*unsubscribe)(handle, kDeviceId, options); });
    }

    // Uids of every request sent so far.
    std::set<uint32_t> sentUids() const {
        std::set<uint32_t> uids;
        for (auto const& request : router.requests()) uids.insert(request.functionUid);
        return uids;
    }

    std::string className;
    uint32_t serviceId;
    FakeRouterClient router;
    C client;
    std::set<uint32_t> expectedUids;  // the rows' uids

private:
    uint32_t row(uint16_t functionId) {
        uint32_t const uid = (serviceId << 16) | functionId;
        EXPECT_EQ(C::getUniqueFctId(functionId), uid);
        EXPECT_TRUE(expectedUids.insert(uid).second) << "function id listed twice";
        return uid;
    }

    void expectRequest(std::string const& payload, uint32_t uid, bool withCallback) {
        auto const request = router.lastRequest();
        EXPECT_EQ(request.payload, payload);
        EXPECT_EQ(request.serviceVersion, 1u);
        EXPECT_EQ(request.functionUid, uid);
        EXPECT_EQ(request.deviceId, kDeviceId);
        EXPECT_EQ(request.withCallback, withCallback);
    }

    // The serialized result of a call; a call without result stands for the junk answer.
    template <class Call>
    static std::string resultOf(Call call) {
        if constexpr (std::is_void_v<decltype(call())>) {
            call();
            return kJunk;
        } else {
            return call().SerializeAsString();
        }
    }

    template <class Resp>
    static typename UserFunctionOf<Resp>::type userFunction(int* calls, std::string answer) {
        if constexpr (std::is_void_v<Resp>) {
            return [calls](Error const& error) {
                ++*calls;
                EXPECT_EQ(error.error_code(), 0u) << error.description();
            };
        } else {
            return [calls, answer](Error const& error, Resp const& result) {
                ++*calls;
                EXPECT_EQ(error.error_code(), 0u) << error.description();
                EXPECT_EQ(result.SerializeAsString(), answer);
            };
        }
    }

    template <class Call>
    void expectTimeout(char const* name, Call call) {
        std::string const expected = "timeout detected: " + className + "::" + name + "\n";
        try {
            call();
            ADD_FAILURE() << "no time-out";
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
    }
};

}  // namespace Testing
}  // namespace Api
}  // namespace Tamrix
