// The log file and the trace file in a folder that others may write: they are opened as every
// file the framework writes, so another user's link or file in a sticky folder open to all (as
// /tmp) is never written, whatever fs.protected_symlinks and fs.protected_regular say, while
// the links and files that rewrites follow and write are appended to.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "zaos/files/ZoFile.h"
#include "zaos/log/ZoLogger.h"
#include "zaos/log/ZoTracer.h"
#include "zaos/tests/ChildProcess.h"
#include "zaos/tests/ReadFile.h"
#include "zaos/tests/TempFolder.h"

namespace {

constexpr uid_t kOther = 65534;  // another user than the writer (root)

// Appends "line from the device 1" to `path` as the program's log or trace would; what that
// printed on the console.
struct Writer {
    char const* name;
    std::string (*append)(std::string const& path);
};

// A log that writes each line to the file `path` as it is logged.
ZoLogger::tConfiguration FileLog(char const* path) {
    ZoLogger::tConfiguration config{};
    config.id = 0x103;
    config.outputType = ZoLogger::kOutputFileImmediate;
    config.logCount = 32;
    config.dropWhenFull = true;
    config.fileName = path;
    return config;
}

Writer const kWriters[] = {
    {"log file",
     [](std::string const& path) {
         ZoLogger::InitAllLogger();
         ZoLogger logger;
         ZoLogger::tConfiguration const config = FileLog(path.c_str());
         ::testing::internal::CaptureStdout();
         bool const initialised = logger.Init(config);
         std::string const printed = ::testing::internal::GetCapturedStdout();
         EXPECT_TRUE(initialised);
         logger.SetSeverityLevel(31);
         logger.EnableChannels(ZoLogger::kChannelGeneral);
         ZQLog_Debug(ZoLogger::kChannelGeneral, "line from the device %d", 1);
         EXPECT_TRUE(logger.Exit());
         return printed;
     }},
    {"trace file",
     [](std::string const& path) {
         ZoTracer tracer;
         tracer.SetChannelsActive(1);
         tracer.SetTraceFile(path.c_str());
         ::testing::internal::CaptureStdout();
         tracer.TraceOut(0, "line from the device %d", 1);
         return ::testing::internal::GetCapturedStdout();
     }},
};

// What `writer` appends to a file: the log adds a newline, the trace a channel tag as well.
std::string Appended(Writer const& writer) {
    return std::string(writer.name) == "log file" ? "line from the device 1\n"
                                                  : "[0] line from the device 1\n";
}

// Runs `body` as `uid` (root: in this process's child all the same); its output.
std::string As(uid_t uid, std::function<std::string()> const& body) {
    ChildResult const child = RunInChild([&](int fd) {
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                         setresuid(uid, uid, uid) != 0)) {
            return ChildWrite(fd, "no user");
        }
        ChildWrite(fd, body());
    });
    return child.ExitedCleanly() ? child.output : "child failed: " + child.output;
}

// In a folder `shared` of the given mode and owner, the log's name is a link to root's precious
// file (or to a name where none is yet), or a file, put there by `planter`. The writer is root.
TEST(LogFilesInSharedFolders, AnotherUsersLinkOrFileInAStickyFolderIsNeverWritten) {
    struct Case {
        char const* what;
        mode_t folderMode;
        uid_t folderOwner;
        uid_t planter;
        bool link;      // else a file of the planter's, holding "theirs\n"
        bool dangling;  // the link names a file that does not exist yet
        bool written;
    };
    Case const cases[] = {
        {"another user's link in root's sticky folder open to all", 01777, 0, kOther, true, false,
         false},
        {"another user's dangling link there", 01777, 0, kOther, true, true, false},
        {"another user's file there", 01777, 0, kOther, false, false, false},
        {"root's own link in another user's sticky folder", 01777, kOther, 0, true, false, true},
        {"the folder owner's link", 01777, kOther, kOther, true, true, true},
        {"the folder owner's file", 01777, kOther, kOther, false, false, true},
        {"another user's link in a folder open to all, not sticky", 0777, 0, kOther, true, false,
         true},
        {"another user's file in a sticky folder not open to all", 01775, 0, kOther, false, false,
         true},
    };
    for (Case const& c : cases) {
        for (Writer const& writer : kWriters) {
            SCOPED_TRACE(std::string(c.what) + ", " + writer.name);
            TempFolder const folder("zologfiles_");
            ASSERT_FALSE(folder.path().empty());
            ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
            std::string const precious = folder.path() + "/precious";
            std::ofstream(precious) << "precious\n";
            ASSERT_EQ(chmod(precious.c_str(), 0600), 0);
            std::string const named = c.dangling ? folder.path() + "/new" : precious;
            std::string const shared = folder.path() + "/shared";
            std::string const log = shared + "/device.log";
            ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
            ASSERT_EQ(chmod(shared.c_str(), 0777), 0);  // the umask left aside
            ASSERT_EQ(As(c.planter,
                         [&] {
                             if (!c.link) {
                                 std::ofstream(log) << "theirs\n";
                                 return std::string(chmod(log.c_str(), 0666) == 0
                                                        ? "planted"
                                                        : std::strerror(errno));
                             }
                             bool const made = symlink(named.c_str(), log.c_str()) == 0;
                             return std::string(made ? "planted" : std::strerror(errno));
                         }),
                      "planted");
            ASSERT_EQ(chown(shared.c_str(), c.folderOwner, c.folderOwner), 0);
            ASSERT_EQ(chmod(shared.c_str(), c.folderMode), 0);

            std::string const printed = writer.append(log);
            bool const isLog = std::string(writer.name) == "log file";
            EXPECT_EQ(printed, isLog && !c.written ? "ERROR: Cannot open log file " + log + "\n\r"
                                                   : "");
            std::string const before = c.link ? (c.dangling ? "" : "precious\n") : "theirs\n";
            std::string const reached = c.link ? named : log;
            if (c.written) {
                EXPECT_EQ(ReadFile(reached), before + Appended(writer));
            } else {
                EXPECT_EQ(ReadFile(precious), "precious\n");
                if (!c.link) {
                    EXPECT_EQ(ReadFile(log), "theirs\n");
                }
                std::vector<std::string> files{"precious", "shared"};
                EXPECT_EQ(FilesIn(folder.path()), files);
            }
            struct stat info {};
            ASSERT_EQ(lstat(log.c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, c.planter);  // nobody took the planted name over
        }
    }
}

// Writes "line from the device 1" through a ZoFile opened in `access`; "opened" when it was.
std::string WriteLine(std::string const& path, ZoFileDriver::eFileAccess access) {
    ZoFile file;
    bool const opened = file.Open(zaos::string(path.c_str()), access, false);
    if (opened) file.Write("line from the device 1\n", 23);
    return opened ? "opened" : "";
}

// Another name of root's precious file, in a sticky folder open to all: where
// fs.protected_hardlinks is 0 (the kernel's own default) any user may make one there, and a
// file written in place through it is written whatever that name's folder holds. So a file there
// with more than one name is not written in place (nor truncated), whoever owns it; the rewrites
// replace the name alone and leave the other name's file as it was.
TEST(LogFilesInSharedFolders, AHardLinkInAStickyFolderIsNeverWrittenInPlace) {
    struct Opener {
        char const* name;
        std::string (*write)(std::string const& path);
        bool refused;  // the open fails (else the name alone is replaced)
    };
    Opener const openers[] = {
        {kWriters[0].name, kWriters[0].append, true},
        {kWriters[1].name, kWriters[1].append, true},
        {"file opened to write",
         [](std::string const& path) { return WriteLine(path, ZoFileDriver::eFileWrite); }, true},
        {"file opened to append",
         [](std::string const& path) { return WriteLine(path, ZoFileDriver::eFileAppend); }, true},
        {"copy",
         [](std::string const& path) {
             std::string const source = path + ".source";
             std::ofstream(source) << "copied\n";
             bool const copied =
                 ZoFile::CopyFile(zaos::string(source.c_str()), zaos::string(path.c_str()));
             unlink(source.c_str());
             return std::string(copied ? "" : "copy failed");
         },
         false},
    };
    for (Opener const& opener : openers) {
        SCOPED_TRACE(opener.name);
        TempFolder const folder("zologlinks_");
        ASSERT_FALSE(folder.path().empty());
        std::string const precious = folder.path() + "/precious";
        std::ofstream(precious) << "precious\n";
        ASSERT_EQ(chmod(precious.c_str(), 0600), 0);
        std::string const shared = folder.path() + "/shared";
        std::string const log = shared + "/device.log";
        ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        ASSERT_EQ(link(precious.c_str(), log.c_str()), 0);

        std::string const printed = opener.write(log);
        if (std::string(opener.name) == "log file") {
            EXPECT_EQ(printed, "ERROR: Cannot open log file " + log + "\n\r");
        } else if (opener.refused) {
            EXPECT_EQ(printed, "");
        }
        EXPECT_EQ(ReadFile(precious), "precious\n");
        if (!opener.refused) {
            EXPECT_EQ(ReadFile(log), "copied\n");
        }
    }
}

// A program whose output is a pipe (a container's log, "device | tee run.log") names its own
// output as the log and the trace file: /dev/stdout, /dev/fd/1 or /proc/self/fd/1 reach the pipe
// itself, which no path names. The lines go down the pipe in order, as they do when the output is
// a terminal or a file.
TEST(LogFilesInSharedFolders, TheProgramsOwnOutputThroughAPipeIsWritten) {
    for (char const* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        SCOPED_TRACE(name);
        ChildResult const child = RunInChild([&](int fd) {
            if (dup2(fd, STDOUT_FILENO) != STDOUT_FILENO) return;
            ZoLogger::InitAllLogger();
            ZoLogger logger;
            if (!logger.Init(FileLog(name))) return;
            logger.SetSeverityLevel(31);
            logger.EnableChannels(ZoLogger::kChannelGeneral);
            ZQLog_Debug(ZoLogger::kChannelGeneral, "line from the device %d", 1);
            logger.Exit();
            ZoTracer tracer;
            tracer.SetChannelsActive(1);
            tracer.SetTraceFile(name);
            tracer.TraceOut(0, "line from the device %d", 2);
            ZoFile file;
            if (file.Open(zaos::string(name), ZoFileDriver::eFileAppend, false)) {
                file.Write("line from the device 3\n", 23);
                file.Close();
            }
        });
        EXPECT_TRUE(child.ExitedCleanly());
        EXPECT_EQ(child.output,
                  "line from the device 1\n[0] line from the device 2\nline from the device 3\n");
    }
}

}  // namespace
