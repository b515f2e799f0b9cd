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
// (Abandon, destruction) removes it as well. One killed midway (SIGKILL, a power cut) cannot:
// the temporary file stays locked (flock) while its replacement lives, and the next Begin for
// the same target removes the unlocked ones killed replacements left (regular files named as
// its temporary files; in a sticky folder open to all only those the rule below lets this
// process act on), so they never pile up: at most one per target is left between saves, and a
// replacement under way in any process is never disturbed. A write past the file size limit only fails: SIGXFSZ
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
// Holds two descriptors from Begin to the end (the temporary file and its folder), and one more
// for a moment in Begin (listing the folder) and Commit (the lock held over the rename).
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

    // Opens `path` to write it in place (a log, a trace, ZoFile's writing modes, a serial port)
    // under the rules Begin applies: links are followed as Begin follows them (another user's link
    // in a sticky folder open to all is refused, EACCES), and another user's file there is refused
    // (EACCES), also one put there while it is being opened: it is then neither written nor
    // truncated. So is a regular file there with more than one name (EACCES), whoever owns it:
    // where fs.protected_hardlinks is 0 anyone may give any file a name there. Only a regular file
    // or a character device is opened (anything else: EINVAL, and a FIFO is never waited on), and a
    // pipe that no path names reached through a descriptor's name (the program's output piped on:
    // /dev/stdout, /proc/self/fd/1), which is opened write-only, so that a reader that leaves shows
    // as on the console (EPIPE). A missing file is created, with O_CREAT, as a plain create in its
    // folder makes it. `flags`: O_WRONLY or O_RDWR, and O_APPEND, O_CREAT, O_TRUNC as wanted (other
    // flags are ignored). `kinds` eRegularOnly opens a regular file only (a file a peer names: a
    // device or a pipe is refused too, EINVAL). Returns a blocking, close-on-exec descriptor that
    // the caller owns and closes, or -1 with errno.
    enum Kinds { eFilesDevicesAndOutput, eRegularOnly };
    static int OpenInPlace(char const* path, int flags, Kinds kinds = eFilesDevicesAndOutput);
    // Reaches the file `path` names, to change it (its mode), following links as Begin follows
    // them: another user's link in a sticky folder open to all is refused (EACCES), and so is a
    // regular file there with more than one name, as by OpenInPlace. Returns an O_PATH,
    // close-on-exec descriptor of the file itself, whatever its type (nothing is opened, so no FIFO
    // or device is touched), which the caller closes; -1 with errno (ENOENT: none).
    static int Reach(char const* path);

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
