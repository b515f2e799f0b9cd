#include "zaos/os/ZoChildCollector.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace {

// The loop below needs little; under locked memory every page of it stays resident.
constexpr size_t kStackSize = 128 * 1024;
// A program without a pidfd (no descriptor left, or more programs than kMaxPidfds) is looked
// at this often.
constexpr int kRetryMs = 100;
// Pidfds held at most: the descriptor table is the program's own (sockets, files), and a
// child's process id is not reused before it is collected, so the rest are looked at by id.
constexpr size_t kMaxPidfds = 32;

struct Child {
    pid_t pid;
    int pidfd;  // -1: none
};

struct Collector {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::vector<Child> children;  // under lock
    int wake = -1;                // eventfd telling the thread of a new child; under lock
    bool running = false;         // under lock
};

// Never destroyed: the thread may still use it while the process exits.
Collector& The() {
    static Collector* const collector = new Collector;
    return *collector;
}

void Signal(int fd) {
    uint64_t const one = 1;
    (void)!write(fd, &one, sizeof one);
}

// waitid's id type for a pidfd (P_PIDFD, which the C library's headers may lack).
constexpr idtype_t kByPidfd = static_cast<idtype_t>(3);

void* Run(void*) {
    Collector& c = The();
    std::vector<Child> children;
    std::vector<pollfd> entries;
    std::vector<short> events;  // per child: what its pidfd reported (0 when none or not polled)
    for (;;) {
        pthread_mutex_lock(&c.lock);
        children = c.children;
        int const wake = c.wake;
        pthread_mutex_unlock(&c.lock);
        // An entry only for a program with a pidfd: the set then never outgrows the process's
        // descriptor limit, beyond which poll fails at once.
        entries.assign(1, pollfd{wake, POLLIN, 0});
        bool look = false;  // every program without a pidfd is looked at after this wait
        for (Child const& child : children) {
            if (child.pidfd >= 0) entries.push_back(pollfd{child.pidfd, POLLIN, 0});
            look = look || child.pidfd < 0;
        }
        if (poll(entries.data(), entries.size(), look ? kRetryMs : -1) < 0) {
            if (errno == EINTR) continue;
            // The limit was lowered below the descriptors open: every program is looked at in
            // turn, without the wait.
            poll(nullptr, 0, kRetryMs);
            for (pollfd& entry : entries) entry.revents = POLLIN;
        }
        if (entries[0].revents != 0) {
            uint64_t count = 0;
            (void)!read(wake, &count, sizeof count);
        }
        events.clear();
        for (size_t i = 0, polled = 1; i < children.size(); ++i) {
            events.push_back(children[i].pidfd >= 0 ? entries[polled++].revents : POLLIN);
        }
        for (size_t i = 0; i < children.size(); ++i) {
            Child const child = children[i];
            if (events[i] == 0) continue;
            if (!ZoChildCollector::Collect(child.pid, child.pidfd)) continue;
            if (child.pidfd >= 0) close(child.pidfd);
            pthread_mutex_lock(&c.lock);
            for (auto it = c.children.begin(); it != c.children.end(); ++it) {
                if (it->pid == child.pid) {
                    c.children.erase(it);
                    break;
                }
            }
            pthread_mutex_unlock(&c.lock);
        }
    }
    return nullptr;
}

// A forked child has no collecting thread and none of its parent's programs: it starts empty.
void BeforeFork() {
    pthread_mutex_lock(&The().lock);
}
void AfterForkInParent() {
    pthread_mutex_unlock(&The().lock);
}
void AfterForkInChild() {
    Collector& c = The();
    for (Child const& child : c.children) {
        if (child.pidfd >= 0) close(child.pidfd);
    }
    c.children.clear();
    if (c.wake >= 0) close(c.wake);  // shared with the parent's thread otherwise
    c.wake = -1;
    c.running = false;
    pthread_mutex_unlock(&c.lock);
}

// Under the lock.
bool Start(Collector& c) {
    static bool const registered =
        pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0;
    if (!registered) return false;
    c.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (c.wake < 0) return false;
    pthread_attr_t attr;
    bool ok = pthread_attr_init(&attr) == 0;
    if (ok) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        ok = pthread_attr_setstacksize(&attr, kStackSize) == 0;
        // The thread takes no signal: a handler meant for the program runs on its own threads.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        pthread_t thread;
        ok = ok && pthread_create(&thread, &attr, Run, nullptr) == 0;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        pthread_attr_destroy(&attr);
    }
    if (!ok) {
        close(c.wake);
        c.wake = -1;
    }
    c.running = ok;
    return ok;
}

}  // namespace

bool ZoChildCollector::Ready() {
    Collector& c = The();
    pthread_mutex_lock(&c.lock);
    bool const ready = c.running || Start(c);
    pthread_mutex_unlock(&c.lock);
    return ready;
}

void ZoChildCollector::Adopt(pid_t child, int pidfd) {
    if (pidfd < 0) pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    Collector& c = The();
    pthread_mutex_lock(&c.lock);
    if (c.running) {
        size_t held = 0;
        for (Child const& other : c.children) held += other.pidfd >= 0;
        if (pidfd >= 0 && held >= kMaxPidfds) {
            close(pidfd);
            pidfd = -1;
        }
        c.children.push_back(Child{child, pidfd});
        Signal(c.wake);
    } else if (pidfd >= 0) {
        close(pidfd);
    }
    pthread_mutex_unlock(&c.lock);
}

bool ZoChildCollector::Collect(pid_t child, int pidfd) {
    siginfo_t info{};
    int result;
    do {
        result = pidfd >= 0 ? waitid(kByPidfd, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG)
                            : waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG);
    } while (result == -1 && errno == EINTR);
    // Still running: waitid succeeds with no process reported.
    return result != 0 || info.si_pid != 0;
}
