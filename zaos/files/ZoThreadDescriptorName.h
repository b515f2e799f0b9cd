// ZoThreadDescriptorName: the name in /proc of one of the calling thread's descriptors, for the
// code of zaos/files only.
//
// "/proc/self/task/<the thread's id>/fd/<descriptor>" opens (or, for the calls that take a path,
// reaches) the very file the descriptor holds, whatever its name names by now. It is the calling
// thread's name: /proc/self/fd is the main thread's, whose table may differ or be gone; and it is
// the path every kernel since 2.6 has (/proc/thread-self, 3.17, may be missing).
#pragma once

#include <unistd.h>

#include "zaos/ZoString.h"

inline zaos::string ZoThreadDescriptorName(int descriptor) {
    zaos::string name;
    name.Format("/proc/self/task/%ld/fd/%d", static_cast<long>(gettid()), descriptor);
    return name;
}
