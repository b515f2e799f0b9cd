#include "zaos/net/ZoNetDriver.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>

#include "zaos/net/ZoWait.h"

namespace {

// The select() classes expressed in poll() events, as the kernel maps them. Urgent data
// (POLLPRI) is not asked for: it stays reported until normal data past it is read, so a wait
// that watched it would end at once, again and again, with nothing to read or room to write.
constexpr short kReadEvents = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
constexpr short kWriteEvents = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR;
constexpr short kExceptionEvents = POLLERR;

// One wait on one descriptor; `revents` is valid when the result is positive. A negative
// time-out waits for ever.
int32_t WaitUs(unsigned long fd, short events, int64_t timeoutUs, short& revents) {
    switch (ZoWaitFor(static_cast<int>(fd), events, timeoutUs, revents)) {
        case eZoWait::kReady:
            return 1;
        case eZoWait::kFailed:
            return -1;
        default:
            return 0;
    }
}

int32_t Invalid() {
    errno = EINVAL;
    return -1;
}

// A wait for readability (kRead) or writability (kWrite) that sets the select()-class flags.
enum Direction { kRead, kWrite };
int32_t WaitFor(unsigned long fd, Direction direction, int64_t timeoutUs, bool& ready,
                bool& exception) {
    short revents = 0;
    int32_t const result =
        WaitUs(fd, direction == kRead ? POLLIN : POLLOUT, timeoutUs, revents);
    if (result > 0) {
        ready = (revents & (direction == kRead ? kReadEvents : kWriteEvents)) != 0;
        exception = (revents & kExceptionEvents) != 0;
    }
    return result;
}

int64_t Unsigned(uint32_t timeoutUs) {
    return timeoutUs == ZoNetDriver::kForever ? -1 : static_cast<int64_t>(timeoutUs);
}

}  // namespace

int32_t ZoNetDriver::SetSocketAsync(unsigned long fd, bool& readable) {
    bool exception = false;
    int32_t const result = WaitFor(fd, kRead, 10, readable, exception);
    int const flags = fcntl(static_cast<int>(fd), F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK))
        fcntl(static_cast<int>(fd), F_SETFL, flags & ~O_NONBLOCK);
    return result;
}

int32_t ZoNetDriver::AsyncContinueConnect(unsigned long fd, bool& writable, bool& exception) {
    return WaitFor(fd, kWrite, 1, writable, exception);
}

int32_t ZoNetDriver::AsyncRecvSelect(unsigned long fd, bool& readable, bool& exception,
                                     int32_t timeoutUs) {
    if (timeoutUs < 0) return Invalid();
    return WaitFor(fd, kRead, timeoutUs, readable, exception);
}

int32_t ZoNetDriver::AsyncSendSelect(unsigned long fd, bool& writable, bool& exception,
                                     int32_t timeoutUs) {
    if (timeoutUs < 0) return Invalid();
    return WaitFor(fd, kWrite, timeoutUs, writable, exception);
}

int32_t ZoNetDriver::WaitReadable(unsigned long fd, bool& readable, bool& exception,
                                  uint32_t timeoutUs) {
    return WaitFor(fd, kRead, Unsigned(timeoutUs), readable, exception);
}

int32_t ZoNetDriver::WaitWritable(unsigned long fd, bool& writable, bool& exception,
                                  uint32_t timeoutUs) {
    return WaitFor(fd, kWrite, Unsigned(timeoutUs), writable, exception);
}
