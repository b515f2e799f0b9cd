#include "zaos/files/ZoFileReplacement.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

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

}  // namespace
