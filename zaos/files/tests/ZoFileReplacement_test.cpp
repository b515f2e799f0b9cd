#include "zaos/files/ZoFileReplacement.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "zaos/files/ZoConfigFile.h"
#include "zaos/files/ZoFile.h"
#include "zaos/tests/ChildProcess.h"
#include "zaos/tests/ReadFile.h"
#include "zaos/tests/TempFolder.h"

namespace {

class ZoFileReplacementTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_Dir.empty());
        std::ofstream(m_Target, std::ios::binary) << "old\n";
    }

    TempFolder m_Folder{"zoreplace_"};
    std::string const& m_Dir = m_Folder.path();
    std::string const m_Target = m_Dir + "/target";
};

// Until Commit the target does not change; what is dropped leaves nothing behind.
TEST_F(ZoFileReplacementTest, TargetChangesOnlyAtCommit) {
    {
        ZoFileReplacement abandoned;
        ASSERT_TRUE(abandoned.Begin(m_Target.c_str()));
        EXPECT_TRUE(abandoned.Write("dropped\n", 8));
        EXPECT_EQ(FilesIn(m_Dir).size(), 2u);  // the target and the file beside it
    }
    EXPECT_EQ(ReadFile(m_Target), "old\n");
    EXPECT_EQ(FilesIn(m_Dir), std::vector<std::string>{"target"});

    ZoFileReplacement replacement;
    ASSERT_TRUE(replacement.Begin(m_Target.c_str()));
    EXPECT_TRUE(replacement.Write("new\n", 4));
    EXPECT_EQ(ReadFile(m_Target), "old\n");
    EXPECT_TRUE(replacement.Commit());
    EXPECT_EQ(ReadFile(m_Target), "new\n");
    EXPECT_FALSE(replacement.Commit());  // nothing is under way any more
    EXPECT_FALSE(replacement.Write("x", 1));
    EXPECT_EQ(FilesIn(m_Dir), std::vector<std::string>{"target"});
}

// Saves killed midway (as by a power cut: SIGKILL between Begin and Commit) leave their temporary
// file; the next save of the same target removes it, so however many are killed, at most one is
// left. A save still under way is no leftover: one that begins meanwhile leaves its file alone,
// and both commit. In a sticky folder open to all (as /tmp), a file named like a temporary one
// but another user's is not the writer's to remove.
TEST_F(ZoFileReplacementTest, KilledSavesLeaveAtMostOneTemporaryFile) {
    ASSERT_EQ(chmod(m_Dir.c_str(), 01777), 0);
    std::string const theirs = m_Target + ".0123456789abcdef.tmp";
    std::ofstream(theirs) << "theirs\n";
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    auto const leftovers = [&] { return FilesIn(m_Dir).size() - 2; };  // the target, theirs
    for (int kill = 0; kill < 20; ++kill) {
        ChildResult const child = RunInChild([&](int) {
            ZoFileReplacement replacement;
            if (replacement.Begin(m_Target.c_str()) && replacement.Write("half", 4)) {
                raise(SIGKILL);
            }
        });
        ASSERT_TRUE(WIFSIGNALED(child.status)) << kill;
        EXPECT_EQ(leftovers(), 1u) << kill;
    }
    ZoFileReplacement live;
    ASSERT_TRUE(live.Begin(m_Target.c_str()));
    ASSERT_TRUE(live.Write("live\n", 5));
    EXPECT_EQ(leftovers(), 1u);  // the live one's own
    ZoFileReplacement meanwhile;
    ASSERT_TRUE(meanwhile.Begin(m_Target.c_str()));
    ASSERT_TRUE(meanwhile.Write("meanwhile\n", 10));
    EXPECT_TRUE(meanwhile.Commit());
    EXPECT_TRUE(live.Commit());
    EXPECT_EQ(ReadFile(m_Target), "live\n");
    EXPECT_EQ(ReadFile(theirs), "theirs\n");
    EXPECT_EQ(leftovers(), 0u);
}

// A save killed while its file is flushed has already given it the target's mode: for a file its
// owner may write but not read (0200), the leftover is such a file as well. The next save of an
// unprivileged owner removes it all the same, so leftovers do not pile up.
TEST_F(ZoFileReplacementTest, LeftoverOfAWriteOnlyFileIsRemovedByItsUnprivilegedOwner) {
    ASSERT_EQ(chown(m_Dir.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(m_Target.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(m_Target.c_str(), 0200), 0);
    std::string const leftover = m_Target + ".0123456789abcdef.tmp";
    std::ofstream(leftover) << "half";
    ASSERT_EQ(chown(leftover.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(leftover.c_str(), 0200), 0);
    ChildResult const child = RunInChild([&](int fd) {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0) {
            return ChildWrite(fd, "no user");
        }
        ZoFileReplacement replacement;
        bool const saved = replacement.Begin(m_Target.c_str()) && replacement.Write("new\n", 4) &&
                           replacement.Commit();
        ChildWrite(fd, saved ? "saved" : std::strerror(errno));
    });
    EXPECT_EQ(child.output, "saved");
    EXPECT_EQ(ReadFile(m_Target), "new\n");
    EXPECT_EQ(FilesIn(m_Dir), std::vector<std::string>{"target"});
}

TEST_F(ZoFileReplacementTest, RefusesWhatCannotBeReplacedByRenaming) {
    ZoFileReplacement replacement;
    EXPECT_FALSE(replacement.Begin(m_Dir.c_str()));  // a folder
    EXPECT_FALSE(replacement.Begin(""));
    EXPECT_FALSE(replacement.Begin(nullptr));
    EXPECT_FALSE(replacement.Begin((m_Dir + "/no/such/folder").c_str()));
    EXPECT_FALSE(replacement.Commit());

    // A missing target is created, with the umask's permissions.
    ASSERT_TRUE(replacement.Begin((m_Dir + "/fresh").c_str()));
    EXPECT_TRUE(replacement.Commit());
    mode_t const mask = umask(0);
    umask(mask);
    struct stat info {};
    ASSERT_EQ(stat((m_Dir + "/fresh").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u & ~mask);
    EXPECT_EQ(FilesIn(m_Dir), (std::vector<std::string>{"fresh", "target"}));
}

// A write past the file size limit fails the replacement, whatever the program does with SIGXFSZ
// (here its default, which ends the process): Commit returns false, the old file and nothing else
// stays, and the signal mask and pending signals are as the program left them (a SIGXFSZ of its
// own that it holds blocked stays pending).
TEST_F(ZoFileReplacementTest, WritePastTheFileSizeLimitFailsWithoutEndingTheProcess) {
    for (bool const ownPending : {false, true}) {
        SCOPED_TRACE(ownPending ? "a SIGXFSZ of the program's own pending" : "none pending");
        ChildResult const child = RunInChild([&](int fd) {
            std::signal(SIGXFSZ, SIG_DFL);
            sigset_t fileSize;
            sigemptyset(&fileSize);
            sigaddset(&fileSize, SIGXFSZ);
            if (ownPending) {
                sigprocmask(SIG_BLOCK, &fileSize, nullptr);
                raise(SIGXFSZ);
            }
            rlimit const limit{64, 64};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return ChildWrite(fd, "setrlimit failed");
            std::string const big(3000, 'x');
            ZoFileReplacement replacement;
            bool const begun = replacement.Begin(m_Target.c_str());
            bool const written = begun && replacement.Write(big.data(), big.size());
            ChildWrite(fd, !begun ? "not begun" : written ? "written " : "write failed ");
            ChildWrite(fd, replacement.Commit() ? "committed" : "refused");
            sigset_t blocked, pending;
            sigprocmask(SIG_BLOCK, nullptr, &blocked);
            sigpending(&pending);
            ChildWrite(fd, sigismember(&blocked, SIGXFSZ) == 1 ? " blocked" : " unblocked");
            ChildWrite(fd, sigismember(&pending, SIGXFSZ) == 1 ? " pending" : " none");
        });
        EXPECT_TRUE(child.ExitedCleanly()) << child.status;
        EXPECT_EQ(child.output, ownPending ? "write failed refused blocked pending"
                                           : "write failed refused unblocked none");
        EXPECT_EQ(ReadFile(m_Target), "old\n");
        EXPECT_EQ(FilesIn(m_Dir), std::vector<std::string>{"target"});
    }
}

// A link to a file that does not exist yet stays a link: the file it names is created.
TEST_F(ZoFileReplacementTest, DanglingLinkKeepsTheLinkAndCreatesWhatItNames) {
    ASSERT_EQ(mkdir((m_Dir + "/data").c_str(), 0700), 0);
    std::string const link = m_Dir + "/link";
    ASSERT_EQ(symlink("data/fresh", link.c_str()), 0);  // relative to the link's folder
    std::string const chain = m_Dir + "/chain";
    ASSERT_EQ(symlink("link", chain.c_str()), 0);

    ZoFileReplacement replacement;
    ASSERT_TRUE(replacement.Begin(chain.c_str()));
    EXPECT_TRUE(replacement.Write("new\n", 4));
    ASSERT_TRUE(replacement.Commit());

    struct stat info {};
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(lstat(chain.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(ReadFile(m_Dir + "/data/fresh"), "new\n");
    EXPECT_EQ(FilesIn(m_Dir + "/data"), std::vector<std::string>{"fresh"});

    // A link into a folder that does not exist cannot be followed: refused, nothing made.
    std::string const nowhere = m_Dir + "/nowhere";
    ASSERT_EQ(symlink("missing/file", nowhere.c_str()), 0);
    EXPECT_FALSE(replacement.Begin(nowhere.c_str()));
    ASSERT_EQ(lstat(nowhere.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
}

// Renaming needs only the folder's permission; a file the process may not write must not be
// replaced through it. Run as an unprivileged user, since root may write every file.
TEST_F(ZoFileReplacementTest, FileThatMayNotBeWrittenIsRefused) {
    ASSERT_EQ(chmod(m_Dir.c_str(), 0777), 0);
    std::string const readOnly = m_Dir + "/read-only";
    std::string const others = m_Dir + "/others";
    std::ofstream(readOnly) << "kept\n";
    std::ofstream(others) << "kept\n";
    ASSERT_EQ(chown(readOnly.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
    ASSERT_EQ(chmod(others.c_str(), 0644), 0);  // root's
    ASSERT_EQ(chown(m_Target.c_str(), 65534, 65534), 0);

    ChildResult const child = RunInChild([&](int fd) {
        if (setgid(65534) != 0 || setuid(65534) != 0) return ChildWrite(fd, "no user");
        for (std::string const& path : {readOnly, others, m_Target}) {
            ZoFileReplacement replacement;
            bool const begun = replacement.Begin(path.c_str());
            bool const done = begun && replacement.Write("new\n", 4) && replacement.Commit();
            ChildWrite(fd, done ? "replaced " : "refused ");
        }
    });
    ASSERT_TRUE(child.ExitedCleanly());
    EXPECT_EQ(child.output, "refused refused replaced ");
    EXPECT_EQ(ReadFile(readOnly), "kept\n");
    EXPECT_EQ(ReadFile(others), "kept\n");
    EXPECT_EQ(ReadFile(m_Target), "new\n");
    EXPECT_EQ(FilesIn(m_Dir), (std::vector<std::string>{"others", "read-only", "target"}));
}

// A chain of as many links as one lookup in the kernel may follow is followed; one more is not.
TEST_F(ZoFileReplacementTest, FollowsAsManyLinksAsTheKernel) {
    std::string previous = "target";
    for (int hop = 1; hop <= 41; ++hop) {
        std::string const name = "hop" + std::to_string(hop);
        ASSERT_EQ(symlink(previous.c_str(), (m_Dir + "/" + name).c_str()), 0);
        previous = name;
    }
    ASSERT_EQ(ReadFile(m_Dir + "/hop40"), "old\n");  // the kernel follows 40

    ZoFileReplacement replacement;
    ASSERT_TRUE(replacement.Begin((m_Dir + "/hop40").c_str()));
    EXPECT_TRUE(replacement.Write("new\n", 4));
    EXPECT_TRUE(replacement.Commit());
    EXPECT_EQ(ReadFile(m_Target), "new\n");
    EXPECT_FALSE(replacement.Begin((m_Dir + "/hop41").c_str()));
    ASSERT_EQ(symlink("there", (m_Dir + "/back").c_str()), 0);
    ASSERT_EQ(symlink("back", (m_Dir + "/there").c_str()), 0);
    EXPECT_FALSE(replacement.Begin((m_Dir + "/back").c_str()));
    EXPECT_EQ(FilesIn(m_Dir).size(), 44u);  // the target, the chain, the loop: nothing more
}

// The temporary name beside the target must be legal too when the target's name is as long as
// a name may be.
TEST_F(ZoFileReplacementTest, ReplacesFileWithLongestName) {
    std::string const target = m_Dir + "/" + std::string(NAME_MAX, 'n');
    for (char const* text : {"created\n", "replaced\n"}) {
        ZoFileReplacement replacement;
        ASSERT_TRUE(replacement.Begin(target.c_str()));
        EXPECT_TRUE(replacement.Write(text, strlen(text)));
        EXPECT_TRUE(replacement.Commit());
        EXPECT_EQ(ReadFile(target), text);
    }
    ZoFileReplacement first, second;  // cut names stay apart
    ASSERT_TRUE(first.Begin(target.c_str()));
    ASSERT_TRUE(second.Begin(target.c_str()));
    EXPECT_EQ(FilesIn(m_Dir).size(), 4u);
    first.Abandon();
    second.Abandon();
    EXPECT_EQ(FilesIn(m_Dir).size(), 2u);
}

// Sets the process's file-creation mask for one scope.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : m_Previous(umask(mask)) {}
    ~UmaskScope() { umask(m_Previous); }

private:
    mode_t m_Previous;
};

// The replacement of a file is written in a file no other user can open, whatever the target's
// mode and the umask: one who opened it while it is written would keep reading it (or, with
// umask 0, writing into what becomes the target). It takes the target's owner and mode only
// before the rename. A new file is from the start what a plain create makes (here, with umask 0,
// open to all), as it stays. The other user is an unprivileged child, since root may open every
// file.
TEST_F(ZoFileReplacementTest, TemporaryIsOwnerOnlyUntilTheRename) {
    ASSERT_EQ(chmod(m_Dir.c_str(), 0777), 0);  // others may list and enter the folder
    UmaskScope const noMask(0);
    struct Case {
        char const* name;
        mode_t mode;  // 0: no target yet
        uid_t owner;
        mode_t after;
    };
    for (Case const& c : {Case{"secret", 0600, 0, 0600}, Case{"shared", 0664, 0, 0664},
                          Case{"theirs", 0640, 65534, 0640}, Case{"fresh", 0, 0, 0666}}) {
        SCOPED_TRACE(c.name);
        std::string const target = m_Dir + "/" + c.name;
        if (c.mode != 0) {
            std::ofstream(target) << "old\n";
            ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
            ASSERT_EQ(chown(target.c_str(), c.owner, c.owner), 0);
        }
        std::vector<std::string> const before = FilesIn(m_Dir);
        ZoFileReplacement replacement;
        ASSERT_TRUE(replacement.Begin(target.c_str()));
        ASSERT_TRUE(replacement.Write("password=new\n", 13));
        std::string temporary;
        for (std::string const& name : FilesIn(m_Dir)) {
            if (std::find(before.begin(), before.end(), name) == before.end()) temporary = name;
        }
        ASSERT_FALSE(temporary.empty());
        temporary = m_Dir + "/" + temporary;
        struct stat info {};
        ASSERT_EQ(stat(temporary.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.mode != 0 ? 0600u : c.after);
        EXPECT_EQ(info.st_uid, geteuid());

        ChildResult const other = RunInChild([&](int fd) {
            if (setgid(65534) != 0 || setuid(65534) != 0) return ChildWrite(fd, "no user");
            for (int access : {O_RDONLY, O_WRONLY}) {
                int const opened = open(temporary.c_str(), access);
                ChildWrite(fd, opened >= 0 ? "opened " : "refused ");
                if (opened >= 0) close(opened);
            }
        });
        ASSERT_TRUE(other.ExitedCleanly());
        EXPECT_EQ(other.output, c.mode != 0 ? "refused refused " : "opened opened ");

        ASSERT_TRUE(replacement.Commit());
        ASSERT_EQ(stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.after);
        EXPECT_EQ(info.st_uid, c.mode != 0 ? c.owner : geteuid());
        EXPECT_EQ(ReadFile(target), "password=new\n");
    }
}

// POSIX ACLs as the kernel stores them in the system.posix_acl_* attributes: a version (2), then
// entries of tag, permission bits and id, sorted by tag and id. Written directly, so that the
// tests need no ACL tools.
namespace acl {
constexpr char kAccess[] = "system.posix_acl_access";
constexpr char kDefault[] = "system.posix_acl_default";
enum : uint16_t { kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10, kOther = 0x20 };

struct Entry {
    uint16_t tag;
    uint16_t perm;             // 4 read, 2 write, 1 execute
    uint32_t id = UINT32_MAX;  // a user's id for kUser, none for the others
};

std::string Bytes(std::vector<Entry> const& entries) {
    std::string bytes;
    auto const put = [&bytes](uint32_t value, int size) {
        for (int i = 0; i < size; ++i) bytes += static_cast<char>(value >> (8 * i));
    };
    put(2, 4);
    for (Entry const& entry : entries) {
        put(entry.tag, 2);
        put(entry.perm, 2);
        put(entry.id, 4);
    }
    return bytes;
}

// 0, or the errno of a refusal.
int Set(std::string const& path, char const* name, std::string const& bytes) {
    return setxattr(path.c_str(), name, bytes.data(), bytes.size(), 0) == 0 ? 0 : errno;
}

// The attribute's bytes; empty when there is none.
std::string Get(std::string const& path, char const* name) {
    char bytes[1024];
    ssize_t const length = getxattr(path.c_str(), name, bytes, sizeof bytes);
    return length > 0 ? std::string(bytes, static_cast<size_t>(length)) : std::string();
}

bool Unsupported(int error) {
    return error == ENOTSUP || error == EOPNOTSUPP;
}
}  // namespace acl

// Which of the files, opened by user `uid` (group `gid`) with `access`, open: "y" or "n" each.
std::string OpenedAs(uid_t uid, gid_t gid, int access, std::vector<std::string> const& paths) {
    ChildResult const child = RunInChild([&](int fd) {
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0) {
            return ChildWrite(fd, "no user");
        }
        for (std::string const& path : paths) {
            int const opened = open(path.c_str(), access | O_CLOEXEC);
            ChildWrite(fd, opened >= 0 ? "y" : "n");
            if (opened >= 0) close(opened);
        }
    });
    return child.ExitedCleanly() ? child.output : "child failed";
}

// Every writer that makes a file, given a source file `from` to take the content from.
struct Writer {
    char const* name;
    bool (*write)(std::string const& from, std::string const& to);
};
Writer const kWriters[] = {
    {"replacement",
     [](std::string const&, std::string const& to) {
         ZoFileReplacement replacement;
         return replacement.Begin(to.c_str()) && replacement.Write("a=1\nb=2\n", 8) &&
                replacement.Commit();
     }},
    {"configuration",
     [](std::string const& from, std::string const& to) {
         ZoConfigFile config(from.c_str());
         config.ParseConfigFile(to.c_str());  // its entries join those of `from`
         config.WriteString("a", "3");
         return config.WriteConfigFile();
     }},
    {"copy",
     [](std::string const& from, std::string const& to) {
         return ZoFile::CopyFile(zaos::string(from.c_str()), zaos::string(to.c_str()));
     }},
};

// Writers in place (a log, a data file), which follow the same rules of shared folders.
bool WriteInPlace(std::string const& to, ZoFile::eFileAccess access) {
    ZoFile file;
    bool const written = file.Open(zaos::string(to.c_str()), access, true) &&
                         file.Write("a=1\nb=2\n", 8) == 8 && !file.Flush();
    file.Close();
    return written;
}
Writer const kInPlaceWriters[] = {
    {"append", [](std::string const&,
                  std::string const& to) { return WriteInPlace(to, ZoFileDriver::eFileAppend); }},
    {"write in place", [](std::string const&,
                          std::string const& to) { return WriteInPlace(to, ZoFileDriver::eFileWrite); }},
};

// Every writer of files: the rewriters, then the writers in place.
std::vector<Writer> EveryWriter() {
    std::vector<Writer> writers(std::begin(kWriters), std::end(kWriters));
    writers.insert(writers.end(), std::begin(kInPlaceWriters), std::end(kInPlaceWriters));
    return writers;
}

// A rewrite that cannot give the new file the old one's owner and group fails and keeps the old
// file: otherwise the writer would take the file over (its owner losing access) or one group would
// gain it and another lose it. Run as an unprivileged user (65534), in group 4321 or not; the
// user's own file of a group it is in keeps both and is rewritten.
TEST_F(ZoFileReplacementTest, RewriteThatCannotKeepOwnerAndGroupFails) {
    ASSERT_EQ(chmod(m_Dir.c_str(), 0755), 0);
    std::string const source = m_Dir + "/source.cfg";
    std::ofstream(source) << "a=1\nb=2\n";
    struct Case {
        char const* name;
        uid_t owner;
        bool inGroup;   // the writer is in the file's group 4321
        mode_t folder;  // the folder's mode; with set-group-id its group is 4321
        bool rewritten;
    };
    Case const cases[] = {
        {"another user's file, written through the group", 1234, true, 02775, false},
        {"own file of a group the writer is not in", 65534, false, 0777, false},
        {"own file of a group the writer is in", 65534, true, 0777, true},
    };
    for (Case const& c : cases) {
        for (Writer const& writer : kWriters) {
            SCOPED_TRACE(std::string(c.name) + ", " + writer.name);
            TempFolder const folder("zoreplace_owner_");
            ASSERT_FALSE(folder.path().empty());
            ASSERT_EQ(chown(folder.path().c_str(), 0, 4321), 0);
            ASSERT_EQ(chmod(folder.path().c_str(), c.folder), 0);
            std::string const path = folder.path() + "/robot.cfg";
            std::ofstream(path) << "a=0\n";
            ASSERT_EQ(chown(path.c_str(), c.owner, 4321), 0);
            ASSERT_EQ(chmod(path.c_str(), 0660), 0);

            ChildResult const child = RunInChild([&](int fd) {
                gid_t const groups[] = {4321};
                if (setgroups(c.inGroup ? 1 : 0, groups) != 0 ||
                    setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
                    return ChildWrite(fd, "no user");
                }
                ChildWrite(fd, writer.write(source, path) ? "rewritten" : "refused");
            });
            ASSERT_TRUE(child.ExitedCleanly());
            EXPECT_EQ(child.output, c.rewritten ? "rewritten" : "refused");
            struct stat info {};
            ASSERT_EQ(stat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, c.owner);
            EXPECT_EQ(info.st_gid, 4321u);
            EXPECT_EQ(info.st_mode & 07777, 0660u);
            EXPECT_EQ(ReadFile(path) == "a=0\n", !c.rewritten);
            EXPECT_EQ(FilesIn(folder.path()), std::vector<std::string>{"robot.cfg"});
        }
    }
}

// A new file gets what a plain create in its folder gets: the umask's mode, or, when the folder
// has a default ACL, what that ACL gives (here: nothing to group and others, or a named user),
// whichever writer makes it.
TEST_F(ZoFileReplacementTest, NewFileGetsWhatAPlainCreateInItsFolderGets) {
    ASSERT_EQ(chmod(m_Dir.c_str(), 0755), 0);
    std::string const source = m_Dir + "/source.cfg";
    std::ofstream(source) << "a=1\nb=2\n";
    UmaskScope const mask(022);
    struct Case {
        char const* name;
        std::vector<acl::Entry> defaults;
    };
    Case const cases[] = {
        {"owner only", {{acl::kUserObj, 7}, {acl::kGroupObj, 0}, {acl::kOther, 0}}},
        {"a named user",
         {{acl::kUserObj, 7},
          {acl::kUser, 6, 1234},
          {acl::kGroupObj, 4},
          {acl::kMask, 7},
          {acl::kOther, 0}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const folder = m_Dir + "/" + c.name;
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        int const error = acl::Set(folder, acl::kDefault, acl::Bytes(c.defaults));
        if (acl::Unsupported(error)) GTEST_SKIP() << "no ACLs on this file system";
        ASSERT_EQ(error, 0);
        std::string const plain = folder + "/plain";
        int const created = open(plain.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        ASSERT_GE(created, 0);
        close(created);
        struct stat expected {};
        ASSERT_EQ(stat(plain.c_str(), &expected), 0);
        for (Writer const& writer : kWriters) {
            SCOPED_TRACE(writer.name);
            std::string const path = folder + "/" + writer.name;
            ASSERT_TRUE(writer.write(source, path));
            struct stat info {};
            ASSERT_EQ(stat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, expected.st_mode & 07777);
            EXPECT_EQ(acl::Get(path, acl::kAccess), acl::Get(plain, acl::kAccess));
            EXPECT_EQ(OpenedAs(65534, 65534, O_RDONLY, {plain, path}), "nn");
            EXPECT_EQ(OpenedAs(1234, 1234, O_RDONLY, {plain, path}),
                      c.defaults.size() > 3 ? "yy" : "nn");
        }
    }
}

// A rewrite keeps the access ACL with the owner and the mode (whose group bits are the ACL's
// mask): a group that may only read cannot write afterwards, the named user still can. A file
// without an ACL gets none in a folder whose default ACL would give one to a new file.
TEST_F(ZoFileReplacementTest, RewriteKeepsTheAccessAcl) {
    ASSERT_EQ(chmod(m_Dir.c_str(), 0755), 0);
    std::string const source = m_Dir + "/source.cfg";
    std::ofstream(source) << "a=1\nb=2\n";
    std::vector<acl::Entry> const named = {{acl::kUserObj, 6},
                                           {acl::kUser, 6, 1234},
                                           {acl::kGroupObj, 4},
                                           {acl::kMask, 6},
                                           {acl::kOther, 0}};
    std::string const folder = m_Dir + "/shared";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    int const error = acl::Set(folder, acl::kDefault, acl::Bytes(named));
    if (acl::Unsupported(error)) GTEST_SKIP() << "no ACLs on this file system";
    ASSERT_EQ(error, 0);
    for (bool const withAcl : {true, false}) {
        for (Writer const& writer : kWriters) {
            SCOPED_TRACE(std::string(writer.name) + (withAcl ? " with an ACL" : " without"));
            std::string const path = (withAcl ? m_Dir : folder) + "/" + writer.name;
            std::ofstream(path) << "a=1\nb=2\n";
            ASSERT_EQ(chown(path.c_str(), 0, 65534), 0);
            if (withAcl) {
                ASSERT_EQ(acl::Set(path, acl::kAccess, acl::Bytes(named)), 0);
            } else {
                ASSERT_EQ(removexattr(path.c_str(), acl::kAccess), 0);
            }
            ASSERT_EQ(chmod(path.c_str(), withAcl ? 0660 : 0640), 0);
            std::string const before = acl::Get(path, acl::kAccess);
            ASSERT_EQ(before.empty(), !withAcl);

            ASSERT_TRUE(writer.write(source, path));
            struct stat info {};
            ASSERT_EQ(stat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, withAcl ? 0660u : 0640u);
            EXPECT_EQ(info.st_uid, 0u);
            EXPECT_EQ(info.st_gid, 65534u);
            EXPECT_EQ(acl::Get(path, acl::kAccess), before);
            EXPECT_EQ(OpenedAs(65534, 65534, O_WRONLY, {path}), "n");
            EXPECT_EQ(OpenedAs(65534, 65534, O_RDONLY, {path}), "y");
            EXPECT_EQ(OpenedAs(1234, 1234, O_WRONLY, {path}), withAcl ? "y" : "n");
        }
    }
}

// A name reached through a link is checked to reach the file the link's text names; another
// writer renaming a new file into place between the two lookups makes no rewrite fail.
TEST_F(ZoFileReplacementTest, RewritesThroughALinkFromSeveralThreadsAllSucceed) {
    std::string const link = m_Dir + "/link";
    ASSERT_EQ(symlink("target", link.c_str()), 0);
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int thread = 0; thread < 4; ++thread) {
        writers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                ZoFileReplacement replacement;
                if (!replacement.Begin(link.c_str()) || !replacement.Write("new\n", 4) ||
                    !replacement.Commit()) {
                    ++failed;
                }
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(ReadFile(m_Target), "new\n");
    EXPECT_EQ(FilesIn(m_Dir), (std::vector<std::string>{"link", "target"}));
}

// Runs `body` in a child as root or, with `unprivileged`, as user 65534 (who may not write where
// root may: the folder of "/memfd:x (deleted)" is "/"); the child's output, or "no user".
std::string AsUser(bool unprivileged, std::function<void(int fd)> const& body) {
    ChildResult const child = RunInChild([&](int fd) {
        if (unprivileged && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                             setresuid(65534, 65534, 65534) != 0)) {
            return ChildWrite(fd, "no user");
        }
        body(fd);
    });
    return child.ExitedCleanly() ? child.output : "child failed: " + child.output;
}

// Removes every file of `dir` but `kept`, so that each case starts from the same folder.
void KeepOnly(std::string const& dir, std::vector<std::string> const& kept) {
    for (std::string const& name : FilesIn(dir)) {
        if (std::find(kept.begin(), kept.end(), name) == kept.end()) {
            unlink((dir + "/" + name).c_str());
        }
    }
}

// Another writer acts between Begin and Commit. The replacement stays in the folder it began in
// and acts only on the temporary file it made there: moving or swapping the folder moves the
// rewrite with it, and nobody else's file is renamed into place or removed. The permissions are
// those of the file being replaced at Commit, so one tightened in between stays as tight; none
// is left behind.
struct BetweenBeginAndCommit {
    char const* what;
    char const* target;  // in the case's folder
    void (*before)(std::string const& dir);
    void (*between)(std::string const& dir, std::string const& temporary);
    bool commit;  // else abandoned
    // What the folder holds then, the file of the result and its content, mode and owner.
    std::vector<std::string> files;
    char const* result;
    char const* content;
    mode_t mode;
    uid_t owner;
};

void Place(std::string const& path, char const* content, mode_t mode, uid_t owner) {
    std::ofstream(path) << content;
    chown(path.c_str(), owner, owner);
    chmod(path.c_str(), mode);
}

BetweenBeginAndCommit const kBetween[] = {
    {"FolderRenamed", "sub/f", [](std::string const&) {},
     [](std::string const& d, std::string const&) { rename((d + "/sub").c_str(), (d + "/moved").c_str()); },
     true, {"moved/f"}, "moved/f", "new", 0644, 0},
    {"FolderSwappedAndTemporaryNamePlanted", "sub/f", [](std::string const&) {},
     [](std::string const& d, std::string const& temporary) {
         rename((d + "/sub").c_str(), (d + "/moved").c_str());
         mkdir((d + "/sub").c_str(), 0755);
         Place(d + "/sub/f", "theirs", 0644, 0);
         Place(d + "/sub/" + temporary, "planted", 0666, 0);
     },
     true, {"moved/f", "sub/*", "sub/f"}, "moved/f", "new", 0644, 0},
    {"AbandonedAfterTheFolderSwapped", "sub/f", [](std::string const&) {},
     [](std::string const& d, std::string const& temporary) {
         rename((d + "/sub").c_str(), (d + "/moved").c_str());
         mkdir((d + "/sub").c_str(), 0755);
         Place(d + "/sub/" + temporary, "theirs", 0644, 0);
     },
     false, {"moved/f", "sub/*"}, "moved/f", "old", 0644, 0},
    {"Tightened", "sub/f", [](std::string const&) {},
     [](std::string const& d, std::string const&) { chmod((d + "/sub/f").c_str(), 0600); },
     true, {"sub/f"}, "sub/f", "new", 0600, 0},
    {"TighterFileRenamedOverIt", "sub/f", [](std::string const&) {},
     [](std::string const& d, std::string const&) {
         Place(d + "/sub/next", "next", 0600, 65534);
         rename((d + "/sub/next").c_str(), (d + "/sub/f").c_str());
     },
     true, {"sub/f"}, "sub/f", "new", 0600, 65534},
    {"CreatedTightAfterBeginFoundNone", "sub/g", [](std::string const&) {},
     [](std::string const& d, std::string const&) { Place(d + "/sub/g", "", 0600, 0); },
     true, {"sub/f", "sub/g"}, "sub/g", "new", 0600, 0},
    // A named user's entry of the ACL is taken away (the ACL removed, the mode 0640 then).
    {"AclEntryRemoved", "sub/f",
     [](std::string const& d) {
         acl::Set(d + "/sub/f", acl::kAccess,
                  acl::Bytes({{acl::kUserObj, 6},
                              {acl::kUser, 6, 1234},
                              {acl::kGroupObj, 4},
                              {acl::kMask, 6},
                              {acl::kOther, 0}}));
     },
     [](std::string const& d, std::string const&) {
         removexattr((d + "/sub/f").c_str(), acl::kAccess);
         chmod((d + "/sub/f").c_str(), 0640);
     },
     true, {"sub/f"}, "sub/f", "new", 0640, 0},
    // The link reads "dl/a"; its folder link leads to d1 at Begin and to d2 at Commit.
    {"FolderLinkSwitched", "L",
     [](std::string const& d) {
         mkdir((d + "/d1").c_str(), 0755);
         mkdir((d + "/d2").c_str(), 0755);
         Place(d + "/d1/a", "d1", 0644, 0);
         Place(d + "/d2/a", "d2", 0600, 65534);
         symlink("d1", (d + "/dl").c_str());
         symlink("dl/a", (d + "/L").c_str());
     },
     [](std::string const& d, std::string const&) {
         unlink((d + "/dl").c_str());
         symlink("d2", (d + "/dl").c_str());
     },
     true, {"d1/a", "d2/a", "sub/f"}, "d1/a", "new", 0644, 0},
};

// The files below `dir` ("sub/f"), a file named like a temporary one as "sub/*".
std::vector<std::string> FilesBelow(std::string const& dir) {
    std::vector<std::string> found;
    for (std::string const& folder : FilesIn(dir)) {
        struct stat info {};
        if (lstat((dir + "/" + folder).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        for (std::string const& name : FilesIn(dir + "/" + folder)) {
            bool const temporary = name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
            found.push_back(folder + "/" + (temporary ? "*" : name));
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

TEST_F(ZoFileReplacementTest, ChangesBetweenBeginAndCommit) {
    for (BetweenBeginAndCommit const& c : kBetween) {
        SCOPED_TRACE(c.what);
        TempFolder folder("zoreplace_between_");
        std::string const d = folder.path();
        ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
        Place(d + "/sub/f", "old", 0644, 0);
        c.before(d);
        ZoFileReplacement replacement;
        ASSERT_TRUE(replacement.Begin((d + "/" + c.target).c_str()));
        std::string temporary;
        for (std::string const& name : FilesBelow(d)) {
            if (name.back() == '*') temporary = name;
        }
        ASSERT_FALSE(temporary.empty());
        std::vector<std::string> made;
        for (std::string const& name : FilesIn(d + "/" + temporary.substr(0, temporary.find('/')))) {
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) made.push_back(name);
        }
        ASSERT_EQ(made.size(), 1u);
        c.between(d, made[0]);
        ASSERT_TRUE(replacement.Write("new", 3));
        if (c.commit) {
            EXPECT_TRUE(replacement.Commit());
        } else {
            replacement.Abandon();
        }
        EXPECT_EQ(FilesBelow(d), c.files);
        EXPECT_EQ(ReadFile(d + "/" + c.result), c.content);
        struct stat info {};
        ASSERT_EQ(stat((d + "/" + c.result).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.mode);
        EXPECT_EQ(info.st_uid, c.owner);
        if (std::string(c.what) == "FolderSwappedAndTemporaryNamePlanted") {
            EXPECT_EQ(ReadFile(d + "/sub/f"), "theirs");
            EXPECT_EQ(ReadFile(d + "/sub/" + made[0]), "planted");
        }
        EXPECT_EQ(acl::Get(d + "/" + c.result, acl::kAccess), "");
        if (std::string(c.what) == "FolderLinkSwitched") {
            EXPECT_EQ(ReadFile(d + "/d2/a"), "d2");
        }
    }
}

// The link reads "dl/a", and another writer keeps exchanging the folder link dl (to d1) with
// another (to d2) while rewrites go through it. Each rewrite lands in one of the two files, keeps
// that file's own mode and owner, and leaves no temporary file behind; none is refused.
TEST_F(ZoFileReplacementTest, RewritesThroughASwitchedFolderLinkKeepEachFilesPermissions) {
    std::string const d = m_Dir;
    ASSERT_EQ(mkdir((d + "/d1").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d + "/d2").c_str(), 0755), 0);
    Place(d + "/d1/a", "d1", 0644, 0);
    Place(d + "/d2/a", "d2", 0600, 65534);
    ASSERT_EQ(symlink("d1", (d + "/dl").c_str()), 0);
    ASSERT_EQ(symlink("d2", (d + "/swap").c_str()), 0);
    ASSERT_EQ(symlink("dl/a", (d + "/L").c_str()), 0);
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop) {
            renameat2(AT_FDCWD, (d + "/dl").c_str(), AT_FDCWD, (d + "/swap").c_str(),
                      RENAME_EXCHANGE);
        }
    });
    int refused = 0;
    int lost = 0;
    for (int i = 0; i < 500; ++i) {
        std::string const saved = "save " + std::to_string(i);
        ZoFileReplacement replacement;
        if (!replacement.Begin((d + "/L").c_str()) ||
            !replacement.Write(saved.data(), saved.size()) || !replacement.Commit()) {
            ++refused;
        } else if (ReadFile(d + "/d1/a") != saved && ReadFile(d + "/d2/a") != saved) {
            ++lost;
        }
    }
    stop = true;
    other.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(lost, 0);
    struct stat one {};
    struct stat two {};
    ASSERT_EQ(stat((d + "/d1/a").c_str(), &one), 0);
    ASSERT_EQ(stat((d + "/d2/a").c_str(), &two), 0);
    EXPECT_EQ(one.st_mode & 07777, 0644u);
    EXPECT_EQ(one.st_uid, 0u);
    EXPECT_EQ(two.st_mode & 07777, 0600u);
    EXPECT_EQ(two.st_uid, 65534u);
    EXPECT_EQ(FilesBelow(d), (std::vector<std::string>{"d1/a", "d2/a"}));
}

// In a folder anyone may write (sticky, as /tmp), another user creates files, FIFOs and links
// under the names that follow a temporary name seen there. None of them stops a rewrite, and
// none is written or followed: a temporary name cannot be told in advance.
TEST_F(ZoFileReplacementTest, TemporaryNamesCannotBeTakenInAdvance) {
    ASSERT_EQ(chmod(m_Dir.c_str(), 01777), 0);
    std::ofstream(m_Dir + "/victim") << "victim\n";
    std::string seen;
    {
        ZoFileReplacement replacement;
        ASSERT_TRUE(replacement.Begin(m_Target.c_str()));
        for (std::string const& name : FilesIn(m_Dir)) {
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) seen = name;
        }
    }
    ASSERT_FALSE(seen.empty());
    // "target.<pid>.<part>.tmp": the names that follow, taking <part> as a counter.
    std::string::size_type const last = seen.rfind('.', seen.size() - 5);
    std::string const stem = seen.substr(0, last + 1);
    unsigned long const seenPart = std::strtoul(seen.c_str() + last + 1, nullptr, 10);
    EXPECT_EQ(AsUser(true,
                     [&](int fd) {
                         for (unsigned long i = 1; i <= 1000; ++i) {
                             std::string const name =
                                 m_Dir + "/" + stem + std::to_string(seenPart + i) + ".tmp";
                             bool const made = i % 2 == 0 ? symlink("victim", name.c_str()) == 0
                                                          : mkfifo(name.c_str(), 0666) == 0;
                             if (!made) return ChildWrite(fd, "not made");
                         }
                         ChildWrite(fd, "made");
                     }),
              "made");
    for (int i = 0; i < 5; ++i) {
        std::string const saved = "new " + std::to_string(i) + "\n";
        ZoFileReplacement replacement;
        EXPECT_TRUE(replacement.Begin(m_Target.c_str()) &&
                    replacement.Write(saved.data(), saved.size()) && replacement.Commit());
        EXPECT_EQ(ReadFile(m_Target), saved);
    }
    EXPECT_EQ(ReadFile(m_Dir + "/victim"), "victim\n");
}

// A link in a sticky folder that anyone may write (as /tmp) is followed only where the kernel
// lets the writer follow it under fs.protected_symlinks, whatever that is set to here: when the
// writer or the folder's owner owns the link. Another user's link there, to a file or to none
// yet, is refused (EACCES) by every writer, and nothing changes; the writer's own link (in a
// folder of another user: no help from the folder's owner), the folder owner's, and another
// user's in a folder that is not both sticky and open to all are followed. The writer is root;
// links of user 65534 are planted by that user.
TEST_F(ZoFileReplacementTest, LinkInAStickyFolderIsFollowedOnlyWhereTheKernelWould) {
    std::string const source = m_Dir + "/source.cfg";
    std::ofstream(source) << "a=1\nb=2\n";
    struct Case {
        char const* what;
        mode_t folderMode;
        uid_t folderOwner;
        uid_t linkOwner;
        bool dangling;  // the link names a file that does not exist yet
        bool followed;
    };
    Case const cases[] = {
        {"another user's link in root's sticky folder open to all", 01777, 0, 65534, false, false},
        {"another user's dangling link there", 01777, 0, 65534, true, false},
        {"the writer's own link in another user's sticky folder", 01777, 65534, 0, false, true},
        {"the folder owner's link", 01777, 65534, 65534, true, true},
        {"another user's link in a folder open to all, not sticky", 0777, 0, 65534, false, true},
        {"another user's link in a sticky folder not open to all", 01775, 0, 65534, true, true},
    };
    for (Case const& c : cases) {
        for (Writer const& writer : EveryWriter()) {
            SCOPED_TRACE(std::string(c.what) + ", " + writer.name);
            TempFolder const folder("zoreplace_follow_");
            ASSERT_FALSE(folder.path().empty());
            ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
            std::string const chosen = folder.path() + (c.dangling ? "/chosen-new" : "/chosen");
            std::ofstream(folder.path() + "/chosen") << "chosen\n";
            std::string const shared = folder.path() + "/shared";
            std::string const link = shared + "/link";
            ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
            ASSERT_EQ(chmod(shared.c_str(), 0777), 0);  // the umask left aside
            ASSERT_EQ(AsUser(c.linkOwner != 0,
                             [&](int fd) {
                                 bool const made = symlink(chosen.c_str(), link.c_str()) == 0;
                                 ChildWrite(fd, made ? "planted" : std::strerror(errno));
                             }),
                      "planted");
            ASSERT_EQ(chown(shared.c_str(), c.folderOwner, c.folderOwner), 0);
            ASSERT_EQ(chmod(shared.c_str(), c.folderMode), 0);

            if (!c.followed) {
                ZoFileReplacement replacement;
                EXPECT_FALSE(replacement.Begin(link.c_str()));
                EXPECT_EQ(errno, EACCES) << std::strerror(errno);
            }
            EXPECT_EQ(writer.write(source, link), c.followed);
            EXPECT_EQ(ReadFile(folder.path() + "/chosen") == "chosen\n", c.dangling || !c.followed);
            std::vector<std::string> files{"chosen", "shared"};
            if (c.dangling && c.followed) files.insert(files.begin() + 1, "chosen-new");
            EXPECT_EQ(FilesIn(folder.path()), files);
            EXPECT_EQ(FilesIn(shared), std::vector<std::string>{"link"});
        }
    }
}

// A file in a sticky folder that anyone may write (/tmp) is rewritten only where the kernel lets
// the writer open it to write under fs.protected_regular = 1, whatever that is set to: when the
// writer or the folder's owner owns it. Another user's file there, planted before a rewrite or
// between Begin and Commit where there was none, is refused (EACCES) by every writer and stays as
// it was: its owner would otherwise own what this process saves (and read it, and change it).
// Files of the writer and of the folder's owner, and another user's file in a folder that is not
// both sticky and open to all, are rewritten with their owner kept. The writer is root.
TEST_F(ZoFileReplacementTest, AnotherUsersFileInAStickyFolderIsNotTakenOver) {
    std::string const source = m_Dir + "/source.cfg";
    std::ofstream(source) << "a=1\nb=2\n";
    struct Case {
        char const* what;
        mode_t folderMode;
        uid_t folderOwner;
        uid_t fileOwner;
        bool planted;  // the file appears between Begin and Commit (ZoFileReplacement only)
        bool rewritten;
    };
    Case const cases[] = {
        {"another user's file in root's sticky folder open to all", 01777, 0, 65534, false, false},
        {"another user's file planted there after Begin", 01777, 0, 65534, true, false},
        {"the writer's own file in another user's sticky folder", 01777, 65534, 0, false, true},
        {"the folder owner's file", 01777, 65534, 65534, false, true},
        {"another user's file in a folder open to all, not sticky", 0777, 0, 65534, false, true},
        {"another user's file in a sticky folder not open to all", 01775, 0, 65534, false, true},
    };
    for (Case const& c : cases) {
        for (Writer const& writer : EveryWriter()) {
            if (c.planted && std::string(writer.name) != "replacement") continue;
            SCOPED_TRACE(std::string(c.what) + ", " + writer.name);
            TempFolder const folder("zoreplace_sticky_");
            ASSERT_FALSE(folder.path().empty());
            ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
            std::string const shared = folder.path() + "/shared";
            std::string const path = shared + "/robot.cfg";
            ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
            ASSERT_EQ(chown(shared.c_str(), c.folderOwner, c.folderOwner), 0);
            ASSERT_EQ(chmod(shared.c_str(), c.folderMode), 0);
            auto const plant = [&] {
                std::ofstream(path) << "theirs\n";
                bool const owned = chown(path.c_str(), c.fileOwner, c.fileOwner) == 0 &&
                                   chmod(path.c_str(), 0644) == 0;
                return owned ? "planted" : std::strerror(errno);
            };
            bool saved = false;
            if (c.planted) {
                ZoFileReplacement replacement;
                ASSERT_TRUE(replacement.Begin(path.c_str()));
                ASSERT_STREQ(plant(), "planted");
                errno = 0;
                saved = replacement.Write("a=1\n", 4) && replacement.Commit();
                if (!saved) {
                    EXPECT_EQ(errno, EACCES) << std::strerror(errno);
                }
            } else {
                ASSERT_STREQ(plant(), "planted");
                if (!c.rewritten) {
                    ZoFileReplacement replacement;
                    EXPECT_FALSE(replacement.Begin(path.c_str()));
                    EXPECT_EQ(errno, EACCES) << std::strerror(errno);
                }
                saved = writer.write(source, path);
            }
            EXPECT_EQ(saved, c.rewritten);
            EXPECT_EQ(ReadFile(path) == "theirs\n", !c.rewritten);
            struct stat info {};
            ASSERT_EQ(stat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, c.fileOwner);
            EXPECT_EQ(FilesIn(shared), std::vector<std::string>{"robot.cfg"});
        }
    }
}

// Another writer changes what a link leads to while rewrites go through it: it renames hard links
// of two named files over the link's target (as its own rewrites do), or switches the link
// between the two files (RENAME_EXCHANGE with a second link). The link reaches a named file at
// every moment, so none of 60,000 rewrites is refused, and each lands in a file the link named.
// Every rewrite is begun (the link is followed and checked there); one in 1,000 is committed.
struct LinkChange {
    char const* what;
    bool switched;  // the link is switched between one and two, else the target renamed over
    void (*change)(std::string const& dir, int i);  // one change by the other writer
};

LinkChange const kLinkChanges[] = {
    {"RenamesOverTheTarget", false,
     [](std::string const& dir, int i) {
         std::string const next = dir + "/next";
         if (link((dir + (i % 2 == 0 ? "/one" : "/two")).c_str(), next.c_str()) == 0) {
             rename(next.c_str(), (dir + "/target").c_str());
         }
     }},
    {"SwitchesTheLink", true,
     [](std::string const& dir, int) {
         renameat2(AT_FDCWD, (dir + "/link").c_str(), AT_FDCWD, (dir + "/swap").c_str(),
                   RENAME_EXCHANGE);
     }},
};

void PrintTo(LinkChange const& change, std::ostream* out) {
    *out << change.what;
}

class RewriteThroughAChangedLink : public ZoFileReplacementTest,
                                   public ::testing::WithParamInterface<LinkChange> {};

TEST_P(RewriteThroughAChangedLink, IsNeverRefusedAndLandsInAFileTheLinkNamed) {
    LinkChange const& c = GetParam();
    std::string const dir = m_Dir;
    auto const at = [dir](char const* name) { return dir + "/" + name; };
    std::ofstream(at("one")) << "one\n";
    std::ofstream(at("two")) << "two\n";
    ASSERT_EQ(symlink(c.switched ? "one" : "target", at("link").c_str()), 0);
    if (c.switched) {
        ASSERT_EQ(symlink("two", at("swap").c_str()), 0);
    }
    std::atomic<bool> stop{false};
    std::thread other([&] {
        for (int i = 0; !stop; ++i) c.change(dir, i);
    });
    // Creating the temporary file is what costs in a Begin. With one descriptor free (for the
    // folder Begin holds), Begin ends right after the link was followed and checked (EMFILE), so
    // 60,000 checks take seconds; one in 1,000 is a whole rewrite, with descriptors.
    rlimit descriptors{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &descriptors), 0);
    int const lowestFree = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit none = descriptors;
    none.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;
    int refused = 0;
    int lost = 0;
    setrlimit(RLIMIT_NOFILE, &none);
    for (int i = 0; i < 60000; ++i) {
        bool const whole = i % 1000 == 0;
        if (whole) setrlimit(RLIMIT_NOFILE, &descriptors);
        ZoFileReplacement replacement;
        errno = 0;
        bool const begun = replacement.Begin(at("link").c_str());
        if (!whole) {
            if (!begun && errno != EMFILE) ++refused;
            continue;  // abandoned
        }
        if (!begun) {
            ++refused;
            setrlimit(RLIMIT_NOFILE, &none);
            continue;
        }
        std::string const saved = "save " + std::to_string(i) + "\n";
        if (!replacement.Write(saved.data(), saved.size()) || !replacement.Commit()) ++refused;
        // Nobody else writes one and two, so a save through the switched link is in one of
        // them; the target is renamed over, so a save there may already be one's or two's.
        std::string const first = ReadFile(at(c.switched ? "one" : "target"));
        bool const landed = first == saved || (c.switched ? ReadFile(at("two")) == saved
                                                          : first == "one\n" || first == "two\n");
        if (!landed) ++lost;
        setrlimit(RLIMIT_NOFILE, &none);
    }
    setrlimit(RLIMIT_NOFILE, &descriptors);
    stop = true;
    other.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(lost, 0);
    unlink(at("next").c_str());
    if (!c.switched) {  // the named files renamed over the target are never written
        EXPECT_EQ(ReadFile(at("one")) + ReadFile(at("two")), "one\ntwo\n");
    }
    std::vector<std::string> files = {"link", "one", "target", "two"};
    if (c.switched) files.insert(files.begin() + 2, "swap");
    EXPECT_EQ(FilesIn(dir), files);
}

INSTANTIATE_TEST_SUITE_P(ZoFileReplacement, RewriteThroughAChangedLink,
                         ::testing::ValuesIn(kLinkChanges),
                         [](::testing::TestParamInfo<LinkChange> const& info) {
                             return std::string(info.param.what);
                         });

// A descriptor's name (/proc/self/fd/N, /dev/fd/N) reaches the file the descriptor holds. When
// no path names that file any more (deleted, an O_TMPFILE, a memfd), no rename can replace it,
// and the text the link reads ("x (deleted)", "/memfd:x (deleted)") names no file or another
// one: every writer fails (ZoFileReplacement with ENOENT) and creates nothing; the file and the
// other one stay as they were.
TEST_F(ZoFileReplacementTest, DescriptorOfAFileWithoutANameIsNotWritten) {
    ASSERT_EQ(chmod(m_Dir.c_str(), 0777), 0);
    std::string const source = m_Dir + "/source.cfg";
    std::ofstream(source) << "a=1\nb=2\n";
    std::string const memfdName = "zoreplace_" + std::to_string(getpid());
    std::string const memfdText = "/memfd:" + memfdName + " (deleted)";
    struct Case {
        char const* name;
        int (*open)(std::string const& dir, std::string const& memfd);
    };
    Case const cases[] = {
        {"deleted",
         [](std::string const& dir, std::string const&) {
             std::string const path = dir + "/gone.cfg";
             int const fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             unlink(path.c_str());
             return fd;
         }},
        {"deleted, its text another file's name",
         [](std::string const& dir, std::string const&) {
             std::string const path = dir + "/taken.cfg";
             int const fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             unlink(path.c_str());
             std::ofstream(path + " (deleted)") << "other\n";
             return fd;
         }},
        {"O_TMPFILE",
         [](std::string const& dir, std::string const&) {
             return open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
         }},
        {"memfd",
         [](std::string const&, std::string const& memfd) {
             return memfd_create(memfd.c_str(), MFD_CLOEXEC);
         }},
    };
    for (bool const unprivileged : {false, true}) {
        SCOPED_TRACE(unprivileged ? "as user 65534" : "as root");
        KeepOnly(m_Dir, {"source.cfg", "target"});
        std::string const output = AsUser(unprivileged, [&](int out) {
            for (Case const& c : cases) {
                for (char const* prefix : {"/proc/self/fd/", "/dev/fd/"}) {
                    for (Writer const& writer : kWriters) {
                        std::string const what =
                            std::string(c.name) + ", " + prefix + ", " + writer.name + ": ";
                        int const fd = c.open(m_Dir, memfdName);
                        if (fd < 0 || pwrite(fd, "a=0\n", 4, 0) != 4) {
                            ChildWrite(out, what + "no descriptor\n");
                            continue;
                        }
                        std::vector<std::string> const before = FilesIn(m_Dir);
                        std::string const name = prefix + std::to_string(fd);
                        errno = 0;
                        if (writer.write(source, name)) ChildWrite(out, what + "written\n");
                        bool const direct = std::string(writer.name) == "replacement";
                        if (direct && errno != ENOENT)
                            ChildWrite(out, what + std::strerror(errno) + "\n");
                        char held[8] = {};
                        if (pread(fd, held, sizeof held, 0) != 4 || std::string(held) != "a=0\n")
                            ChildWrite(out, what + "descriptor's file changed\n");
                        if (FilesIn(m_Dir) != before) ChildWrite(out, what + "files changed\n");
                        if (access(memfdText.c_str(), F_OK) == 0) {
                            ChildWrite(out, what + memfdText + " made\n");
                            unlink(memfdText.c_str());
                        }
                        close(fd);
                        std::string const taken = m_Dir + "/taken.cfg (deleted)";
                        if (access(taken.c_str(), F_OK) == 0 && ReadFile(taken) != "other\n")
                            ChildWrite(out, what + "the other file changed\n");
                        unlink(taken.c_str());
                    }
                }
            }
        });
        EXPECT_EQ(output, "");
        EXPECT_EQ(FilesIn(m_Dir), (std::vector<std::string>{"source.cfg", "target"}));
    }
}

// A configuration file read and written through a descriptor's name: the first save replaces
// the file the descriptor held, so the descriptor then holds the old file, which no name reaches
// any more. The second save replaces the file or fails; it makes no new file (such as
// "settings.cfg (deleted)", open to all), and the stored secret stays only where it was.
TEST_F(ZoFileReplacementTest, ConfigurationNamedByADescriptorIsSavedWhereItIsOrNotAtAll) {
    ASSERT_EQ(chmod(m_Dir.c_str(), 0777), 0);
    std::string const settings = m_Dir + "/settings.cfg";
    for (bool const unprivileged : {false, true}) {
        for (char const* prefix : {"/proc/self/fd/", "/dev/fd/"}) {
            SCOPED_TRACE(std::string(prefix) + (unprivileged ? " as user 65534" : " as root"));
            KeepOnly(m_Dir, {"target"});
            std::string const output = AsUser(unprivileged, [&](int out) {
                std::ofstream(settings) << "password=s3cret\n";
                chmod(settings.c_str(), 0600);
                int const fd = open(settings.c_str(), O_RDONLY | O_CLOEXEC);
                ZoConfigFile config((prefix + std::to_string(fd)).c_str());
                config.WriteString("password", "first");
                ChildWrite(out, config.WriteConfigFile() ? "saved " : "refused ");
                ChildWrite(out,
                           ReadFile(settings) == "password=first\n" ? "first, " : "not first, ");
                config.WriteString("password", "second");
                bool const saved = config.WriteConfigFile();
                std::string const now = ReadFile(settings);
                bool const sound = saved ? now == "password=second\n" : now == "password=first\n";
                ChildWrite(out,
                           sound ? "second sound" : "second " + std::to_string(saved) + " " + now);
                close(fd);
            });
            EXPECT_EQ(output, "saved first, second sound");
            EXPECT_EQ(FilesIn(m_Dir), (std::vector<std::string>{"settings.cfg", "target"}));
            struct stat info {};
            ASSERT_EQ(stat(settings.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0600u);
        }
    }
}

}  // namespace
