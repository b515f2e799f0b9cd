// RunInChild: runs a test body in a forked child and collects what it writes to a pipe.
//
// For code that changes process-wide state (signal handlers, memory locking, the factory
// registry). The body gets the pipe's write descriptor; the child ends with _exit(0) after it.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

struct ChildResult {
    int status = -1;  // waitpid status
    std::string output;

    bool ExitedCleanly() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Writes text to the child's pipe.
inline void ChildWrite(int fd, std::string const& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t const n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// `parent` (optional) runs in the parent while the child lives; it gets the child's pid and the
// pipe's read descriptor, and may read some output first (the rest is collected afterwards).
inline ChildResult RunInChild(std::function<void(int fd)> const& body,
                              std::function<void(pid_t, int fd, std::string&)> const& parent = {}) {
    ChildResult result;
    int fds[2];
    if (::pipe(fds) != 0) return result;
    std::fflush(nullptr);
    pid_t const pid = ::fork();
    if (pid < 0) return result;
    if (pid == 0) {
        ::close(fds[0]);
        body(fds[1]);
        std::fflush(nullptr);
        ::_exit(0);
    }
    ::close(fds[1]);
    if (parent) parent(pid, fds[0], result.output);
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, n);
    ::close(fds[0]);
    ::waitpid(pid, &result.status, 0);
    return result;
}

// Reads from fd until `text` has appeared in `output` or the pipe closes.
inline bool ReadUntil(int fd, std::string& output, std::string const& text) {
    char buffer[256];
    while (output.find(text) == std::string::npos) {
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        output.append(buffer, n);
    }
    return true;
}
