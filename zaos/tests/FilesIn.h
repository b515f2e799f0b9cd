// FilesIn: the names a directory holds, for tests that check what a class left behind.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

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
