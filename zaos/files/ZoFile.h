// ZoFile: one file of the host's file system through C stdio, a directory search, and class-wide
// path utilities.
//
// ZoFile is a module node (class id 4, namespace "dev", class name "ZoFile") so that it can be
// created by name through the node registry; its factory registers itself before main. It does
// not use the module's pipe rings: data moves only through its own file operations. Code that
// needs a file usually constructs a ZoFile directly, opens, reads or writes, and closes.
//
// ZoFileDriver holds the same operations as statics on a caller-held tFileDescriptor (Create,
// the operations, Close, Destroy); ZoFile holds one descriptor.
//
// Results: false, 0, -1 (relative Seek), an empty text or "1900/12/01 00:00:00"; nothing is
// printed. Operations on a file that is not open touch no file system (Eof is then true).
// Sizes and offsets are 64-bit (files past 2 GiB work). Read always reads from the start of the
// file. Directory search only examines entries (stat), it never opens them, so special files
// such as FIFOs cannot block it. The destructor closes an open file and an open search.
//
// Thread rules: one ZoFile per thread at a time; the class-wide utilities share no state.
#pragma once

#include <dirent.h>

#include <climits>
#include <cstdint>
#include <cstdio>

#include "zaos/ZoString.h"
#include "zaos/node/ZiModule.h"

class ZoFileDriver {
public:
    // stdio modes: "w+", "r+", "a+", "r" (binary: with a trailing "b").
    enum eFileAccess : int {
        eFileWrite = 0,      // create or truncate, read and write
        eFileReadWrite = 1,  // read and write an existing file
        eFileAppend = 2,     // create if missing; every write lands at the end
        eFileRead = 3,       // read only
    };
    enum eFileSeekMethod : int {
        eSeekStart = 0,  // every value other than 1 and 2 as well
        eSeekCurrent = 1,
        eSeekEnd = 2,
    };

    struct tFileHandle {
        FILE* file = nullptr;
        DIR* dir = nullptr;
        dirent* dirEntry = nullptr;  // the entry the directory stream returned last
    };

    struct tFileEntry {
        zaos::string directory;  // the searched directory
        zaos::string name;       // as the directory lists it ("." and ".." included)
        uint32_t type = 0;       // 1: directory, 0: anything else
        int64_t size = 0;        // bytes of a readable regular file, else 0
    };

    // The least OpenToRead lets be read: what tells no size (a device, a /proc file) is read up
    // to this, a regular file to its size at opening if that is more.
    static constexpr unsigned long kMaxUnsizedBytes = 1ul << 20;

    struct tFileDescriptor {
        tFileHandle* handle = nullptr;  // owned; made by Create, released by Destroy
        zaos::string path;              // the path last given to Open
        bool isOpen = false;
        uint64_t readBound = UINT64_MAX;  // bytes reads may reach (set by OpenToRead, else none)
        uint64_t readAt = 0;              // position of the reads, counted
        bool pastBound = false;           // a read found more than readBound bytes
        zaos::string searchDir;
        tFileEntry entry;
    };

    static void Create(tFileDescriptor& fd);
    // Releases the handle; does not close the stream or the search (callers close first).
    static void Destroy(tFileDescriptor& fd);
    static uint32_t GetFeatures() { return 3; }
    static bool Init() { return true; }

    // The writing modes (all but eFileRead) open through ZoFileReplacement::OpenInPlace: another
    // user's link or file in a sticky folder open to all is refused, and only a regular file or
    // a character device is opened (a FIFO is never waited on), or the program's output piped on
    // (/dev/stdout), which is then written only.
    static bool Open(tFileDescriptor& fd, zaos::string const& path, eFileAccess access,
                     bool binary);
    // As Open, on a descriptor the caller opened (with flags of its own, e.g. O_NONBLOCK so that
    // opening a FIFO cannot wait, cleared again before reading); path is only recorded. The
    // descriptor belongs to the file from then on: Close closes it, and it is closed at once
    // when it cannot be taken (false). A write-only descriptor opened in a writing mode is
    // written only.
    static bool OpenDescriptor(tFileDescriptor& fd, int descriptor, zaos::string const& path,
                               eFileAccess access, bool binary);
    // Opens a file a user named, to read it (eFileRead): the name is looked up once, what it
    // names is checked, and that very file is opened, so a name switched in between cannot slip
    // another file in. A FIFO or socket is refused (never waited on), and with `regularOnly`
    // everything but a regular file (never opened, a device included). A regular file whose
    // lease is being broken waits as any open does (at most the kernel's lease-break time).
    // Reads of any other file, and of one that tells no size (size 0 at opening: /proc), never
    // wait: a read that would wait fails (Error) instead. Reads (Read, Readln, ReadLineBytes,
    // SkipLine) reach at most max(the size at opening, kMaxUnsizedBytes) bytes; one past that
    // ends as a failed read (Error, errno EFBIG). A return to the start (Seek to 0, Read,
    // FileSize) starts the reading over: what a failed read left is cleared, and the bound is
    // taken from the file as it is then.
    // `*type` (may be null) gets the S_IFMT bits of what the name named, 0 when it names nothing
    // (errno tells why). Needs /proc (the open goes through the calling thread's descriptor's
    // name there, ZoThreadDescriptorName, the name checked to reach the file and the file opened
    // checked again: it reads what this thread named, in any thread, also in a PID namespace that
    // kept its parent's /proc, with or without thread-self).
    static bool OpenToRead(tFileDescriptor& fd, zaos::string const& path, bool regularOnly,
                           unsigned* type);
    static void Close(tFileDescriptor& fd);
    // From the start of the file: up to `length` bytes and its size; one of size 0 (a /proc file,
    // a device: it may hold more) as far as it goes, within the bound of OpenToRead.
    static unsigned long Read(tFileDescriptor& fd, char* buffer, unsigned long length);
    static unsigned long Write(tFileDescriptor& fd, char const* data, unsigned long length);
    // One line of at most size - 1 characters, the newline kept; its length, 0 at the end.
    static unsigned long Readln(tFileDescriptor& fd, char* buffer, unsigned long size);
    // As Readln, but counts every byte read, zero bytes included (Readln measures the text, so
    // a line holding a zero byte reads short). 0 only at the end of the file.
    static unsigned long ReadLineBytes(tFileDescriptor& fd, char* buffer, unsigned long size);
    // Reads and drops the rest of the current line, its newline included (the part of an
    // over-long line that ReadLineBytes left), but at most `most` bytes; the bytes dropped.
    // `*holdsZero` becomes true when one of them is a zero byte (it is left as it was otherwise;
    // may be null).
    static unsigned long SkipLine(tFileDescriptor& fd, bool* holdsZero,
                                  unsigned long most = ULONG_MAX);
    static long Writeln(tFileDescriptor& fd, char const* text);
    // True when a read or write of the open file failed (stdio's error indicator; it stays set
    // until the file is closed or, for a file open only to read, read again from its start), or a
    // read went past the bound of OpenToRead (errno is then EFBIG) and has not started over. A read
    // that fails ends like the end of the file (0, EOF): readers ask this to tell the two apart.
    // False when no file is open.
    static bool Error(tFileDescriptor& fd);
    // True when the flush reports an error.
    static bool Flush(tFileDescriptor& fd);
    // Every later write goes straight to the file, no stdio buffer in between: Write then
    // returns the bytes the file took, and an error (a full disk) shows in its result at once.
    // Call it right after Open. False when no file is open.
    static bool Unbuffer(tFileDescriptor& fd);
    // Size of the open file; the position is left at the start (a read starts over from there).
    static long FileSize(tFileDescriptor& fd);
    // True at the end of the file, and once a read went past the bound of OpenToRead.
    static bool Eof(tFileDescriptor& fd);
    // A seek that reaches the start of the file starts the reading over (see OpenToRead, Error).
    static void Seek(tFileDescriptor& fd, unsigned long offset);
    // Offset taken as signed; returns the new position, -1 when no file is open.
    static long Seek(tFileDescriptor& fd, unsigned long offset, eFileSeekMethod method);

    static bool Find(tFileDescriptor& fd, zaos::string const& directory,
                     zaos::string const& pattern);
    static bool FindNext(tFileDescriptor& fd);
    static tFileEntry* FindEntry(tFileDescriptor& fd) { return &fd.entry; }
    static void FindClose(tFileDescriptor& fd);

    static bool DirExists(zaos::string const& path);
    static bool MakeDir(zaos::string const& path);  // mode 0777 before the umask
    static bool RemoveDir(zaos::string const& path);
    static bool DeleteFile(zaos::string const& path);
    // Opens for reading and writing ("r+"): a file without write permission counts as absent.
    // A terminal is not made the controlling one, and the open never waits for a line's carrier.
    static bool Exists(zaos::string const& path);
    // Bytes of a readable regular file (opened as OpenToRead opens it), else 0.
    static long FileSize(zaos::string const& path);
    // Flag bits: 0x001 group r, 0x002 others r, 0x004 owner r, 0x008 group w, 0x010 others w,
    // 0x020 owner w, 0x040 group x, 0x080 others x, 0x100 owner x; higher bits ignored.
    // Changes only these nine bits (when they differ): the set-user, set-group and sticky bits
    // stay (the kernel itself drops set-group for a caller outside the file's group). Links are
    // followed as ZoFileReplacement follows them (another user's link in a sticky folder open to
    // all is not); needs /proc (the calling thread's descriptors).
    static void SetPermissions(zaos::string const& path, int flags);
    // Modification time, local, "%4d/%2d/%2d %2d:%2d:%2d"; "1900/12/01 00:00:00" when unknown.
    static zaos::string FileTime(zaos::string const& path);
    // The text after the last '/' at position 1 or later; the whole path when there is none.
    static zaos::string ExtractFileName(zaos::string const& path);
    static zaos::string GetCurrentDirectory();  // empty when unknown
};

class ZoFile : public ZiModule {
public:
    using eFileAccess = ZoFileDriver::eFileAccess;
    using eFileSeekMethod = ZoFileDriver::eFileSeekMethod;
    using tFileEntry = ZoFileDriver::tFileEntry;

    ZoFile();  // an unregistered node (class id 0)
    ZoFile(unsigned classId, unsigned instance, void* owner);
    ~ZoFile() override;

    int Init(ZiNodeConfig const&) override { return 1; }
    void Exit() override {}
    void Process() override {}
    uint32_t GetFeatures() override { return 0xFFFFFFFFu; }
    // The pipes take no part: data moves through the file operations only.
    void SetReadDataTypeSize(int, int) override {}
    void SetWriteDataTypeSize(int, int) override {}
    uint8_t* GetReadBuffer() override { return nullptr; }
    int CommitReadBuffer() override { return 0; }
    int FlushRead() override { return 0; }
    int GetReadSize() override { return 0; }
    uint8_t* GetWriteBuffer() override { return nullptr; }
    int CommitWriteBuffer() override { return 0; }
    int GetWriteSize() override { return 0; }

    bool Open(zaos::string const& path, eFileAccess access, bool binary) {
        return ZoFileDriver::Open(m_Fd, path, access, binary);
    }
    bool OpenDescriptor(int descriptor, zaos::string const& path, eFileAccess access, bool binary) {
        return ZoFileDriver::OpenDescriptor(m_Fd, descriptor, path, access, binary);
    }
    bool OpenToRead(zaos::string const& path, bool regularOnly, unsigned* type = nullptr) {
        return ZoFileDriver::OpenToRead(m_Fd, path, regularOnly, type);
    }
    void Close() { ZoFileDriver::Close(m_Fd); }
    bool IsOpen() const { return m_Fd.isOpen; }
    unsigned long Read(char* buffer, unsigned long length) {
        return ZoFileDriver::Read(m_Fd, buffer, length);
    }
    unsigned long Write(char const* data, unsigned long length) {
        return ZoFileDriver::Write(m_Fd, data, length);
    }
    unsigned long ReadLineBytes(char* buffer, unsigned long size) {
        return ZoFileDriver::ReadLineBytes(m_Fd, buffer, size);
    }
    unsigned long SkipLine(bool* holdsZero = nullptr, unsigned long most = ULONG_MAX) {
        return ZoFileDriver::SkipLine(m_Fd, holdsZero, most);
    }
    unsigned long Readln(char* buffer, unsigned long size) {
        return ZoFileDriver::Readln(m_Fd, buffer, size);
    }
    long Writeln(char const* text) { return ZoFileDriver::Writeln(m_Fd, text); }
    bool Error() { return ZoFileDriver::Error(m_Fd); }
    bool Flush() { return ZoFileDriver::Flush(m_Fd); }
    bool Unbuffer() { return ZoFileDriver::Unbuffer(m_Fd); }
    long FileSize() { return ZoFileDriver::FileSize(m_Fd); }
    bool Eof() { return ZoFileDriver::Eof(m_Fd); }
    void Seek(unsigned long offset) { ZoFileDriver::Seek(m_Fd, offset); }
    long Seek(unsigned long offset, eFileSeekMethod method) {
        return ZoFileDriver::Seek(m_Fd, offset, method);
    }

    bool Find(zaos::string const& directory, zaos::string const& pattern) {
        return ZoFileDriver::Find(m_Fd, directory, pattern);
    }
    bool FindNext() { return ZoFileDriver::FindNext(m_Fd); }
    tFileEntry* FindEntry() { return ZoFileDriver::FindEntry(m_Fd); }
    void FindClose() { ZoFileDriver::FindClose(m_Fd); }

    static bool DirExists(zaos::string const& path) { return ZoFileDriver::DirExists(path); }
    static bool MakeDir(zaos::string const& path) { return ZoFileDriver::MakeDir(path); }
    static bool RemoveDir(zaos::string const& path) { return ZoFileDriver::RemoveDir(path); }
    static bool DeleteFile(zaos::string const& path) { return ZoFileDriver::DeleteFile(path); }
    static bool Exists(zaos::string const& path) { return ZoFileDriver::Exists(path); }
    static long FileSize(zaos::string const& path) { return ZoFileDriver::FileSize(path); }
    static void SetPermissions(zaos::string const& path, int flags) {
        ZoFileDriver::SetPermissions(path, flags);
    }
    static zaos::string FileTime(zaos::string const& path) { return ZoFileDriver::FileTime(path); }
    static zaos::string ExtractFileName(zaos::string const& path) {
        return ZoFileDriver::ExtractFileName(path);
    }
    static zaos::string GetCurrentDirectory() { return ZoFileDriver::GetCurrentDirectory(); }
    // Copies `from`, a regular file (anything else is refused unopened: OpenToRead), to `to`,
    // in 64 KiB chunks. True when the whole source was read (within the bound of OpenToRead)
    // and written. `to` is replaced as a whole (ZoFileReplacement): it changes only when every
    // byte reached the disk, and is kept as it was on any failure; it must be a regular file the
    // process may write, or missing (a link to it: the file it names is replaced or created;
    // another user's link or file in a sticky folder open to all is refused, see
    // ZoFileReplacement).
    // When both names are one file (same device and inode: "a" and "d/../a", hard links)
    // nothing is touched and the copy returns false.
    static bool CopyFile(zaos::string const& from, zaos::string const& to);

private:
    ZoFileDriver::tFileDescriptor m_Fd;
};

// Node factory of ZoFile; registered before main by g_StaticConstructor.
class ZoFileFactory : public ZoNodeFactoryOf<ZoFile, kClassIdFile, kNamespaceDev> {
public:
    char const* GetClassName() override { return "ZoFile"; }

    using StaticConstructor = ZoNodeFactoryStaticConstructor<ZoFileFactory>;
    static StaticConstructor g_StaticConstructor;
};
