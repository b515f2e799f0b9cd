#include "zaos/files/ZoFileReplacement.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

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

// The replacement is written in a file no other user can open, whatever the target's mode and
// the umask: one who opened it while it is written would keep reading it (or, with umask 0,
// writing into what becomes the target). It takes the target's owner and mode only before the
// rename. The other user is an unprivileged child, since root may open every file.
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
        EXPECT_EQ(info.st_mode & 07777, 0600u);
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
        EXPECT_EQ(other.output, "refused refused ");

        ASSERT_TRUE(replacement.Commit());
        ASSERT_EQ(stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.after);
        EXPECT_EQ(info.st_uid, c.mode != 0 ? c.owner : geteuid());
        EXPECT_EQ(ReadFile(target), "password=new\n");
    }
}

}  // namespace
