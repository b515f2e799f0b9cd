// SubDeviceLink: the device demo's router client for one sub-device, over TCP.
//
// One connection to the sub-device per session of the main device, opened with that session's
// first bridged request: the sub-device sees each client of the main device as a client of its
// own, so sessions, subscriptions and notifications of different clients stay apart. Every frame
// a connection returns is handed to the bridge as belonging to its session, whatever session id
// the sub-device wrote in it.
//
// Nothing here blocks the device loop: the connections' sockets join its wait (ZoPoller), they
// connect and send without waiting, and what the sub-device does not read yet waits in a queue
// of at most maxQueuedBytes per connection. A bridged request is answered with an error response
// 2/50 (DEVICE_DISCONNECTED) - at once when it cannot be queued or its connection is lost, or
// once answerTimeoutMs passed without an answer (a stopped or stuck sub-device) - so a client
// never waits on a sub-device that cannot answer. A request larger than the sub-device takes
// (maxRequestBytes) is answered 2/TOO_LARGE_ENCODED_FRAME_BUFFER and not sent.
// Each forwarded request carries a message id of its connection's own (ForwardedRequests), and
// its answer goes back to the client with the client's message id: a client may reuse its ids
// freely, and a late answer to a request answered 2/50 is dropped, never taken for a newer one.
// When a session of the main device ends (closed, or its connection gone), the owner calls
// SessionClosed: its connection goes, which ends what the session held on the sub-device
// (subscriptions), and its requests still waiting are answered 2/50.
//
// The link only forwards bridged frames: send() and sendWithCallback() are refused with 2/5.
// Thread rules: everything runs on the device loop's thread; CheckTimeouts is called from that
// loop after each pass.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/client/IRouterClient.h"
#include "zaos/net/ZoPoller.h"
#include "zaos/net/ZoStreamConnection.h"

// What --sub-device ID=HOST:PORT names.
struct SubDeviceAddress {
    uint8_t deviceId = 0;  // 1..255
    std::string host;
    uint16_t port = 0;  // 1..65535
};

// Parses "ID=HOST:PORT": ID 1..255 and PORT 1..65535 whole and decimal, without sign or space.
// False, with the reason in `error`, for anything else.
bool ParseSubDeviceAddress(std::string const& text, SubDeviceAddress& address, std::string& error);

// The requests one connection to the sub-device waits on, by the message id each was forwarded
// with. Ids count up and wrap at 16 bits, skipping ids still in use: those of waiting requests and
// of the last kMaxGivenUp requests given up on (their late answers are recognised and dropped).
// When all 65,536 ids are in use, the oldest given-up id is forgotten; when all wait, FreeId fails.
// Not thread-safe: its owner's thread only.
class ForwardedRequests {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kIds = 65536;
    static constexpr size_t kMaxGivenUp = 4096;

    explicit ForwardedRequests(uint16_t firstId = 0) : next(firstId) {}

    // The id to forward the next request with; false when every id is held by a waiting request.
    bool FreeId(uint16_t& id);
    // Keeps `request` (the client's header), forwarded with `id` from FreeId, until `deadline`
    // (no earlier than the deadlines of the requests added before).
    void Add(uint16_t id, Tamrix::Api::Header const& request, Clock::time_point deadline);
    // An answer with `id` arrived: true, with the request it answers (which leaves the table),
    // when that request waits; false for an id given up on (now free again) or never given.
    bool Answered(uint16_t id, Tamrix::Api::Header& request);
    // Gives up on the requests whose deadline passed and appends them to `late`, oldest first;
    // returns the next deadline (time_point::max() when none waits).
    Clock::time_point Expire(Clock::time_point now, std::vector<Tamrix::Api::Header>& late);
    // Every waiting request, oldest first; the table is left empty.
    std::vector<Tamrix::Api::Header> TakeAll();
    size_t WaitingCount() const { return entries.size() - givenUpCount; }
    size_t GivenUpCount() const { return givenUpCount; }

private:
    struct Entry {
        Tamrix::Api::Header request;
        Clock::time_point deadline;
        uint64_t sequence;  // tells this entry from an earlier one of the same id in the queues
        bool givenUp;
    };
    using Queue = std::deque<std::pair<uint16_t, uint64_t>>;

    Entry* Find(Queue::value_type const& item);
    bool ForgetOldestGivenUp();
    void GiveUp(Queue::value_type const& item);

    std::unordered_map<uint16_t, Entry> entries;
    Queue waiting;  // in the order of their deadlines; answered ones are skipped
    Queue givenUp;  // oldest first; answered ones are skipped, and cleared out as they gather
    size_t givenUpCount = 0;
    uint16_t next;
    uint64_t nextSequence = 0;
};

class SubDeviceLink : public Tamrix::Api::IRouterClient {
public:
    using Clock = std::chrono::steady_clock;

    struct tSettings {
        uint32_t answerTimeoutMs = 5000;       // a bridged request unanswered by then gets 2/50
        uint32_t maxQueuedBytes = 256 * 1024;  // per connection, waiting for the sub-device
        uint32_t maxAnswerBytes = 16u
                                  << 20;   // a larger frame from the sub-device ends its connection
        uint32_t connectTimeoutMs = 3000;  // of the check made by Connect
        // Largest frame the sub-device takes (its transport's maxRequestBytes, 1 MiB by default):
        // a larger forwarded request - one grows by the session id it is given - is refused
        // 2/TOO_LARGE_ENCODED_FRAME_BUFFER and never sent, as the sub-device would end the
        // connection, and with it what else waits on it.
        uint32_t maxRequestBytes = 1u << 20;
    };

    SubDeviceLink(ZoPoller& poller, tSettings const& settings);
    ~SubDeviceLink() override;

    SubDeviceLink(SubDeviceLink const&) = delete;
    SubDeviceLink& operator=(SubDeviceLink const&) = delete;

    // Resolves the host and checks, with one connection that is closed again, that the
    // sub-device accepts connections. False, with the reason in `error`, when it does not.
    bool Connect(std::string const& host, uint16_t port, std::string& error);
    // A session of the main device ended: its connection to the sub-device is closed and its
    // waiting requests are answered 2/50. The id is
    // the session's 16-bit id (ZoApiRouter::tSessionInfo::sessionId, what its frames carry),
    // which keys the connections.
    void SessionClosed(uint32_t sessionId);
    // Answers 2/50 the requests whose time-out passed; returns when the next one is due.
    Clock::time_point CheckTimeouts(Clock::time_point now);
    // Whether a request of the session waits on the sub-device for its answer.
    bool Waiting(uint32_t sessionId) const;
    size_t ConnectionCount() const { return channels.size(); }

    void registerBridgedFrameCallback(std::function<void(Tamrix::Api::Frame&)> callback) override;
    // Notifications reach the bridged-frame callback; nothing else is registered.
    void registerNotificationCallback(
        uint32_t serviceId,
        std::function<Tamrix::Api::Error(Tamrix::Api::Frame&)> callback) override;
    std::future<Tamrix::Api::Frame> send(
        std::string const& payload, uint32_t serviceVersion, uint32_t functionUid,
        uint32_t deviceId, Tamrix::Api::RouterClientSendOptions const& options) override;
    Tamrix::Api::Error sendWithCallback(
        std::string const& payload, uint32_t serviceVersion, uint32_t functionUid,
        uint32_t deviceId, std::function<void(Tamrix::Api::Frame const&)> callback) override;
    // Queues the request on its session's connection (opened when there is none); an error
    // (2/50) when it cannot, which the bridge answers to the client.
    Tamrix::Api::Error sendBridgedFrame(Tamrix::Api::Frame const& frame) override;

private:
    struct Channel {
        uint32_t sessionId = 0;
        int fd = -1;
        std::unique_ptr<ZoStreamConnection> stream;
        ForwardedRequests requests;
        bool lost = false;
    };

    Channel* Open(uint32_t sessionId);
    void OnReady(uint32_t sessionId, int fd, uint32_t events);
    void Returned(Channel& channel, uint8_t const* data, uint32_t length);
    // The connection failed or its session ended: every waiting request is answered 2/50 with
    // `why` and the connection goes.
    void End(Channel& channel, char const* why);
    void Close(Channel& channel);
    void Answer(Tamrix::Api::Header const& request, char const* text);

    ZoPoller& poller;
    tSettings const settings;
    sockaddr_in address{};
    std::function<void(Tamrix::Api::Frame&)> bridged;
    std::unordered_map<uint32_t, std::unique_ptr<Channel>> channels;
    // Closed during a pass, freed by the next CheckTimeouts (a frame of theirs may be in use).
    std::vector<std::unique_ptr<Channel>> closed;
    std::vector<uint8_t> unit;  // the stream unit being sent
};
