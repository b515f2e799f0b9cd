#include "zaos/files/ZoFileReplacement.h"

#include "zaos/files/ZoThreadDescriptorName.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/file.h>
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
#include <cstring>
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

// A temporary name is the target's name, cut short where needed so that the whole is still a
// legal name (a target's name may be NAME_MAX long), then "." 16 hex digits ".tmp".
constexpr int kHexDigits = 16;
constexpr char kTemporaryEnd[] = ".tmp";
constexpr int kSuffixLength = 1 + kHexDigits + static_cast<int>(sizeof kTemporaryEnd) - 1;

zaos::string TemporaryPrefix(zaos::string const& name) {
    int const room = NAME_MAX - kSuffixLength;
    return name.Copy(0, name.length < room ? name.length : room);
}

// A new name in the target's folder for its new content, with an unpredictable part.
void TemporaryName(zaos::string const& name, zaos::string* temporary) {
    zaos::string suffix;
    suffix.Format(".%016llx%s", static_cast<unsigned long long>(Unpredictable()), kTemporaryEnd);
    *temporary = TemporaryPrefix(name);
    *temporary += suffix;
}

// Whether `entry` is named as TemporaryName names the temporary files of the target `name`.
bool IsTemporaryName(zaos::string const& name, char const* entry) {
    zaos::string const prefix = TemporaryPrefix(name);
    size_t const length = std::strlen(entry);
    if (length != static_cast<size_t>(prefix.length + kSuffixLength) ||
        std::strncmp(entry, prefix.buffer, static_cast<size_t>(prefix.length)) != 0) {
        return false;
    }
    char const* suffix = entry + prefix.length;
    if (suffix[0] != '.' || std::strcmp(suffix + 1 + kHexDigits, kTemporaryEnd) != 0) return false;
    for (int i = 1; i <= kHexDigits; ++i) {
        if (std::strchr("0123456789abcdef", suffix[i]) == nullptr) return false;
    }
    return true;
}

// The process's file system user, which owns the files it creates.
uid_t FileSystemUser() {
    // An id that is no user changes nothing and gives the current one.
    return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
}

// Marks the temporary file `fd`, just created as `temporary` in `folder`, as under way: it stays
// locked (flock) until its replacement ends, so a replacement killed midway leaves it unlocked,
// which tells a leftover (RemoveLeftovers). False when another replacement took it for one in
// between (it locked it first, or removed it already): the file is then not this one's.
bool HoldAsUnderWay(int folder, zaos::string const& temporary, int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;  // no locks here: none told
    struct stat held {};
    struct stat named {};
    return fstat(fd, &held) == 0 &&
           fstatat(folder, temporary.buffer, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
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

// The mode bits of a sticky folder that anyone may write (/tmp).
constexpr mode_t kSharedSticky = S_ISVTX | S_IWOTH;

// Whether this process may act on a file of `owner` in `folder` as the kernel lets it where
// fs.protected_symlinks and fs.protected_regular are 1 (the default of most distributions): in a
// sticky folder anyone may write (/tmp), only on one owned by the process (its file system user)
// or by the folder's owner. Applied whatever the sysctls say: a link another user planted there
// would otherwise choose the file that this process replaces, and a file planted there would
// make its owner the owner of what this process saves. False with EACCES when refused.
bool OwnedAsSharedFoldersAllow(int folder, uid_t owner) {
    if (owner == FileSystemUser()) return true;
    struct stat info {};
    if (fstat(folder, &info) != 0) return false;
    if ((info.st_mode & kSharedSticky) != kSharedSticky || info.st_uid == owner) return true;
    errno = EACCES;
    return false;
}

// Removes the temporary files of the target `name` in `folder` that replacements killed midway
// left: regular files named as temporary ones, not locked by a replacement under way
// (HoldAsUnderWay), and in a sticky folder open to all only those it lets this process act on
// (OwnedAsSharedFoldersAllow). Each is checked, while held locked, to be still the file of its
// name before it is removed; what is no regular file is never opened.
void RemoveLeftovers(int folder, zaos::string const& name) {
    int const listed = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    DIR* const entries = fdopendir(listed);
    if (entries == nullptr) {
        close(listed);
        return;
    }
    while (dirent const* entry = readdir(entries)) {
        struct stat named {};
        if (!IsTemporaryName(name, entry->d_name) ||
            fstatat(listed, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(named.st_mode) || !OwnedAsSharedFoldersAllow(folder, named.st_uid)) {
            continue;
        }
        // A save killed once its file had the target's mode leaves one that its owner may not
        // read (a target written only): opened to write then, which truncates nothing.
        int const how = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        int fd = openat(listed, entry->d_name, O_RDONLY | how);
        if (fd < 0 && errno == EACCES) fd = openat(listed, entry->d_name, O_WRONLY | how);
        if (fd < 0) continue;
        struct stat held {};
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 &&
            fstatat(listed, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            unlinkat(listed, entry->d_name, 0);
        }
        close(fd);
    }
    closedir(entries);
}

// Whether the file `info` tells of, in `folder`, is no regular file of more than one name in a
// sticky folder open to all: where fs.protected_hardlinks is 0 anyone may give any file a name
// there, and changing it through that name would change the file. False with EACCES when it is.
bool OneNameInSharedFolder(int folder, struct stat const& info) {
    struct stat shared {};
    if (S_ISREG(info.st_mode) && info.st_nlink > 1 &&
        (fstat(folder, &shared) != 0 || (shared.st_mode & kSharedSticky) == kSharedSticky)) {
        errno = EACCES;
        return false;
    }
    return true;
}

// Whether the file `info` tells of, in `folder`, may be written in place: a regular file or a
// character device (never a FIFO or socket, whose writer may be held up), of an owner that
// OwnedAsSharedFoldersAllow lets this process write, and of one name (OneNameInSharedFolder).
// False with errno set when not.
bool MayWriteInPlace(int folder, struct stat const& info) {
    if (!S_ISREG(info.st_mode) && !S_ISCHR(info.st_mode)) {
        errno = EINVAL;
        return false;
    }
    return OwnedAsSharedFoldersAllow(folder, info.st_uid) && OneNameInSharedFolder(folder, info);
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
// With `pipe`, a link of /proc that reaches a pipe no path names (a program's output piped to
// another: /dev/stdout) is where the path ends: true with *pipe set, `place` at that link and
// `*info` the pipe's status (it can be written in place, never replaced).
bool ResolveTarget(char const* path, Place* place, struct stat* info, bool* exists,
                   bool* pipe = nullptr) {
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
            if (pipe != nullptr && errno == ENOENT &&
                fstatat(place->folder, place->name.buffer, info, 0) == 0 &&
                S_ISFIFO(info->st_mode)) {
                *pipe = true;
                return true;
            }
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
        if (m_Fd >= 0 && !HoldAsUnderWay(m_Folder, m_Temporary, m_Fd)) {
            close(m_Fd);  // its name is another replacement's to remove
            m_Fd = -1;
        }
    }
    if (m_Fd < 0) {
        Abandon();
        return false;
    }
    // What saves killed midway left of this target does not pile up.
    RemoveLeftovers(m_Folder, m_Name);
    m_Failed = false;
    return true;
}

int ZoFileReplacement::OpenInPlace(char const* path, int flags, Kinds kinds) {
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    struct stat info {};
    bool exists = false;
    bool pipe = false;
    Place place;
    if (!ResolveTarget(path, &place, &info, &exists, &pipe)) return -1;
    // The program's own output piped on (/dev/stdout): the pipe itself, through its /proc link,
    // and write-only, so that a reader that leaves is told as on the console (EPIPE), never
    // waited for through a read end held here.
    auto const allowed = [&](struct stat const& file) {
        if (kinds == eRegularOnly && (pipe || !S_ISREG(file.st_mode))) {
            errno = EINVAL;
            return false;
        }
        if (!pipe) return MayWriteInPlace(place.folder, file);
        if (S_ISFIFO(file.st_mode)) return true;
        errno = EINVAL;
        return false;
    };
    int fd = -1;
    if (!exists || allowed(info)) {
        // Truncated only once checked; non-blocking so that no FIFO put in place holds the open.
        int const access =
            pipe ? O_WRONLY : (flags & (O_ACCMODE | O_APPEND | O_CREAT)) | O_NOFOLLOW;
        int const how = access | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
        do {
            fd = openat(place.folder, place.name.buffer, how, 0666);
        } while (fd < 0 && errno == EINTR);
    }
    struct stat opened {};
    if (fd >= 0) {
        int const status = fcntl(fd, F_GETFL);
        bool const ok = fstat(fd, &opened) == 0 && allowed(opened) &&
                        ((flags & O_TRUNC) == 0 || !S_ISREG(opened.st_mode) ||
                         ftruncate(fd, 0) == 0) &&
                        status >= 0 && fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0;
        if (!ok) {
            int const error = errno;
            close(fd);
            fd = -1;
            errno = error;
        }
    }
    int const error = errno;
    close(place.folder);
    errno = error;
    return fd;
}

int ZoFileReplacement::Reach(char const* path) {
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    struct stat info {};
    bool exists = false;
    Place place;
    if (!ResolveTarget(path, &place, &info, &exists)) return -1;
    int fd = exists ? openat(place.folder, place.name.buffer, O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
    struct stat reached {};
    // What was checked is what is held: a link put in its place since is not followed.
    if (fd >= 0) {
        bool const same = fstat(fd, &reached) == 0 && SameFile(reached, info);
        if (!same) errno = ENOENT;
        if (!same || !OneNameInSharedFolder(place.folder, reached)) {
            int const error = errno;
            close(fd);
            fd = -1;
            errno = error;
        }
    }
    if (!exists) errno = ENOENT;
    int const error = errno;
    close(place.folder);
    errno = error;
    return fd;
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
    // The lock that tells the file under way lives on in a duplicate until the rename is done.
    int const held = dup(m_Fd);
    ok = close(m_Fd) == 0 && held >= 0 && ok;
    m_Fd = -1;
    ok = ok && renameat(m_Folder, m_Temporary.buffer, m_Folder, m_Name.buffer) == 0;
    if (ok) {
        SyncFolder(m_Folder);
    } else {
        unlinkat(m_Folder, m_Temporary.buffer, 0);
    }
    if (held >= 0) close(held);
    close(m_Folder);
    m_Folder = -1;
    return ok;
}

void ZoFileReplacement::Abandon() {
    if (m_Fd >= 0) {
        unlinkat(m_Folder, m_Temporary.buffer, 0);  // while still locked as under way
        close(m_Fd);
        m_Fd = -1;
    }
    if (m_Folder >= 0) close(m_Folder);
    m_Folder = -1;
}
