#include "zaos/net/ZoWait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <new>

ZoWakeEvent::ZoWakeEvent() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd < 0) throw std::bad_alloc();
}

ZoWakeEvent::~ZoWakeEvent() {
    ::close(fd);
}

void ZoWakeEvent::Signal() {
    uint64_t const one = 1;
    // A full counter already means "wake up"; nothing else can fail here.
    (void)!::write(fd, &one, sizeof one);
}

void ZoWakeEvent::Clear() {
    uint64_t count = 0;
    (void)!::read(fd, &count, sizeof count);
}

eZoWait ZoWaitFor(int fd, short events, int64_t timeoutUs, short& revents, ZoWakeEvent* wake) {
    pollfd entries[2] = {{fd, events, 0}, {wake != nullptr ? wake->Fd() : -1, POLLIN, 0}};
    timespec const timeout{static_cast<time_t>(timeoutUs / 1000000),
                           static_cast<long>(timeoutUs % 1000000) * 1000};
    int const ready = ::ppoll(entries, 2, timeoutUs < 0 ? nullptr : &timeout, nullptr);
    if (ready < 0) return eZoWait::kFailed;
    if (entries[1].revents != 0) wake->Clear();
    if (entries[0].revents & POLLNVAL) {
        errno = EBADF;
        return eZoWait::kFailed;
    }
    if (entries[0].revents != 0) {
        revents = entries[0].revents;
        return eZoWait::kReady;
    }
    if (entries[1].revents != 0) return eZoWait::kWoken;
    return eZoWait::kTimedOut;
}

int64_t ZoMicrosecondsUntil(std::chrono::steady_clock::time_point deadline, int64_t cap) {
    return ZoMicrosecondsUntil(deadline, cap, std::chrono::steady_clock::now());
}

int64_t ZoMicrosecondsUntil(std::chrono::steady_clock::time_point deadline, int64_t cap,
                            std::chrono::steady_clock::time_point now) {
    if (deadline <= now) return 0;
    if (deadline == std::chrono::steady_clock::time_point::max()) return cap;
    int64_t const left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
    return left < cap ? left : cap;
}
