#include "zaos/reptile/ZoReptileTest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "zaos/files/ZoFileReplacement.h"
#include "zaos/os/ZoDelay.h"

std::atomic<uint32_t> ZoReptileTest::s_RefreshCount{0};

namespace {

ZoReptileProxy::tMemberMeta const kTestMembers[] = {
    {224257, 0, "ZoReptileTest::RefreshFields(tReplicativeTile* pTile)", nullptr},
    {212986, 11,
     "ZoReptileTest::TestFnc1(uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, "
     "uint32_t p5, uint32_t p6, uint32_t p7, uint32_t p8, uint32_t p9, uint32_t p10, "
     "tReplicativeTile* pTile)",
     nullptr},
    {199470, 3,
     "ZoReptileTest::TestFnc2(float p0, uint8_t p1, uint16_t p2, tReplicativeTile* pTile)",
     nullptr},
    {227521, 1,
     "ZoReptileTest::TestStream(ReptileStream& testStream, uint32_t offset, tReplicativeTile* "
     "pTile)",
     ""},
    {225182, 0, "ZoReptileTest::CreateRemoteFile(ReptileStream& fileName, tReplicativeTile* pTile)",
     ""},
    {225996, 0, "ZoReptileTest::WriteRemoteFile(ReptileStream& data, tReplicativeTile* pTile)", ""},
    {222888, 0, "ZoReptileTest::CloseRemoteFile(tReplicativeTile* pTile)", nullptr},
    {193000, 1, "ZoReptileTest::Ping(uint32_t tick, tReplicativeTile* pTile)", nullptr},
    {232072, 1, "ZoReptileTest::ConsoleWrite(uint32_t value, tReplicativeTile* pTile)", nullptr},
};

constexpr uint32_t kLastFourByteField = 3;
constexpr uint32_t kLastEightByteField = 7;

// True when the bound (0: none) does not allow the amount.
bool Exceeds(uint64_t amount, uint64_t bound) {
    return bound != 0 && amount > bound;
}

// Opens the name in the working folder to append (and read, as the append mode of stdio does)
// when it is a regular file (created if missing). The open cannot wait and what it opened is
// checked: a FIFO, a device, a socket or a folder is refused, so no peer makes the loop wait on a
// file. In a sticky folder anyone may write (/tmp), another user's link or file there is refused
// as the kernel refuses them under fs.protected_symlinks and fs.protected_regular, whatever those
// are set to (ZoFileReplacement::SharedFolderAllows), so no other user chooses what is appended to.
bool OpenRegularToAppend(ZoFile& file, char const* name) {
    int const folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    int const flags = O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::openat(folder, name, flags | O_NOFOLLOW, 0666);
    struct stat link {};
    // A link is followed when its owner may lead there; no other user can swap it meanwhile (a
    // sticky folder keeps it, and elsewhere any link is followed).
    if (fd < 0 && errno == ELOOP && ::fstatat(folder, name, &link, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(link.st_mode) && ZoFileReplacement::SharedFolderAllows(folder, link.st_uid))
        fd = ::openat(folder, name, flags, 0666);
    struct stat info {};
    bool const opened = fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                        ZoFileReplacement::SharedFolderAllows(folder, info.st_uid) &&
                        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
    ::close(folder);
    if (!opened) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    zaos::string path("./");
    path += name;
    return file.OpenDescriptor(fd, path, ZoFileDriver::eFileAppend, true);
}

}  // namespace

// ---- the field proxy ----------------------------------------------------------------------------

namespace ZoReptileTest_Fields {

tReptileFieldImpl::tReptileFieldImpl(ZoReptile* vm) : ZoReptileProxy(kClassHash, vm, nullptr) {
    for (uint32_t i = 0; i < kFieldCount; ++i) m_Fields[i] = tField{i, 0, 0};
}

uint32_t tReptileFieldImpl::FieldSize(uint32_t number) {
    if (number >= kFieldCount) return 0;
    return number > kLastFourByteField && number <= kLastEightByteField ? 8 : 4;
}

void tReptileFieldImpl::SetField(uint32_t number, uint64_t value) {
    if (number >= kFieldCount) return;
    m_Fields[number].value = value;
    m_Fields[number].modified = 1;
}

void tReptileFieldImpl::ReptileProcessRefreshMemberFieldInstance(tReplicativeTile*, uint32_t field,
                                                                 uint32_t size, void* data) {
    if (field >= kFieldCount || size != FieldSize(field)) return;
    uint64_t value = 0;
    std::memcpy(&value, data, size);
    m_Fields[field].value = value;
}

void tReptileFieldImpl::ReptileInternalFieldRefresh(tReplicativeTile* tile, eProxyOrigin origin,
                                                    uint32_t, uint32_t, void*) {
    if (origin == eOriginAsync) SendModified(tile);
}

bool tReptileFieldImpl::SendModified(tReplicativeTile* tile) {
    ZiReptileHandler* handler =
        tile != nullptr && tile->handler != nullptr ? tile->handler : GetDefaultHandler();
    tReplicativeTile* target = ForgeTile(tile, handler);
    if (target == nullptr) return false;
    bool appended = false;
    for (tField& field : m_Fields) {
        if (field.modified == 0) continue;
        tReplicativeTile::tOpRefreshInstanceMemberFieldClassHash header{
            kClassHash, static_cast<uint16_t>(GetInstanceId()), static_cast<uint8_t>(field.number),
            static_cast<uint8_t>(FieldSize(field.number))};
        GetVM()->ForgeOp_Refresh_MemberField(-1, target, &header, &field.value);
        appended = true;
    }
    if (!appended) {
        if (target != tile) GetVM()->DestroyTile(target);  // a context tile is the caller's
        return true;
    }
    // What was not sent stays modified: the next refresh delivers it.
    if (!GetVM()->DispatchTile(target)) return false;
    for (tField& field : m_Fields) field.modified = 0;
    return true;
}

uint32_t tReptileFieldImpl::ReptileGetRPCMemberHash(uint32_t) {
    return 0;
}

int tReptileFieldImpl::ReptileGetRPCMemberArgc(uint32_t) {
    return -1;
}

char const* tReptileFieldImpl::ReptileGetRPCMemberSignature(uint32_t) {
    return nullptr;
}

char const* tReptileFieldImpl::ReptileGetRPCMemberStreamConstructionMeta(uint32_t) {
    return nullptr;
}

uint32_t tReptileFieldImpl::ReptileGetRPCProxyHash(bool alternate) {
    return alternate ? 225996 : kClassHash;
}

}  // namespace ZoReptileTest_Fields

// ---- the test class -----------------------------------------------------------------------------

ZoReptileTest::ZoReptileTest(ZoReptile* vm)
    : ZoReptileProxy(kClassHash, vm, nullptr),
      m_Fields(vm),
      m_FileLimits(),
      m_FileBytes(),
      m_OpenFiles(),
      m_TotalBytes(0) {}

ZoReptileTest::~ZoReptileTest() = default;

void ZoReptileTest::CB_RefreshFields(tReplicativeTile*) {}
void ZoReptileTest::CB_TestFnc1(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                tReplicativeTile*) {}
uint32_t ZoReptileTest::CB_TestFnc2(float, uint8_t, uint16_t, tReplicativeTile*) {
    return 0;
}
void ZoReptileTest::CB_TestStream(ReptileStream, uint32_t) {}
void ZoReptileTest::CB_ConsoleWrite(uint32_t) {}

uint32_t ZoReptileTest::ServeRefresh(tReplicativeTile* tile) {
    m_Fields.SendModified(tile);
    CB_RefreshFields(tile);
    return ++s_RefreshCount;
}

uint64_t ZoReptileTest::ClientOf(tReplicativeTile const* tile) {
    return tile == nullptr ? 0 : ZoReptile::PeerKey(tile->callerWord1, tile->callerWord2);
}

bool ZoReptileTest::MakeRoomForNewClient() {
    if (m_FileLimits.maxOpenFiles == 0 || m_OpenFiles.size() < m_FileLimits.maxOpenFiles)
        return true;
    auto oldest = m_OpenFiles.begin();
    for (auto it = m_OpenFiles.begin(); it != m_OpenFiles.end(); ++it) {
        if (it->second.lastUseMs < oldest->second.lastUseMs) oldest = it;
    }
    if (ZoDelay::GetTickMs() - oldest->second.lastUseMs < m_FileLimits.openFileIdleMs)
        return false;
    m_OpenFiles.erase(oldest);  // its client's writes now fail
    return true;
}

// The name must end in its terminating 0, be non-empty, hold no '/' and not be "..": the file
// stays inside the serving program's working folder.
uint32_t ZoReptileTest::ServeCreateFile(tReplicativeTile const* tile, ReptileStream const& name) {
    if (name.data == nullptr || name.length < 2 || name.data[name.length - 1] != '\0') return 0;
    char const* text = reinterpret_cast<char const*>(name.data);
    if (std::strchr(text, '/') != nullptr || std::strcmp(text, "..") == 0 || text[0] == '\0')
        return 0;
    // The bound counts the files this object has opened; one of them may always open again.
    bool const counted = m_FileBytes.count(text) != 0;
    if (!counted && Exceeds(uint64_t{m_FileBytes.size()} + 1, m_FileLimits.maxFiles)) return 0;
    uint64_t const client = ClientOf(tile);
    m_OpenFiles.erase(client);  // a client's create closes the file it had
    if (!MakeRoomForNewClient()) return 0;
    auto file = std::make_unique<ZoFile>();
    if (!OpenRegularToAppend(*file, text)) return 0;
    // Unbuffered, a write's result counts what the file took, not what a buffer holds.
    if (!file->Unbuffer()) return 0;
    // A name opened again goes on from its count: the bound is per file, not per opening.
    m_OpenFiles[client] = tOpenFile{std::move(file), &m_FileBytes[text], ZoDelay::GetTickMs()};
    return 1;
}

uint32_t ZoReptileTest::ServeWriteFile(tReplicativeTile const* tile, ReptileStream const& data) {
    auto const open = m_OpenFiles.find(ClientOf(tile));
    if (open == m_OpenFiles.end() || data.data == nullptr) return 0;
    tOpenFile& entry = open->second;
    entry.lastUseMs = ZoDelay::GetTickMs();
    if (Exceeds(*entry.bytes + data.length, m_FileLimits.maxFileBytes) ||
        Exceeds(m_TotalBytes + data.length, m_FileLimits.maxTotalBytes))
        return 0;
    uint64_t const written =
        entry.file->Write(reinterpret_cast<char const*>(data.data), data.length);
    *entry.bytes += written;
    m_TotalBytes += written;
    return static_cast<uint32_t>(written);
}

uint32_t ZoReptileTest::ServeCloseFile(tReplicativeTile const* tile) {
    m_OpenFiles.erase(ClientOf(tile));
    return 1;
}

uint32_t ZoReptileTest::ReptileProcessCallMemberInstance(tReplicativeTile* tile, uint32_t member,
                                                         uint32_t* w) {
    ReptileStream stream{};
    bool const withStream =
        member == eTestStream || member == eCreateRemoteFile || member == eWriteRemoteFile;
    if (withStream && !TileStream(tile, stream)) return 0;
    switch (member) {
        case eRefreshFields:
            return RefreshFields<eOriginGeneric>(tile);
        case eTestFnc1:
            return TestFnc1<eOriginServer>(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8],
                                           w[9], w[10], tile);
        case eTestFnc2:
            return TestFnc2<eOriginServer>(WordFloat(w[0]), static_cast<uint8_t>(w[1]),
                                           static_cast<uint16_t>(w[2]), tile);
        case eTestStream:
            return TestStream<eOriginServer>(stream, w[0], tile);
        case eCreateRemoteFile:
            return CreateRemoteFile<eOriginServer>(stream, tile);
        case eWriteRemoteFile:
            return WriteRemoteFile<eOriginServer>(stream, tile);
        case eCloseRemoteFile:
            return CloseRemoteFile<eOriginServer>(tile);
        case ePing:
            return Ping<eOriginServer>(w[0], tile);
        case eConsoleWrite:
            return ConsoleWrite<eOriginServer>(w[0], tile);
        default:
            return 0;
    }
}

uint32_t ZoReptileTest::ReptileGetRPCMemberHash(uint32_t index) {
    return MetaHash(kTestMembers, index);
}

int ZoReptileTest::ReptileGetRPCMemberArgc(uint32_t index) {
    return MetaArgc(kTestMembers, index);
}

char const* ZoReptileTest::ReptileGetRPCMemberSignature(uint32_t index) {
    return MetaSignature(kTestMembers, index);
}

char const* ZoReptileTest::ReptileGetRPCMemberStreamConstructionMeta(uint32_t index) {
    return MetaStream(kTestMembers, index);
}

uint32_t ZoReptileTest::ReptileGetRPCProxyHash(bool alternate) {
    return alternate ? 224516 : kClassHash;
}
