// ZoFileReplacement: gives a file new content without ever leaving it half written.
//
// Begin creates a temporary file beside the target (same folder, so that the rename stays on one
// file system), named after it and a random part (the name cut short where the two would not fit
// in NAME_MAX), so that nobody can take its name first in a folder others may write (/tmp).
// Write appends bytes to it; Commit flushes them to the disk (fsync), closes the temporary file
// and renames it over the target. Only then does the target change, all at once. The folder is
// held open from Begin to the end, and the temporary file is created, renamed and removed in it:
// a folder renamed or swapped in between (by path or by a folder link on the way) takes the
// replacement with it, and no other file named like the temporary one is put in place or removed.
// Any failed step (a write cut short by a full disk or a file size limit, setting the owner, the
// ACL or the mode, the flush, the close, the rename) makes Commit return false and removes the
// temporary file: the target keeps its old content. A replacement that is not committed
// (Abandon, destruction) removes it as well. A write past the file size limit only fails: SIGXFSZ
// is held blocked on the writing thread while it writes, and the one it raised taken back.
//
// Access: a new target is created as a plain create in its folder makes a file (mode 0666 less
// the umask, or what the folder's default ACL gives), so it is never more open than that. The
// replacement of an existing file is written owner-only (0600). Right before the rename it is
// given the owner and group (a process that may not set them cannot rewrite it), access ACL (or
// none) and mode, whose group bits are the ACL's mask, of the file it replaces as that is then
// (one changed, renamed over or created since Begin included): nobody gains or loses access by a
// rewrite. One that was there at Begin and is gone at Commit leaves the new file owner-only.
// Reading the ACL of the file being replaced needs /proc (the calling thread's descriptors).
// A target that is a symbolic link keeps the link: the file it points to is replaced, or created
// when it does not exist yet (a relative link counts from its own folder; at most 40 links are
// followed, as the kernel does). Each link's text is read once, so a link that another writer
// switches, or a target it renames over, gives one of the files the link named during the call.
// A link in a sticky folder that anyone may write (/tmp) is followed only when the process (its
// file system user) or the folder's owner owns it, as the kernel follows links where
// fs.protected_symlinks is 1, whatever that is set to: another user's link there is refused
// (Begin false, errno EACCES), so it cannot choose the file replaced. Links on the way to the
// target's folder are followed by the kernel, under its own rules.
// A link of /proc (a descriptor's name, /proc/self/fd/N or /dev/fd/N) reaches its file itself,
// which is checked: one that no path names (deleted, an O_TMPFILE, a memfd) cannot be replaced by
// renaming, and one the link's text does not name cannot be found by it; both are refused
// (ENOENT), and nothing is created. In a sticky folder that anyone may write, a file is replaced
// only when the process or the folder's owner owns it, as the kernel lets a file there be opened
// to write where fs.protected_regular is 1, whatever that is set to: another user's file there
// (there at Begin, or put there since) is refused (Begin or Commit false, errno EACCES), so its
// owner cannot come to own what this process saves. Begin refuses a target that exists but is
// not a regular file (a device, a FIFO, a folder): it cannot be replaced by renaming; and one the
// process may not write (renaming needs only the folder's permission, writing in place would be
// refused); Commit checks the file it replaces again. The target gets a new inode: another hard
// link to the old file keeps the old content. Errors: false from Begin, Write and Commit; nothing
// is printed.
// After a failed Write, Commit fails too. Threads: one object per thread; objects share no state.
// Holds two descriptors from Begin to the end (the temporary file and its folder).
#pragma once

#include <sys/stat.h>

#include <cstddef>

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

    // The rule above for other writers in a folder they hold open (`folder`): whether this
    // process may follow a link, or open a file, of `owner` there. In a sticky folder anyone may
    // write, only what the process (its file system user) or the folder's owner owns; anywhere
    // else, everything. False with errno EACCES when refused.
    static bool SharedFolderAllows(int folder, uid_t owner);

private:
    // Whether the file `info` tells of, m_Name in the held folder, may be replaced.
    bool MayReplace(struct stat const& info) const;
    // Gives the temporary file the owner, group, access ACL and mode of the file it is to
    // replace, as that is now; false when they cannot be read or set.
    bool TakeTargetPermissions();

    int m_Fd = -1;      // the temporary file, -1 when no replacement is under way
    int m_Folder = -1;  // the folder of both (O_PATH), held from Begin to the end
    bool m_Failed = false;
    zaos::string m_Name;       // the target's name in m_Folder (a link's target resolved)
    zaos::string m_Temporary;  // the temporary file's name in m_Folder
};
