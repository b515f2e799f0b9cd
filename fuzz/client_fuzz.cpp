// Arbitrary frames as a device could send them, through the client side's decoding: the response
// matcher (with a promise, a blocking caller's slot and response functions registered under the
// ids the input picks), the notification dispatcher with callback objects of two message types,
// and the response decoding of the generated clients. The input is a sequence of records: one
// byte of length, then that many bytes of serialized frame. Whatever comes, nothing may crash,
// every registration must end at most once, and a frame that parses must be handled.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/client/ClientCall.h"
#include "api/client/FrameHandler.h"
#include "api/client/NotificationHandler.h"
#include "api/common/ZError.h"
#include "schemas/Common.pb.h"
#include "schemas/Test.pb.h"

namespace {

using namespace Tamrix::Api;

// The matcher and the dispatcher of one run.
struct ClientSide {
    FrameHandler matcher{1000};
    NotificationHandler dispatcher;
    ResponseSlot slot;
    std::future<Frame> future;
    int calls[4] = {};

    explicit ClientSide(uint8_t ids) {
        future = matcher.registerMessage(ids & 3);
        matcher.registerSlot(4 + ((ids >> 2) & 3), &slot);
        for (uint32_t id = 8; id < 12; ++id) {
            matcher.registerMessageCallback(id, [this, id](Frame const&) {
                if (++calls[id - 8] > 1) std::abort();  // a response function ends once
            });
        }
        dispatcher.setDeliveryLimit(8);
        dispatcher.addCallback<Common::NotificationHandle>(1, [](Common::NotificationHandle) {});
        dispatcher.addCallback<Test::TestNotification>(2, [](Test::TestNotification) {});
        dispatcher.addCallback<Test::TestNotification>(2, nullptr);
    }
    ~ClientSide() {
        // Whatever is left ends now, once.
        matcher.abandonAll(ZError::fillError(ERROR_PROTOCOL_CLIENT, DEVICE_DISCONNECTED, "end"));
        if (!slot.done) std::abort();
    }

    void take(Frame& frame) {
        Error error;
        Test::RcvStruct result;
        ClientCall::DecodeResponse(frame, &error, &result);
        ClientCall::DecodeResponse(frame, &error, nullptr);
        (void)FrameHandler::ErrorOf(frame);
        dispatcher.call(frame);
        matcher.manageReceivedMessage(frame);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size == 0) return 0;
    ClientSide side(data[0]);
    for (size_t at = 1; at < size;) {
        size_t const length = data[at++];
        if (length > size - at) break;
        Frame frame;
        if (frame.ParseFromArray(data + at, static_cast<int>(length))) side.take(frame);
        at += length;
    }
    return 0;
}
