// RunProgram: runs a program as a child process and collects its standard output, standard error
// and exit status, for black-box tests of the example programs.
//
// `environment` entries ("NAME=value") are added to the child's environment. `during` (optional)
// runs in the parent while the child lives: it gets the child's pid, the read end of its standard
// output and the output collected so far, and may read some of it first (for instance until a
// line appears, then send a signal). The rest of both streams is collected afterwards, until the
// child closes them.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>


struct ProgramResult {
    int status = -1;  // waitpid status
    std::string out;
    std::string err;

    bool Exited() const { return WIFEXITED(status); }
    int ExitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

inline ProgramResult RunProgram(
    std::vector<std::string> argv, std::vector<std::string> const& environment = {},
    std::function<void(pid_t, int outFd, std::string& out)> const& during = {}) {
    ProgramResult result;
    int out[2];
    int err[2];
    if (::pipe(out) != 0) return result;
    if (::pipe(err) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    std::fflush(nullptr);
    pid_t const pid = ::fork();
    if (pid == 0) {
        // The program goes with the test, even when the test dies without cleaning up.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        for (auto const& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> args;
        for (auto& argument : argv) args.push_back(&argument[0]);
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid > 0) {
        if (during) during(pid, out[0], result.out);
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        std::string* sinks[2] = {&result.out, &result.err};
        int open = 2;
        while (open > 0 && ::poll(fds, 2, -1) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buffer[4096];
                ssize_t const n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<size_t>(n));
                } else {
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        ::waitpid(pid, &result.status, 0);
    }
    ::close(out[0]);
    ::close(err[0]);
    return result;
}

// The names of the symbols that the shared library at `path` defines in its dynamic symbol table,
// as `nm -D --defined-only` lists them (`nm` is the path of the nm program), sorted.
inline std::vector<std::string> DefinedDynamicSymbols(std::string const& nm,
                                                      std::string const& path) {
    ProgramResult const listing = RunProgram({nm, "-D", "--defined-only", path});
    std::vector<std::string> names;
    size_t start = 0;
    while (start < listing.out.size()) {
        size_t end = listing.out.find('\n', start);
        if (end == std::string::npos) end = listing.out.size();
        std::string const line = listing.out.substr(start, end - start);
        size_t const space = line.rfind(' ');
        if (!line.empty()) names.push_back(line.substr(space == std::string::npos ? 0 : space + 1));
        start = end + 1;
    }
    std::sort(names.begin(), names.end());
    return names;
}
