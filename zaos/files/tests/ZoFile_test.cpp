#include "zaos/files/ZoFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "zaos/files/ZoConfigFile.h"
#include "zaos/files/ZoIntelHexMicrochip.h"
#include "zaos/os/tests/StartedProgram.h"
#include "zaos/tests/ChildProcess.h"
#include "zaos/tests/ReadFile.h"
#include "zaos/tests/TempFolder.h"

namespace {

using Access = ZoFileDriver::eFileAccess;

// A fresh directory per test, removed with its files afterwards.
class ZoFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(m_Dir.empty()); }

    std::string PathOf(char const* name) const { return m_Dir + "/" + name; }
    void Put(char const* name, std::string const& bytes) const {
        std::ofstream(PathOf(name), std::ios::binary) << bytes;
    }
    std::string Get(char const* name) const { return ReadFile(PathOf(name)); }
    static zaos::string Z(std::string const& text) { return zaos::string(text.c_str()); }

    TempFolder m_Folder{"zofile_"};
    std::string const& m_Dir = m_Folder.path();
};

TEST_F(ZoFileTest, OpenModes) {
    ZoFile file;
    zaos::string const missing = Z(PathOf("missing.txt"));
    EXPECT_FALSE(file.Open(missing, ZoFileDriver::eFileRead, false));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_TRUE(file.Eof());
    EXPECT_FALSE(file.Open(missing, ZoFileDriver::eFileReadWrite, true));

    // Append creates, and every write lands at the end.
    ASSERT_TRUE(file.Open(missing, ZoFileDriver::eFileAppend, false));
    EXPECT_EQ(file.Write("ab", 2), 2u);
    file.Seek(0);
    EXPECT_EQ(file.Write("cd", 2), 2u);
    file.Close();
    EXPECT_EQ(Get("missing.txt"), "abcd");

    // Write truncates.
    ASSERT_TRUE(file.Open(missing, ZoFileDriver::eFileWrite, true));
    EXPECT_EQ(file.FileSize(), 0);
    EXPECT_EQ(file.Writeln("abc"), 4);
    file.Close();
    EXPECT_EQ(Get("missing.txt"), "abc\n");

    // An access out of range opens nothing and closes what was open.
    ASSERT_TRUE(file.Open(missing, ZoFileDriver::eFileRead, false));
    EXPECT_FALSE(file.Open(missing, static_cast<Access>(7), false));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.Write("x", 1), 0u);
    EXPECT_EQ(file.Seek(0, ZoFileDriver::eSeekEnd), -1);
    EXPECT_EQ(file.FileSize(), 0);
    EXPECT_FALSE(file.Flush());
    EXPECT_EQ(file.Writeln("x"), 0);
}

// The writing modes open a regular file or a character device only: a FIFO (with a reader or
// none) or a folder is refused at once, never waited on.
TEST_F(ZoFileTest, WritingModesOpenOnlyFilesAndCharacterDevices) {
    std::string const fifo = PathOf("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int const reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    for (Access const access :
         {ZoFileDriver::eFileWrite, ZoFileDriver::eFileReadWrite, ZoFileDriver::eFileAppend}) {
        SCOPED_TRACE(access);
        ZoFile file;
        EXPECT_FALSE(file.Open(Z(fifo), access, true));
        EXPECT_FALSE(file.Open(Z(m_Dir), access, true));
        EXPECT_TRUE(file.Open(Z("/dev/null"), access, true));
        file.Close();
    }
    close(reader);
    ZoFile file;
    EXPECT_FALSE(file.Open(Z(fifo), ZoFileDriver::eFileAppend, true)) << "no reader";
}

// Unbuffered, a write is in the file when Write returns, and one the file refuses counts 0
// (buffered, /dev/full takes every write until the flush).
TEST_F(ZoFileTest, UnbufferedWritesReportWhatReachedTheFile) {
    ZoFile file;
    EXPECT_FALSE(file.Unbuffer()) << "no file open";
    ASSERT_TRUE(file.Open(Z(PathOf("log")), ZoFileDriver::eFileAppend, true));
    ASSERT_TRUE(file.Unbuffer());
    EXPECT_EQ(file.Write("abc", 3), 3u);
    EXPECT_EQ(Get("log"), "abc") << "no flush needed";
    file.Close();

    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    ASSERT_TRUE(file.Open(Z("/dev/full"), ZoFileDriver::eFileAppend, true));
    ASSERT_TRUE(file.Unbuffer());
    EXPECT_EQ(file.Write("abc", 3), 0u);
    EXPECT_EQ(file.Write("abc", 3), 0u);
}

TEST_F(ZoFileTest, ReadAlwaysStartsAtTheBeginning) {
    Put("four", "wxyz");
    ZoFile file;
    ASSERT_TRUE(file.Open(Z(PathOf("four")), ZoFileDriver::eFileRead, true));
    char buffer[16] = {};
    EXPECT_EQ(file.Read(buffer, 10), 4u);
    EXPECT_EQ(std::string(buffer, 4), "wxyz");
    char two[2] = {};
    EXPECT_EQ(file.Read(two, 2), 2u);
    EXPECT_EQ(std::string(two, 2), "wx");
    EXPECT_EQ(file.Read(buffer, 0), 0u);
    file.Close();

    Put("empty", "");
    ASSERT_TRUE(file.Open(Z(PathOf("empty")), ZoFileDriver::eFileRead, true));
    EXPECT_EQ(file.Read(buffer, 10), 0u);
    file.Close();
}

TEST_F(ZoFileTest, ReadlnKeepsNewlinesAndReadsALastLineWithoutOne) {
    Put("lines", "first\nsecond");
    ZoFile file;
    ASSERT_TRUE(file.Open(Z(PathOf("lines")), ZoFileDriver::eFileRead, false));
    char line[64];
    EXPECT_EQ(file.Readln(line, sizeof line), 6u);
    EXPECT_STREQ(line, "first\n");
    EXPECT_EQ(file.Readln(line, sizeof line), 6u);
    EXPECT_STREQ(line, "second");
    EXPECT_EQ(file.Readln(line, sizeof line), 0u);
    EXPECT_TRUE(file.Eof());
    file.Close();

    // A line longer than the buffer comes in pieces of size - 1.
    Put("long", "abcdefgh\n");
    ASSERT_TRUE(file.Open(Z(PathOf("long")), ZoFileDriver::eFileRead, false));
    char small[4];
    EXPECT_EQ(file.Readln(small, sizeof small), 3u);
    EXPECT_STREQ(small, "abc");
    file.Close();
}

TEST_F(ZoFileTest, SeekMethods) {
    Put("ten", "0123456789");
    ZoFile file;
    ASSERT_TRUE(file.Open(Z(PathOf("ten")), ZoFileDriver::eFileReadWrite, true));
    EXPECT_EQ(file.Seek(5, ZoFileDriver::eSeekEnd), 15);
    EXPECT_EQ(file.Seek(0, static_cast<ZoFileDriver::eFileSeekMethod>(9)), 0);
    EXPECT_EQ(file.Seek(4, ZoFileDriver::eSeekStart), 4);
    EXPECT_EQ(file.Seek(2, ZoFileDriver::eSeekCurrent), 6);
    EXPECT_EQ(file.Seek(static_cast<unsigned long>(-3L), ZoFileDriver::eSeekCurrent), 3);
    EXPECT_EQ(file.FileSize(), 10);
    EXPECT_EQ(file.Seek(0, ZoFileDriver::eSeekCurrent), 0);  // FileSize rewinds
    file.Close();
}

TEST_F(ZoFileTest, SizesAndSeeksPastTwoGigabytes) {
    constexpr long kBeyond = 3L * 1024 * 1024 * 1024;  // 3 GiB, sparse
    ZoFile file;
    ASSERT_TRUE(file.Open(Z(PathOf("big")), ZoFileDriver::eFileWrite, true));
    EXPECT_EQ(file.Seek(static_cast<unsigned long>(kBeyond), ZoFileDriver::eSeekStart), kBeyond);
    if (file.Write("z", 1) != 1 || file.Flush()) {
        file.Close();
        GTEST_SKIP() << "file system refuses sparse files past 2 GiB";
    }
    EXPECT_EQ(file.FileSize(), kBeyond + 1);
    file.Seek(static_cast<unsigned long>(kBeyond));
    char byte[2] = {};
    EXPECT_EQ(file.Readln(byte, sizeof byte), 1u);
    EXPECT_EQ(byte[0], 'z');
    file.Close();
    EXPECT_EQ(ZoFile::FileSize(Z(PathOf("big"))), kBeyond + 1);
}

TEST_F(ZoFileTest, DestructorClosesAForgottenFile) {
    {
        ZoFile file;
        ASSERT_TRUE(file.Open(Z(PathOf("kept")), ZoFileDriver::eFileWrite, false));
        file.Write("buffered", 8);
        // No Close: the destructor flushes and closes.
    }
    EXPECT_EQ(Get("kept"), "buffered");
}

// A device program started as a service leads its own session without a terminal. Asking
// whether a serial line exists (a pseudo-terminal here) must not make that line its controlling
// terminal, whose hang-up (a cable pulled) would then signal the program.
TEST_F(ZoFileTest, ExistsOnATerminalDoesNotMakeItTheControllingOne) {
    int const master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string const line = ptsname(master);
    ChildResult const child = RunInChild([&](int fd) {
        if (setsid() < 0) return ChildWrite(fd, "no session");
        bool const exists = ZoFile::Exists(Z(line));
        int const terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        ChildWrite(fd, std::string(exists ? "exists" : "missing") +
                           (terminal >= 0 ? ", controlling" : ", not controlling"));
    });
    close(master);
    EXPECT_EQ(child.output, "exists, not controlling");
}

TEST_F(ZoFileTest, ExistsNeedsWriteAccessFileSizeDoesNot) {
    Put("ro", "12345");
    ASSERT_EQ(chmod(PathOf("ro").c_str(), 0444), 0);
    if (access(PathOf("ro").c_str(), W_OK) == 0) {
        EXPECT_TRUE(ZoFile::Exists(Z(PathOf("ro"))));  // privileged user: writable anyway
    } else {
        EXPECT_FALSE(ZoFile::Exists(Z(PathOf("ro"))));
    }
    EXPECT_EQ(ZoFile::FileSize(Z(PathOf("ro"))), 5);
    Put("rw", "");
    EXPECT_TRUE(ZoFile::Exists(Z(PathOf("rw"))));
    EXPECT_FALSE(ZoFile::Exists(Z(PathOf("none"))));
    EXPECT_EQ(ZoFile::FileSize(Z(PathOf("none"))), 0);
    EXPECT_EQ(ZoFile::FileSize(zaos::string("")), 0);
}

TEST_F(ZoFileTest, FileSizeOfAFifoDoesNotWait) {
    ASSERT_EQ(mkfifo(PathOf("pipe").c_str(), 0600), 0);
    EXPECT_EQ(ZoFile::FileSize(Z(PathOf("pipe"))), 0);
}

// A descriptor handed over belongs to the file: read through it and closed with it, or closed
// at once when the access does not suit it.
TEST_F(ZoFileTest, OpenDescriptorTakesTheDescriptorInEveryCase) {
    Put("a.txt", "one\ntwo\n");
    int const reading = open(PathOf("a.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reading, 0);
    ZoFile file;
    ASSERT_TRUE(file.OpenDescriptor(reading, Z(PathOf("a.txt")), ZoFileDriver::eFileRead, false));
    char line[16];
    EXPECT_EQ(file.Readln(line, sizeof line), 4u);
    EXPECT_STREQ(line, "one\n");
    file.Close();
    EXPECT_EQ(fcntl(reading, F_GETFD), -1) << "closed with the file";

    int const writeOnly = open(PathOf("a.txt").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writeOnly, 0);
    EXPECT_FALSE(
        file.OpenDescriptor(writeOnly, Z(PathOf("a.txt")), ZoFileDriver::eFileRead, false));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(fcntl(writeOnly, F_GETFD), -1) << "closed when refused";
    EXPECT_FALSE(file.OpenDescriptor(-1, Z(PathOf("a.txt")), ZoFileDriver::eFileRead, false));
    EXPECT_EQ(Get("a.txt"), "one\ntwo\n");
}

TEST_F(ZoFileTest, DirectoriesAndDeletion) {
    zaos::string const sub = Z(PathOf("sub"));
    EXPECT_FALSE(ZoFile::DirExists(sub));
    EXPECT_TRUE(ZoFile::MakeDir(sub));
    EXPECT_FALSE(ZoFile::MakeDir(sub));
    EXPECT_TRUE(ZoFile::DirExists(sub));
    Put("sub/f", "x");
    EXPECT_FALSE(ZoFile::RemoveDir(sub));  // not empty
    EXPECT_TRUE(ZoFile::DeleteFile(Z(PathOf("sub/f"))));
    EXPECT_FALSE(ZoFile::DeleteFile(Z(PathOf("sub/f"))));
    EXPECT_TRUE(ZoFile::RemoveDir(sub));
    EXPECT_FALSE(ZoFile::DirExists(sub));
}

TEST_F(ZoFileTest, FindListsEveryEntryWithoutOpeningAny) {
    Put("data.bin", std::string(1234, 'q'));
    ASSERT_EQ(mkdir(PathOf("child").c_str(), 0700), 0);
    // Opening a FIFO for reading would block until a writer comes.
    ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0600), 0);

    ZoFile file;
    std::map<std::string, std::pair<uint32_t, int64_t>> seen;
    ASSERT_TRUE(file.Find(Z(m_Dir), zaos::string("*")));
    do {
        ZoFile::tFileEntry const* entry = file.FindEntry();
        EXPECT_EQ(std::string(entry->directory.buffer), m_Dir);
        seen[entry->name.buffer] = {entry->type, entry->size};
    } while (file.FindNext());
    std::string const last = file.FindEntry()->name.buffer;
    EXPECT_FALSE(file.FindNext());
    EXPECT_EQ(std::string(file.FindEntry()->name.buffer), last);
    file.FindClose();
    EXPECT_FALSE(file.FindNext());

    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen["."].first, 1u);
    EXPECT_EQ(seen[".."].first, 1u);
    EXPECT_EQ(seen["child"].first, 1u);
    EXPECT_EQ(seen["data.bin"], std::make_pair(0u, int64_t{1234}));
    EXPECT_EQ(seen["fifo"], std::make_pair(0u, int64_t{0}));

    EXPECT_FALSE(file.Find(Z(PathOf("nowhere")), zaos::string("")));
}

TEST_F(ZoFileTest, SetPermissionsMapsTheFlagBits) {
    Put("perm", "x");
    struct Case {
        int flags;
        mode_t mode;
    } const cases[] = {
        {0x1FF, 0777},
        {0x005, S_IRGRP | S_IRUSR},
        {0x002 | 0x010 | 0x080, S_IROTH | S_IWOTH | S_IXOTH},
        {0x020 | 0x100 | 0x200 | 0x400, S_IWUSR | S_IXUSR},  // 0x200 and above ignored
        {0x008 | 0x040, S_IWGRP | S_IXGRP},
    };
    for (Case const& c : cases) {
        ZoFile::SetPermissions(Z(PathOf("perm")), c.flags);
        struct stat info {};
        ASSERT_EQ(stat(PathOf("perm").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.mode) << std::hex << c.flags;
    }
}

// The nine permission bits change as asked; the set-user, set-group and sticky bits stay, so a
// shared folder keeps its sticky bit (without it every writer may delete the others' files) and
// its set-group bit. Run as the folders' owner, an unprivileged user (65534).
TEST_F(ZoFileTest, SetPermissionsKeepsTheSpecialBits) {
    ASSERT_EQ(chmod(m_Dir.c_str(), 0755), 0);
    struct Case {
        mode_t before;
        int flags;
        mode_t after;
    } const cases[] = {
        {03775, 0x1FF, 03777},
        {01770, 0x1EF, 01775},
        {02755, 0x1EF, 02775},
        {04755, 0x124, 04700},
        {01777, 0x1FF, 01777},  // as asked already: unchanged
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.before << " flags " << std::hex << c.flags);
        std::string const folder = PathOf("shared");
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.before), 0);
        ChildResult const child = RunInChild([&](int fd) {
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                setresuid(65534, 65534, 65534) != 0) {
                return ChildWrite(fd, "no user");
            }
            ZoFile::SetPermissions(Z(folder), c.flags);
            ChildWrite(fd, "set");
        });
        EXPECT_EQ(child.output, "set");
        struct stat info {};
        ASSERT_EQ(stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.after) << std::oct << (info.st_mode & 07777);
        ASSERT_EQ(rmdir(folder.c_str()), 0);
    }
}

// A program makes its folder in /tmp and opens it to all (MakeDir, then SetPermissions). Where
// another user put a link under that name first, MakeDir fails, and SetPermissions must not
// follow that link to open what it names (root's own folder, say) to everyone: another user's
// link in a sticky folder open to all is not followed, as by every writer of files. The
// program's own link there, and a link elsewhere, are.
TEST_F(ZoFileTest, SetPermissionsFollowsNoOtherUsersLinkInAStickyFolder) {
    ASSERT_EQ(chmod(m_Dir.c_str(), 0755), 0);
    struct Case {
        char const* what;
        uid_t planter;
        mode_t sharedMode;
        bool followed;
    } const cases[] = {
        {"another user's link in a sticky folder open to all", 65534, 01777, false},
        {"root's own link there", 0, 01777, true},
        {"another user's link in a folder not sticky", 65534, 0777, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string const precious = PathOf("precious");
        ASSERT_EQ(mkdir(precious.c_str(), 0700), 0);
        std::string const shared = PathOf("shared");
        ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        std::string const name = shared + "/robot";
        ChildResult const planter = RunInChild([&](int fd) {
            if (c.planter != 0 && (setgroups(0, nullptr) != 0 ||
                                   setresgid(c.planter, c.planter, c.planter) != 0 ||
                                   setresuid(c.planter, c.planter, c.planter) != 0)) {
                return ChildWrite(fd, "no user");
            }
            ChildWrite(fd, symlink(precious.c_str(), name.c_str()) == 0 ? "planted" : "not");
        });
        ASSERT_EQ(planter.output, "planted");
        ASSERT_EQ(chmod(shared.c_str(), c.sharedMode), 0);

        EXPECT_FALSE(ZoFile::MakeDir(Z(name)));
        ZoFile::SetPermissions(Z(name), 0x1FF);
        struct stat info {};
        ASSERT_EQ(stat(precious.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.followed ? 0777u : 0700u)
            << std::oct << (info.st_mode & 07777);
        ASSERT_EQ(unlink(name.c_str()), 0);
        ASSERT_EQ(rmdir(shared.c_str()), 0);
        ASSERT_EQ(rmdir(precious.c_str()), 0);
    }
    // Another name of root's file there, which any user may make where fs.protected_hardlinks
    // is 0: the file is not opened up either.
    std::string const precious = PathOf("precious");
    Put("precious", "precious\n");
    ASSERT_EQ(chmod(precious.c_str(), 0600), 0);
    std::string const shared = PathOf("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(link(precious.c_str(), (shared + "/robot").c_str()), 0);
    ZoFile::SetPermissions(Z(shared + "/robot"), 0x1FF);
    struct stat info {};
    ASSERT_EQ(stat(precious.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << std::oct << (info.st_mode & 07777);
}

TEST_F(ZoFileTest, FileTimeFormatsLocalTimeWithSpaces) {
    EXPECT_STREQ(ZoFile::FileTime(Z(PathOf("missing"))).buffer, "1900/12/01 00:00:00");

    Put("dated", "x");
    struct tm when {};
    when.tm_year = 2021 - 1900;
    when.tm_mon = 2;  // March
    when.tm_mday = 4;
    when.tm_hour = 5;
    when.tm_min = 6;
    when.tm_sec = 7;
    when.tm_isdst = -1;
    timespec const times[2] = {{mktime(&when), 0}, {mktime(&when), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, PathOf("dated").c_str(), times, 0), 0);
    EXPECT_STREQ(ZoFile::FileTime(Z(PathOf("dated"))).buffer, "2021/ 3/ 4  5: 6: 7");
}

// A started program inherits none of the framework's files.
TEST_F(ZoFileTest, StartedProgramsInheritNoFile) {
    ZoFileDriver::tFileDescriptor file;
    ZoFileDriver::Create(file);
    ASSERT_TRUE(ZoFileDriver::Open(file, PathOf("held").c_str(), ZoFileDriver::eFileWrite, false));
    ListInheritedDescriptors({fileno(file.handle->file)}, PathOf("seen"));
    EXPECT_EQ(access(PathOf("seen").c_str(), F_OK), 0);
    EXPECT_EQ(Get("seen"), "");
    ZoFileDriver::Close(file);
    ZoFileDriver::Destroy(file);
}

TEST(ZoFile, ExtractFileName) {
    struct Case {
        char const* path;
        char const* name;
    } const cases[] = {
        {"dir/sub/name.txt", "name.txt"},
        {"name.txt", "name.txt"},
        {"/name.txt", "/name.txt"},
        {"dir/", ""},
        {"", ""},
    };
    for (Case const& c : cases) {
        EXPECT_STREQ(ZoFile::ExtractFileName(zaos::string(c.path)).buffer, c.name) << c.path;
    }
}

TEST(ZoFile, GetCurrentDirectory) {
    char expected[4096];
    ASSERT_NE(getcwd(expected, sizeof expected), nullptr);
    EXPECT_STREQ(ZoFile::GetCurrentDirectory().buffer, expected);
}

TEST_F(ZoFileTest, CopyFileCopiesAReadOnlySourceInChunks) {
    std::string bytes;
    for (int i = 0; i < 200000; ++i) bytes += static_cast<char>((i * 7919) >> 3);
    Put("src", bytes);
    ASSERT_EQ(chmod(PathOf("src").c_str(), 0444), 0);
    Put("dst", "old content that is longer than nothing");
    EXPECT_TRUE(ZoFile::CopyFile(Z(PathOf("src")), Z(PathOf("dst"))));
    EXPECT_EQ(Get("dst"), bytes);
    // The source is opened read-only: it is neither changed nor needs write permission.
    EXPECT_EQ(Get("src"), bytes);

    EXPECT_FALSE(ZoFile::CopyFile(Z(PathOf("none")), Z(PathOf("dst2"))));
    EXPECT_FALSE(ZoFile::Exists(Z(PathOf("dst2"))));
    EXPECT_FALSE(ZoFile::CopyFile(Z(PathOf("src")), Z(PathOf("no/such/dir"))));
}

// Opening the destination truncates it: were it the source under another name, the copy would
// read nothing and report success over an emptied file.
TEST_F(ZoFileTest, CopyFileOntoItselfIsRefusedAndTouchesNothing) {
    std::string bytes;
    for (int i = 0; i < 10000; ++i) bytes += static_cast<char>('a' + i % 26);
    ASSERT_EQ(mkdir(PathOf("d").c_str(), 0700), 0);
    Put("a", bytes);
    Put("d/b", bytes);
    ASSERT_EQ(link(PathOf("a").c_str(), PathOf("hard").c_str()), 0);
    struct Case {
        char const* from;
        char const* to;
    } const cases[] = {{"a", "a"}, {"d/b", "d/./b"}, {"d/b", "d/../d/b"}, {"a", "hard"}};
    for (Case const& c : cases) {
        EXPECT_FALSE(ZoFile::CopyFile(Z(PathOf(c.from)), Z(PathOf(c.to)))) << c.to;
        EXPECT_TRUE(Get(c.from) == bytes) << c.to << ": " << Get(c.from).size() << " bytes left";
    }
    EXPECT_EQ(FilesIn(m_Dir), (std::vector<std::string>{"a", "d", "hard"}));
    EXPECT_EQ(FilesIn(PathOf("d")), std::vector<std::string>{"b"});
}

// A copy that cannot be written whole (a file size limit stands in for a full disk) reports it
// and leaves the destination as it was.
TEST_F(ZoFileTest, CopyFileThatCannotBeWrittenWholeKeepsTheOldDestination) {
    Put("src", std::string(1000, 's'));
    Put("dst", "old destination\n");
    ChildResult const child = RunInChild([&](int fd) {
        rlimit const limit{64, 64};
        std::signal(SIGXFSZ, SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return ChildWrite(fd, "setrlimit failed");
        bool const copied = ZoFile::CopyFile(Z(PathOf("src")), Z(PathOf("dst")));
        ChildWrite(fd, copied ? "copied" : "refused");
    });
    ASSERT_TRUE(child.ExitedCleanly());
    EXPECT_EQ(child.output, "refused");
    EXPECT_EQ(Get("dst"), "old destination\n");
    EXPECT_EQ(FilesIn(m_Dir), (std::vector<std::string>{"dst", "src"}));
}

// The destination is replaced by renaming: a link stays a link to the new content, and what
// cannot be replaced that way (a FIFO) is refused without waiting for a reader.
TEST_F(ZoFileTest, CopyFileReplacesWhatALinkNamesAndRefusesSpecialFiles) {
    Put("src", "new content\n");
    Put("target", "old\n");
    ASSERT_EQ(chmod(PathOf("target").c_str(), 0604), 0);
    ASSERT_EQ(symlink("target", PathOf("link").c_str()), 0);
    EXPECT_TRUE(ZoFile::CopyFile(Z(PathOf("src")), Z(PathOf("link"))));
    struct stat info {};
    ASSERT_EQ(lstat(PathOf("link").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(Get("target"), "new content\n");
    ASSERT_EQ(stat(PathOf("target").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0604u);

    ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0600), 0);
    EXPECT_FALSE(ZoFile::CopyFile(Z(PathOf("src")), Z(PathOf("fifo"))));
    EXPECT_EQ(FilesIn(m_Dir), (std::vector<std::string>{"fifo", "link", "src", "target"}));
}

// Only a regular file is copied: a device that never ends would fill the disk, one whose read
// waits (the master of a new pty) would hold the copy for ever. Each is refused before anything
// is made, in a child that an alarm and a file size limit end should it hang or write.
TEST_F(ZoFileTest, CopyFileRefusesASourceThatIsNoRegularFile) {
    for (char const* device : {"/dev/zero", "/dev/urandom", "/dev/ptmx", "/dev/null"}) {
        ChildResult const child = RunInChild([&](int fd) {
            alarm(10);
            rlimit const limit{1u << 20, 1u << 20};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return ChildWrite(fd, "setrlimit failed");
            bool const copied = ZoFile::CopyFile(Z(device), Z(PathOf("copy")));
            ChildWrite(fd, copied ? "copied" : "refused");
        });
        EXPECT_TRUE(child.ExitedCleanly()) << device << " status " << child.status;
        EXPECT_EQ(child.output, "refused") << device;
        EXPECT_TRUE(FilesIn(m_Dir).empty()) << device;
    }
}

// Bytes the calling process has read so far (read system calls of any file).
unsigned long long BytesRead() {
    std::string const io = ReadFile("/proc/self/io");
    size_t const at = io.find("rchar: ");
    return at == std::string::npos ? 0 : std::strtoull(io.c_str() + at + 7, nullptr, 10);
}

// What a reader of a user-named file makes of `path`: how the configuration, the HEX image, a
// copy to `copy` and plain lines end, and (when it is more than 4 MiB) how much it read. In a
// child that an alarm ends should the read not end, with a file size limit should a copy go on.
std::string ReaderEnds(std::string const& path, std::string const& copy, int reader) {
    auto const outcome = [&]() -> std::string {
        if (reader == 0) {
            ZoConfigFile config(path.c_str());
            return config.WriteConfigFile() ? "rewritable" : "not rewritable";
        }
        if (reader == 1) {
            ZoIntelHexMicrochip image;
            bool const parsed = image.Init(zaos::string(path.c_str()), 3) && image.Parse();
            return parsed ? "image" : "no image";
        }
        if (reader == 2) {
            return ZoFile::CopyFile(zaos::string(path.c_str()), copy.c_str()) ? "copied"
                                                                              : "not copied";
        }
        ZoFile file;
        if (!file.OpenToRead(zaos::string(path.c_str()), false)) return "closed";
        char line[4096];
        unsigned long total = 0;
        for (unsigned long got; (got = file.ReadLineBytes(line, sizeof line)) > 0;) total += got;
        bool const failed = file.Error();
        return std::to_string(total) + (failed && errno == EFBIG ? " too large" : " ends") +
               (file.Eof() ? " at end" : " not at end");
    };
    ChildResult const child = RunInChild([&](int fd) {
        alarm(20);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit const limit{16u << 20, 16u << 20};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return ChildWrite(fd, "setrlimit failed");
        int const report = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(report, STDERR_FILENO);
        unsigned long long const before = BytesRead();
        std::string seen = outcome();
        unsigned long long const read = BytesRead() - before;
        if (read > (4u << 20)) seen += " after reading " + std::to_string(read >> 20) + " MiB";
        ChildWrite(fd, seen);
    });
    if (!child.ExitedCleanly()) return "did not end (status " + std::to_string(child.status) + ")";
    return child.output;
}

// A file of /proc tells no size (st_size 0, S_IFREG) and some never end (/proc/self/pagemap,
// readable by anyone). Another user may link a name a program reads to one: every reader stops
// at the bound of what tells no size, fails and leaves no copy behind; a /proc file that ends is
// read whole.
TEST_F(ZoFileTest, ReadersStopAtTheBoundOfAFileThatTellsNoSize) {
    ASSERT_EQ(symlink("/proc/self/pagemap", PathOf("robot.conf").c_str()), 0);
    Put("dst", "old destination\n");
    std::string const bound = std::to_string(ZoFileDriver::kMaxUnsizedBytes);
    for (std::string const& path : {std::string("/proc/self/pagemap"), PathOf("robot.conf")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ReaderEnds(path, PathOf("dst"), 0), "not rewritable");
        EXPECT_EQ(ReaderEnds(path, PathOf("dst"), 1), "no image");
        EXPECT_EQ(ReaderEnds(path, PathOf("dst"), 2), "not copied");
        EXPECT_EQ(ReaderEnds(path, PathOf("dst"), 3), bound + " too large at end");
        EXPECT_EQ(Get("dst"), "old destination\n");
        EXPECT_EQ(FilesIn(m_Dir), (std::vector<std::string>{"dst", "robot.conf"}));
    }
    // What ends is read whole: a /proc file that tells no size but holds less than the bound, a
    // regular file of three times the bound.
    std::string large;
    for (int i = 0; i < 3 * 16384; ++i)
        large += std::string(63, static_cast<char>('a' + i % 26)) + "\n";
    Put("large", large);
    for (std::string const& path : {std::string("/proc/version"), PathOf("large")}) {
        SCOPED_TRACE(path);
        std::string const bytes = ReadFile(path);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(ReaderEnds(path, PathOf("dst"), 1), "image");
        EXPECT_EQ(ReaderEnds(path, PathOf("dst"), 2), "copied");
        EXPECT_TRUE(Get("dst") == bytes) << Get("dst").size() << " bytes copied";
        EXPECT_EQ(ReaderEnds(path, PathOf("dst"), 3),
                  std::to_string(bytes.size()) + " ends at end");
    }
}

// Read takes a file that tells no size (a /proc file, a device) as it reads the rest: up to the
// bound of OpenToRead, a file that ends read whole, one that never ends failing past the bound.
TEST_F(ZoFileTest, ReadOfAFileThatTellsNoSizeReadsUpToTheBound) {
    struct Case {
        char const* path;
        bool ends;  // holds less than a page
    } const cases[] = {
        {"/proc/self/status", true},
        {"/proc/self/pagemap", false},
        {"/dev/urandom", false},
    };
    unsigned long const bound = ZoFileDriver::kMaxUnsizedBytes;
    for (Case const& c : cases) {
        for (unsigned long length : {4096ul, bound, bound + 8, 3 * bound}) {
            SCOPED_TRACE(std::string(c.path) + " " + std::to_string(length));
            ZoFile file;
            ASSERT_TRUE(file.OpenToRead(c.path, false));
            std::vector<char> buffer(length);
            unsigned long const got = file.Read(buffer.data(), length);
            if (c.ends) {
                EXPECT_GT(got, 0u);
                EXPECT_LT(got, 4096u);
                EXPECT_FALSE(file.Error());
                EXPECT_TRUE(file.Eof());
                continue;
            }
            EXPECT_EQ(got, std::min(length, bound));
            bool const past = length > bound;
            EXPECT_EQ(file.Error(), past);
            EXPECT_TRUE(!past || errno == EFBIG);
            // The read starts over: a second one reads as much again.
            EXPECT_EQ(file.Read(buffer.data(), length), got);
        }
    }
}

// A read that failed past the bound of OpenToRead (the file grew in place by more than 1 MiB after
// opening) leaves nothing behind for the read that starts over from the start: each way back to
// the start takes the bound from the file as it is then, and the grown file reads whole.
TEST_F(ZoFileTest, ReadStartingOverReadsTheFileAsItIsThen) {
    struct Case {
        char const* what;
        unsigned long (*startOver)(ZoFile& file, std::vector<char>& buffer);  // bytes it read
    } const cases[] = {
        {"Seek", [](ZoFile& file, std::vector<char>&) { return file.Seek(0), 0ul; }},
        {"Seek from the start",
         [](ZoFile& file, std::vector<char>&) {
             return file.Seek(0, ZoFileDriver::eSeekStart) == 0 ? 0ul : 1ul;
         }},
        {"FileSize",
         [](ZoFile& file, std::vector<char>&) { return file.FileSize() > 0 ? 0ul : 1ul; }},
        {"Read", [](ZoFile& file,
                    std::vector<char>& buffer) { return file.Read(buffer.data(), buffer.size()); }},
    };
    std::string const line(63, 'x');
    std::string grown;
    for (unsigned long i = 0; i < ZoFileDriver::kMaxUnsizedBytes / 32; ++i) grown += line + "\n";
    for (Case const& c : cases) {
        Put("grows", "a=1\n");
        ZoFile file;
        ASSERT_TRUE(file.OpenToRead(Z(PathOf("grows")), true)) << c.what;
        Put("grows", grown);  // in place: the same file, 2 MiB now
        char text[256];
        unsigned long total = 0;
        for (unsigned long got; (got = file.ReadLineBytes(text, sizeof text)) > 0;) total += got;
        EXPECT_TRUE(file.Error() && errno == EFBIG) << c.what;
        EXPECT_EQ(total, ZoFileDriver::kMaxUnsizedBytes) << c.what;

        std::vector<char> buffer(grown.size() + 1);
        total = c.startOver(file, buffer);
        for (unsigned long got; (got = file.ReadLineBytes(text, sizeof text)) > 0;) total += got;
        EXPECT_FALSE(file.Error()) << c.what;
        EXPECT_EQ(total, grown.size()) << c.what;
        file.Close();
    }
}

// What every reader of a user-named file makes of ok.cfg and ok.hex in `dir`: the configuration's
// limit (and whether it may be rewritten), the first program word of the HEX image, whether a copy
// holds the same bytes, the size.
std::string ReadersSee(std::string const& dir) {
    std::string const cfg = dir + "/ok.cfg";
    std::string const hex = dir + "/ok.hex";
    ZoConfigFile config(cfg.c_str());
    int limit = 0;
    std::string seen =
        config.ReadInt("limit", &limit) ? "limit=" + std::to_string(limit) : "no limit";
    seen += config.WriteConfigFile() ? " rewritten" : " not rewritten";
    ZoIntelHexMicrochip image;
    uint8_t const* const bytes = image.Init(zaos::string(hex.c_str()), 3) ? image.Parse() : nullptr;
    char word[16] = "no image";
    if (bytes != nullptr)
        std::snprintf(word, sizeof word, "%02x%02x%02x", bytes[0], bytes[1], bytes[2]);
    seen += std::string(" image ") + word;
    image.Exit();
    std::string const copy = dir + "/copy.hex";
    bool const copied = ZoFile::CopyFile(zaos::string(hex.c_str()), zaos::string(copy.c_str()));
    seen += copied && ReadFile(copy) == ReadFile(hex) ? " copied" : " not copied";
    unlink(copy.c_str());
    seen += " size " + std::to_string(ZoFile::FileSize(zaos::string(cfg.c_str())));
    return seen;
}

// ReadersSee in the calling thread and in another one: what both see, or both when they differ.
std::string ReadersSeeInTwoThreads(std::string const& dir) {
    std::string const main = ReadersSee(dir);
    std::string other;
    std::thread([&] { other = ReadersSee(dir); }).join();
    return main == other ? main : main + " | in another thread: " + other;
}

// Each reader checks what the name names and opens that file through its descriptor's name. In a
// thread with a descriptor table of its own, that is the thread's descriptor, not the one the
// main thread holds under the same number (here another configuration, secret.cfg).
TEST_F(ZoFileTest, ReadersInAThreadWithItsOwnDescriptorsReadWhatTheyNamed) {
    Put("ok.cfg", "limit=5\n");
    Put("ok.hex", ":0400000001020304F2\n");
    Put("secret.cfg", "limit=9\npassword=s3cret\n");
    int const held = open(PathOf("secret.cfg").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    std::string seen;
    std::thread([&] {
        if (unshare(CLONE_FILES) != 0) {
            seen = "no table of its own";
            return;
        }
        // The reader's descriptors take the lowest free numbers: make that `held` here.
        std::vector<int> below;
        for (int filler; (filler = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            if (filler > held) {
                close(filler);
                break;
            }
            below.push_back(filler);
        }
        close(held);  // in this thread's table only
        seen = ReadersSee(m_Dir);
        for (int filler : below) close(filler);
    }).join();
    close(held);
    EXPECT_EQ(seen, "limit=5 rewritten image 030201 copied size 8");
}

// Readers need no main thread: after it ended (the process lives on in its other threads), each
// reads as before. In a child, whose main thread ends by the exit system call (pthread_exit would
// unwind through the test framework) while a thread of its runs the readers.
TEST_F(ZoFileTest, ReadersWorkAfterTheMainThreadEnded) {
    Put("ok.cfg", "limit=5\n");
    Put("ok.hex", ":0400000001020304F2\n");
    std::string const dir = m_Dir;
    ChildResult const child = RunInChild([dir](int fd) {
        std::thread([dir, fd] {
            // The main thread's descriptors are gone with it: wait for that, at most 10 s.
            std::string const probe = "/proc/self/fd/" + std::to_string(fd);
            for (int wait = 0; access(probe.c_str(), F_OK) == 0; ++wait) {
                if (wait == 1000) {
                    ChildWrite(fd, "main thread still there");
                    _exit(1);
                }
                usleep(10000);
            }
            ChildWrite(fd, ReadersSee(dir));
            _exit(0);
        }).detach();
        syscall(SYS_exit, 0);
    });
    EXPECT_TRUE(child.ExitedCleanly()) << child.status;
    EXPECT_EQ(child.output, "limit=5 rewritten image 030201 copied size 8");
}

std::string Failed(char const* step) {
    return std::string(step) + ": " + std::strerror(errno);
}

// Unshares the namespaces `kinds` (CLONE_NEW*) of the calling process (a child); without the
// privilege, in a user namespace of its own as well, where the caller is root. Empty when done,
// else why it could not be done.
std::string Unshare(int kinds) {
    uid_t const uid = getuid();
    gid_t const gid = getgid();
    if (unshare(kinds) == 0) return "";
    if (unshare(CLONE_NEWUSER | kinds) != 0) return Failed("unshare");
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    return "";
}

// Gives the calling process (a child) a mount namespace of its own whose /proc holds only
// `self`: the process's own folder of the real /proc, which is mounted on `real` (a new folder).
// So /proc/thread-self is missing, as on kernels before 3.17 and in sandboxes with a reduced
// /proc. Empty when done, else why it could not be done.
std::string ProcWithoutThreadSelf(std::string const& real) {
    std::string const why = Unshare(CLONE_NEWNS);
    if (!why.empty()) return why;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Failed("private");
    if (mkdir(real.c_str(), 0700) != 0) return Failed("mkdir");
    if (mount("/proc", real.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return Failed("bind");
    // The process's id as /proc shows it (in a PID namespace of its own, not getpid()).
    char self[32] = {};
    if (readlink("/proc/self", self, sizeof self - 1) <= 0) return Failed("readlink");
    if (mount("none", "/proc", "tmpfs", 0, "mode=0755") != 0) return Failed("tmpfs");
    std::string const own = real + "/" + self;
    if (mkdir("/proc/self", 0555) != 0 ||
        mount(own.c_str(), "/proc/self", nullptr, MS_BIND, nullptr) != 0) {
        return Failed("self");
    }
    if (access("/proc/thread-self", F_OK) == 0 || access("/proc/self/fd", F_OK) != 0) {
        return "not the /proc wanted";
    }
    return "";
}

// Where /proc offers self but no thread-self, each reader reads as before, in any thread. In a
// child with a mount namespace of its own; skipped where namespaces are not allowed.
TEST_F(ZoFileTest, ReadersWorkWhereProcHasNoThreadSelf) {
    Put("ok.cfg", "limit=5\n");
    Put("ok.hex", ":0400000001020304F2\n");
    std::string const dir = m_Dir;
    ChildResult const child = RunInChild([dir](int fd) {
        std::string const why = ProcWithoutThreadSelf(dir + "/proc");
        if (!why.empty()) return ChildWrite(fd, "skipped: " + why);
        ChildWrite(fd, ReadersSeeInTwoThreads(dir));
    });
    ASSERT_TRUE(child.ExitedCleanly()) << child.status;
    if (child.output.rfind("skipped: ", 0) == 0) GTEST_SKIP() << child.output;
    EXPECT_EQ(child.output, "limit=5 rewritten image 030201 copied size 8");
}

// Runs `body` in the first process (pid 1) of a PID namespace of its own that keeps the /proc of
// the caller's namespace, as `unshare -p -f` does without remounting /proc: its own ids
// (getpid, gettid) are not the ones /proc shows for it. What `body` returns, or "skipped: why"
// where such a namespace cannot be made. Call it in a child: the caller's children stay in the
// new namespace.
std::string InPidNamespaceSeeingTheParentsProc(std::function<std::string()> const& body) {
    std::string const why = Unshare(CLONE_NEWPID);
    if (!why.empty()) return "skipped: " + why;
    ChildResult const inside = RunInChild([&](int fd) {
        char self[32] = {};
        bool const parentsProc =
            readlink("/proc/self", self, sizeof self - 1) > 0 && std::to_string(getpid()) != self;
        ChildWrite(fd,
                   getpid() != 1 || !parentsProc ? "skipped: not the namespace wanted" : body());
    });
    return inside.ExitedCleanly() ? inside.output : "namespace's process ended badly";
}

// In a PID namespace whose /proc is its parent's, the calling thread's descriptors are found by
// the ids that /proc shows, not by the namespace's own: each reader reads and rewrites as
// before, in any thread.
TEST_F(ZoFileTest, ReadersWorkInAPidNamespaceSeeingItsParentsProc) {
    Put("ok.cfg", "limit=5\n");
    Put("ok.hex", ":0400000001020304F2\n");
    std::string const dir = m_Dir;
    ChildResult const child = RunInChild([dir](int fd) {
        ChildWrite(
            fd, InPidNamespaceSeeingTheParentsProc([dir] { return ReadersSeeInTwoThreads(dir); }));
    });
    ASSERT_TRUE(child.ExitedCleanly()) << child.status;
    if (child.output.rfind("skipped: ", 0) == 0) GTEST_SKIP() << child.output;
    EXPECT_EQ(child.output, "limit=5 rewritten image 030201 copied size 8");
}

// Both at once, as on a kernel without thread-self (before 3.17) started by `unshare -p -f`:
// neither thread-self nor the thread's own id leads to its descriptors, yet /proc still shows
// them under the ids it gives the threads. Each reader reads and rewrites as before, in any
// thread.
TEST_F(ZoFileTest, ReadersWorkInAPidNamespaceSeeingItsParentsProcWithoutThreadSelf) {
    Put("ok.cfg", "limit=5\n");
    Put("ok.hex", ":0400000001020304F2\n");
    std::string const dir = m_Dir;
    ChildResult const child = RunInChild([dir](int fd) {
        ChildWrite(fd, InPidNamespaceSeeingTheParentsProc([dir]() -> std::string {
                       std::string const why = ProcWithoutThreadSelf(dir + "/proc");
                       return why.empty() ? ReadersSeeInTwoThreads(dir) : "skipped: " + why;
                   }));
    });
    ASSERT_TRUE(child.ExitedCleanly()) << child.status;
    if (child.output.rfind("skipped: ", 0) == 0) GTEST_SKIP() << child.output;
    EXPECT_EQ(child.output, "limit=5 rewritten image 030201 copied size 8");
}

TEST(ZoFile, ModuleSurfaceTakesNoPartInTheData) {
    ZoFile file;
    ZiNodeConfig const noConfig{};
    EXPECT_EQ(file.Init(noConfig), 1);
    EXPECT_EQ(file.GetFeatures(), 0xFFFFFFFFu);
    file.SetReadDataTypeSize(4, 8);
    EXPECT_EQ(file.GetReadBuffer(), nullptr);
    EXPECT_EQ(file.GetReadSize(), 0);
    EXPECT_EQ(file.GetWriteBuffer(), nullptr);
    EXPECT_EQ(file.CommitWriteBuffer(), 0);
    EXPECT_EQ(file.GetClassId(), 0u);
    EXPECT_EQ(file.GetName().length, 0);
    EXPECT_EQ(ZoFileDriver::GetFeatures(), 3u);
}

TEST(ZoFileFactory, IsRegisteredBeforeMainAndMakesFileNodes) {
    ZoNodeFactory* factory = ZoNodeFactory::GetFactory(zaos::string("ZoFile"));
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->GetId(), 4u);
    EXPECT_EQ(factory->GetNamespaceId(), 2u);

    int owner = 0;
    ZiNode* node = ZoNodeFactory::Create(zaos::string("ZoFile"), 3, &owner);
    ASSERT_NE(node, nullptr);
    ASSERT_NE(dynamic_cast<ZoFile*>(node), nullptr);
    EXPECT_EQ(node->GetClassId(), 4u);
    EXPECT_EQ(node->GetInstanceNumber(), 3u);
    EXPECT_EQ(node->GetOwner(), &owner);
    EXPECT_STREQ(node->GetName().buffer, "ZoFile3");
    EXPECT_EQ(ZoNodeFactory::GetInstance(zaos::string("ZoFile3"), zaos::string("dev")), node);

    factory->Destroy(9);  // no such node
    EXPECT_EQ(factory->GetNodeList().GetCount(), 1);
    factory->Destroy(3);
    EXPECT_EQ(factory->GetNodeList().GetCount(), 0);
    EXPECT_EQ(ZoNodeFactory::GetInstance(zaos::string("ZoFile3"), zaos::string("dev")), nullptr);
}

}  // namespace
