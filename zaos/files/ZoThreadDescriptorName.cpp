#include "zaos/files/ZoThreadDescriptorName.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Whether `name` reaches the file that `held` (a descriptor's status) tells of.
bool Reaches(zaos::string const& name, struct stat const& held) {
    struct stat reached {};
    return stat(name.buffer, &reached) == 0 && reached.st_dev == held.st_dev &&
           reached.st_ino == held.st_ino;
}

}  // namespace

bool ZoThreadDescriptorName(int descriptor, zaos::string* name) {
    struct stat held {};
    if (fstat(descriptor, &held) != 0) return false;
    name->Format("/proc/thread-self/fd/%d", descriptor);
    if (Reaches(*name, held)) return true;
    name->Format("/proc/self/task/%ld/fd/%d", static_cast<long>(gettid()), descriptor);
    if (Reaches(*name, held)) return true;
    errno = ENOENT;
    return false;
}
