// A program started with some of descriptors 0, 1 and 2 closed: each closed one is open on
// /dev/null afterwards, the open ones stay as they were, and what the program opens next takes a
// number above 2. This test program is itself linked through zaos_program().
#include "zaos/os/ZoStandardDescriptors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zaos/tests/ChildProcess.h"

namespace {

std::string Target(int fd) {
    char link[PATH_MAX];
    ssize_t const n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link,
                                 sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string("closed");
}

TEST(ZoStandardDescriptors, ClosedOnesOpenOnDevNull) {
    std::vector<std::string> const inherited{Target(0), Target(1), Target(2)};
    for (std::vector<int> const& closed :
         {std::vector<int>{}, std::vector<int>{0}, std::vector<int>{1}, std::vector<int>{2},
          std::vector<int>{0, 2}, std::vector<int>{0, 1, 2}}) {
        std::string expected;
        int foundClosed = 0;
        for (int fd = 0; fd < 3; ++fd) {
            bool const isClosed = std::find(closed.begin(), closed.end(), fd) != closed.end();
            expected += (isClosed ? std::string("/dev/null") : inherited[fd]) + ";";
            if (isClosed) foundClosed |= 1 << fd;
        }
        SCOPED_TRACE(expected);
        ChildResult const child = RunInChild([&](int fd) {
            int const out = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);  // the report, out of the way
            for (int c : closed) ::close(c);
            if (ZoKeepStandardDescriptorsOpen() != 0) return;
            std::string report;
            for (int d = 0; d < 3; ++d) report += Target(d) + ";";
            int const next = ::socket(AF_INET, SOCK_STREAM, 0);
            ChildWrite(out, report + " next " + std::to_string(next > 2 ? 3 : next) +
                                " found " + std::to_string(ZoStandardDescriptorsFoundClosed()));
        });
        ASSERT_TRUE(child.ExitedCleanly());
        EXPECT_EQ(child.output, expected + " next 3 found " + std::to_string(foundClosed));
    }
}

}  // namespace
