#include "zaos/files/ZoFileReplacement.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

// Tells temporary files of one process apart, whichever thread makes them.
std::atomic<unsigned> g_Sequence{0};

constexpr int kNameAttempts = 100;
constexpr int kMaxLinkHops = 40;  // as the kernel's limit on links in one lookup

// The folder part of a path, for the flush of its entries after the rename ("." without one).
zaos::string FolderOf(zaos::string const& path) {
    for (int i = path.length - 1; i >= 0; --i) {
        if (path.buffer[i] == '/') return i == 0 ? zaos::string("/") : path.Copy(0, i);
    }
    return zaos::string(".");
}

// A rename is durable only once the folder's entries are on the disk too. It has happened
// whatever this returns, so a failure here is not reported.
void SyncFolder(zaos::string const& path) {
    int const fd = open(FolderOf(path).buffer, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// A name beside `target` for its new content, unique in this process: the target's name cut short
// where needed so that the temporary name is still a legal one (a target's name may be NAME_MAX
// long).
void TemporaryName(zaos::string const& target, zaos::string* temporary) {
    zaos::string suffix;
    suffix.Format(".%ld.%u.tmp", static_cast<long>(getpid()), g_Sequence.fetch_add(1));
    int base = 0;  // the length of the target's own name, after its last '/'
    while (base < target.length && target.buffer[target.length - 1 - base] != '/') ++base;
    int const room = NAME_MAX - suffix.length;
    *temporary = target.Copy(0, target.length - base + (base < room ? base : room));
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

// A link of /proc (a descriptor's /proc/self/fd/N, a process's cwd) may be no text that the kernel
// follows: it reaches its file itself, which may have no name at all, and its text only tells
// where that file was named.
bool OnProc(zaos::string const& link) {
    struct statfs info {};
    return statfs(FolderOf(link).buffer, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

bool SameFile(struct stat const& a, struct stat const& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the name `text` (a /proc link's text) reaches the file that the link `link` reaches;
// false with ENOENT when that file has no name (deleted, an O_TMPFILE, a memfd: no rename can
// replace it), or it has one that the text does not reach.
bool NamesWhatItReaches(zaos::string const& link, zaos::string const& text) {
    int const reached = open(link.buffer, O_PATH | O_CLOEXEC);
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

// The text of the link `link` as a name: a relative text counts from the link's folder. False
// when it cannot be read.
bool ReadLink(zaos::string const& link, zaos::string* next) {
    char text[PATH_MAX];
    ssize_t const length = readlink(link.buffer, text, sizeof text - 1);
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

// Follows `path` through its symbolic links to the name of the file it reaches, whether or not
// that exists yet (`*exists`; `*info` is then its status). An ordinary link is followed by its
// text, read once, as the kernel follows it: a link that another writer switches, or a target
// renamed over, gives one of the names the link had. A link of /proc is followed only when its
// text names the very file it reaches (NamesWhatItReaches; else ENOENT): its file is checked
// itself, never by comparing two lookups that a concurrent rename may tell apart. False on a loop
// (ELOOP after kMaxLinkHops links, as the kernel) or an error.
bool ResolveTarget(char const* path, zaos::string* target, struct stat* info, bool* exists) {
    *target = path;
    for (int hop = 0;; ++hop) {
        *exists = lstat(target->buffer, info) == 0;
        if (!*exists) return errno == ENOENT;  // a name to create
        if (!S_ISLNK(info->st_mode)) return true;
        if (hop == kMaxLinkHops) break;  // the name after the last allowed link is one more link
        zaos::string next;
        if (!ReadLink(*target, &next)) return false;
        if (OnProc(*target) && !NamesWhatItReaches(*target, next)) {
            // Its file moved to another name since the text was read: follow the new text.
            zaos::string again;
            if (errno != ENOENT || !ReadLink(*target, &again) || again == next) return false;
            continue;
        }
        *target = next;
    }
    errno = ELOOP;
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
    if (!ResolveTarget(path, &m_Target, &info, &exists)) return false;
    m_Existing = false;
    mode_t created = 0666;  // a new file: as a plain create makes it (umask or default ACL)
    if (exists) {
        if (!S_ISREG(info.st_mode)) return false;
        // The rename needs only the folder's permission: keep the file's own as writing it
        // in place would.
        if (faccessat(AT_FDCWD, m_Target.buffer, W_OK, AT_EACCESS) != 0) return false;
        if (!ReadAccessAcl(m_Target.buffer, &m_Acl)) return false;
        m_Existing = true;
        m_Owner = info.st_uid;
        m_Group = info.st_gid;
        m_Mode = info.st_mode & 07777;
        // Owner-only while written: permissions are checked when a file is opened, so another
        // user who opened it while it was more open than the old file would keep that access.
        created = 0600;
    }

    for (int attempt = 0; attempt < kNameAttempts && m_Fd < 0; ++attempt) {
        TemporaryName(m_Target, &m_Temporary);
        m_Fd = open(m_Temporary.buffer, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, created);
        if (m_Fd < 0 && errno != EEXIST) break;
    }
    if (m_Fd < 0) return false;
    m_Failed = false;
    return true;
}

bool ZoFileReplacement::TakeTargetPermissions() {
    if (!m_Existing) return true;  // created as it is to stay
    // Owner first: changing it may clear set-id bits that the mode then restores. One that may
    // not be kept (another user's file, a group the process is not in) fails the rewrite: the
    // old owner or group would lose access and the writer's gain it.
    struct stat now {};
    if (fchown(m_Fd, m_Owner, m_Group) != 0 &&
        (fstat(m_Fd, &now) != 0 || now.st_uid != m_Owner || now.st_gid != m_Group)) {
        return false;
    }
    // The old file's ACL, or none (the folder's default ACL may have given the new file one).
    bool const acl = m_Acl.empty()
                         ? fremovexattr(m_Fd, kAccessAcl) == 0 || errno == ENODATA ||
                               errno == ENOTSUP || errno == EOPNOTSUPP
                         : fsetxattr(m_Fd, kAccessAcl, m_Acl.data(), m_Acl.size(), 0) == 0;
    return acl && fchmod(m_Fd, m_Mode) == 0;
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
    ok = ok && std::rename(m_Temporary.buffer, m_Target.buffer) == 0;
    if (!ok) {
        unlink(m_Temporary.buffer);
        return false;
    }
    SyncFolder(m_Target);
    return true;
}

void ZoFileReplacement::Abandon() {
    if (m_Fd < 0) return;
    close(m_Fd);
    m_Fd = -1;
    unlink(m_Temporary.buffer);
}
