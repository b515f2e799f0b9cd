/*
 * Runs SampleRouterClient against a scripted device: a loopback TCP listener whose worker thread
 * accepts one connection, reads frames behind a 12-byte header and answers each by its function
 * id. Depending on that id it echoes the request, returns an error, stays silent, sends a
 * notification before the echo, or hangs up. Each fixture builds the device first (members are
 * built in declaration order), then connects a client over TransportClientTcp to its port. The
 * tests check that answers are matched to their requests, that errors and time-outs surface as
 * ZDetailedException, that notifications reach a registered service handler, and that request ids
 * skip one still pending.
 */
#include "examples/router_client/SampleRouterClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "api/client/NotificationHandler.h"
#include "api/client/TransportClientTcp.h"
#include "api/common/HeaderWords.h"
#include "api/common/TamrixTcpUtilities.h"
#include "api/common/ZDetailedException.h"
#include "api/common/ZError.h"
#include "schemas/Common.pb.h"

namespace Tamrix {
namespace Api {
namespace {

using std::chrono::milliseconds;

// Every request and the notification carry this service id; the device never checks it and
// dispatches on the function id alone.
constexpr uint32_t kService = 0xFF0;
enum Function : uint32_t { kEcho = 1, kFail = 2, kSilent = 3, kNotifyThenEcho = 4, kHangUp = 5 };

// A scripted device on loopback TCP: answers each request according to its function id.
class ScriptedDevice {
public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname reads back into
    // `port`; listen runs before the worker starts, so a client can connect as soon as the
    // constructor returns.
    ScriptedDevice() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        ::listen(listener, 4);
        worker = std::thread([this] { serve(); });
    }
    // Shutting down the listener wakes an accept that has not returned, and shutting down the peer
    // wakes a blocked recv, so the join can finish; the descriptors are closed only after the
    // worker has stopped.
    ~ScriptedDevice() {
        ::shutdown(listener, SHUT_RDWR);
        if (peer >= 0) ::shutdown(peer, SHUT_RDWR);
        worker.join();
        ::close(listener);
        if (peer >= 0) ::close(peer);
    }

    uint16_t port = 0;
    std::atomic<int> requests{0};

private:
    // recv may return fewer bytes than asked, hence the loop; an orderly close (0) or an error
    // returns false, which ends serve.
    bool readExactly(char* data, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t const count = ::recv(peer, data + got, n - got, 0);
            if (count <= 0) return false;
            got += static_cast<size_t>(count);
        }
        return true;
    }
    // The unit is PrependHeader's 12 bytes, carrying the body length, followed by the serialized
    // frame; MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE.
    void write(Frame const& frame) {
        std::string const bytes = frame.SerializeAsString();
        unsigned char header[12];
        utilities.PrependHeader(header, static_cast<unsigned>(bytes.size()));
        std::string const unit = std::string(reinterpret_cast<char*>(header), 12) + bytes;
        ::send(peer, unit.data(), unit.size(), MSG_NOSIGNAL);
    }
    // Serves only the first connection; a second client would wait unaccepted.
    void serve() {
        peer = ::accept(listener, nullptr, nullptr);
        if (peer < 0) return;
        for (;;) {
            unsigned char header[12];
            if (!readExactly(reinterpret_cast<char*>(header), 12)) return;
            // The header gives the body length, so the string is sized to exactly that many bytes
            // before reading.
            std::string bytes(utilities.ParseBufferHeader(header), '\0');
            if (!readExactly(&bytes[0], bytes.size())) return;
            Frame request;
            request.ParseFromString(bytes);
            ++requests;
            // Copying the request returns its header ids and payload unchanged, so echo is the
            // default; only frame_info is rewritten, as a response with no error.
            Frame answer = request;
            uint32_t const function = HeaderWords::FunctionId(request.header().service_info());
            answer.mutable_header()->set_frame_info(
                HeaderWords::ComposeFrameInfo(FRAME_TYPE_RESPONSE, 0, 0, 0));
            switch (function) {
                case kFail: {
                    // The error class and code go into frame_info and the serialized Error into
                    // the payload; ErrorAnswerBecomesDetailedException expects this code and
                    // description.
                    Error error = ZError::fillError(ERROR_DEVICE, DEVICE_NOT_READY, "not ready");
                    answer.mutable_header()->set_frame_info(HeaderWords::ComposeFrameInfo(
                        FRAME_TYPE_RESPONSE, 0, ERROR_DEVICE, DEVICE_NOT_READY));
                    answer.set_payload(error.SerializeAsString());
                    break;
                }
                // continue skips the write: the request is counted but never answered.
                case kSilent:
                    continue;
                // The notification is written before the echo, so it is on the wire before the
                // call's answer; its message_info 77 is the key the test registers.
                case kNotifyThenEcho: {
                    Frame notification;
                    notification.mutable_header()->set_frame_info(
                        HeaderWords::ComposeFrameInfo(FRAME_TYPE_NOTIFICATION, 0, 0, 0));
                    notification.mutable_header()->set_message_info(77);
                    notification.mutable_header()->set_service_info(
                        HeaderWords::ComposeServiceInfo(kService, 6));
                    Common::NotificationHandle handle;
                    handle.set_identifier(77);
                    notification.set_payload(handle.SerializeAsString());
                    write(notification);
                    break;
                }
                // Ends the connection with no answer, so every request the client still has
                // pending loses its reply.
                case kHangUp:
                    ::shutdown(peer, SHUT_RDWR);
                    return;
                default:
                    break;
            }
            write(answer);
        }
    }

    TamrixTcpUtilities utilities;
    int listener = -1;
    // Atomic because the destructor reads it on the test thread while the worker sets it.
    std::atomic<int> peer{-1};  // set by the worker, shut down by the destructor
    std::thread worker;
};

class SampleRouterClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        client =
            std::make_unique<SampleRouterClient>(std::make_unique<TransportClientTcp>(true), 1000);
        ASSERT_TRUE(client->connect("127.0.0.1", device.port));
    }

    ScriptedDevice device;
    std::unique_ptr<SampleRouterClient> client;
    // Default options unless a test changes timeoutMs.
    RouterClientSendOptions options;
};

TEST_F(SampleRouterClientTest, RequestsAreAnsweredWithTheirOwnFrames) {
    for (int i = 0; i < 50; ++i) {
        std::string const payload = "payload " + std::to_string(i);
        Frame const answer = client->call(payload, functionUid(kService, kEcho), options);
        EXPECT_EQ(answer.payload(), payload);
        EXPECT_EQ(HeaderWords::FunctionId(answer.header().service_info()), kEcho);
        EXPECT_EQ(HeaderWords::ServiceId(answer.header().service_info()), kService);
    }
}

TEST_F(SampleRouterClientTest, ErrorAnswerBecomesDetailedException) {
    try {
        client->call("", functionUid(kService, kFail), options);
        ADD_FAILURE() << "no exception";
    } catch (ZDetailedException const& e) {
        EXPECT_EQ(e.getErrorRecord().getError().sub_error_code(), DEVICE_NOT_READY);
        EXPECT_EQ(e.getErrorRecord().getError().description(), "not ready");
    }
}

TEST_F(SampleRouterClientTest, SilentDeviceTimesOutAndTheNextRequestStillWorks) {
    // After the 50 ms time-out the silent request stays open on the device; the echo that follows
    // must still receive its own answer.
    options.timeoutMs = 50;
    EXPECT_THROW(client->call("", functionUid(kService, kSilent), options), ZDetailedException);
    options.timeoutMs = 5000;
    EXPECT_EQ(client->call("x", functionUid(kService, kEcho), options).payload(), "x");
}

TEST_F(SampleRouterClientTest, NotificationsReachTheServicesHandler) {
    NotificationHandler handler;
    client->registerNotificationCallback(kService,
                                         [&](Frame& frame) { return handler.call(frame); });
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t seen = 0;
    // The key 77 matches the notification's message_info, so handler.call routes it to this
    // callback.
    handler.addCallback<Common::NotificationHandle>(77, [&](Common::NotificationHandle handle) {
        std::lock_guard<std::mutex> lock(mutex);
        seen = handle.identifier();
        changed.notify_all();
    });
    // The notification may be handled on another thread, so the test waits on the condition
    // variable rather than checking seen once the call returns.
    client->call("", functionUid(kService, kNotifyThenEcho), options);
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen == 77; }));
}

TEST_F(SampleRouterClientTest, CallbackRequestsRunTheirFunctionOnce) {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    Error const sent =
        client->sendWithCallback("cb", 1, functionUid(kService, kEcho), 0, [&](Frame const& f) {
            std::lock_guard<std::mutex> lock(mutex);
            calls += f.payload() == "cb";
            changed.notify_all();
        });
    EXPECT_EQ(sent.error_code(), 0);
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return calls == 1; }));
}

TEST_F(SampleRouterClientTest, LostConnectionFailsPendingAndLaterRequestsAtOnce) {
    // With a 60 s time-out, the 30 s bound at the end shows both failures came from the lost
    // connection, not from time-outs.
    options.timeoutMs = 60000;
    auto pending = client->send("", 1, functionUid(kService, kSilent), 0, options);
    auto const start = std::chrono::steady_clock::now();
    EXPECT_THROW(client->call("", functionUid(kService, kHangUp), options), ZDetailedException);
    EXPECT_THROW(pending.get(), ZDetailedException);
    try {
        client->call("", functionUid(kService, kEcho), options);
        ADD_FAILURE() << "no exception";
    } catch (ZDetailedException const& e) {
        // Once the connection is gone, later calls fail with DEVICE_DISCONNECTED.
        EXPECT_EQ(e.getErrorRecord().getError().sub_error_code(), DEVICE_DISCONNECTED);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(SampleRouterClientIds, PendingIdsAreSkippedAcrossTheWrap) {
    ScriptedDevice device;
    SampleRouterClient client(std::make_unique<TransportClientTcp>(true), 1000);
    ASSERT_TRUE(client.connect("127.0.0.1", device.port));
    RouterClientSendOptions options;
    // Request id 1 is never answered; after 65536 more ids the counter passes it again.
    auto silent = client.send("", 1, functionUid(kService, kSilent), 0, options);
    std::vector<std::future<Frame>> echoes;
    // Echoes are drained in batches of 4096 to bound how many are outstanding; had any echo reused
    // id 1, its answer would have completed `silent`.
    for (int i = 0; i < 65536; ++i) {
        echoes.push_back(client.send("", 1, functionUid(kService, kEcho), 0, options));
        if (echoes.size() == 4096) {
            for (auto& echo : echoes) echo.get();
            echoes.clear();
        }
    }
    for (auto& echo : echoes) echo.get();
    // A zero wait only polls: `silent` must still be unanswered after all echoes returned.
    EXPECT_EQ(silent.wait_for(milliseconds(0)), std::future_status::timeout);
}

}  // namespace
}  // namespace Api
}  // namespace Tamrix
