// ZoReptileProxy: base of every object that Reptile tiles call, on the calling and on the serving
// side of a remote member call.
//
// Both programs construct an object of the same class (same class hash) on their VM; the
// constructor registers it under the lowest free instance id of its class, so objects created in
// the same order on both sides get matching ids. Calling a member forges a tile holding a cmi
// addressed to (class hash, instance id, member) and schedules it through its handler (normally
// a network handler that sends it to the peer); on the peer the cmi calls the registered object's
// ReptileProcessCallMemberInstance, and for a synchronous call the VM's genesis object carries
// the 32-bit result back to the waiting caller.
//
// Arguments travel as 32-bit words (integers zero-extended, floats as their bit pattern); a
// ReptileStream travels behind the code of the tile and is found through r10 (position) and r11
// (length) on the serving side.
//
// A derived class numbers its members from 0 and gives each member four forms over
// eProxyOrigin, written with Member<origin>(...): the member index (5), the serving side run here
// (1, and 0 where dispatch code uses it), an asynchronous call (2) and a synchronous call (4).
// It overrides ReptileProcessCallMemberInstance with a switch over the member index, and gives
// its static metadata through the tMemberMeta helpers.
//
// Threads: calls may be made from any thread except the one that runs ZoReptile::Process (a
// synchronous call waits for a reply that only Process can run). Serving-side members run on the
// Process thread. Errors: results only; a synchronous call returns 0 with errno ETIMEDOUT (110)
// when no reply came within the call time-out, and sets errno 0 on success. A call that cannot
// travel whole is not made at all (nothing forged, scheduled or left in a tile; no peer runs it
// without its data, and no caller waits out the time-out for a call that was never sent): it
// returns 0 at once with errno EMSGSIZE when its stream does not fit behind the call's code in
// the tile (StreamRoom), or when the tile, call and stream included, would be longer than the
// tile's handler carries out (ZiReptileHandler::MaxTileImage: a network handler sends one frame,
// so with its default 2048-byte buffer a synchronous call of one word carries at most
// StreamRoom(2043, 1, eOriginSync) = 1967 stream bytes); ENOMEM when the image cannot grow to
// hold it, EINVAL for a stream without data, EAGAIN when no tile could be had (the pool is full,
// or the calling tile's lineage has created all the tiles it may): a call does not wait for a
// tile, so its caller may try again later. A call whose tile its handler could not send (a TCP
// connection not up, a failed send; ZoReptile::DispatchTile false) ends at once with ENOTCONN,
// whatever the call time-out: no reply is waited for; one that went out ends with ENOTCONN as
// soon as its handler sees the connection lost (ZoReptile::LoseCallerIds), as no reply can come
// any more. An asynchronous call returns 0 and
// leaves errno alone once its tile was handed on (sent, or scheduled here); it sets errno as
// above when it failed.
// A tile kept open is bounded by the tile alone: who schedules it checks its handler's bound.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "zaos/reptile/ZoReptile.h"

class ZoReptileProxy {
public:
    enum eProxyOrigin : uint32_t {
        eOriginGeneric = 0,      // the serving-side body, for dispatch code
        eOriginServer = 1,       // run the member here and return its result
        eOriginAsync = 2,        // forge and schedule a call; returns 0 at once
        eOriginSync = 4,         // forge, schedule and wait; returns the remote result
        eOriginMemberIndex = 5,  // the member's index, nothing else
    };

    static constexpr uint64_t kDefaultCallTimeoutUs = 1000000;

    // Registers the object with the VM (instance id kNoInstance when its class is full: such a
    // proxy forges nothing).
    ZoReptileProxy(uint32_t classHash, ZoReptile* vm, void* userData);
    virtual ~ZoReptileProxy();  // leaves the registry
    ZoReptileProxy(ZoReptileProxy const&) = delete;
    ZoReptileProxy& operator=(ZoReptileProxy const&) = delete;

    // Serving side, called by cmi with a zero-padded copy of the argument words; the base
    // returns 0.
    virtual uint32_t ReptileProcessCallMemberInstance(tReplicativeTile* tile, uint32_t member,
                                                      uint32_t* arguments);
    // Serving side of rmfi, with a copy of the data bytes; the base does nothing.
    virtual void ReptileProcessRefreshMemberFieldInstance(tReplicativeTile* tile, uint32_t field,
                                                          uint32_t size, void* data);
    // Forges a call of the member into the tile chosen by ForgeTile, schedules it and, for a
    // synchronous call, waits for the result. Origins other than 2 and 4 return 0. A call that
    // does not fit the tile or its handler's bound fails (see Errors above); a lent tile is then
    // left as it was.
    virtual uint32_t ReptileInternalExec(tReplicativeTile* tile, eProxyOrigin origin,
                                         uint32_t member, uint32_t argc, uint32_t const* arguments,
                                         ReptileStream* stream);
    // Sending side of a field refresh; the base does nothing.
    virtual void ReptileInternalFieldRefresh(tReplicativeTile* tile, eProxyOrigin origin,
                                             uint32_t field, uint32_t size, void* data);

    bool Init() { return true; }
    void Exit() {}

    // Moves the object to another instance id of its class (0 to 0xFFFF). Returns the id, or -1
    // when it is taken or out of range (the object keeps its id).
    int SetInstanceId(int id);

    // The tile a call made in the context of `context` goes into: a new tile with the handler
    // when there is no context; the context itself when it is kept open or reused once (it gets
    // the handler when it has none; reuse-once clears); otherwise a new tile that carries the
    // context's caller words, so that it goes back where the context came from. Null when no
    // tile is free.
    tReplicativeTile* ForgeTile(tReplicativeTile* context, ZiReptileHandler* handler);

    // The longest stream a call of `argc` words in the form `origin` (2 or 4) carries in a new
    // tile whose image may reach `maxImage` bytes: what the call's code leaves of it. For a call
    // sent through a handler, `maxImage` is the smaller of the VM's maxImageSize and the
    // handler's MaxTileImage.
    static uint32_t StreamRoom(uint32_t maxImage, uint32_t argc, eProxyOrigin origin);

    // Handler given to tiles that a call creates without a context (null: run on the local VM).
    void SetDefaultHandler(ZiReptileHandler* handler) { m_DefaultHandler = handler; }
    ZiReptileHandler* GetDefaultHandler() const { return m_DefaultHandler; }
    // How long a synchronous call waits for its result, microseconds (UINT64_MAX: as long as it
    // takes).
    void SetCallTimeout(uint64_t timeoutUs) { m_CallTimeoutUs = timeoutUs; }
    uint64_t GetCallTimeout() const { return m_CallTimeoutUs; }

    ZoReptile* GetVM() const { return m_VM; }
    uint32_t GetClassHash() const { return m_ClassHash; }
    uint32_t GetInstanceId() const { return m_InstanceId; }
    bool IsRegistered() const { return m_InstanceId != ZoReptile::kNoInstance; }
    void* GetUserData() const { return m_UserData; }

    // Static metadata of one member.
    struct tMemberMeta {
        uint32_t hash;
        int8_t argc;
        char const* signature;
        char const* streamMeta;  // null: the member takes no stream
    };

protected:
    // One member call in the form the origin selects: the index, the serving side (serve()),
    // or a call carrying the words and the stream.
    template <eProxyOrigin O, class Serve>
    uint32_t Member(uint32_t index, tReplicativeTile* tile, std::initializer_list<uint32_t> words,
                    ReptileStream* stream, Serve serve) {
        if (O == eOriginMemberIndex) return index;
        if (O == eOriginServer || O == eOriginGeneric) return serve();
        return ReptileInternalExec(tile, O, index, static_cast<uint32_t>(words.size()),
                                   words.begin(), stream);
    }

    // The stream a running tile carries (r10 position, r11 length); false when it does not lie
    // wholly inside the image.
    static bool TileStream(tReplicativeTile const* tile, ReptileStream& stream);

    static uint32_t FloatWord(float value);
    static float WordFloat(uint32_t word);

    // Metadata lookups over a class's table of members.
    template <size_t N>
    static uint32_t MetaHash(tMemberMeta const (&table)[N], uint32_t index) {
        return index < N ? table[index].hash : 0;
    }
    // -1 for numbers below 128 that name no member, 0 from 128 up.
    template <size_t N>
    static int MetaArgc(tMemberMeta const (&table)[N], uint32_t index) {
        if (index < N) return table[index].argc;
        return index < 128 ? -1 : 0;
    }
    template <size_t N>
    static char const* MetaSignature(tMemberMeta const (&table)[N], uint32_t index) {
        return index < N ? table[index].signature : nullptr;
    }
    template <size_t N>
    static char const* MetaStream(tMemberMeta const (&table)[N], uint32_t index) {
        return index < N ? table[index].streamMeta : nullptr;
    }

private:
    ZiReptileHandler* m_DefaultHandler;
    ZoReptile* m_VM;
    uint32_t m_ClassHash;
    uint32_t m_InstanceId;
    uint64_t m_CallTimeoutUs;
    void* m_UserData;
};
