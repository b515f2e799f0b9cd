// ScriptedDevice: a device on loopback TCP for client tests. It accepts one connection (or, when
// it accepts again, the next one after each hang-up), reads each request frame and hands it to
// the test's script, which says what to write back (any frames, written in one piece) and what
// to do next: go on, hang up, reset the connection (the peer's next send then fails), or stop
// reading until the device is destroyed; a reply may also pause reading for a while first.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/client/tests/ClientTesting.h"
#include "api/common/HeaderWords.h"
#include "api/common/TamrixTcpUtilities.h"
#include "schemas/Frame.pb.h"

namespace Tamrix {
namespace Api {
namespace Testing {

class ScriptedDevice {
public:
    enum class Next { kGoOn, kHangUp, kReset, kStopReading };
    struct Reply {
        std::vector<Frame> frames;
        Next next = Next::kGoOn;
        std::chrono::milliseconds pause{0};  // reads nothing for this long after the reply
    };
    using Script = std::function<Reply(Frame const& request)>;

    explicit ScriptedDevice(Script script, bool acceptsAgain = false)
        : script(std::move(script)), acceptsAgain(acceptsAgain) {
        listener = LoopbackSocket(SOCK_STREAM, port);
        ::listen(listener, 4);
        worker = std::thread([this] { serve(); });
    }
    ~ScriptedDevice() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ending = true;
        }
        ended.notify_all();
        ::shutdown(listener, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (peer >= 0) ::shutdown(peer, SHUT_RDWR);
        }
        worker.join();
        ::close(listener);
        if (peer >= 0) ::close(peer);
    }

    // The answer to a request: same header words, frame type response, the given payload.
    static Frame Answer(Frame const& request, std::string payload = "") {
        Frame answer;
        *answer.mutable_header() = request.header();
        answer.mutable_header()->set_frame_info(
            HeaderWords::ComposeFrameInfo(FRAME_TYPE_RESPONSE, 0, 0, 0));
        answer.set_payload(std::move(payload));
        return answer;
    }
    // A notification of the service and function with the 16-bit notification id.
    static Frame Notification(uint32_t serviceId, uint32_t functionId, uint32_t notificationId,
                              std::string payload) {
        Frame frame;
        frame.mutable_header()->set_frame_info(
            HeaderWords::ComposeFrameInfo(FRAME_TYPE_NOTIFICATION, 0, 0, 0));
        frame.mutable_header()->set_message_info(notificationId & 0xFFFF);
        frame.mutable_header()->set_service_info(
            HeaderWords::ComposeServiceInfo(serviceId, functionId));
        frame.set_payload(std::move(payload));
        return frame;
    }

    uint16_t port = 0;
    std::atomic<int> requests{0};

private:
    bool readExactly(char* data, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t const count = ::recv(peer, data + got, n - got, 0);
            if (count <= 0) return false;
            got += static_cast<size_t>(count);
        }
        return true;
    }
    void write(std::vector<Frame> const& frames) {
        std::string units;
        for (Frame const& frame : frames) {
            std::string const bytes = frame.SerializeAsString();
            unsigned char header[12];
            utilities.PrependHeader(header, static_cast<unsigned>(bytes.size()));
            units.append(reinterpret_cast<char*>(header), 12).append(bytes);
        }
        for (size_t sent = 0; sent < units.size();) {
            ssize_t const count =
                ::send(peer, units.data() + sent, units.size() - sent, MSG_NOSIGNAL);
            if (count <= 0) return;
            sent += static_cast<size_t>(count);
        }
    }
    void serve() {
        while (accept()) {
            serveOne();
            if (!acceptsAgain) return;
            std::lock_guard<std::mutex> lock(mutex);
            int const fd = peer.exchange(-1);
            if (fd >= 0) ::close(fd);
        }
    }
    bool accept() {
        int const fd = ::accept(listener, nullptr, nullptr);
        std::lock_guard<std::mutex> lock(mutex);
        if (fd >= 0 && ending) ::close(fd);
        if (fd < 0 || ending) return false;
        peer = fd;
        return true;
    }
    void serveOne() {
        for (;;) {
            unsigned char header[12];
            if (!readExactly(reinterpret_cast<char*>(header), 12)) return;
            std::string bytes(utilities.ParseBufferHeader(header), '\0');
            if (!readExactly(&bytes[0], bytes.size())) return;
            Frame request;
            request.ParseFromString(bytes);
            ++requests;
            Reply const reply = script(request);
            write(reply.frames);
            if (reply.pause.count() > 0) {
                std::unique_lock<std::mutex> lock(mutex);
                ended.wait_for(lock, reply.pause, [&] { return ending; });
            }
            if (reply.next == Next::kHangUp) {
                ::shutdown(peer, SHUT_RDWR);
                return;
            }
            if (reply.next == Next::kReset) {
                linger const abort{1, 0};  // closing sends a reset, not an orderly end
                std::lock_guard<std::mutex> lock(mutex);
                int const fd = peer.exchange(-1);
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                ::close(fd);
                return;
            }
            if (reply.next == Next::kStopReading) {
                std::unique_lock<std::mutex> lock(mutex);
                ended.wait(lock, [&] { return ending; });
                return;
            }
        }
    }

    Script script;
    bool const acceptsAgain;
    TamrixTcpUtilities utilities;
    std::mutex mutex;
    std::condition_variable ended;
    bool ending = false;
    int listener = -1;
    std::atomic<int> peer{-1};  // set by the worker, shut down by the destructor, under `mutex`
    std::thread worker;
};

}  // namespace Testing
}  // namespace Api
}  // namespace Tamrix
