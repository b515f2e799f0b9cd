// Every row of the Base service against the generated BaseClient: the member signatures of each
// form, the function uid, the payload and the time-out text each form hands over, and the set of
// uids the client can send at all.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "api/client/services/base/BaseClient.h"
#include "api/client/services/base/tests/BaseRows.h"
#include "api/client/services/base/tests/FakeRouterClient.h"

namespace {

using namespace Tamrix::Api;  // the rows name types relative to Tamrix::Api
using Tamrix::Api::Base::BaseClient;
using Options = RouterClientSendOptions;

// Marks a missing request or result in the rows; Out maps it to void, and User maps it to the user
// function with only an Error.
struct NoMessage {};

template <typename R>
struct Out {
    using type = R;
};
template <>
struct Out<NoMessage> {
    using type = void;
};

template <typename R>
struct User {
    using type = std::function<void(Error const&, R const&)>;
};
template <>
struct User<NoMessage> {
    using type = std::function<void(Error const&)>;
};

// The member types each form must have.
template <typename Q, typename R>
struct Forms {
    using O = typename Out<R>::type;
    using Blocking = O (BaseClient::*)(Q const&, uint32_t, Options const&);
    using Async = std::future<O> (BaseClient::*)(Q const&, uint32_t, Options const&);
    using Callback = void (BaseClient::*)(Q const&, typename User<R>::type, uint32_t);
};
// Methods without a request drop the request parameter from all three forms.
template <typename R>
struct Forms<NoMessage, R> {
    using O = typename Out<R>::type;
    using Blocking = O (BaseClient::*)(uint32_t, Options const&);
    using Async = std::future<O> (BaseClient::*)(uint32_t, Options const&);
    using Callback = void (BaseClient::*)(typename User<R>::type, uint32_t);
};
template <typename N>
using Topic = Common::NotificationHandle (BaseClient::*)(std::function<void(N)>,
                                                         Common::NotificationOptions const&,
                                                         uint32_t, Options const&);
using Unsubscription = void (BaseClient::*)(Common::NotificationHandle const&, uint32_t,
                                            Options const&);

// A request that serializes to bytes of its own: an unknown field (number 1000) holding the id.
template <typename M>
M Marked(unsigned id, std::string* bytes) {
    *bytes = "\xC0\x3E";
    // Appends id as a base-128 varint, low seven bits first, with the high bit set on every byte
    // but the last: id 146 gives 0x92, then 0x01.
    for (unsigned v = id;; v >>= 7) {
        if (v < 0x80) {
            *bytes += static_cast<char>(v);
            break;
        }
        *bytes += static_cast<char>(0x80 | (v & 0x7F));
    }
    M message;
    // The message keeps these bytes as an unknown field, and protobuf writes unknown fields back
    // when serializing, so the sent payload identifies the row.
    EXPECT_TRUE(message.ParseFromString(*bytes));
    return message;
}

// Converts to any std::function used here, taking and ignoring every argument.
struct Ignore {
    template <typename... A>
    void operator()(A const&...) const {}
};

class BaseClientTable : public ::testing::Test {
protected:
    // Expects `run` to throw the member's time-out text and checks what reached the router.
    template <typename Run>
    void ExpectTimeout(Run run, unsigned id, std::string const& name, std::string const& payload,
                       bool withCallback = false) {
        try {
            run();
            ADD_FAILURE() << name << " did not time out";
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()), "timeout detected: BaseClient::" + name + "\n");
        }
        // The router is checked even when the thrown text was wrong, so one row reports every
        // mismatch.
        ExpectSent(id, name, payload, withCallback);
    }

    void ExpectSent(unsigned id, std::string const& name, std::string const& payload,
                    bool withCallback) {
        auto const sent = router.last();
        EXPECT_EQ(sent.functionUid, 0x20000u + id) << name;
        EXPECT_EQ(sent.serviceVersion, 1u) << name;
        EXPECT_EQ(sent.deviceId, kDevice) << name;
        EXPECT_EQ(sent.payload, payload) << name;
        EXPECT_EQ(sent.withCallback, withCallback) << name;
        if (withCallback) {
            // Only calls that pass no response function have sendValue checked; the row id there
            // shows the caller's options reached the router as given.
            EXPECT_TRUE(static_cast<bool>(sent.response)) << name;
        } else {
            EXPECT_EQ(sent.options.sendValue, id) << name << ": options not passed on";
        }
        // Collects every uid actually sent, for the comparison with the table at the end.
        uids.insert(sent.functionUid);
    }

    Options OptionsFor(unsigned id) {
        Options options;
        options.timeoutMs = 0;  // the fake router never answers: every blocking call times out
        options.sendValue = id;
        return options;
    }

    template <typename Q, typename R>
    void Method(unsigned id, std::string const& name, typename Forms<Q, R>::Blocking blocking,
                typename Forms<Q, R>::Async async, typename Forms<Q, R>::Callback callback) {
        Options const options = OptionsFor(id);
        typename User<R>::type user = Ignore();
        if constexpr (std::is_same_v<Q, NoMessage>) {
            ExpectTimeout([&] { (client.*blocking)(kDevice, options); }, id, name, "");
            auto future = (client.*async)(kDevice, options);
            // The async future waits out its time-out as well, then throws the same text.
            ExpectTimeout([&] { future.get(); }, id, name, "", true);
            (client.*callback)(user, kDevice);
            ExpectSent(id, name, "", true);
        } else {
            std::string bytes;
            Q const request = Marked<Q>(id, &bytes);
            ExpectTimeout([&] { (client.*blocking)(request, kDevice, options); }, id, name, bytes);
            auto future = (client.*async)(request, kDevice, options);
            ExpectTimeout([&] { future.get(); }, id, name, bytes, true);
            (client.*callback)(request, user, kDevice);
            ExpectSent(id, name, bytes, true);
        }
    }

    template <typename N>
    void Subscription(unsigned id, std::string const& name, Topic<N> member) {
        std::string bytes;
        auto const request = Marked<Common::NotificationOptions>(id, &bytes);
        ExpectTimeout([&] { (client.*member)(Ignore(), request, kDevice, OptionsFor(id)); }, id,
                      name, bytes);
    }

    void Unsubscribe(unsigned id, std::string const& name, Unsubscription member) {
        std::string bytes;
        auto const handle = Marked<Common::NotificationHandle>(id, &bytes);
        ExpectTimeout([&] { (client.*member)(handle, kDevice, OptionsFor(id)); }, id, name, bytes);
    }

    static constexpr uint32_t kDevice = 9;
    clienttest::FakeRouterClient router;
    BaseClient client{&router};
    std::set<uint32_t> uids;
};

TEST_F(BaseClientTable, EveryRowSendsItsUidPayloadAndTimeoutText) {
// Each row becomes compile-time checks of the three member signatures plus one run of all three
// forms.
#define BASE_METHOD(id, member, Q, R)                                                         \
    static_assert(std::is_same_v<decltype(&BaseClient::member), Forms<Q, R>::Blocking>);      \
    static_assert(std::is_same_v<decltype(&BaseClient::member##_async), Forms<Q, R>::Async>); \
    static_assert(                                                                            \
        std::is_same_v<decltype(&BaseClient::member##_callback), Forms<Q, R>::Callback>);     \
    Method<Q, R>(id, #member, &BaseClient::member, &BaseClient::member##_async,               \
                 &BaseClient::member##_callback);
#define BASE_TOPIC(id, member, N)                                           \
    static_assert(std::is_same_v<decltype(&BaseClient::member), Topic<N>>); \
    Subscription<N>(id, #member, &BaseClient::member);
#define BASE_UNSUBSCRIBE(id, member)                                              \
    static_assert(std::is_same_v<decltype(&BaseClient::member), Unsubscription>); \
    Unsubscribe(id, #member, &BaseClient::member);
    BASE_ROWS
#undef BASE_METHOD
#undef BASE_TOPIC
#undef BASE_UNSUBSCRIBE

    // The uids sent are exactly the table's: no function id outside it (no gap id) is ever used.
    std::set<uint32_t> table;
// A second expansion of the same list, this time only collecting the uids it names.
#define BASE_METHOD(id, member, Q, R) table.insert(0x20000u + id);
#define BASE_TOPIC(id, member, N) table.insert(0x20000u + id);
#define BASE_UNSUBSCRIBE(id, member) table.insert(0x20000u + id);
    BASE_ROWS
#undef BASE_METHOD
#undef BASE_TOPIC
#undef BASE_UNSUBSCRIBE
    EXPECT_EQ(table.size(), 153u);
    // Equal sets catch both a row whose call sent a wrong uid and any uid sent outside the rows.
    EXPECT_EQ(uids, table);
}

TEST(BaseClient, RegistersItsDispatcherOnceAndBuildsUids) {
    clienttest::FakeRouterClient router;
    BaseClient client(&router);
    // Constructing the client registers a dispatcher exactly once, for service 2.
    EXPECT_EQ(router.registrations, std::vector<uint32_t>{2});
    // A uid is 0x20000 plus the function id: 146 is 0x92, and 65535 fills the low 16 bits.
    EXPECT_EQ(BaseClient::getUniqueFctId(146), 0x20092u);
    EXPECT_EQ(BaseClient::getUniqueFctId(97), 0x20061u);
    EXPECT_EQ(BaseClient::getUniqueFctId(65535), 0x2FFFFu);
    EXPECT_TRUE(Base::none.empty());
}

}  // namespace
