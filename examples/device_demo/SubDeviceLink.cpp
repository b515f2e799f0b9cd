#include "examples/device_demo/SubDeviceLink.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "api/common/HeaderWords.h"
#include "api/server/source/ZoApiRouter.h"

using namespace Tamrix::Api;

namespace {

// A whole decimal number in [low, high].
bool ParseNumber(std::string const& text, unsigned long low, unsigned long high,
                 unsigned long& value) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    value = std::strtoul(text.c_str(), nullptr, 10);
    return value >= low && value <= high;
}

// How long a callback registered with the router client may wait for its answer; the link
// registers none, so the value only bounds the client's bookkeeping.
constexpr uint32_t kCallbackTimeoutMs = 10000;

constexpr int kMaxStepsPerPoll = 64;

}  // namespace

bool ParseSubDeviceAddress(std::string const& text, SubDeviceAddress& address, std::string& error) {
    size_t const equals = text.find('=');
    size_t const colon = text.rfind(':');
    if (equals == std::string::npos || colon == std::string::npos || colon < equals) {
        error = "expected ID=HOST:PORT, got \"" + text + "\"";
        return false;
    }
    unsigned long id = 0;
    unsigned long port = 0;
    if (!ParseNumber(text.substr(0, equals), 1, 255, id)) {
        error = "the device id must be a number from 1 to 255 in \"" + text + "\"";
        return false;
    }
    std::string host = text.substr(equals + 1, colon - equals - 1);
    if (host.empty()) {
        error = "missing host in \"" + text + "\"";
        return false;
    }
    if (!ParseNumber(text.substr(colon + 1), 1, 65535, port)) {
        error = "the port must be a number from 1 to 65535 in \"" + text + "\"";
        return false;
    }
    address.deviceId = static_cast<uint8_t>(id);
    address.host = std::move(host);
    address.port = static_cast<uint16_t>(port);
    return true;
}

SubDeviceLink::SubDeviceLink() {
    auto tcp = std::make_unique<TransportClientTcp>(false);
    transport = tcp.get();
    client = std::make_unique<SampleRouterClient>(std::move(tcp), kCallbackTimeoutMs);
    client->registerBridgedFrameCallback([this](Frame& frame) { Returned(frame); });
}

SubDeviceLink::~SubDeviceLink() = default;

bool SubDeviceLink::Connect(std::string const& host, uint16_t port) {
    return client->connect(host, port);
}

void SubDeviceLink::Poll() {
    // A receive step reads a stream header or a frame body: keep stepping while bytes come, up
    // to a bound that keeps the router's own work going.
    for (int step = 0; step < kMaxStepsPerPoll && transport->isConnected(); ++step) {
        uint64_t const before = returnedFrames;
        int32_t const result = transport->processReceive(0L);
        if (result < 0 || (result == 0 && returnedFrames == before)) break;
    }
    if (!transport->isConnected() && !waiting.empty()) AnswerWaiting();
}

void SubDeviceLink::registerBridgedFrameCallback(std::function<void(Frame&)> callback) {
    bridged = std::move(callback);
}

void SubDeviceLink::registerNotificationCallback(uint32_t serviceId,
                                                 std::function<Error(Frame&)> callback) {
    client->registerNotificationCallback(serviceId, std::move(callback));
}

std::future<Frame> SubDeviceLink::send(std::string const& payload, uint32_t serviceVersion,
                                       uint32_t functionUid, uint32_t deviceId,
                                       RouterClientSendOptions const& options) {
    return client->send(payload, serviceVersion, functionUid, deviceId, options);
}

Error SubDeviceLink::sendWithCallback(std::string const& payload, uint32_t serviceVersion,
                                      uint32_t functionUid, uint32_t deviceId,
                                      std::function<void(Frame const&)> callback) {
    return client->sendWithCallback(payload, serviceVersion, functionUid, deviceId,
                                    std::move(callback));
}

Error SubDeviceLink::sendBridgedFrame(Frame const& frame) {
    Error const sent = client->sendBridgedFrame(frame);
    if (sent.error_code() == ERROR_NONE) waiting[frame.header().message_info()] = frame.header();
    return sent;
}

void SubDeviceLink::Returned(Frame& frame) {
    ++returnedFrames;
    if (HeaderWords::FrameType(frame.header().frame_info()) == FRAME_TYPE_RESPONSE)
        waiting.erase(frame.header().message_info());
    if (bridged) bridged(frame);
}

void SubDeviceLink::AnswerWaiting() {
    std::vector<Header> requests;
    requests.reserve(waiting.size());
    for (auto const& entry : waiting) requests.push_back(entry.second);
    waiting.clear();
    for (Header const& request : requests) {
        Frame answer = ZoApiRouter::CreateErrorFrame(
            request, ERROR_PROTOCOL_CLIENT, DEVICE_DISCONNECTED, "connection to the device lost");
        if (bridged) bridged(answer);
    }
}
