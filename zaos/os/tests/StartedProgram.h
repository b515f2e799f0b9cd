// Test helper: which descriptors a program started by ZoOS::Execute inherits.
#pragma once

#include <string>
#include <vector>

#include "zaos/os/ZoOS.h"

// Starts `sh` through ZoOS::Execute and waits for it; it writes to the file `out` the numbers of
// `fds` that it finds open, one per line (an empty file when it inherits none of them).
inline void ListInheritedDescriptors(std::vector<int> const& fds, std::string const& out) {
    std::string script = "for\tfd\tin";
    for (int fd : fds) {
        script += "\t" + std::to_string(fd);
    }
    script += ";\tdo\t[\t-e\t/proc/$$/fd/$fd\t]\t&&\techo\t$fd;\tdone>" + out;
    ZoOS::Execute(true, "sh", ("sh -c " + script).c_str());
}
