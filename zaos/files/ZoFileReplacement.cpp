#include "zaos/files/ZoFileReplacement.h"

#include "zaos/files/ZoThreadDescriptorName.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/fsuid.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

// Tells temporary names apart where no random bytes can be had.
std::atomic<unsigned> g_Sequence{0};

constexpr int kNameAttempts = 100;
constexpr int kMaxLinkHops = 40;  // as the kernel's limit on links in one lookup

// The folder part of a path ("." without one): the folder a name is looked up in while a target
// is resolved, and the one a link's relative text counts from.
zaos::string FolderOf(zaos::string const& path) {
    for (int i = path.length - 1; i >= 0; --i) {
        if (path.buffer[i] == '/') return i == 0 ? zaos::string("/") : path.Copy(0, i);
    }
    return zaos::string(".");
}

// The name after the last '/' of a path (empty when it ends with one).
zaos::string NameOf(zaos::string const& path) {
    int base = 0;
    while (base < path.length && path.buffer[path.length - 1 - base] != '/') ++base;
    return path.Copy(path.length - base, base);
}

// A rename is durable only once the folder's entries are on the disk too. It has happened
// whatever this returns, so a failure here is not reported.
void SyncFolder(int folder) {
    int const fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// 64 bits nobody can tell in advance, so that another user of a shared folder (/tmp) cannot
// take the temporary name first; the clock, the process and a counter where the kernel gives no
// random bytes.
uint64_t Unpredictable() {
    uint64_t value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) {
        return value;
    }
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    value = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30);
    return value ^ (static_cast<uint64_t>(getpid()) << 40) ^ g_Sequence.fetch_add(1);
}

// A new name in the target's folder for its new content: the target's name `name` cut short
// where needed so that the temporary name is still a legal one (a target's name may be NAME_MAX
// long), and an unpredictable part.
void TemporaryName(zaos::string const& name, zaos::string* temporary) {
    zaos::string suffix;
    suffix.Format(".%016llx.tmp", static_cast<unsigned long long>(Unpredictable()));
    int const room = NAME_MAX - suffix.length;
    *temporary = name.Copy(0, name.length < room ? name.length : room);
    *temporary += suffix;
}

// The access ACL: permissions beyond the mode's, whose mask the mode's group bits show.
constexpr char kAccessAcl[] = "system.posix_acl_access";

// The access ACL of `path` in `acl` (empty when it has none or its file system keeps none);
// false when it cannot be read.
bool ReadAccessAcl(char const* path, std::vector<char>* acl) {
    for (;;) {
        ssize_t const size = getxattr(path, kAccessAcl, nullptr, 0);
        if (size < 0) {
            acl->clear();
            return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP;
        }
        acl->resize(static_cast<size_t>(size));
        ssize_t const got = getxattr(path, kAccessAcl, acl->data(), acl->size());
        if (got >= 0) {
            acl->resize(static_cast<size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;  // ERANGE: it grew in between, read it again
    }
}

bool SameFile(struct stat const& a, struct stat const& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where a replacement acts: a folder, held open from the start, and a name in it. Every later
// step (the temporary file, the permissions, the rename) goes through the held folder, so a
// folder renamed, swapped or reached through a switched link in between cannot send one step to
// another folder than the others.
struct Place {
    int folder = -1;  // O_PATH
    zaos::string name;
};

// A link of /proc (a descriptor's /proc/self/fd/N, a process's cwd) may be no text that the kernel
// follows: it reaches its file itself, which may have no name at all, and its text only tells
// where that file was named. Whether the link at `place` is one: its held folder is in /proc.
bool OnProc(Place const& place) {
    struct statfs info {};
    return fstatfs(place.folder, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

// Whether the name `text` (a /proc link's text) reaches the file that the link at `place`
// reaches; false with ENOENT when that file has no name (deleted, an O_TMPFILE, a memfd: no
// rename can replace it), or it has one that the text does not reach.
bool NamesWhatItReaches(Place const& place, zaos::string const& text) {
    int const reached = openat(place.folder, place.name.buffer, O_PATH | O_CLOEXEC);
    if (reached < 0) return false;
    struct stat file {};
    struct stat named {};
    bool const known = fstat(reached, &file) == 0;
    int const error = errno;
    close(reached);
    if (!known) {
        errno = error;
        return false;
    }
    if (file.st_nlink > 0 && stat(text.buffer, &named) == 0 && SameFile(file, named)) return true;
    errno = ENOENT;
    return false;
}

// Whether this process may act on a file of `owner` in `folder` as the kernel lets it where
// fs.protected_symlinks and fs.protected_regular are 1 (the default of most distributions): in a
// sticky folder anyone may write (/tmp), only on one owned by the process (its file system user)
// or by the folder's owner. Applied whatever the sysctls say: a link another user planted there
// would otherwise choose the file that this process replaces, and a file planted there would
// make its owner the owner of what this process saves. False with EACCES when refused.
bool OwnedAsSharedFoldersAllow(int folder, uid_t owner) {
    // An id that is no user changes nothing and gives the current one.
    uid_t const self = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
    if (owner == self) return true;
    struct stat info {};
    if (fstat(folder, &info) != 0) return false;
    constexpr mode_t kSharedSticky = S_ISVTX | S_IWOTH;
    if ((info.st_mode & kSharedSticky) != kSharedSticky || info.st_uid == owner) return true;
    errno = EACCES;
    return false;
}

// Whether this process may follow the link at `place` (`link` its status), as the kernel would
// (OwnedAsSharedFoldersAllow).
bool MayFollow(Place const& place, struct stat const& link) {
    return OwnedAsSharedFoldersAllow(place.folder, link.st_uid);
}

// The text of the link `link` (at `place`) as a name: a relative text counts from the link's
// folder. False when it cannot be read.
bool ReadLinkAt(Place const& place, zaos::string const& link, zaos::string* next) {
    char text[PATH_MAX];
    ssize_t const length = readlinkat(place.folder, place.name.buffer, text, sizeof text - 1);
    if (length <= 0) return false;
    text[length] = '\0';
    if (text[0] == '/') {
        *next = text;
    } else {
        zaos::string const folder = FolderOf(link);
        next->Format("%s/%s", folder.buffer, text);
    }
    return true;
}

// Follows `path` through its symbolic links to the file it reaches, whether or not that exists
// yet (`*exists`; `*info` is then its status), and holds its folder in `*place`. Each name is
// looked up once in a folder held open: an ordinary link's text, read once, is followed as the
// kernel follows it, so a link (or a folder link on the way) that another writer switches, or a
// target renamed over, gives one of the files the link named. A link of /proc is followed only
// when its text names the very file it reaches (NamesWhatItReaches; else ENOENT): its file is
// checked itself, never by comparing two lookups that a concurrent rename may tell apart. A link
// the kernel would not let this process follow (MayFollow) is refused (EACCES); links on the way
// to a folder are followed by the kernel itself, under its own rules. False on a loop (ELOOP
// after kMaxLinkHops links, as the kernel) or an error; no folder is held then.
bool ResolveTarget(char const* path, Place* place, struct stat* info, bool* exists) {
    zaos::string target = path;
    for (int hop = 0;; ++hop) {
        if (place->folder >= 0) close(place->folder);
        place->folder = open(FolderOf(target).buffer, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (place->folder < 0) return false;
        place->name = NameOf(target);
        if (place->name.length == 0) {
            errno = EISDIR;
            break;
        }
        *exists = fstatat(place->folder, place->name.buffer, info, AT_SYMLINK_NOFOLLOW) == 0;
        if (!*exists && errno == ENOENT) return true;  // a name to create
        if (!*exists) break;
        if (!S_ISLNK(info->st_mode)) return true;
        if (hop == kMaxLinkHops) {  // the name after the last allowed link is one more link
            errno = ELOOP;
            break;
        }
        if (!MayFollow(*place, *info)) break;
        zaos::string next;
        if (!ReadLinkAt(*place, target, &next)) break;
        if (OnProc(*place) && !NamesWhatItReaches(*place, next)) {
            // Its file moved to another name since the text was read: follow the new text.
            zaos::string again;
            if (errno != ENOENT || !ReadLinkAt(*place, target, &again) || again == next) break;
            continue;
        }
        target = next;
    }
    int const error = errno;
    close(place->folder);
    place->folder = -1;
    errno = error;
    return false;
}

// Holds SIGXFSZ blocked on the calling thread for its life, so that a write past the file size
// limit fails (EFBIG) instead of the signal's default ending the process. The SIGXFSZ such a
// write leaves pending is taken back before the mask is restored; one that was pending before
// belongs to the program and stays.
class FileSizeSignalHold {
public:
    FileSizeSignalHold() {
        sigemptyset(&m_Signal);
        sigaddset(&m_Signal, SIGXFSZ);
        m_Held = pthread_sigmask(SIG_BLOCK, &m_Signal, &m_Previous) == 0;
        sigset_t pending;
        m_WasPending = sigpending(&pending) != 0 || sigismember(&pending, SIGXFSZ) == 1;
    }
    ~FileSizeSignalHold() {
        if (!m_Held) return;
        sigset_t pending;
        if (m_Exceeded && !m_WasPending && sigpending(&pending) == 0 &&
            sigismember(&pending, SIGXFSZ) == 1) {
            timespec const now{0, 0};
            sigtimedwait(&m_Signal, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &m_Previous, nullptr);
    }
    FileSizeSignalHold(FileSizeSignalHold const&) = delete;
    FileSizeSignalHold& operator=(FileSizeSignalHold const&) = delete;

    // A write failed with EFBIG: it may have raised SIGXFSZ.
    void Exceeded() { m_Exceeded = true; }

private:
    sigset_t m_Signal;
    sigset_t m_Previous;
    bool m_Held = false;
    bool m_WasPending = true;
    bool m_Exceeded = false;
};

}  // namespace

ZoFileReplacement::~ZoFileReplacement() {
    Abandon();
}

bool ZoFileReplacement::Begin(char const* path) {
    Abandon();
    if (path == nullptr || path[0] == '\0') return false;
    // Replace what a link points to, not the link (also when that does not exist yet).
    struct stat info {};
    bool exists = false;
    Place place;
    if (!ResolveTarget(path, &place, &info, &exists)) return false;
    m_Folder = place.folder;
    m_Name = place.name;
    // A new file: as a plain create makes it (umask or default ACL). An existing one is written
    // owner-only: permissions are checked when a file is opened, so another user who opened it
    // while it was more open than the old file would keep that access.
    mode_t const created = exists ? 0600 : 0666;
    if (exists && !MayReplace(info)) {
        Abandon();
        return false;
    }
    for (int attempt = 0; attempt < kNameAttempts && m_Fd < 0; ++attempt) {
        TemporaryName(m_Name, &m_Temporary);
        m_Fd = openat(m_Folder, m_Temporary.buffer, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      created);
        if (m_Fd < 0 && errno != EEXIST) break;
    }
    if (m_Fd < 0) {
        Abandon();
        return false;
    }
    m_Failed = false;
    return true;
}

bool ZoFileReplacement::SharedFolderAllows(int folder, uid_t owner) {
    return OwnedAsSharedFoldersAllow(folder, owner);
}

bool ZoFileReplacement::MayReplace(struct stat const& info) const {
    // The rename needs only the folder's permission: keep the file's own as writing it in place
    // would. Anything but a regular file cannot be replaced by renaming.
    // Another user's file in a sticky folder open to all is refused as the kernel refuses to
    // open it to write there (OwnedAsSharedFoldersAllow).
    return S_ISREG(info.st_mode) && OwnedAsSharedFoldersAllow(m_Folder, info.st_uid) &&
           faccessat(m_Folder, m_Name.buffer, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

bool ZoFileReplacement::TakeTargetPermissions() {
    // The file that the rename replaces is the one there now, whatever was there at Begin: its
    // permissions are taken now, so the new file is never more open than it.
    int const target = openat(m_Folder, m_Name.buffer, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (target < 0) return errno == ENOENT;  // none: the file stays as it was created
    struct stat info {};
    std::vector<char> acl;
    zaos::string name;
    bool const known = fstat(target, &info) == 0 && MayReplace(info) &&
                       ZoThreadDescriptorName(target, &name) && ReadAccessAcl(name.buffer, &acl);
    close(target);
    if (!known) return false;
    // Owner first: changing it may clear set-id bits that the mode then restores. One that may
    // not be kept (another user's file, a group the process is not in) fails the rewrite: the
    // old owner or group would lose access and the writer's gain it.
    struct stat now {};
    if (fchown(m_Fd, info.st_uid, info.st_gid) != 0 &&
        (fstat(m_Fd, &now) != 0 || now.st_uid != info.st_uid || now.st_gid != info.st_gid)) {
        return false;
    }
    // The old file's ACL, or none (the folder's default ACL may have given the new file one).
    bool const kept = acl.empty()
                          ? fremovexattr(m_Fd, kAccessAcl) == 0 || errno == ENODATA ||
                                errno == ENOTSUP || errno == EOPNOTSUPP
                          : fsetxattr(m_Fd, kAccessAcl, acl.data(), acl.size(), 0) == 0;
    return kept && fchmod(m_Fd, info.st_mode & 07777) == 0;
}

bool ZoFileReplacement::Write(void const* data, size_t length) {
    if (m_Fd < 0 || m_Failed) return false;
    auto const* bytes = static_cast<char const*>(data);
    FileSizeSignalHold hold;
    while (length > 0) {
        ssize_t const written = write(m_Fd, bytes, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (written < 0 && errno == EFBIG) hold.Exceeded();
            m_Failed = true;
            return false;
        }
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

bool ZoFileReplacement::Commit() {
    if (m_Fd < 0) return false;
    // Every byte is written: only now may the file be as open as the one it replaces.
    bool ok = !m_Failed && TakeTargetPermissions() && fsync(m_Fd) == 0;
    ok = close(m_Fd) == 0 && ok;
    m_Fd = -1;
    ok = ok && renameat(m_Folder, m_Temporary.buffer, m_Folder, m_Name.buffer) == 0;
    if (ok) {
        SyncFolder(m_Folder);
    } else {
        unlinkat(m_Folder, m_Temporary.buffer, 0);
    }
    close(m_Folder);
    m_Folder = -1;
    return ok;
}

void ZoFileReplacement::Abandon() {
    if (m_Fd >= 0) {
        close(m_Fd);
        m_Fd = -1;
        unlinkat(m_Folder, m_Temporary.buffer, 0);
    }
    if (m_Folder >= 0) close(m_Folder);
    m_Folder = -1;
}
