#include "zaos/files/ZoConfigFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zaos/tests/ChildProcess.h"
#include "zaos/tests/ReadFile.h"
#include "zaos/tests/TempFolder.h"

namespace {

std::string TempPath(std::string const& name) {
    return std::string(::testing::TempDir()) + "zoconfig_" + std::to_string(getpid()) + "_" + name;
}

void Put(std::string const& path, std::string const& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string Text(ZoConfigFile& config, char const* key) {
    zaos::string value;
    if (!config.ReadString(key, value)) return "<none>";
    return std::string(value.buffer, value.length);
}

TEST(ZoConfigFile, ParsesOneLine) {
    struct Case {
        char const* line;
        char const* key;
        int type;
        int number;  // for type 1
        char const* text;
    } const cases[] = {
        {"speed=25\n", "speed", 1, 25, "25"},
        {"name=abc def\n", "name", 2, 0, "abc"},
        {"ratio=1.5\n", "ratio", 1, 1, "1"},
        {"v=12ab\n", "v", 1, 12, "12ab"},
        {"neg=-5\n", "neg", 1, -5, "-5"},
        {"t=a-b\n", "t", 2, 0, "a-b"},
        {" key = 5\n", " key ", 1, 5, "5"},
        {"==k=3\n", "k", 1, 3, "3"},
        {"x=,.,7,8\n", "x", 1, 7, "7"},
        {"ee=\n", "ee", 2, 0, ""},
        {"cr=hello\r\n", "cr", 2, 0, "hello"},
        {"eq=a=b\n", "eq", 2, 0, "a=b"},
        {"big=99999999999\n", "big", 1, INT_MAX, "99999999999"},
        {"small=-99999999999\n", "small", 1, INT_MIN, "-99999999999"},
        {"a=1", "a", 1, 1, "1"},  // a last line without its newline
    };
    std::string const path = TempPath("one");
    for (Case const& c : cases) {
        Put(path, c.line);
        ZoConfigFile config(path.c_str());
        ASSERT_TRUE(config.IsValid()) << c.line;
        EXPECT_EQ(config.GetEntryCount(), 1) << c.line;
        EXPECT_EQ(config.GetType(c.key), c.type) << c.line;
        EXPECT_EQ(Text(config, c.key), c.text) << c.line;
        int number = 12345;
        EXPECT_EQ(config.ReadInt(c.key, &number), c.type == 1) << c.line;
        if (c.type == 1) {
            EXPECT_EQ(number, c.number) << c.line;
        }
    }
    unlink(path.c_str());
}

TEST(ZoConfigFile, SkipsCommentsShortLinesAndLinesWithoutEquals) {
    std::string const path = TempPath("skips");
    Put(path, "# speed=1\n\nab\na=\n=\nno equals here\n   \n");
    ZoConfigFile config(path.c_str());
    EXPECT_FALSE(config.IsValid());
    EXPECT_EQ(config.GetEntryCount(), 0);
    EXPECT_FALSE(config.IsPresent("speed"));
    EXPECT_EQ(config.GetType("a"), 0);
    int value = 0;
    EXPECT_FALSE(config.ReadInt("a", &value));
    EXPECT_EQ(Text(config, "a"), "<none>");
    EXPECT_EQ(config.FindEntry("a"), nullptr);

    ZoConfigFile missing(TempPath("does-not-exist").c_str());
    EXPECT_FALSE(missing.IsValid());
    unlink(path.c_str());
}

// A zero byte used to end the file's reading at that line; the line is refused, counted and
// reported, and every line after it is read.
TEST(ZoConfigFile, LineWithAZeroByteIsRefusedAndReadingGoesOn) {
    std::string const path = TempPath("zero.cfg");
    std::string text = "a=1\n";
    text += std::string("\0b=2\n", 5);
    text += std::string("key=te\0xt\n", 10);
    text += "c=3\n";
    text += std::string(130, 'k') + std::string("\0=9\n", 4);  // zero past the 127 kept
    text += "d=4";
    Put(path, text);
    ZoConfigFile config(path.c_str());
    EXPECT_EQ(config.GetEntryCount(), 3);
    EXPECT_EQ(config.GetRejectedLineCount(), 3);
    EXPECT_EQ(Text(config, "a"), "1");
    EXPECT_EQ(Text(config, "c"), "3");
    EXPECT_EQ(Text(config, "d"), "4");
    EXPECT_FALSE(config.IsPresent("key"));
    unlink(path.c_str());
}

TEST(ZoConfigFile, QueriesMatchKeysExactlyAndSeeTheFirstDuplicate) {
    std::string const path = TempPath("dups");
    Put(path, "Speed=1\nspeed=2\nspeed=3\nname=x\n");
    ZoConfigFile config(path.c_str());
    int value = 0;
    EXPECT_TRUE(config.ReadInt("speed", &value));
    EXPECT_EQ(value, 2);
    EXPECT_TRUE(config.ReadInt("Speed", &value));
    EXPECT_EQ(value, 1);
    EXPECT_FALSE(config.IsPresent("spee"));
    EXPECT_FALSE(config.IsPresent("speed "));
    EXPECT_FALSE(config.ReadInt("speed", nullptr));
    EXPECT_FALSE(config.ReadInt("name", &value));  // a text

    // Changes reach existing entries only; WriteInt leaves texts alone.
    config.WriteInt("name", 5);
    config.WriteInt("nothing", 5);
    config.WriteString("nothing", "x");
    EXPECT_EQ(config.GetType("name"), 2);
    EXPECT_FALSE(config.IsPresent("nothing"));
    EXPECT_EQ(config.GetEntryCount(), 4);
    unlink(path.c_str());
}

TEST(ZoConfigFile, ChangesWriteBackAndReadAgainToTheSameValues) {
    std::string const path = TempPath("roundtrip");
    std::string const longValue(150, 'x');
    Put(path,
        "# tuning of the left wheel\n"
        "speed=25\n"
        "name=abc def\n"
        "\n"
        "ratio=1.5\n"
        "offset=-5\n"
        "speed=99\n"
        "long=" +
            longValue +
            " bogus=1\n"
            "tail=7");
    ZoConfigFile config(path.c_str());
    ASSERT_TRUE(config.IsValid());
    ASSERT_EQ(config.GetEntryCount(), 7);
    // The over-long line keeps its first 127 characters; its rest is no entry of its own.
    EXPECT_EQ(Text(config, "long"), std::string(127 - 5, 'x'));
    EXPECT_FALSE(config.IsPresent(std::string(longValue + " bogus").c_str()));

    config.WriteInt("speed", 30);
    config.WriteInt("offset", -12);
    config.WriteString("name", "xyz");
    config.WriteString("ratio", "9");  // an integer keeps writing its number
    EXPECT_EQ(Text(config, "speed"), "25");
    EXPECT_EQ(Text(config, "ratio"), "9");
    ASSERT_TRUE(config.WriteConfigFile());
    EXPECT_EQ(ReadFile(path), "speed=30\nname=xyz\nratio=1\noffset=-12\nspeed=99\nlong=" +
                                  std::string(122, 'x') + "\ntail=7\n");

    ZoConfigFile again(path.c_str());
    ASSERT_EQ(again.GetEntryCount(), 7);
    struct Expected {
        char const* key;
        int number;
    } const numbers[] = {{"speed", 30}, {"ratio", 1}, {"offset", -12}, {"tail", 7}};
    for (Expected const& e : numbers) {
        int value = 0;
        EXPECT_TRUE(again.ReadInt(e.key, &value)) << e.key;
        EXPECT_EQ(value, e.number) << e.key;
    }
    EXPECT_EQ(Text(again, "name"), "xyz");
    EXPECT_EQ(Text(again, "long"), std::string(122, 'x'));

    // Written a second time, the file does not change any more.
    std::string const first = ReadFile(path);
    ASSERT_TRUE(again.WriteConfigFile());
    EXPECT_EQ(ReadFile(path), first);
    unlink(path.c_str());
}

TEST(ZoConfigFile, WriteCutsLinesAndReportsAFileThatCannotBeCreated) {
    std::string const path = TempPath("cut");
    Put(path, "k=v\n");
    ZoConfigFile config(path.c_str());
    config.WriteString("k", std::string(300, 'y').c_str());
    ASSERT_TRUE(config.WriteConfigFile());
    EXPECT_EQ(ReadFile(path), "k=" + std::string(125, 'y') + "\n");
    unlink(path.c_str());

    std::string const nowhere = TempPath("no-such-dir/file");
    ZoConfigFile lost(nowhere.c_str());
    EXPECT_FALSE(lost.WriteConfigFile());
}

// A rewrite keeps each entry the program left alone as it was read: a token that merely starts
// with digits is no number to be rewritten, and an empty text must stay a line the reader keeps.
TEST(ZoConfigFile, RewriteKeepsEveryEntryNotChangedAsRead) {
    struct Case {
        char const* line;  // as the file holds it, newline excluded
        char const* key;
        int type;
    } const cases[] = {
        {"mac=00:1A:2B:3C:4D:5E", "mac", 1},
        {"start=08:30", "start", 1},
        {"serial=0042XZ", "serial", 1},
        {"built=2024-01-05", "built", 1},
        {"bytes_total=4294967296", "bytes_total", 1},
        {"low=-99999999999", "low", 1},
        {"plus=+7", "plus", 1},
        {"tab=\t12", "tab", 1},
        {"x= ", "x", 2},
        {"ee=", "ee", 2},
        {"name=abc", "name", 2},
        {" spaced key =9", " spaced key ", 1},
        {"=#hash=4", "#hash", 1},
    };
    std::string const path = TempPath("keeps.cfg");
    std::string original = "speed=25\n";
    for (Case const& c : cases) original += std::string(c.line) + "\n";
    Put(path, original);

    ZoConfigFile before(path.c_str());
    ASSERT_EQ(before.GetEntryCount(), 1 + static_cast<int>(std::size(cases)));
    ZoConfigFile config(path.c_str());
    config.WriteInt("speed", 30);
    ASSERT_TRUE(config.WriteConfigFile());
    // Only the changed line differs, byte for byte.
    EXPECT_EQ(ReadFile(path), "speed=30" + original.substr(original.find('\n')));

    ZoConfigFile after(path.c_str());
    ASSERT_EQ(after.GetEntryCount(), before.GetEntryCount());
    for (Case const& c : cases) {
        EXPECT_EQ(after.GetType(c.key), c.type) << c.line;
        EXPECT_EQ(before.GetType(c.key), c.type) << c.line;
        EXPECT_EQ(Text(after, c.key), Text(before, c.key)) << c.line;
        int was = 0;
        int is = 1;
        if (c.type == 1) {
            ASSERT_TRUE(before.ReadInt(c.key, &was)) << c.line;
            ASSERT_TRUE(after.ReadInt(c.key, &is)) << c.line;
            EXPECT_EQ(is, was) << c.line;
        }
    }
    int speed = 0;
    EXPECT_TRUE(after.ReadInt("speed", &speed));
    EXPECT_EQ(speed, 30);
    unlink(path.c_str());
}

// An empty text written back must not become a line of 3 characters, which reading skips.
TEST(ZoConfigFile, EmptyTextsWrittenBackReadAsTheSameEntries) {
    std::string const path = TempPath("empty.cfg");
    Put(path, "x= \ny=,\nzz=\nk=v\n");
    ZoConfigFile config(path.c_str());
    ASSERT_EQ(config.GetEntryCount(), 4);
    config.WriteString("k", "");
    ASSERT_TRUE(config.WriteConfigFile());
    ZoConfigFile again(path.c_str());
    ASSERT_EQ(again.GetEntryCount(), 4);
    for (char const* key : {"x", "y", "zz", "k"}) {
        EXPECT_EQ(again.GetType(key), ZoConfigFile::kValueString) << key;
        EXPECT_EQ(Text(again, key), "") << key;
    }
    unlink(path.c_str());
}

// A file that reads today and is written back unchanged gives back the same entries.
TEST(ZoConfigFile, UnchangedRewriteGivesBackItsEntries) {
    std::string const path = TempPath("same.cfg");
    Put(path,
        "# comment\nspeed=25\nname=abc def\nratio=1.5\n key = 5\n==k=3\nx=,.,7,8\ncr=hello\r\n"
        "eq=a=b\nbig=99999999999\nspeed=2\nt=a-b\nlast=12ab");
    ZoConfigFile before(path.c_str());
    ZoConfigFile config(path.c_str());
    ASSERT_TRUE(config.WriteConfigFile());
    ZoConfigFile after(path.c_str());
    ASSERT_EQ(after.GetEntryCount(), before.GetEntryCount());
    ASSERT_EQ(before.GetEntryCount(), 12);
    for (char const* key :
         {"speed", "name", "ratio", " key ", "k", "x", "cr", "eq", "big", "t", "last"}) {
        EXPECT_EQ(after.GetType(key), before.GetType(key)) << key;
        EXPECT_EQ(Text(after, key), Text(before, key)) << key;
        int was = 0;
        int is = 1;
        EXPECT_EQ(before.ReadInt(key, &was), after.ReadInt(key, &is)) << key;
        if (before.GetType(key) == ZoConfigFile::kValueInt) {
            EXPECT_EQ(is, was) << key;
        }
    }
    unlink(path.c_str());
}

// A full disk (a file size limit stands in for it) must neither cut the file nor be reported
// as success; the partly written new content must not stay behind either.
TEST(ZoConfigFile, RewriteThatCannotBeWrittenWholeFailsAndKeepsTheOldFile) {
    TempFolder const folder("zoconfig_full_");
    std::string const& dir = folder.path();
    ASSERT_FALSE(dir.empty());
    std::string const path = dir + "/device.cfg";
    std::string original;
    for (int i = 0; i < 30; ++i)
        original += "setting_" + std::to_string(i) + "=" + std::to_string(1000 + i) + "\n";
    Put(path, original);
    ASSERT_GT(original.size(), 400u);

    ChildResult const child = RunInChild([&](int fd) {
        rlimit const limit{64, 64};
        std::signal(SIGXFSZ, SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return ChildWrite(fd, "setrlimit failed");
        ZoConfigFile config(path.c_str());
        config.WriteInt("setting_0", 7);
        ChildWrite(fd, config.WriteConfigFile() ? "written" : "refused");
    });
    ASSERT_TRUE(child.ExitedCleanly());
    EXPECT_EQ(child.output, "refused");
    EXPECT_EQ(ReadFile(path), original);
    EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"device.cfg"});

    // Without the limit the same rewrite goes through and keeps the file's permissions.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ZoConfigFile config(path.c_str());
    config.WriteInt("setting_0", 7);
    ASSERT_TRUE(config.WriteConfigFile());
    EXPECT_EQ(ReadFile(path), "setting_0=7" + original.substr(original.find('\n')));
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"device.cfg"});
}

// A text holds no line break once written: the rest of it must not become lines (and entries)
// of its own.
TEST(ZoConfigFile, WrittenTextCannotAddLines) {
    TempFolder const folder("zoconfig_break_");
    ASSERT_FALSE(folder.path().empty());
    std::string const path = folder.path() + "/device.cfg";
    Put(path, "name=robot\nlimit=5\n");
    ZoConfigFile config(path.c_str());
    config.WriteString("name", "arm\nlimit=9000");
    ASSERT_TRUE(config.WriteConfigFile());
    EXPECT_EQ(ReadFile(path), "name=arm\nlimit=5\n");
    config.WriteString("name", "left\r\nright");
    ASSERT_TRUE(config.WriteConfigFile());
    EXPECT_EQ(ReadFile(path), "name=left\nlimit=5\n");

    ZoConfigFile again(path.c_str());
    EXPECT_EQ(again.GetEntryCount(), 2);
    int limit = 0;
    EXPECT_TRUE(again.ReadInt("limit", &limit));
    EXPECT_EQ(limit, 5);
}

// A file that exists but could not be read gave no entries: rewriting it would replace what it
// holds with nothing. Run as an unprivileged user, since root may read every file.
TEST(ZoConfigFile, FileThatCouldNotBeReadIsNotRewritten) {
    TempFolder const folder("zoconfig_unread_");
    ASSERT_FALSE(folder.path().empty());
    ASSERT_EQ(chmod(folder.path().c_str(), 0777), 0);
    std::string const path = folder.path() + "/device.cfg";
    Put(path, "limit=5\n");
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(path.c_str(), 0200), 0);  // write only
    std::string const readable = folder.path() + "/readable.cfg";
    Put(readable, "limit=5\n");
    ASSERT_EQ(chown(readable.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(readable.c_str(), 0600), 0);

    ChildResult const child = RunInChild([&](int fd) {
        if (setgid(65534) != 0 || setuid(65534) != 0) return ChildWrite(fd, "no user");
        ZoConfigFile config(path.c_str());
        ChildWrite(fd, config.IsValid() ? "read " : "unread ");
        ChildWrite(fd, config.WriteConfigFile() ? "rewritten" : "refused");
        ZoConfigFile own(readable.c_str());  // the user's own file is read as ever
        ChildWrite(fd, own.IsValid() ? " own read" : " own unread");
    });
    ASSERT_TRUE(child.ExitedCleanly());
    EXPECT_EQ(child.output, "unread refused own read");
    EXPECT_EQ(ReadFile(path), "limit=5\n");

    // A missing file is still created by the rewrite.
    std::string const fresh = folder.path() + "/fresh.cfg";
    ZoConfigFile config(fresh.c_str());
    EXPECT_FALSE(config.IsValid());
    EXPECT_TRUE(config.WriteConfigFile());
    EXPECT_EQ(ReadFile(fresh), "");
}

// A configuration that exists but cannot be opened is reported on standard error, as a read
// error is, and gives no entries: for user 65534, a file it may only write, and a file in a
// folder it may not search.
TEST(ZoConfigFile, FileThatCannotBeOpenedIsReported) {
    TempFolder const folder("zoconfig_unopened_");
    ASSERT_FALSE(folder.path().empty());
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    std::string const writeOnly = folder.path() + "/write-only.cfg";
    Put(writeOnly, "limit=5\n");
    ASSERT_EQ(chown(writeOnly.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(writeOnly.c_str(), 0200), 0);
    std::string const closed = folder.path() + "/closed";
    ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
    std::string const hidden = closed + "/device.cfg";
    Put(hidden, "limit=5\n");
    for (std::string const& path : {writeOnly, hidden}) {
        ChildResult const child = RunInChild([&](int fd) {
            if (setgid(65534) != 0 || setuid(65534) != 0) return ChildWrite(fd, "no user");
            ::testing::internal::CaptureStderr();
            ZoConfigFile config(path.c_str());
            std::string const report = ::testing::internal::GetCapturedStderr();
            ChildWrite(fd, config.IsValid() ? "read, " : "unread, ");
            ChildWrite(
                fd, report.find(path + " cannot be opened (Permission denied)") != std::string::npos
                        ? "reported"
                        : "report: " + report);
        });
        ASSERT_TRUE(child.ExitedCleanly()) << path;
        EXPECT_EQ(child.output, "unread, reported") << path;
    }
}

// A read that fails is no end of the file: a folder opens with stdio on Linux and every read of
// it fails, /proc/self/mem is a regular file whose first read fails. Such a file gives no entries
// (nor does what was read of it before the error), is not rewritten, and entries read before
// from another file stay.
TEST(ZoConfigFile, ReadErrorFailsTheFileInsteadOfEndingIt) {
    std::string const good = TempPath("good.cfg");
    Put(good, "limit=5\n");
    for (std::string const& path :
         {std::string(::testing::TempDir()), std::string("/proc/self/mem")}) {
        SCOPED_TRACE(path);
        ZoConfigFile alone(path.c_str());
        EXPECT_FALSE(alone.IsValid());
        EXPECT_EQ(alone.GetEntryCount(), 0);
        EXPECT_FALSE(alone.WriteConfigFile());

        ZoConfigFile config(good.c_str());
        EXPECT_FALSE(config.ParseConfigFile(path.c_str()));
        EXPECT_EQ(config.GetEntryCount(), 1);
        int limit = 0;
        EXPECT_TRUE(config.ReadInt("limit", &limit));
        EXPECT_EQ(limit, 5);
        EXPECT_FALSE(config.WriteConfigFile());
    }
    EXPECT_EQ(ReadFile(good), "limit=5\n");
    unlink(good.c_str());
}

// A FIFO or socket holds no configuration that could be rewritten in place: it is refused at
// once, with or without a writer (without one, opening it for reading would wait for ever), and
// the entries held before stay. A character device reads as an empty file. Each open runs in a
// child that an alarm ends should it wait.
TEST(ZoConfigFile, FifoOrSocketIsRefusedWithoutWaiting) {
    TempFolder const folder("zoconfig_special_");
    ASSERT_FALSE(folder.path().empty());
    std::string const good = folder.path() + "/good.cfg";
    Put(good, "limit=5\n");
    std::string const fifo = folder.path() + "/fifo.cfg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string const socketPath = folder.path() + "/socket.cfg";
    int const listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    struct Case {
        std::string path;
        bool fed;  // a writer holds the FIFO open and has written a configuration into it
        char const* expected;
    };
    Case const cases[] = {
        {fifo, false, "none, after good refused 1 limit=5"},
        {fifo, true, "none, after good refused 1 limit=5"},
        {socketPath, false, "none, after good refused 1 limit=5"},
        {"/dev/null", false, "none, after good read 1 limit=5"},
    };
    for (Case const& c : cases) {
        ChildResult const child = RunInChild([&](int fd) {
            alarm(10);
            if (c.fed) {
                int const writer = open(c.path.c_str(), O_RDWR);
                if (writer < 0 || write(writer, "other=7\n", 8) != 8)
                    return ChildWrite(fd, "no writer");
            }
            ZoConfigFile alone(c.path.c_str());
            ChildWrite(fd, alone.IsValid() || alone.GetEntryCount() != 0 ? "entries, " : "none, ");
            ZoConfigFile config(good.c_str());
            bool const read = config.ParseConfigFile(c.path.c_str());
            int limit = 0;
            bool const kept = config.ReadInt("limit", &limit);
            ChildWrite(fd, std::string("after good ") + (read ? "read " : "refused ") +
                               std::to_string(config.GetEntryCount()) +
                               (kept ? " limit=" + std::to_string(limit) : " no limit"));
        });
        EXPECT_TRUE(child.ExitedCleanly()) << c.path << " status " << child.status;
        EXPECT_EQ(child.output, c.expected) << c.path;
    }
    close(listener);
    EXPECT_EQ(ReadFile(good), "limit=5\n");
}

// A device that never ends (/dev/zero, /dev/urandom, /dev/full) or whose read would wait (the
// master of a new pty, which nobody writes to) is no configuration file: its read ends as a
// failure, keeping the entries held before and rewriting nothing, instead of growing or waiting
// for ever, with a report that says why. Each runs in a child that an alarm ends should it hang.
TEST(ZoConfigFile, EndlessOrWaitingDeviceIsRefused) {
    TempFolder const folder("zoconfig_device_");
    ASSERT_FALSE(folder.path().empty());
    std::string const good = folder.path() + "/good.cfg";
    Put(good, "limit=5\n");
    std::string const reportPath = folder.path() + "/report";
    for (char const* device : {"/dev/zero", "/dev/urandom", "/dev/full", "/dev/ptmx"}) {
        ChildResult const child = RunInChild([&](int fd) {
            alarm(10);
            // A report per rejected line, and the last one on why the file was not read.
            int const report = open(reportPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(report, STDERR_FILENO);
            ZoConfigFile config(good.c_str());
            bool const read = config.ParseConfigFile(device);
            int limit = 0;
            bool const kept = config.ReadInt("limit", &limit);
            ChildWrite(fd, std::string(read ? "read " : "refused ") +
                               std::to_string(config.GetEntryCount()) +
                               (kept ? " limit=" + std::to_string(limit) : " no limit") +
                               (config.WriteConfigFile() ? " rewritten" : " kept"));
        });
        EXPECT_TRUE(child.ExitedCleanly()) << device << " status " << child.status;
        EXPECT_EQ(child.output, "refused 1 limit=5 kept") << device;
        std::string const report = ReadFile(reportPath);
        std::string const last = report.substr(report.rfind('\n', report.size() - 2) + 1);
        EXPECT_NE(last.find(device), std::string::npos) << last;
        EXPECT_NE(last.find("file not read"), std::string::npos) << last;
    }
}

// A regular file ends and its size is known: it is read whole, however large, a line of any
// length included (its first 127 characters count, the lines after it are read on), and it is
// rewritten from what was read.
TEST(ZoConfigFile, RegularFileIsReadWholeWhateverItsSize) {
    TempFolder const folder("zoconfig_large_");
    ASSERT_FALSE(folder.path().empty());
    std::string const path = folder.path() + "/large.cfg";
    std::string lines;
    for (int i = 0; i < 200000; ++i)
        lines += "k" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    std::string const mebibyte(1u << 20, 'x');
    struct Case {
        char const* name;
        std::string text;
        int entries;
        char const* last;  // the key of the last entry
        std::string rewritten;
    };
    Case const cases[] = {
        {"200,000 short lines", lines, 200000, "k199999", lines},
        {"a 1 MiB line, then more", "long=" + mebibyte + "\nafter=5\n", 2, "after",
         "long=" + std::string(122, 'x') + "\nafter=5\n"},
        {"a 1 MiB comment, then more", "#" + mebibyte + "\nafter=5\n", 1, "after", "after=5\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Put(path, c.text);
        ZoConfigFile config(path.c_str());
        EXPECT_TRUE(config.IsValid());
        EXPECT_EQ(config.GetEntryCount(), c.entries);
        EXPECT_TRUE(config.IsPresent(c.last));
        EXPECT_TRUE(config.WriteConfigFile());
        std::string const after = ReadFile(path);
        EXPECT_TRUE(after == c.rewritten) << after.size() << " bytes";
        ZoConfigFile again(path.c_str());
        EXPECT_EQ(again.GetEntryCount(), c.entries);
    }
}

// What the writer writes, the reader reads back: a file grown past 1 MiB by a longer value, and
// the entries of two files merged into one.
TEST(ZoConfigFile, WhatIsWrittenReadsBackWhateverItsSize) {
    TempFolder const folder("zoconfig_grown_");
    ASSERT_FALSE(folder.path().empty());
    // Lines "key<i>=v" up to `bytes` bytes; `*count` gets their number.
    auto const lines = [](char const* prefix, size_t bytes, int* count) {
        std::string text;
        for (*count = 0;; ++*count) {
            std::string const line = prefix + std::to_string(*count) + "=v\n";
            if (text.size() + line.size() > bytes) return text;
            text += line;
        }
    };
    int count = 0;
    std::string const grown = folder.path() + "/grown.cfg";
    Put(grown, lines("key", 1048570, &count));
    ZoConfigFile config(grown.c_str());
    ASSERT_EQ(config.GetEntryCount(), count);
    std::string const longer(101, 'v');  // 100 characters more
    config.WriteString("key0", longer.c_str());
    EXPECT_TRUE(config.WriteConfigFile());
    EXPECT_GT(ReadFile(grown).size(), 1u << 20);
    ZoConfigFile again(grown.c_str());
    EXPECT_TRUE(again.IsValid());
    EXPECT_EQ(again.GetEntryCount(), count);
    EXPECT_EQ(Text(again, "key0"), longer);
    EXPECT_TRUE(again.WriteConfigFile());

    int first = 0;
    int second = 0;
    std::string const one = folder.path() + "/one.cfg";
    std::string const two = folder.path() + "/two.cfg";
    Put(one, lines("a", 700000, &first));
    Put(two, lines("b", 700000, &second));
    ZoConfigFile merged(one.c_str());
    EXPECT_TRUE(merged.ParseConfigFile(two.c_str()));
    EXPECT_TRUE(merged.WriteConfigFile());  // to two.cfg, the last one read
    ZoConfigFile back(two.c_str());
    EXPECT_EQ(back.GetEntryCount(), first + second);
    EXPECT_TRUE(back.IsPresent("a0"));
    EXPECT_TRUE(back.WriteConfigFile());
}

// A configuration file under a write lease (file servers and sync tools take them) is read once
// its holder, asked to, gives the lease up (here 20 ms later), as a blocking open would wait.
TEST(ZoConfigFile, LeasedFileIsReadOnceTheLeaseIsGivenUp) {
    TempFolder const folder("zoconfig_lease_");
    ASSERT_FALSE(folder.path().empty());
    std::string const path = folder.path() + "/leased.cfg";
    Put(path, "limit=5\nname=abc\n");
    std::string read;
    ChildResult const holder = RunInChild(
        [&](int fd) {
            sigset_t asked;
            sigemptyset(&asked);
            sigaddset(&asked, SIGIO);  // the lease-break signal, taken by sigtimedwait
            sigprocmask(SIG_BLOCK, &asked, nullptr);
            int const file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (file < 0 || fcntl(file, F_SETLEASE, F_WRLCK) != 0)
                return ChildWrite(fd, "no lease");
            ChildWrite(fd, "leased ");
            timespec const limit{30, 0};
            if (sigtimedwait(&asked, nullptr, &limit) != SIGIO) return ChildWrite(fd, "not asked");
            usleep(20000);
            fcntl(file, F_SETLEASE, F_UNLCK);
            ChildWrite(fd, "given up");
        },
        [&](pid_t, int fd, std::string& output) {
            if (!ReadUntil(fd, output, "leased ")) return;
            ZoConfigFile config(path.c_str());
            int limit = 0;
            read = std::to_string(config.GetEntryCount()) + (config.IsValid() ? " valid" : "") +
                   (config.ReadInt("limit", &limit) ? " limit=" + std::to_string(limit) : "") +
                   (config.WriteConfigFile() ? " rewritten" : "");
        });
    if (holder.output == "no lease") GTEST_SKIP() << "leases are not available here";
    EXPECT_TRUE(holder.ExitedCleanly()) << holder.status;
    EXPECT_EQ(holder.output, "leased given up");
    EXPECT_EQ(read, "2 valid limit=5 rewritten");
}

}  // namespace
