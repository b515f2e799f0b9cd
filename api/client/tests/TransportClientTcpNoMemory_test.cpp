// The TCP client transport when memory for an announced frame cannot be had. AddressSanitizer's
// allocator answers null to any request above 8 MiB in this program, which is why it stands apart
// from the other transport tests; in builds without AddressSanitizer the tests are skipped.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "api/client/RouterClient.h"
#include "api/client/TransportClientTcp.h"
#include "api/client/tests/TcpTransportTesting.h"
#include "api/common/HeaderWords.h"
#include "api/common/ZDetailedException.h"
#include "api/common/ZError.h"

extern "C" char const* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=8";
}

namespace Tamrix {
namespace Api {
namespace {

using namespace Testing;

// A frame the transport accepts by its length, but which this program cannot hold.
constexpr uint32_t kUnbufferable = 12u << 20;

bool LargeAllocationsFail() {
    void* volatile probe = std::malloc(size_t{kUnbufferable});
    std::free(probe);
    return probe == nullptr;
}

// A stream unit whose frame cannot be buffered, followed by bytes that read as a unit of their
// own if its header were skipped.
std::string UnbufferableUnit() {
    return StreamHeader(kUnbufferable) + Unit("misread");
}

TEST(TransportClientTcpNoMemory, AFrameThatCannotBeBufferedEndsTheConnection) {
    if (!LargeAllocationsFail()) GTEST_SKIP() << "the allocator grants large blocks here";
    for (bool threadMode : {false, true}) {
        SCOPED_TRACE(threadMode);
        ConnectedTransport link(threadMode);
        ASSERT_NO_FATAL_FAILURE(link.open());
        link.server.write(Unit("before") + UnbufferableUnit());
        if (!threadMode) {
            int32_t result = 1;
            while (result > 0)
                result = StepUntilActivity(link.transport);  // until it fails or rests
            EXPECT_EQ(result, -ENOMEM);
        }
        ASSERT_TRUE(link.inbox.waitLost());
        EXPECT_EQ(link.inbox.lost, 1);
        EXPECT_EQ(link.inbox.frames, std::vector<std::string>{"before"});  // nothing misread
        EXPECT_FALSE(link.transport.isConnected());
        EXPECT_EQ(link.server.read(1), "");  // the server sees the connection end
    }
}

TEST(TransportClientTcpNoMemory, PendingCallsEndWithDeviceDisconnected) {
    if (!LargeAllocationsFail()) GTEST_SKIP() << "the allocator grants large blocks here";
    PeerServer device;
    std::promise<uint32_t> answered;  // outlives the client, which may end the call late
    auto callback = answered.get_future();
    RouterClient client(std::make_unique<TransportClientTcp>(true), 60000);
    ASSERT_TRUE(client.connect("127.0.0.1", device.port));
    device.accept();
    uint32_t const function = functionUid(0xFF0, 1);

    client.sendWithCallback("", 1, function, 0, [&](Frame const& frame) {
        answered.set_value(HeaderWords::SubErrorCode(frame.header().frame_info()));
    });
    auto blocked = std::async(std::launch::async, [&]() -> uint32_t {
        RouterClientSendOptions options;
        options.timeoutMs = 10000;
        try {
            client.call("", function, options);
        } catch (ZDetailedException const& e) {
            return e.getErrorRecord().getError().sub_error_code();
        }
        return 0;
    });
    // Both requests arrive; the answer is a frame the client cannot hold.
    for (int request = 0; request < 2; ++request) {
        std::string const header = device.read(12);
        ASSERT_EQ(header.size(), 12u);
        TamrixTcpUtilities utilities;
        device.read(utilities.ParseBufferHeader(reinterpret_cast<uint8_t const*>(header.data())));
    }
    auto const start = std::chrono::steady_clock::now();
    device.write(UnbufferableUnit());
    EXPECT_EQ(blocked.get(), DEVICE_DISCONNECTED);
    ASSERT_EQ(callback.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(callback.get(), DEVICE_DISCONNECTED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace Api
}  // namespace Tamrix
