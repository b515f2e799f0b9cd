#include "zaos/net/ZoStreamConnection.h"

#include <algorithm>
#include <new>

namespace {

// A drained queue that grew beyond this gives its memory back.
constexpr size_t kKeptQueueCapacity = 64 * 1024;

// One non-blocking send; bytes sent, 0 when the socket is full, -1 when it failed.
ssize_t SendSome(int fd, uint8_t const* data, size_t length) {
    while (true) {
        ssize_t const count = ::send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count >= 0) return count;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

}  // namespace

ZoStreamConnection::ZoStreamConnection(int descriptor, ZiStreamFraming const& framing,
                                       tLimits const& connectionLimits)
    : fd(descriptor),
      limits(connectionLimits),
      reassembler(framing, connectionLimits.baseReceiveBytes, connectionLimits.maxFrameBytes) {}

bool ZoStreamConnection::Append(uint8_t const* data, size_t length) {
    if (queueHead > 0 && queueHead >= queue.size() / 2) {
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queueHead));
        queueHead = 0;
    }
    try {
        queue.insert(queue.end(), data, data + length);
    } catch (std::bad_alloc const&) {
        return false;  // the queue is as it was
    }
    return true;
}

ZoStreamConnection::eSend ZoStreamConnection::Send(uint8_t const* unit, size_t length) {
    size_t const queued = Queued();
    if (queued == 0) {
        ssize_t const sent = SendSome(fd, unit, length);
        if (sent < 0) return eSend::kFailed;
        if (static_cast<size_t>(sent) == length) return eSend::kSent;
        lastProgress = Clock::now();
        // Without room for the rest, the unit is cut on the stream: the connection cannot go on.
        if (!Append(unit + sent, length - static_cast<size_t>(sent))) return eSend::kFailed;
        return eSend::kQueued;
    }
    if (queued + length > limits.maxQueuedBytes) return eSend::kRefused;
    return Append(unit, length) ? eSend::kQueued : eSend::kRefused;
}

bool ZoStreamConnection::TakeBack(size_t length) {
    // The unit lies at the end of the queue: all of it is still there while Queued() holds it.
    if (Queued() < length) return false;
    queue.resize(queue.size() - length);
    if (Queued() == 0) Drained();
    return true;
}

bool ZoStreamConnection::Flush() {
    while (Queued() > 0) {
        ssize_t const sent = SendSome(fd, queue.data() + queueHead, Queued());
        if (sent < 0) return false;
        if (sent == 0) return true;
        queueHead += static_cast<size_t>(sent);
        lastProgress = Clock::now();
    }
    Drained();
    return true;
}

void ZoStreamConnection::Drained() {
    queueHead = 0;
    queue.clear();
    if (queue.capacity() > kKeptQueueCapacity) std::vector<uint8_t>().swap(queue);
}
