// ZoReptileTest: a remote-object class in the generated shape that exercises Reptile member calls
// between two programs, and its companion field proxy that mirrors twelve fields.
//
// Both programs construct one ZoReptileTest on their VM (class hash 2187888, field proxy 4568332);
// on fresh VMs both get instance 0, so calls and field refreshes meet the peer's object. The
// calling side uses the origin 2 (asynchronous) and 4 (synchronous) forms of a member; the
// serving side runs the member when the call tile executes there and calls the CB_ hooks, which
// a serving program overrides (the base hooks do nothing; CB_TestFnc2 returns 0).
//
// Members (index: words -> result on the serving side):
//   0 RefreshFields()                 sends the modified fields back, CB_RefreshFields; the
//                                     run counter after adding 1
//   1 TestFnc1(p0..p10)               CB_TestFnc1; 0
//   2 TestFnc2(float, uint8, uint16)  CB_TestFnc2's result
//   3 TestStream(stream, offset)      CB_TestStream; the offset
//   4 CreateRemoteFile(name stream)   opens "./" + name for appending (binary) as the calling
//                                     client's file, closing the one it had; 1 or 0. The name
//                                     must end in its NUL and hold no '/' and not be "..", and
//                                     name a regular file (or none: it is created); a FIFO, a
//                                     device, a socket or a folder is refused at once, never
//                                     waited on. In a sticky folder anyone may write (/tmp),
//                                     another user's link or file there is refused, as the
//                                     kernel's protected_symlinks/_regular rules do.
//   5 WriteRemoteFile(data stream)    bytes that reached the calling client's file (written
//                                     without a buffer: what a full disk refused is not
//                                     counted); 0 when it has none open
//   6 CloseRemoteFile()               closes the calling client's file; 1
//   7 Ping(tick)                      the tick
//   8 ConsoleWrite(value)             CB_ConsoleWrite; 0
// A member number above 8, or a stream that does not lie inside the tile, returns 0 and does
// nothing. A client is where the call tile came from (its caller words: one TCP connection, one
// UDP source address and port; 0 for tiles of this program): each has at most one open file, and
// no client's call reaches another's. The remote files are bounded (tFileLimits): past a bound
// CreateRemoteFile and WriteRemoteFile return 0 and touch no file; a write is whole or not at
// all. Arguments travel as 32-bit words: floats as their bit pattern, narrow integers
// zero-extended.
//
// Fields: numbers 0-3 and 8-11 hold 4 bytes, 4-7 hold 8 bytes (kept in a 64-bit value, low bytes
// first). The application writes a value with SetField (which marks it modified); a refresh
// sends every modified field as an rmfi operation and clears its modified word. A received
// refresh of a field with the wrong size or a number above 11 is ignored.
//
// Threads: serving-side members run on the VM's Process thread; calling forms on the caller's
// thread (a synchronous call needs another thread running Process). Field values and modified
// words are plain data: set them while no refresh runs; set the file limits while no call runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "zaos/files/ZoFile.h"
#include "zaos/reptile/ZoReptileProxy.h"

namespace ZoReptileTest_Fields {

class tReptileFieldImpl : public ZoReptileProxy {
public:
    static constexpr uint32_t kClassHash = 4568332;
    static constexpr uint32_t kFieldCount = 12;

    struct tField {
        uint32_t number;
        uint64_t value;
        uint32_t modified;  // non-zero: changed and not sent yet
    };

    explicit tReptileFieldImpl(ZoReptile* vm);

    // Copies the bytes into the field when the number and size fit.
    void ReptileProcessRefreshMemberFieldInstance(tReplicativeTile* tile, uint32_t field,
                                                  uint32_t size, void* data) override;
    // Origin 2 only: sends the modified fields (the other arguments are not used).
    void ReptileInternalFieldRefresh(tReplicativeTile* tile, eProxyOrigin origin, uint32_t field,
                                     uint32_t size, void* data) override;

    // Forges the modified fields as rmfi operations into a tile from ForgeTile(tile, handler of
    // tile or the default handler) and schedules it; frees a new tile that got none. The
    // modified words clear only once the tile was handed on (ZoReptile::DispatchTile): false,
    // with the modified words kept for the next refresh, when no tile could be obtained or its
    // handler could not send it (a TCP connection not up).
    bool SendModified(tReplicativeTile* tile);

    static uint32_t FieldSize(uint32_t number);      // 4 or 8; 0 above 11
    void SetField(uint32_t number, uint64_t value);  // and marks it modified
    tField const& Field(uint32_t number) const { return m_Fields[number]; }
    tField& MutableField(uint32_t number) { return m_Fields[number]; }

    static uint32_t ReptileGetRPCMemberHash(uint32_t index);
    static int ReptileGetRPCMemberArgc(uint32_t index);
    static char const* ReptileGetRPCMemberSignature(uint32_t index);
    static char const* ReptileGetRPCMemberStreamConstructionMeta(uint32_t index);
    static uint32_t ReptileGetRPCProxyHash(bool alternate);

private:
    tField m_Fields[kFieldCount];
};

}  // namespace ZoReptileTest_Fields

class ZoReptileTest : public ZoReptileProxy {
public:
    static constexpr uint32_t kClassHash = 2187888;
    enum eMember : uint32_t {
        eRefreshFields = 0,
        eTestFnc1,
        eTestFnc2,
        eTestStream,
        eCreateRemoteFile,
        eWriteRemoteFile,
        eCloseRemoteFile,
        ePing,
        eConsoleWrite,
        eMemberCount
    };

    // Bounds on the remote files, for all clients together; 0: no bound.
    struct tFileLimits {
        // Distinct files (by name) CreateRemoteFile opens; one of them opens again freely.
        uint32_t maxFiles = 64;
        // Bytes this object writes to one file, however often its name is opened.
        uint64_t maxFileBytes = uint64_t{16} << 20;
        uint64_t maxTotalBytes = uint64_t{64} << 20;  // bytes written to all of them
        // Clients with a file open at once. At the bound a newcomer's create takes the place of
        // the file unused longest once that one has been unused openFileIdleMs (0: at once);
        // until then it fails.
        uint32_t maxOpenFiles = 16;
        uint32_t openFileIdleMs = 2000;
    };

    explicit ZoReptileTest(ZoReptile* vm);
    ~ZoReptileTest() override;

    void SetFileLimits(tFileLimits const& limits) { m_FileLimits = limits; }
    tFileLimits const& GetFileLimits() const { return m_FileLimits; }

    uint32_t ReptileProcessCallMemberInstance(tReplicativeTile* tile, uint32_t member,
                                              uint32_t* arguments) override;

    // Serving-side hooks.
    virtual void CB_RefreshFields(tReplicativeTile* pTile);
    virtual void CB_TestFnc1(uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                             uint32_t p5, uint32_t p6, uint32_t p7, uint32_t p8, uint32_t p9,
                             uint32_t p10, tReplicativeTile* pTile);
    virtual uint32_t CB_TestFnc2(float p0, uint8_t p1, uint16_t p2, tReplicativeTile* pTile);
    virtual void CB_TestStream(ReptileStream testStream, uint32_t offset);
    virtual void CB_ConsoleWrite(uint32_t value);

    // The members in their four forms (origin 0 as 1 for RefreshFields).
    template <eProxyOrigin O>
    uint32_t RefreshFields(tReplicativeTile* pTile) {
        return Member<O>(eRefreshFields, pTile, {}, nullptr, [&] { return ServeRefresh(pTile); });
    }
    template <eProxyOrigin O>
    uint32_t TestFnc1(uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5,
                      uint32_t p6, uint32_t p7, uint32_t p8, uint32_t p9, uint32_t p10,
                      tReplicativeTile* pTile) {
        return Member<O>(eTestFnc1, pTile, {p0, p1, p2, p3, p4, p5, p6, p7, p8, p9, p10}, nullptr,
                         [&] {
                             CB_TestFnc1(p0, p1, p2, p3, p4, p5, p6, p7, p8, p9, p10, pTile);
                             return 0u;
                         });
    }
    template <eProxyOrigin O>
    uint32_t TestFnc2(float p0, uint8_t p1, uint16_t p2, tReplicativeTile* pTile) {
        return Member<O>(eTestFnc2, pTile, {FloatWord(p0), uint32_t{p1}, uint32_t{p2}}, nullptr,
                         [&] { return CB_TestFnc2(p0, p1, p2, pTile); });
    }
    template <eProxyOrigin O>
    uint32_t TestStream(ReptileStream& testStream, uint32_t offset, tReplicativeTile* pTile) {
        return Member<O>(eTestStream, pTile, {offset}, &testStream, [&] {
            CB_TestStream(testStream, offset);
            return offset;
        });
    }
    template <eProxyOrigin O>
    uint32_t CreateRemoteFile(ReptileStream& fileName, tReplicativeTile* pTile) {
        return Member<O>(eCreateRemoteFile, pTile, {}, &fileName,
                         [&] { return ServeCreateFile(pTile, fileName); });
    }
    template <eProxyOrigin O>
    uint32_t WriteRemoteFile(ReptileStream& data, tReplicativeTile* pTile) {
        return Member<O>(eWriteRemoteFile, pTile, {}, &data,
                         [&] { return ServeWriteFile(pTile, data); });
    }
    template <eProxyOrigin O>
    uint32_t CloseRemoteFile(tReplicativeTile* pTile) {
        return Member<O>(eCloseRemoteFile, pTile, {}, nullptr,
                         [&] { return ServeCloseFile(pTile); });
    }
    template <eProxyOrigin O>
    uint32_t Ping(uint32_t tick, tReplicativeTile* pTile) {
        return Member<O>(ePing, pTile, {tick}, nullptr, [&] { return tick; });
    }
    template <eProxyOrigin O>
    uint32_t ConsoleWrite(uint32_t value, tReplicativeTile* pTile) {
        return Member<O>(eConsoleWrite, pTile, {value}, nullptr, [&] {
            CB_ConsoleWrite(value);
            return 0u;
        });
    }

    ZoReptileTest_Fields::tReptileFieldImpl& Fields() { return m_Fields; }
    bool IsFileOpen() const { return !m_OpenFiles.empty(); }  // any client's
    size_t OpenFileCount() const { return m_OpenFiles.size(); }
    static uint32_t RefreshCount() { return s_RefreshCount.load(); }

    static uint32_t ReptileGetRPCMemberHash(uint32_t index);
    static int ReptileGetRPCMemberArgc(uint32_t index);
    static char const* ReptileGetRPCMemberSignature(uint32_t index);
    static char const* ReptileGetRPCMemberStreamConstructionMeta(uint32_t index);
    static uint32_t ReptileGetRPCProxyHash(bool alternate);

private:
    uint32_t ServeRefresh(tReplicativeTile* tile);
    // One client's open file.
    struct tOpenFile {
        std::unique_ptr<ZoFile> file;
        uint64_t* bytes;  // its entry in m_FileBytes
        uint64_t lastUseMs;
    };
    uint32_t ServeCreateFile(tReplicativeTile const* tile, ReptileStream const& name);
    uint32_t ServeWriteFile(tReplicativeTile const* tile, ReptileStream const& data);
    uint32_t ServeCloseFile(tReplicativeTile const* tile);
    static uint64_t ClientOf(tReplicativeTile const* tile);
    // Room in the table for a client without a file: false when every entry is in use.
    bool MakeRoomForNewClient();

    ZoReptileTest_Fields::tReptileFieldImpl m_Fields;
    tFileLimits m_FileLimits;
    std::map<std::string, uint64_t> m_FileBytes;  // written to each file opened, by name
    std::map<uint64_t, tOpenFile> m_OpenFiles;    // by client
    uint64_t m_TotalBytes;                        // written to every file
    static std::atomic<uint32_t> s_RefreshCount;
};
