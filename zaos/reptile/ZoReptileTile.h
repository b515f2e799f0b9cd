// tReplicativeTile: one unit of work of the Reptile VM (ZoReptile) and ReptileStream, the byte
// string that travels with a member call.
//
// A tile is a byte image of code and data (little-endian, see ZoReptile.h for the instruction
// set), 32 registers, a program counter and a few bookkeeping words. Tiles live in the VM's
// fixed pool; a caller gets one from ZoReptile::CreateTile, forges a program into it and hands
// it back with ZoReptile::ScheduleTile (or frees it with DestroyTile).
//
// Ownership: the VM owns every tile and its image (allocated with malloc/realloc). A tile belongs
// to the thread that created it until it is scheduled; a ready tile belongs to the thread that
// runs ZoReptile::Process.
#pragma once

#include <cstdint>

class ZiReptileHandler;

struct tReplicativeTile {
    // Flag bits.
    static constexpr uint32_t kReceived = 0x1;       // came from a peer and runs here
    static constexpr uint32_t kSent = 0x2;           // has been sent to a peer
    static constexpr uint32_t kKeepOpen = 0x10000;   // calls append to it; it is not scheduled
    static constexpr uint32_t kReuseOnce = 0x20000;  // the next call uses it, then the flag clears

    static constexpr uint32_t kRegisterCount = 32;
    static constexpr uint64_t kDefaultTimeSliceUs = 100;

#pragma pack(push, 1)
    // Operand words of the 9-byte two-operand and literal forms.
    struct tOpMov {
        uint32_t destination;
        uint32_t source;  // a literal for movl
    };
    // Header of a cmi instruction; argumentCount 32-bit words follow it.
    struct tOpCallInstanceMemberClassHash {
        uint32_t classHash;
        uint16_t instance;
        uint8_t member;
        uint8_t argumentCount;
    };
    // Header of an rmfi instruction; size data bytes follow it.
    struct tOpRefreshInstanceMemberFieldClassHash {
        uint32_t classHash;
        uint16_t instance;
        uint8_t field;
        uint8_t size;
    };
#pragma pack(pop)

    uint32_t index;              // position in the pool, fixed
    uint32_t flags;              // k* bits above
    uint32_t callerWord1;        // where the tile came from; read by the handler that
    uint32_t callerWord2;        //   received it, copied into reply tiles
    uint32_t priority;           // carried to a peer, not used for scheduling
    ZiReptileHandler* handler;   // decides where the tile runs; null: on this VM
    uint64_t timeSlice;          // microseconds per turn
    uint32_t pc;                 // byte position of the next instruction
    uint32_t flagWord;           // condition bits of the conditional jumps
    uint32_t r[kRegisterCount];  // r0 result of a call, r1 caller id, r10/r11 stream
    uint8_t* image;              // code and data
    uint32_t length;             // valid bytes of the image; 0: no program
    uint32_t capacity;           // allocated bytes of the image
    uint32_t maxLength;          // the forging operations never grow the image beyond it
    uint64_t sliceStart;         // microsecond time the current turn began
    uint32_t serial;             // changes whenever the tile is freed (tells reuse apart)
    uint64_t peer;               // key of the peer a received tile, or one it made, came from
    uint32_t lineage;            // VM bookkeeping: the received tile it descends from; 0 none
};

// A byte string passed with a call; the data are not owned.
struct ReptileStream {
    uint8_t* data;
    uint32_t length;
};
