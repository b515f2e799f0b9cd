// ZoFileReplacement: gives a file new content without ever leaving it half written.
//
// Begin creates a temporary file beside the target (same folder, so that the rename stays on one
// file system), named after it (the name cut short where the two would not fit in NAME_MAX).
// Write appends bytes to it; Commit flushes them to the disk (fsync), closes the temporary file
// and renames it over the target. Only then does the target change, all at once.
// Any failed step (a write cut short by a full disk or a file size limit, setting the owner, the
// ACL or the mode, the flush, the close, the rename) makes Commit return false and removes the
// temporary file: the target keeps its old content. A replacement that is not committed
// (Abandon, destruction) removes it as well. A write past the file size limit only fails: SIGXFSZ
// is held blocked on the writing thread while it writes, and the one it raised taken back.
//
// Access: a new target is created as a plain create in its folder makes a file (mode 0666 less
// the umask, or what the folder's default ACL gives), so it is never more open than that. The
// replacement of an existing file is written owner-only (0600) and, right before the rename,
// given the old file's owner and group (a process that may not set them cannot rewrite it),
// access ACL (or none) and mode, whose group bits are the ACL's mask: nobody gains or loses
// access by a rewrite.
// A target that is a symbolic link keeps the link: the file it points to is replaced, or created
// when it does not exist yet (a relative link counts from its own folder; at most 40 links are
// followed, as the kernel does). Each link's text is read once, so a link that another writer
// switches, or a target it renames over, gives one of the files the link named during the call.
// A link of /proc (a descriptor's name, /proc/self/fd/N or /dev/fd/N) reaches its file itself,
// which is checked: one that no path names (deleted, an O_TMPFILE, a memfd) cannot be replaced by
// renaming, and one the link's text does not name cannot be found by it; both are refused
// (ENOENT), and nothing is created. Begin
// refuses a target that exists but is not a regular file (a device, a FIFO, a folder): it cannot be
// replaced by renaming; and one the process may not write (renaming needs only the folder's
// permission, writing in place would be refused). The target gets a new inode: another hard link to
// the old file keeps the old content. Errors: false from Begin, Write and Commit; nothing is
// printed. After a failed Write, Commit fails too. Threads: one object per thread; objects share no
// state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "zaos/ZoString.h"

class ZoFileReplacement {
public:
    ZoFileReplacement() = default;
    ~ZoFileReplacement();
    ZoFileReplacement(ZoFileReplacement const&) = delete;
    ZoFileReplacement& operator=(ZoFileReplacement const&) = delete;

    // Starts a replacement of `path` (abandoning one that was started before).
    bool Begin(char const* path);
    // Appends all `length` bytes; false when any of them could not be written.
    bool Write(void const* data, size_t length);
    // Puts the written content in place; true only when every step succeeded.
    bool Commit();
    // Drops the temporary file; the target is left as it was.
    void Abandon();

private:
    // Gives the temporary file the owner and mode the target will have; false when the mode
    // cannot be set.
    bool TakeTargetPermissions();

    int m_Fd = -1;  // the temporary file, -1 when no replacement is under way
    bool m_Failed = false;
    bool m_Existing = false;  // the target exists: its owner, group, ACL and mode are kept
    uid_t m_Owner = 0;
    gid_t m_Group = 0;
    mode_t m_Mode = 0;
    std::vector<char> m_Acl;   // its access ACL as stored; empty: none
    zaos::string m_Target;     // the file that is replaced (a link's target resolved)
    zaos::string m_Temporary;  // the file written beside it
};
