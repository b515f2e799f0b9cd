#include "zaos/files/ZoFile.h"

#include "zaos/files/ZoFileReplacement.h"
#include "zaos/files/ZoThreadDescriptorName.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

char const* const kUnknownTime = "1900/12/01 00:00:00";

char const* ModeOf(ZoFileDriver::eFileAccess access, bool binary) {
    // 'e': close-on-exec, so programs started by ZoOS::Execute inherit none of our files.
    static char const* const kText[] = {"w+e", "r+e", "a+e", "re"};
    static char const* const kBinary[] = {"w+be", "r+be", "a+be", "rbe"};
    if (access < 0 || access > 3) return nullptr;
    return binary ? kBinary[access] : kText[access];
}

FILE* StreamOf(ZoFileDriver::tFileDescriptor& fd) {
    return (fd.isOpen && fd.handle != nullptr) ? fd.handle->file : nullptr;
}

// The size a regular file tells (0 for what tells none: a device, a /proc file).
uint64_t SizeTold(int descriptor) {
    struct stat info {};
    bool const sized = fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
    return sized ? static_cast<uint64_t>(info.st_size) : 0;
}

// The bound of OpenToRead for a file that tells the size `told` (SizeTold).
uint64_t ReadBoundFor(uint64_t told) {
    return std::max<uint64_t>(told, ZoFileDriver::kMaxUnsizedBytes);
}

// Marks the descriptor as read from the start of its file: the read that follows starts over, so
// nothing a failed read left holds (the bound passed, a read-only stream's error indicator) and
// the bound is taken from the file as it is now (a file grown in place is read whole).
void StartOver(ZoFileDriver::tFileDescriptor& fd, FILE* file) {
    fd.readAt = 0;
    fd.pastBound = false;
    int const descriptor = fileno(file);
    if (fd.readBound != UINT64_MAX) fd.readBound = ReadBoundFor(SizeTold(descriptor));
    // A write error stays: the bytes it lost are lost whatever is read again.
    if ((fcntl(descriptor, F_GETFL) & O_ACCMODE) == O_RDONLY) clearerr(file);
}

// Size of a stream by moving to its end; the position is left at the start. -1 when unknown.
int64_t MeasureAndRewind(ZoFileDriver::tFileDescriptor& fd, FILE* file) {
    if (fseeko(file, 0, SEEK_END) != 0) return -1;
    off_t const size = ftello(file);
    if (fseeko(file, 0, SEEK_SET) == 0) StartOver(fd, file);
    return static_cast<int64_t>(size);
}

// The next byte of the open file, EOF at its end, on a read error and past the descriptor's
// read bound; a byte found there marks the descriptor (Error then tells it).
int NextByte(ZoFileDriver::tFileDescriptor& fd, FILE* file) {
    if (fd.pastBound) return EOF;
    int const c = getc(file);
    if (c == EOF) return EOF;
    if (fd.readAt < fd.readBound) {
        ++fd.readAt;
        return c;
    }
    fd.pastBound = true;
    errno = EFBIG;
    return EOF;
}

// Up to `length` bytes, at most to the descriptor's read bound: a request that reaches it
// looks one byte further (NextByte) to tell the end of the file from more than the bound.
size_t ReadBounded(ZoFileDriver::tFileDescriptor& fd, FILE* file, char* buffer, size_t length) {
    if (fd.pastBound) return 0;
    uint64_t const room = fd.readAt < fd.readBound ? fd.readBound - fd.readAt : 0;
    size_t const wanted = static_cast<size_t>(std::min<uint64_t>(length, room));
    size_t const got = std::fread(buffer, 1, wanted, file);
    fd.readAt += got;
    if (got == wanted && wanted < length) NextByte(fd, file);
    return got;
}

// Opens the file that `pinned` (an O_PATH descriptor) stands for, read only, through its name in
// /proc, the calling thread's (ZoThreadDescriptorName): the same file, whatever its name names by
// now; -1 when that fails.
int OpenPinned(int pinned, bool regular) {
    // A regular file opens blocking, so that a lease being broken delays the open as it delays
    // any; anything else (a terminal, a pty) must wait neither for a carrier nor for input.
    int const flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (regular ? 0 : O_NONBLOCK);
    zaos::string name;
    if (!ZoThreadDescriptorName(pinned, &name)) return -1;
    int fd;
    do {
        fd = open(name.buffer, flags);
    } while (fd < 0 && errno == EINTR);
    // The name may be another thread's descriptor, which that thread may have changed since.
    struct stat pinnedInfo {};
    struct stat opened {};
    if (fd >= 0 && (fstat(pinned, &pinnedInfo) != 0 || fstat(fd, &opened) != 0 ||
                    opened.st_dev != pinnedInfo.st_dev || opened.st_ino != pinnedInfo.st_ino)) {
        close(fd);
        errno = ENOENT;
        return -1;
    }
    return fd;
}

// A descriptor, read only, of the file a user named (see ZoFileDriver::OpenToRead); -1 when it is
// refused or cannot be opened.
int OpenNamedToRead(char const* path, bool regularOnly, unsigned* type) {
    *type = 0;
    // Pins what the name names without opening it: no FIFO can hold this up, no device acts.
    int const pinned = open(path, O_PATH | O_CLOEXEC);
    if (pinned < 0) return -1;
    struct stat info {};
    int fd = -1;
    if (fstat(pinned, &info) == 0) {
        *type = info.st_mode & S_IFMT;
        bool const regular = S_ISREG(info.st_mode);
        bool const waits = S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode);
        if (regular || (!regularOnly && !waits)) fd = OpenPinned(pinned, regular);
    }
    int const error = errno;
    close(pinned);
    errno = error;
    return fd;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Descriptor lifecycle

void ZoFileDriver::Create(tFileDescriptor& fd) {
    fd.isOpen = false;
    fd.handle = new tFileHandle;
}

void ZoFileDriver::Destroy(tFileDescriptor& fd) {
    fd.isOpen = false;
    delete fd.handle;
    fd.handle = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The open file

bool ZoFileDriver::Open(tFileDescriptor& fd, zaos::string const& path, eFileAccess access,
                        bool binary) {
    Close(fd);
    fd.path = path;
    char const* const mode = ModeOf(access, binary);
    if (mode == nullptr || fd.handle == nullptr || path.buffer == nullptr) return false;
    if (access != eFileRead) {
        // Every file opened to write goes through the one opener that keeps to the rules of
        // shared folders.
        static constexpr int kFlags[] = {O_RDWR | O_CREAT | O_TRUNC, O_RDWR,
                                         O_RDWR | O_APPEND | O_CREAT};
        int const descriptor = ZoFileReplacement::OpenInPlace(path.buffer, kFlags[access]);
        return OpenDescriptor(fd, descriptor, path, access, binary);
    }
    fd.handle->file = std::fopen(path.buffer, mode);
    fd.isOpen = fd.handle->file != nullptr;
    return fd.isOpen;
}

bool ZoFileDriver::OpenDescriptor(tFileDescriptor& fd, int descriptor, zaos::string const& path,
                                  eFileAccess access, bool binary) {
    Close(fd);
    fd.path = path;
    char const* mode = ModeOf(access, binary);
    // A write-only descriptor (a pipe reached through /dev/stdout) is written, never read.
    if (mode != nullptr && access != eFileRead && descriptor >= 0 &&
        (fcntl(descriptor, F_GETFL) & O_ACCMODE) == O_WRONLY) {
        mode = binary ? "wbe" : "we";
    }
    if (mode != nullptr && fd.handle != nullptr && descriptor >= 0) {
        fd.handle->file = fdopen(descriptor, mode);
    }
    fd.isOpen = fd.handle != nullptr && fd.handle->file != nullptr;
    if (!fd.isOpen && descriptor >= 0) close(descriptor);
    return fd.isOpen;
}

bool ZoFileDriver::OpenToRead(tFileDescriptor& fd, zaos::string const& path, bool regularOnly,
                              unsigned* type) {
    unsigned found = 0;
    int const descriptor =
        path.buffer != nullptr ? OpenNamedToRead(path.buffer, regularOnly, &found) : -1;
    int const error = errno;
    if (type != nullptr) *type = found;
    bool const opened = OpenDescriptor(fd, descriptor, path, eFileRead, false);
    uint64_t const told = opened ? SizeTold(descriptor) : 0;
    fd.readBound = ReadBoundFor(told);
    // What tells no size may also wait for data that never comes (/proc/kmsg): no read waits.
    if (opened && told == 0) {
        fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
    }
    errno = opened ? errno : error;
    return opened;
}

void ZoFileDriver::Close(tFileDescriptor& fd) {
    fd.readBound = UINT64_MAX;
    fd.readAt = 0;
    fd.pastBound = false;
    if (!fd.isOpen || fd.handle == nullptr) return;
    if (fd.handle->file != nullptr) std::fclose(fd.handle->file);
    fd.handle->file = nullptr;
    fd.isOpen = false;
}

unsigned long ZoFileDriver::Read(tFileDescriptor& fd, char* buffer, unsigned long length) {
    FILE* const file = StreamOf(fd);
    if (file == nullptr || length == 0) return 0;
    int64_t const size = MeasureAndRewind(fd, file);
    if (size < 0) return 0;
    // A size of 0 may be one told by what holds more (/proc, a device): read it as it comes.
    unsigned long const wanted =
        size == 0 ? length : std::min(length, static_cast<unsigned long>(size));
    return static_cast<unsigned long>(ReadBounded(fd, file, buffer, wanted));
}

unsigned long ZoFileDriver::Write(tFileDescriptor& fd, char const* data, unsigned long length) {
    FILE* const file = StreamOf(fd);
    if (file == nullptr || data == nullptr) return 0;
    return static_cast<unsigned long>(std::fwrite(data, 1, length, file));
}

unsigned long ZoFileDriver::Readln(tFileDescriptor& fd, char* buffer, unsigned long size) {
    FILE* const file = StreamOf(fd);
    if (file == nullptr || buffer == nullptr || size == 0) return 0;
    ReadLineBytes(fd, buffer, size);
    return std::strlen(buffer);
}

unsigned long ZoFileDriver::ReadLineBytes(tFileDescriptor& fd, char* buffer, unsigned long size) {
    FILE* const file = StreamOf(fd);
    if (file == nullptr || buffer == nullptr || size == 0) return 0;
    unsigned long count = 0;
    while (count + 1 < size) {
        int const c = NextByte(fd, file);
        if (c == EOF) break;
        buffer[count++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buffer[count] = '\0';
    return count;
}

unsigned long ZoFileDriver::SkipLine(tFileDescriptor& fd, bool* holdsZero, unsigned long most) {
    FILE* const file = StreamOf(fd);
    if (file == nullptr) return 0;
    unsigned long count = 0;
    int c;
    while (count < most && (c = NextByte(fd, file)) != EOF) {
        ++count;
        if (c == '\0' && holdsZero != nullptr) *holdsZero = true;
        if (c == '\n') break;
    }
    return count;
}

long ZoFileDriver::Writeln(tFileDescriptor& fd, char const* text) {
    FILE* const file = StreamOf(fd);
    if (file == nullptr) return 0;
    return std::fprintf(file, "%s\n", text != nullptr ? text : "");
}

bool ZoFileDriver::Error(tFileDescriptor& fd) {
    FILE* const file = StreamOf(fd);
    if (file != nullptr && fd.pastBound) errno = EFBIG;
    return file != nullptr && (fd.pastBound || std::ferror(file) != 0);
}

bool ZoFileDriver::Flush(tFileDescriptor& fd) {
    FILE* const file = StreamOf(fd);
    return file != nullptr && std::fflush(file) != 0;
}

bool ZoFileDriver::Unbuffer(tFileDescriptor& fd) {
    FILE* const file = StreamOf(fd);
    return file != nullptr && std::setvbuf(file, nullptr, _IONBF, 0) == 0;
}

long ZoFileDriver::FileSize(tFileDescriptor& fd) {
    FILE* const file = StreamOf(fd);
    if (file == nullptr) return 0;
    return static_cast<long>(std::max<int64_t>(MeasureAndRewind(fd, file), 0));
}

bool ZoFileDriver::Eof(tFileDescriptor& fd) {
    FILE* const file = StreamOf(fd);
    return file == nullptr || fd.pastBound || std::feof(file) != 0;
}

void ZoFileDriver::Seek(tFileDescriptor& fd, unsigned long offset) {
    FILE* const file = StreamOf(fd);
    if (file == nullptr || fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return;
    fd.readAt = offset;
    if (offset == 0) StartOver(fd, file);
}

long ZoFileDriver::Seek(tFileDescriptor& fd, unsigned long offset, eFileSeekMethod method) {
    FILE* const file = StreamOf(fd);
    if (file == nullptr) return -1;
    int whence = SEEK_SET;
    if (method == eSeekCurrent) whence = SEEK_CUR;
    if (method == eSeekEnd) whence = SEEK_END;
    bool const moved = fseeko(file, static_cast<off_t>(offset), whence) == 0;
    off_t const at = ftello(file);
    if (at >= 0) fd.readAt = static_cast<uint64_t>(at);
    if (moved && at == 0) StartOver(fd, file);
    return static_cast<long>(at);
}

// ---------------------------------------------------------------------------------------------
// Directory search

bool ZoFileDriver::Find(tFileDescriptor& fd, zaos::string const& directory, zaos::string const&) {
    if (fd.handle == nullptr) return false;
    FindClose(fd);
    fd.searchDir = directory;
    if (directory.buffer == nullptr) return false;
    fd.handle->dir = opendir(directory.buffer);
    if (fd.handle->dir == nullptr) return false;
    return FindNext(fd);
}

bool ZoFileDriver::FindNext(tFileDescriptor& fd) {
    if (fd.handle == nullptr || fd.handle->dir == nullptr) return false;
    dirent* const entry = readdir(fd.handle->dir);
    if (entry == nullptr) return false;
    fd.handle->dirEntry = entry;

    tFileEntry& found = fd.entry;
    found.directory = fd.searchDir;
    found.name = entry->d_name;
    found.type = 0;
    found.size = 0;
    zaos::string full = fd.searchDir;
    full += "/";
    full += entry->d_name;
    // Examined, never opened: opening a FIFO or a device could block or have effects.
    struct stat info {};
    bool const known = stat(full.buffer, &info) == 0;
    if (known && S_ISREG(info.st_mode) && access(full.buffer, R_OK) == 0) {
        found.size = static_cast<int64_t>(info.st_size);
    }
    if (entry->d_type == DT_DIR ||
        (entry->d_type == DT_UNKNOWN && known && S_ISDIR(info.st_mode))) {
        found.type = 1;
    }
    return true;
}

void ZoFileDriver::FindClose(tFileDescriptor& fd) {
    if (fd.handle == nullptr || fd.handle->dir == nullptr) return;
    closedir(fd.handle->dir);
    fd.handle->dir = nullptr;
    fd.handle->dirEntry = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Path utilities

bool ZoFileDriver::DirExists(zaos::string const& path) {
    if (path.buffer == nullptr) return false;
    DIR* const dir = opendir(path.buffer);
    if (dir == nullptr) return false;
    closedir(dir);
    return true;
}

bool ZoFileDriver::MakeDir(zaos::string const& path) {
    return path.buffer != nullptr && mkdir(path.buffer, 0777) == 0;
}

bool ZoFileDriver::RemoveDir(zaos::string const& path) {
    return path.buffer != nullptr && rmdir(path.buffer) == 0;
}

bool ZoFileDriver::DeleteFile(zaos::string const& path) {
    return path.buffer != nullptr && unlink(path.buffer) == 0;
}

bool ZoFileDriver::Exists(zaos::string const& path) {
    if (path.buffer == nullptr) return false;
    // As "r+" would, but a terminal does not become the controlling one of a program that has
    // none, and a line without carrier does not hold the open.
    int const fd = open(path.buffer, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

long ZoFileDriver::FileSize(zaos::string const& path) {
    if (path.buffer == nullptr || path.length == 0) return 0;
    unsigned type = 0;
    int const fd = OpenNamedToRead(path.buffer, true, &type);
    if (fd < 0) return 0;
    struct stat info {};
    long size = 0;
    if (fstat(fd, &info) == 0) size = static_cast<long>(info.st_size);
    close(fd);
    return size;
}

void ZoFileDriver::SetPermissions(zaos::string const& path, int flags) {
    static constexpr mode_t kBits[9] = {S_IRGRP, S_IROTH, S_IRUSR, S_IWGRP, S_IWOTH,
                                        S_IWUSR, S_IXGRP, S_IXOTH, S_IXUSR};
    if (path.buffer == nullptr) return;
    mode_t mode = 0;
    for (int bit = 0; bit < 9; ++bit) {
        if ((flags & (1 << bit)) != 0) mode |= kBits[bit];
    }
    // Links are followed as by every writer of files: another user's link in a sticky folder
    // open to all (planted where the program makes its folder) would choose what is opened up.
    int const reached = ZoFileReplacement::Reach(path.buffer);
    if (reached < 0) return;
    struct stat info {};
    zaos::string name;
    // Only the nine bits change: a shared folder that lost its sticky bit would let every
    // writer delete the others' files.
    if (fstat(reached, &info) == 0 && (info.st_mode & 0777) != mode &&
        ZoThreadDescriptorName(reached, &name)) {
        chmod(name.buffer, (info.st_mode & 07000) | mode);
    }
    close(reached);
}

zaos::string ZoFileDriver::FileTime(zaos::string const& path) {
    zaos::string text(kUnknownTime);
    struct stat info {};
    struct tm local {};
    if (path.buffer == nullptr || stat(path.buffer, &info) != 0 ||
        localtime_r(&info.st_mtime, &local) == nullptr) {
        return text;
    }
    text.Format("%4d/%2d/%2d %2d:%2d:%2d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

zaos::string ZoFileDriver::ExtractFileName(zaos::string const& path) {
    for (int i = path.length - 1; i >= 1; --i) {
        if (path.buffer[i] == '/') return path.Copy(i + 1, path.length - i - 1);
    }
    return path;
}

zaos::string ZoFileDriver::GetCurrentDirectory() {
    char directory[4096];
    if (getcwd(directory, sizeof directory) == nullptr) return zaos::string();
    return zaos::string(directory);
}

// ---------------------------------------------------------------------------------------------
// ZoFile

ZoFileFactory::StaticConstructor ZoFileFactory::g_StaticConstructor;

ZoFile::ZoFile() : ZoFile(kClassIdNone, 0, nullptr) {}

ZoFile::ZoFile(unsigned classId, unsigned instance, void* owner)
    : ZiModule(classId, instance, owner) {
    ZoFileDriver::Create(m_Fd);
}

ZoFile::~ZoFile() {
    // Owners are expected to Close first; a forgotten stream or search must not leak.
    ZoFileDriver::Close(m_Fd);
    ZoFileDriver::FindClose(m_Fd);
    ZoFileDriver::Destroy(m_Fd);
}

bool ZoFile::CopyFile(zaos::string const& from, zaos::string const& to) {
    ZoFile source;
    if (!source.OpenToRead(from, true) || to.buffer == nullptr) return false;
    FILE* const in = StreamOf(source.m_Fd);
    // One file under two names (a, d/./a, a hard link): writing would destroy the source.
    struct stat read {};
    struct stat written {};
    if (fstat(fileno(in), &read) != 0) return false;
    if (stat(to.buffer, &written) == 0 && written.st_dev == read.st_dev &&
        written.st_ino == read.st_ino) {
        return false;
    }
    ZoFileReplacement destination;
    bool ok = destination.Begin(to.buffer);
    std::vector<char> chunk(65536);
    while (ok) {
        size_t const got = ReadBounded(source.m_Fd, in, chunk.data(), chunk.size());
        if (got > 0 && !destination.Write(chunk.data(), got)) ok = false;
        if (got < chunk.size()) {
            ok = ok && !ZoFileDriver::Error(source.m_Fd);
            break;
        }
    }
    source.Close();
    return ok && destination.Commit();
}
