// TempFolder: a fresh folder for a test's files, removed with everything in it at the end;
// FilesIn: the names a folder holds, for tests that check what a class left behind.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

class TempFolder {
public:
    // Under the test temporary folder, named `prefix` and a unique suffix; path() is empty when
    // it could not be made.
    explicit TempFolder(char const* prefix) {
        std::string pattern = std::string(::testing::TempDir()) + prefix + "XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) m_Path = pattern;
    }
    ~TempFolder() {
        if (m_Path.empty()) return;
        chmod(m_Path.c_str(), 0700);  // a test may have taken its permissions away
        std::string const command = "rm -rf '" + m_Path + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    TempFolder(TempFolder const&) = delete;
    TempFolder& operator=(TempFolder const&) = delete;

    std::string const& path() const { return m_Path; }

private:
    std::string m_Path;
};

// Every name in `dir` except "." and "..", sorted; empty when it cannot be opened.
inline std::vector<std::string> FilesIn(std::string const& dir) {
    std::vector<std::string> names;
    if (DIR* const stream = opendir(dir.c_str())) {
        while (dirent const* entry = readdir(stream)) {
            std::string const name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(stream);
    }
    std::sort(names.begin(), names.end());
    return names;
}
