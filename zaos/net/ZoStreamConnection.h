// ZoStreamConnection: one TCP stream of framed units, driven without ever blocking.
//
// Receiving: Receive() reads what the socket holds (up to a byte budget per call) into a
// ZoStreamReassembler that applies the connection's framing rule, and reports every complete frame,
// bad header and refused length, in order. Sending: Send() writes a whole unit at once when nothing
// is waiting and the socket takes it; the rest waits in an outgoing queue that Flush() drains when
// the socket is writable. The queue takes at most `maxQueuedBytes`, except that a unit always fits
// an empty queue (a unit that has started to go out is never cut): a unit that does not fit is
// refused whole, and the owner closes the connection rather than lose a frame in the middle of the
// stream.
//
// The descriptor is not owned; every call uses MSG_DONTWAIT (and MSG_NOSIGNAL), whatever mode
// the descriptor is in. Errors are returned as values; nothing throws.
// Thread rules: one thread at a time receives and one at a time sends (Send, Flush, Queued);
// receiving and sending touch apart state and may run on two threads at once.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zaos/net/ZiStreamFraming.h"
#include "zaos/net/ZoStreamReassembler.h"

class ZoStreamConnection {
public:
    using Clock = std::chrono::steady_clock;

    struct tLimits {
        uint32_t baseReceiveBytes = 65507;  // receive buffer while frames are small
        uint32_t maxFrameBytes = 1u << 20;  // larger announced frames end the stream
        size_t maxQueuedBytes = 1u << 20;   // outgoing bytes waiting for the peer
    };

    enum class eReceive {
        kOpen,      // the socket has nothing more for now
        kClosed,    // the peer closed the stream
        kFailed,    // the socket failed: errno tells why
        kNoMemory,  // a unit the rule accepted cannot be buffered: the stream cannot go on
        kTooLong,   // a frame above the limit was announced: the stream cannot go on
        kStopped,   // a handler asked to stop
    };
    enum class eSend { kSent, kQueued, kRefused, kFailed };

    // The rule must outlive the connection.
    ZoStreamConnection(int fd, ZiStreamFraming const& framing, tLimits const& limits);

    ZoStreamConnection(ZoStreamConnection const&) = delete;
    ZoStreamConnection& operator=(ZoStreamConnection const&) = delete;

    int Fd() const { return fd; }

    // Reads until the socket is empty or `budget` bytes came (the last receive may pass it) and,
    // in stream order, calls
    // onFrame(data, length) for each complete frame - stopping when it returns false - and
    // onBadHeader() for each skipped header. The frame's bytes are valid during the call only.
    // Frames already complete are handed out before anything more is read.
    // A receiver that cannot take a frame yet calls KeepFrame() in onFrame and returns false:
    // Receive stops (kStopped) without reading further, and the next Receive hands the same frame
    // out first. Meanwhile its bytes, and what follows them in the socket, wait (TCP's flow
    // control then holds the sender back).
    template <class OnFrame, class OnBadHeader>
    eReceive Receive(size_t budget, OnFrame&& onFrame, OnBadHeader&& onBadHeader);
    // Only inside onFrame: keeps the frame being handed out for the next Receive.
    void KeepFrame() { reassembler.Unget(); }

    // Sends one whole unit (stream header and frame): kSent when all of it went out, kQueued
    // when the rest waits in the queue, kRefused when the queue cannot take it (nothing of it was
    // sent), kFailed when the socket failed (or the rest of a unit partly sent cannot be queued).
    eSend Send(uint8_t const* unit, size_t length);
    // Writes queued bytes while the socket takes them; false when the socket failed.
    bool Flush();
    // Takes the last unit Send() queued, of `length` bytes, back out of the queue while none of
    // its bytes has gone out; false (and nothing changed) once one has.
    bool TakeBack(size_t length);

    size_t Queued() const { return queue.size() - queueHead; }
    // When queued bytes last moved (or were first queued): how long the peer has not read.
    Clock::time_point LastProgress() const { return lastProgress; }
    ZoStreamReassembler const& Reassembler() const { return reassembler; }
    tLimits const& Limits() const { return limits; }

private:
    bool Append(uint8_t const* data, size_t length);  // false when memory cannot be had
    // Empties the queue once nothing of it is left to send, and gives back memory beyond what a
    // connection keeps.
    void Drained();

    int const fd;
    tLimits const limits;
    ZoStreamReassembler reassembler;
    std::vector<uint8_t> queue;
    size_t queueHead = 0;
    Clock::time_point lastProgress{};
};

template <class OnFrame, class OnBadHeader>
ZoStreamConnection::eReceive ZoStreamConnection::Receive(size_t budget, OnFrame&& onFrame,
                                                         OnBadHeader&& onBadHeader) {
    size_t read = 0;
    bool drained = false;  // a receive came back short: the socket held no more just then
    while (true) {
        uint8_t const* frame = nullptr;
        uint32_t length = 0;
        switch (reassembler.Next(frame, length)) {
            case ZoStreamReassembler::eNext::kFrame:
                if (!onFrame(frame, length)) return eReceive::kStopped;
                continue;
            case ZoStreamReassembler::eNext::kBadHeader:
                onBadHeader();
                continue;
            case ZoStreamReassembler::eNext::kTooLong:
                return eReceive::kTooLong;
            case ZoStreamReassembler::eNext::kNeedMore:
                break;
        }
        // Asking again after a short receive would mostly cost a call that finds nothing; what
        // comes meanwhile makes the socket ready for the next wait.
        if (read >= budget || drained) return eReceive::kOpen;
        size_t room = 0;
        uint8_t* space = reassembler.Space(room);
        if (space == nullptr) return eReceive::kNoMemory;
        ssize_t const count = ::recv(fd, space, room, MSG_DONTWAIT);
        if (count > 0) {
            reassembler.Received(static_cast<size_t>(count));
            read += static_cast<size_t>(count);
            drained = static_cast<size_t>(count) < room;
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return eReceive::kOpen;
        return count == 0 ? eReceive::kClosed : eReceive::kFailed;
    }
}
