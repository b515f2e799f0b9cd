#include "zaos/reptile/ZoReptileProxy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "zaos/reptile/ZoReptileGenesis.h"

namespace {

constexpr uint32_t kRegister = ZoReptile::kOperandRegister;
constexpr uint32_t kMovSize = 9;
constexpr uint32_t kCallHeaderSize = 9;
constexpr uint32_t kReplyCallSize = kCallHeaderSize + 2 * 4;
constexpr uint32_t kJumpSize = 3;
constexpr uint32_t kRetSize = 1;
constexpr uint64_t kMaxJumpTarget = 0xFFFF;

// The bytes of a call's code: from its first instruction to its end, where a stream it carries
// begins (see the layout above ReptileInternalExec).
uint64_t CallCodeSize(uint32_t argc, bool sync, bool keepOpen, bool withStream) {
    uint64_t const end = keepOpen ? (withStream ? kJumpSize : 0) : kRetSize;
    return (sync ? kMovSize : 0) + (withStream ? 2 * kMovSize : 0) + kCallHeaderSize + 4ull * argc +
           (sync ? 2 * kMovSize + kReplyCallSize : 0) + end;
}

// The longest image a call may give the tile: the tile's own bound; in a kept-open tile, where
// the jump over a stream must reach its end, the jump's reach; in a tile the call schedules, what
// its handler carries out (a network handler sends one frame: anything longer would be dropped,
// and the caller left waiting for an answer that cannot come).
uint64_t ImageLimit(tReplicativeTile const* tile, bool keepOpen, bool withStream) {
    uint64_t limit = tile->maxLength;
    if (keepOpen && withStream) limit = std::min(limit, kMaxJumpTarget);
    if (!keepOpen && tile->handler != nullptr)
        limit = std::min<uint64_t>(limit, tile->handler->MaxTileImage(tile));
    return limit;
}

void ForgeMovL(ZoReptile* vm, tReplicativeTile* tile, uint32_t reg, uint32_t value) {
    tReplicativeTile::tOpMov operands{kRegister | reg, value};
    vm->ForgeOp_MovL(-1, tile, &operands);
}

}  // namespace

ZoReptileProxy::ZoReptileProxy(uint32_t classHash, ZoReptile* vm, void* userData)
    : m_DefaultHandler(nullptr),
      m_VM(vm),
      m_ClassHash(classHash),
      m_InstanceId(ZoReptile::kNoInstance),
      m_CallTimeoutUs(kDefaultCallTimeoutUs),
      m_UserData(userData) {
    if (m_VM != nullptr) m_InstanceId = m_VM->NewClassInstanceId(this, classHash);
}

ZoReptileProxy::~ZoReptileProxy() {
    if (m_VM != nullptr && IsRegistered()) {
        m_VM->DeleteClassInstanceId(m_ClassHash, static_cast<int>(m_InstanceId));
    }
}

uint32_t ZoReptileProxy::ReptileProcessCallMemberInstance(tReplicativeTile*, uint32_t, uint32_t*) {
    return 0;
}

void ZoReptileProxy::ReptileProcessRefreshMemberFieldInstance(tReplicativeTile*, uint32_t, uint32_t,
                                                              void*) {}

void ZoReptileProxy::ReptileInternalFieldRefresh(tReplicativeTile*, eProxyOrigin, uint32_t,
                                                 uint32_t, void*) {}

int ZoReptileProxy::SetInstanceId(int id) {
    if (id >= 0 && static_cast<uint32_t>(id) == m_InstanceId) return id;
    if (id < 0 || static_cast<uint32_t>(id) > ZoReptile::kMaxInstance || m_VM == nullptr) return -1;
    if (m_VM->UpdateClassInstanceId(this, static_cast<uint32_t>(id)) == ZoReptile::kNoInstance)
        return -1;
    m_InstanceId = static_cast<uint32_t>(id);
    return id;
}

tReplicativeTile* ZoReptileProxy::ForgeTile(tReplicativeTile* context, ZiReptileHandler* handler) {
    if (m_VM == nullptr) return nullptr;
    if (context == nullptr) return m_VM->CreateTile(handler);
    if ((context->flags & (tReplicativeTile::kKeepOpen | tReplicativeTile::kReuseOnce)) != 0) {
        if (context->handler == nullptr) context->handler = handler;
        context->flags &= ~tReplicativeTile::kReuseOnce;
        return context;
    }
    tReplicativeTile* tile = m_VM->CreateTile(handler);
    if (tile != nullptr) {
        tile->callerWord1 = context->callerWord1;
        tile->callerWord2 = context->callerWord2;
    }
    return tile;
}

// Layout of a call, appended to the tile:
//   [movl r1, id]                         synchronous only
//   [movl r10, stream] [movl r11, length] with a stream
//   cmi class, instance, member, argc, arguments
//   [mov [reply+9], r1] [mov [reply+13], r0] [reply: cmi 0, 0, SignalReturnValue, 2, 0, 0]
//   ret | jmp past the stream (kept open, with a stream) | nothing (kept open)
//   [stream bytes]
uint32_t ZoReptileProxy::ReptileInternalExec(tReplicativeTile* tile, eProxyOrigin origin,
                                             uint32_t member, uint32_t argc,
                                             uint32_t const* arguments, ReptileStream* stream) {
    if (origin != eOriginAsync && origin != eOriginSync) return 0;
    if (!IsRegistered() || m_VM == nullptr || member > 0xFF || argc > 0xFF) return 0;
    if (stream != nullptr && stream->data == nullptr && stream->length > 0) {
        errno = EINVAL;  // a stream without its bytes
        return 0;
    }
    ZiReptileHandler* handler =
        tile != nullptr && tile->handler != nullptr ? tile->handler : m_DefaultHandler;
    // What ForgeTile may change of a tile the caller lends, to be given back on a refusal.
    uint32_t const lentFlags = tile != nullptr ? tile->flags : 0;
    ZiReptileHandler* const lentHandler = tile != nullptr ? tile->handler : nullptr;
    tReplicativeTile* t = ForgeTile(tile, handler);
    if (t == nullptr) {
        errno = EAGAIN;  // no tile to be had now: a 0 result must not pass for a success
        return 0;
    }

    // A stream taken from the image of the tile being forged into (a member forwarding what it
    // received) would move when that image grows: forge from a copy.
    std::vector<uint8_t> streamCopy;
    ReptileStream copied{};
    if (stream != nullptr && stream->data != nullptr && t->image != nullptr &&
        stream->data >= t->image && stream->data < t->image + t->capacity) {
        streamCopy.assign(stream->data, stream->data + stream->length);
        copied = ReptileStream{streamCopy.data(), stream->length};
        stream = &copied;
    }

    bool const sync = origin == eOriginSync;
    bool const keepOpen = (t->flags & tReplicativeTile::kKeepOpen) != 0;

    // The call goes behind what the tile holds, its stream right behind the call's code. When
    // the whole does not fit within ImageLimit the call is not made at all: run without its data,
    // it would pass for a call that carried it; dropped by its handler, it would pass for a call
    // nobody answered.
    bool const withStream = stream != nullptr;
    uint64_t const streamPos = uint64_t{t->length} + CallCodeSize(argc, sync, keepOpen, withStream);
    uint64_t const streamEnd = streamPos + (withStream ? stream->length : 0);
    bool const fits = streamEnd <= ImageLimit(t, keepOpen, withStream);
    if (!fits || !m_VM->ReserveImage(t, static_cast<uint32_t>(streamEnd))) {
        if (t == tile) {
            tile->flags = lentFlags;
            tile->handler = lentHandler;
        } else {
            m_VM->DestroyTile(t);
        }
        errno = fits ? ENOMEM : EMSGSIZE;
        return 0;
    }

    uint32_t id = 0;
    if (sync) {
        id = m_VM->NewCallerId();
        ForgeMovL(m_VM, t, 1, id);
    }
    if (stream != nullptr) {
        ForgeMovL(m_VM, t, 10, static_cast<uint32_t>(streamPos));
        ForgeMovL(m_VM, t, 11, stream->length);
    }

    tReplicativeTile::tOpCallInstanceMemberClassHash call{
        m_ClassHash, static_cast<uint16_t>(m_InstanceId), static_cast<uint8_t>(member),
        static_cast<uint8_t>(argc)};
    m_VM->ForgeOp_Call_Member(-1, t, &call, arguments);

    if (sync) {
        // The reply call's two argument words are patched at run time with r1 and r0.
        uint32_t const reply = t->length + 2 * kMovSize;
        tReplicativeTile::tOpMov patchId{reply + kCallHeaderSize, kRegister | 1};
        tReplicativeTile::tOpMov patchResult{reply + kCallHeaderSize + 4, kRegister | 0};
        m_VM->ForgeOp_Mov(-1, t, &patchId);
        m_VM->ForgeOp_Mov(-1, t, &patchResult);
        tReplicativeTile::tOpCallInstanceMemberClassHash signal{
            0, 0, ZoReptileGenesis::eSignalReturnValue, 2};
        uint32_t const words[2] = {0, 0};
        m_VM->ForgeOp_Call_Member(-1, t, &signal, words);
    }

    if (keepOpen) {
        if (stream == nullptr) return 0;
        m_VM->ForgeOp_Jmp(-1, t, static_cast<uint16_t>(streamEnd));
    } else {
        m_VM->ForgeOp_Ret(-1, t);
    }
    if (stream != nullptr && t->length == streamPos) {
        m_VM->ForgeData(static_cast<int64_t>(streamPos), t, stream->data, stream->length);
    }
    if (keepOpen) return 0;

    if (sync) m_VM->ExpectCallerId(id, t->handler);  // a reply faster than the wait is kept
    if (!m_VM->DispatchTile(t)) {
        // Not sent (no connection, a failed send): no reply can come, so none is waited for.
        if (sync) m_VM->ForgetCallerId(id);
        errno = ENOTCONN;
        return 0;
    }
    if (!sync) return 0;
    uint32_t value = 0;
    bool lost = false;
    if (m_VM->WaitCallerId(id, m_CallTimeoutUs, value, &lost)) {
        errno = 0;
        return value;
    }
    errno = lost ? ENOTCONN : ETIMEDOUT;
    return 0;
}

uint32_t ZoReptileProxy::StreamRoom(uint32_t maxImage, uint32_t argc, eProxyOrigin origin) {
    uint64_t const code = CallCodeSize(argc, origin == eOriginSync, false, true);
    return maxImage > code ? static_cast<uint32_t>(maxImage - code) : 0;
}

bool ZoReptileProxy::TileStream(tReplicativeTile const* tile, ReptileStream& stream) {
    uint64_t const position = tile->r[10];
    uint64_t const length = tile->r[11];
    if (position + length > tile->length) return false;
    stream.data = tile->image + position;
    stream.length = static_cast<uint32_t>(length);
    return true;
}

uint32_t ZoReptileProxy::FloatWord(float value) {
    uint32_t word;
    std::memcpy(&word, &value, sizeof word);
    return word;
}

float ZoReptileProxy::WordFloat(uint32_t word) {
    float value;
    std::memcpy(&value, &word, sizeof value);
    return value;
}
