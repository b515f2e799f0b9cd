#include "zaos/files/ZoThreadDescriptorName.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

// Whether `name` reaches the file that `held` (a descriptor's status) tells of.
bool Reaches(zaos::string const& name, struct stat const& held) {
    struct stat reached {};
    return stat(name.buffer, &reached) == 0 && reached.st_dev == held.st_dev &&
           reached.st_ino == held.st_ino;
}

// Where neither thread-self nor the thread's own id leads to it (a /proc of a parent PID
// namespace that has no thread-self), the thread is listed under an id that /proc gives it: the
// first thread of the process whose descriptor of that number reaches the file.
bool FindAmongThreads(int descriptor, struct stat const& held, zaos::string* name) {
    DIR* const threads = opendir("/proc/self/task");
    if (threads == nullptr) return false;
    bool found = false;
    while (dirent const* entry = readdir(threads)) {
        char* end = nullptr;
        long const id = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;  // "." and ".."
        name->Format("/proc/self/task/%ld/fd/%d", id, descriptor);
        found = Reaches(*name, held);
        if (found) break;
    }
    closedir(threads);
    return found;
}

}  // namespace

bool ZoThreadDescriptorName(int descriptor, zaos::string* name) {
    struct stat held {};
    if (fstat(descriptor, &held) != 0) return false;
    name->Format("/proc/thread-self/fd/%d", descriptor);
    if (Reaches(*name, held)) return true;
    name->Format("/proc/self/task/%ld/fd/%d", static_cast<long>(gettid()), descriptor);
    if (Reaches(*name, held)) return true;
    if (FindAmongThreads(descriptor, held, name)) return true;
    errno = ENOENT;
    return false;
}
