#include "zaos/os/ZoStandardDescriptors.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

/* Written only at start-up, before other threads (see the header). */
static int s_FoundClosed;

int ZoStandardDescriptorsFoundClosed(void) {
    return s_FoundClosed;
}

int ZoKeepStandardDescriptorsOpen(void) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        s_FoundClosed |= 1 << fd;
        /* Not close-on-exec: what the program starts inherits them as its own. */
        int const opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened < 0) return -1;
        if (opened != fd) {
            int const placed = dup2(opened, fd);
            close(opened);
            if (placed < 0) return -1;
        }
    }
    return 0;
}

/* Before main and every static constructor of default priority. */
__attribute__((constructor(101))) static void KeepStandardDescriptorsOpenAtStart(void) {
    (void)ZoKeepStandardDescriptorsOpen();
}
