// Test support shared by the client tests: what this process holds (read from /proc), sockets
// bound on loopback, records of what a transport delivered and of the response functions that
// ran, and a received-frame callback that reconnects its transport.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/client/ITransportClient.h"
#include "api/client/TransportClientTcp.h"
#include "schemas/Frame.pb.h"

namespace Tamrix {
namespace Api {
namespace Testing {

// Entries of a folder below /proc/self, "." and ".." not counted.
inline size_t EntriesOf(char const* folder) {
    size_t count = 0;
    DIR* dir = ::opendir(folder);
    if (dir == nullptr) return 0;
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count;
}

inline size_t ThreadsOfThisProcess() {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer starts a thread of its own with the program's first one: started before
    // the first count, it is never taken for one of ours.
    static bool const runtimeThreadStarted = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)runtimeThreadStarted;
#endif
    return EntriesOf("/proc/self/task");
}

// Includes the descriptor that reading the folder opens.
inline size_t OpenDescriptors() {
    return EntriesOf("/proc/self/fd");
}

// A socket of the type (SOCK_STREAM, SOCK_DGRAM) bound to a free port on 127.0.0.1; -1 when
// none can be had.
inline int LoopbackSocket(int type, uint16_t& port) {
    int const fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// A TCP device whose accept queue is full: further connection attempts stay unanswered until
// the client gives up (unless the kernel answers beyond the queue: a test then skips).
class FullAcceptQueue {
public:
    FullAcceptQueue() : listener(LoopbackSocket(SOCK_STREAM, port)) {
        ::listen(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 8; ++i) {
            int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            queued.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~FullAcceptQueue() {
        for (int fd : queued) ::close(fd);
        ::close(listener);
    }
    FullAcceptQueue(FullAcceptQueue const&) = delete;
    FullAcceptQueue& operator=(FullAcceptQueue const&) = delete;

    uint16_t port = 0;

private:
    int listener;
    std::vector<int> queued;
};

// A transport of the application's own around the library's TCP transport: every call is
// forwarded but handOverReceiving(), which it leaves at the interface's answer (it keeps its
// receive thread). Derive from it to change one call.
class KeepsItsThread : public ITransportClient {
public:
    bool connect(std::string host, uint32_t port) override { return inner.connect(host, port); }
    bool connectBefore(std::string host, uint32_t port, Deadline deadline) override {
        return inner.connectBefore(host, port, deadline);
    }
    void disconnect() override { inner.disconnect(); }
    void send(char const* data, uint32_t length) override { inner.send(data, length); }
    bool sendBefore(char const* data, uint32_t length, Deadline deadline) override {
        return inner.sendBefore(data, length, deadline);
    }
    Sent sendWithin(char const* data, uint32_t length, Deadline startBy,
                    Deadline finishBy) override {
        return inner.sendWithin(data, length, startBy, finishBy);
    }
    void onMessage(std::function<void(char const*, uint32_t)> callback) override {
        inner.onMessage(std::move(callback));
    }
    uint8_t* getTxBuffer(uint32_t const& size) override { return inner.getTxBuffer(size); }
    uint32_t getMaxTxBufferSize() override { return inner.getMaxTxBufferSize(); }
    uint32_t getHostAddress(std::string& host, uint32_t& port) override {
        return inner.getHostAddress(host, port);
    }
    void onConnectionLost(std::function<void()> callback) override {
        inner.onConnectionLost(std::move(callback));
    }
    void setTimeoutsMs(uint32_t connectMs, uint32_t sendMs) override {
        inner.setTimeoutsMs(connectMs, sendMs);
    }
    void cutShort() override { inner.cutShort(); }

    TransportClientTcp inner{true};
};

// Frames delivered by a transport, and its losses, waitable from the test thread.
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> frames;
    int lost = 0;

    void attach(ITransportClient& transport) {
        transport.onMessage([this](char const* data, uint32_t length) { add(data, length); });
        transport.onConnectionLost([this] {
            std::lock_guard<std::mutex> lock(mutex);
            ++lost;
            changed.notify_all();
        });
    }
    void add(char const* data, uint32_t length) {
        std::lock_guard<std::mutex> lock(mutex);
        frames.emplace_back(data, length);
        changed.notify_all();
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
    bool waitFrames(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return frames.size() >= n; });
    }
    bool waitLost() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return lost > 0; });
    }
};

// Hands receiving over from a connected transport whose thread delivered the frames `inbox`
// holds: the thread ends, and the frame `send` has the peer send next reaches the owner's steps.
inline void ExpectHandOverKeepsTheConnection(ITransportClient& transport, Inbox& inbox,
                                             std::function<void(std::string const&)> const& send) {
    size_t const received = inbox.count();
    size_t const withThread = ThreadsOfThisProcess();
    EXPECT_TRUE(transport.handOverReceiving());
    EXPECT_FALSE(transport.receivesOnOwnThread());
    EXPECT_EQ(ThreadsOfThisProcess(), withThread - 1);
    send("by the owner");
    for (int i = 0; i < 200 && inbox.count() == received; ++i) {
        EXPECT_GE(transport.processReceive(20000L), 0);
    }
    ASSERT_EQ(inbox.count(), received + 1);
    EXPECT_EQ(inbox.frames.back(), "by the owner");
}

// Waits for `count` calls of a response function; records their frames and threads.
struct Responses {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Frame> frames;
    std::vector<std::thread::id> threads;

    std::function<void(Frame const&)> function() {
        return [this](Frame const& frame) {
            std::lock_guard<std::mutex> lock(mutex);
            frames.push_back(frame);
            threads.push_back(std::this_thread::get_id());
            changed.notify_all();
        };
    }
    bool waitUntil(size_t count, std::chrono::steady_clock::time_point limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_until(lock, limit, [&] { return frames.size() >= count; });
    }
    bool waitFor(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return waitUntil(count, std::chrono::steady_clock::now() + limit);
    }
};

// A received-frame callback that reconnects its transport when the frame "reconnect" comes and
// notes the thread of every other frame. Outlives the transport whose thread calls it.
class ReconnectingCallback {
public:
    // `reconnect` disconnects and connects the transport; true when it connected.
    std::function<void(char const*, uint32_t)> function(std::function<bool()> reconnect) {
        return [this, reconnect](char const* data, uint32_t length) {
            bool const reconnecting = std::string(data, length) == "reconnect";
            bool const connected = reconnecting && reconnect();
            std::lock_guard<std::mutex> lock(mutex);
            if (reconnecting) {
                reconnected = connected;
            } else {
                receivers.push_back(std::this_thread::get_id());
            }
            changed.notify_all();
        };
    }
    bool waitReconnected() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return reconnected; });
    }
    // Waits for `count` other frames; true when they came, all on one thread.
    bool waitFramesOnOneThread(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return receivers.size() >= count; }) &&
               std::count(receivers.begin(), receivers.end(), receivers[0]) ==
                   static_cast<long>(receivers.size());
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool reconnected = false;
    std::vector<std::thread::id> receivers;
};

}  // namespace Testing
}  // namespace Api
}  // namespace Tamrix
