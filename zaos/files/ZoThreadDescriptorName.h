// ZoThreadDescriptorName: the name in /proc of one of the calling thread's descriptors, for the
// code of zaos/files only.
//
// The name opens (or, for the calls that take a path, reaches) the very file the descriptor
// holds, whatever its path names by now. It is the calling thread's name: /proc/self/fd is the
// main thread's, whose table may differ or be gone. /proc/thread-self/fd/<descriptor> is taken
// where it reaches that file: /proc resolves thread-self itself, so it holds also where /proc
// belongs to another PID namespace than the process's own (a child namespace that kept its
// parent's /proc), where the thread's own id names another thread or none. Otherwise (kernels
// before 3.17, a /proc without thread-self) /proc/self/task/<gettid()>/fd/<descriptor>, and where
// that misses too (no thread-self in a child PID namespace) the descriptor of that number of the
// first thread that /proc lists under the process whose descriptor reaches the file. Each name is
// checked to reach the descriptor's file (device and inode) before it is given; one of another
// thread's table may be changed by that thread after the check: a caller that opens it checks
// what it opened.
// Errors: false, errno ENOENT when /proc shows no name that reaches it (or fstat's error).
// Threads: any; no state.
#pragma once

#include "zaos/ZoString.h"

bool ZoThreadDescriptorName(int descriptor, zaos::string* name);
