// ZoReptile: the Reptile tile virtual machine.
//
// The VM keeps a fixed pool of tiles (tReplicativeTile), runs the ready ones in turns within a
// time budget per Process call (in the order they became ready: a tile whose turn ends goes
// behind the others, so what one peer sends in order begins in that order and none waits for
// ever), and carries the registry of objects that instructions call
// (class hash + instance id -> ZoReptileProxy) and the caller-id tables through which a
// synchronous remote call receives its result. It also assembles text and forges single
// instructions into tiles. A tile received from a peer, with the tiles it makes, lives and
// creates within bounds (see "Tiles from peers" below), so no peer holds the pool for ever or
// turns one tile into a flood.
//
// Instruction set (little-endian; opcode byte first):
//   0 nop, 47 yield, 49 ret                              1 byte
//   3 mov, 7-9 and/xor/or, 13-18 add/sub/mul/div/abs/mod, 25-32 addf..modf
//                                 destination word, source word                  9 bytes
//   4 movl, 10-12 andl/xorl/orl, 19-24 addl..modl, 33-40 addfl..modfl
//                                 destination word, 32-bit literal               9 bytes
//   5 mov8 / 6 movl8              destination byte, source byte / 8-bit literal  3 bytes
//   41 jmp, 42 jl, 43 jg, 44 je, 45 jle, 46 jge, 48 restart
//                                 16-bit absolute target                         3 bytes
//   1 cmi   class hash u32, instance u16, member u8, count u8, count words      9 + 4 count
//   2 rmfi  class hash u32, instance u16, field u8, size u8, size bytes         9 + size
// An operand word selects 4 bytes: bit 31 register r(bits 0-4); bits 31+30 the image at the
// position held in that register; neither: the image at position bits 0-29; bit 30 alone: the
// image at the position stored in the image word at bits 0-29. An operand byte works the same
// with bit 7 register, bit 6 indirect, bits 0-5 a direct position (0-63), one-byte pointers.
// Integer arithmetic wraps; div/mod are unsigned; division by zero (+0.0/-0.0 for floats) leaves
// the destination alone. Jumps test the flag word (bit 0 equal; bits 1 and 2 differ when less);
// no instruction writes it, so on a fresh tile jg/jge always jump and je/jl/jle never do.
// A tile ends (and is freed) on ret, an opcode above 49, an instruction or operand outside the
// image, or a program counter at or past the length. yield ends the tile's turn; restart parks
// the tile (pending) with its program counter at the target until something schedules it again.
// cmi calls ZoReptileProxy::ReptileProcessCallMemberInstance of the registered object with a
// copy of its argument words (zero-padded to 256 words) and stores the result in r0; rmfi calls
// ReptileProcessRefreshMemberFieldInstance with a copy of its data bytes. Calls to unregistered
// objects are skipped.
//
// Threads: Process runs on one thread (the program's loop), and every member call made by a tile
// runs there. CreateTile, ScheduleTile, FlagTileExecution/FlagTilePending, DestroyTile, the
// caller-id operations, the registry and PeerTileCount may be used from any thread (DestroyTile
// of the tile Process runs leaves the freeing to the end of its turn, see there);
// CreateReceivedTile and DestroyPeerTiles on the thread that runs Process. Handlers are added and
// removed on the thread that runs Process (or while it does not run). The forging operations and
// the assembler work on a tile that the calling thread owns.
// Errors: results only (bool, null, -1); nothing throws and nothing is logged.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "zaos/ZoLinkList.h"
#include "zaos/ZoString.h"
#include "zaos/reptile/ZiReptileHandler.h"
#include "zaos/reptile/ZoReptileTile.h"

class ZoReptileProxy;
class ZoReptileGenesis;

class ZoReptile {
public:
    // clang-format off
    enum eOpCode : uint8_t {
        eOpNop = 0, eOpCmi, eOpRmfi, eOpMov, eOpMovl, eOpMov8, eOpMovl8,
        eOpAnd, eOpXor, eOpOr, eOpAndl, eOpXorl, eOpOrl,
        eOpAdd, eOpSub, eOpMul, eOpDiv, eOpAbs, eOpMod,
        eOpAddl, eOpSubl, eOpMull, eOpDivl, eOpAbsl, eOpModl,
        eOpAddf, eOpSubf, eOpMulf, eOpDivf, eOpAbsf, eOpSinf, eOpCosf, eOpModf,
        eOpAddfl, eOpSubfl, eOpMulfl, eOpDivfl, eOpAbsfl, eOpSinfl, eOpCosfl, eOpModfl,
        eOpJmp, eOpJl, eOpJg, eOpJe, eOpJle, eOpJge,
        eOpYield, eOpRestart, eOpRet,
        eOpCount  // 50
    };
    // clang-format on

    // Operand words (bit 31 register, bit 30 indirect) and operand bytes of mov8/movl8.
    static constexpr uint32_t kOperandRegister = 0x80000000u;
    static constexpr uint32_t kOperandIndirect = 0x40000000u;
    static constexpr uint32_t kOperandPositionMask = 0x3FFFFFFFu;
    static constexpr uint8_t kByteRegister = 0x80;
    static constexpr uint8_t kByteIndirect = 0x40;
    static constexpr uint8_t kBytePositionMask = 0x3F;
    static constexpr uint32_t kRegisterNumberMask = 31;

    // Process modes.
    enum eProcessMode : uint32_t {
        eProcessNothing = 0,
        eProcessAll = 1,       // handlers, caller-id rotation, then tiles
        eProcessTiles = 2,     // tiles only (also every mode above 3)
        eProcessHandlers = 3,  // handlers and caller-id rotation only
    };

    struct tVMConfiguration {
        uint64_t processingBudgetUs = 500;  // time one Process call may spend running tiles
        uint64_t callerIdPeriodMs = 1000;   // between two caller-id generation rotations
        uint32_t tileCount = 64;            // a power of two (or 0); above 64 is cut to 64
        uint32_t maxImageSize = 0x20000;    // largest image a tile may reach, bytes
        // Bounds of every received tile with the tiles it makes (see CreateReceivedTile);
        // 0: no bound.
        uint64_t receivedTileLifeMs = 10000;  // then they are freed, running, ready or parked
        uint32_t tilesPerReceivedTile = 64;   // tiles they may create in all (frames to send)
    };

    // Instruction size from the operand count n: (n - fixedOperands) * bytesPerOperand +
    // fixedBytes.
    struct tOpCodeDesc {
        uint32_t fixedOperands;
        uint32_t fixedBytes;
        uint32_t bytesPerOperand;
    };

    // One parsed item of assembly text.
    struct tOpBlockDesc {
        static constexpr uint32_t kKindEmpty = 0, kKindLabel = 6, kKindInstruction = 7;
        static constexpr uint32_t kMaxOperands = 16, kMaxTerms = 2;
        // Term flags.
        static constexpr uint32_t kTermToken = 8;
        static constexpr uint32_t kTermRegister = 0x100, kTermNumber = 0x200, kTermLabel = 0x300;
        // Operand flags.
        static constexpr uint32_t kOpenBracket = 1, kCloseBracket = 2, kPlus = 4, kMinus = 8,
                                  kHasTerm = 0x10, kRegister = 0x100;
        // Set in `invalid` when the text can never make a valid instruction.
        static constexpr uint32_t kTooManyOperands = 1, kTooManyTerms = 2, kTooManySigns = 4;

        struct tTerm {
            uint32_t type;
            uint32_t flags;
            uint32_t start;  // token position in the text, end exclusive
            uint32_t end;
            int64_t value;  // a number (at most 32 bits), register number or label position
            int32_t sign;   // +1, or -1 when a '-' stands before the term
        };
        struct tOperand {
            tTerm terms[kMaxTerms];
            uint32_t flags;
            uint32_t termCount;
            int64_t value;  // evaluated without wrapping: each field checks its own range
        };

        uint32_t kind;
        uint32_t textStart;
        uint32_t textEnd;
        uint32_t opcode;
        tOperand operands[kMaxOperands];
        uint32_t currentOperand;
        uint32_t operandCount;
        uint32_t position;
        uint32_t invalid;  // k* bits above; 0 for a well-formed item
    };

    // Label text -> byte position it stands for.
    using tLabelMap = std::map<std::string, uint32_t>;

    static constexpr uint32_t kMaxTiles = 64;
    static constexpr uint32_t kGenerations = 4;
    // Most results nobody has taken that one generation table holds; further new ids are
    // refused until it rotates, unless a caller waits for them.
    static constexpr size_t kMaxCallerIdsPerGeneration = 4096;
    static constexpr uint32_t kNoInstance = 0xFFFFFFFFu;  // NewClassInstanceId: none free
    static constexpr uint32_t kMaxInstance = 0xFFFF;      // instance ids are 16 bits in a cmi

    // Holds a framework mutex (ZoThread::CreateMutex) for a scope.
    class Lock {
    public:
        explicit Lock(pthread_mutex_t* mutex);
        ~Lock();
        Lock(Lock const&) = delete;
        Lock& operator=(Lock const&) = delete;

    private:
        pthread_mutex_t* m_Mutex;
    };

    ZoReptile();
    ~ZoReptile();  // also does what Exit does when Exit was not called
    ZoReptile(ZoReptile const&) = delete;
    ZoReptile& operator=(ZoReptile const&) = delete;

    // Copies the configuration and builds the pool (a second Init rebuilds it). False when the
    // tile count is not a power of two (0 passes: a VM without tiles).
    bool Init(tVMConfiguration& config);
    // Empties the handler list, frees the pool and the tile mutex. Always true.
    bool Exit();

    bool AddReptileHandler(ZiReptileHandler* handler);  // calls handler->SetVM(this)
    bool RemoveReptileHandler(ZiReptileHandler* handler);
    bool RemoveAllReptileHandlers();

    // A clean free tile (flags, caller words, registers, program counter and flag word 0,
    // default priority, default time slice), marked pending; null when none is free. Created
    // by a member call of a received tile's lineage, it joins the lineage (see below), and is
    // null when the lineage may create no more.
    tReplicativeTile* CreateTile(ZiReptileHandler* handler);
    // Frees the tile (length 0). Freeing a free tile does nothing. Always true. The tile
    // Process is running at that moment, destroyed from anywhere but a member call it makes, is
    // only marked: Process frees it when its turn ends (within its time slice, or at the end of
    // the Process call), so a CreateTile right after does not get it back; the caller must not
    // use it again. This is how another thread stops a local tile that loops for ever.
    bool DestroyTile(tReplicativeTile* tile);
    // With a tile: its handler decides, or without handler it runs here; returns null. With
    // null: the ready tile that has waited longest (it goes behind the others), or null.
    tReplicativeTile* ScheduleTile(tReplicativeTile* tile);
    // Schedules the tile as ScheduleTile does and tells what became of it: false when its
    // handler could not carry it out and freed it (a tile for a peer that could not be sent),
    // true when it runs here or its handler took it.
    bool DispatchTile(tReplicativeTile* tile);
    // Ready to run here, behind the tiles already ready (one already ready keeps its place).
    void FlagTileExecution(tReplicativeTile* tile);
    // From ready to pending (parked).
    void FlagTilePending(tReplicativeTile* tile);

    // One step: see eProcessMode. First frees the received tiles whose life is over, then
    // runs tiles until the processing budget is spent or no tile is ready.
    void Process(uint32_t mode);

    // Tiles from peers. A handler takes every tile that arrives from a peer with
    // CreateReceivedTile. That tile heads a lineage: every tile that a member call made by a
    // tile of the lineage creates on this thread (replies included) joins it and carries its
    // peer key. A lineage may create tilesPerReceivedTile tiles in all, after that CreateTile
    // returns null for it, so one received tile cannot become a flood of frames. Its tiles are
    // freed receivedTileLifeMs after the received tile was created, wherever they are, so a
    // looping or parked tile does not hold the pool. The tiles of a lineage belong to the thread
    // that runs Process.
    //
    // A clean tile as from CreateTile, flagged received, with the handler and the peer key (any
    // value that names the peer, e.g. PeerKey of its caller words). Null when no tile is free or
    // when the peer's lineages already hold maxLive tiles (0: no bound).
    tReplicativeTile* CreateReceivedTile(ZiReptileHandler* handler, uint64_t peer,
                                         uint32_t maxLive);
    // Live tiles of the peer's lineages.
    uint32_t PeerTileCount(uint64_t peer) const;
    // Frees every live tile of the peer's lineages (its connection closed); how many.
    uint32_t DestroyPeerTiles(uint64_t peer);
    static constexpr uint64_t PeerKey(uint32_t callerWord1, uint32_t callerWord2) {
        return (uint64_t{callerWord1} << 32) | callerWord2;
    }

    // Caller ids of synchronous calls. A result whose id is awaited (ExpectCallerId or a running
    // WaitCallerId) stays until its caller takes it or stops waiting, however often generations
    // rotate. A result nobody awaits lives in the generation that stored it and the next one
    // (generations rotate every callerIdPeriodMs under eProcessAll/eProcessHandlers, never
    // under eProcessTiles) or until a caller takes it, whichever comes first. A call whose
    // caller gave up (WaitCallerId ended without its result after ExpectCallerId) never answers
    // another call, in any mode: its late result is dropped, and NewCallerId skips its id until
    // that result came (the last kMaxCallerIdsPerGeneration such ids are remembered).
    uint32_t NewCallerId();  // 1, 2, 3, ... wrapping, skipping the ids above
    // Stores the value under the id: an awaited id's value is always kept (such ids are bounded
    // by the calling threads); any other goes to the current generation, and a new one is
    // refused while that generation already holds kMaxCallerIdsPerGeneration ids.
    void SignalCallerId(uint32_t callerId, uint32_t value);
    // Marks the id as awaited before its call is sent, so that a result that comes before
    // WaitCallerId begins is kept too; the caller then calls WaitCallerId for it. A result
    // stored under the id before (an earlier call's) is dropped. `via`: the handler that sends
    // the call (see LoseCallerIds).
    void ExpectCallerId(uint32_t callerId, ZiReptileHandler const* via = nullptr);
    // The connection over which `via` sent calls is lost: no result can come for the ids
    // expected through it and not answered yet, so their waits end at once (WaitCallerId false,
    // lost set) and a result that still came for one is dropped.
    void LoseCallerIds(ZiReptileHandler const* via);
    // The call of an id marked with ExpectCallerId was never sent: the id is no longer awaited,
    // and, as no result can come, nothing is kept against it.
    void ForgetCallerId(uint32_t callerId);
    // Awaits the id: polls until its result is kept or in the current or the previous
    // generation (true, value set, and the result leaves the table), its connection was lost
    // (false, *lost set when given) or timeoutUs passes (false, value untouched); then the id
    // is no longer awaited and a result kept for it is dropped. 0 polls once; a time-out beyond
    // any real wait (UINT64_MAX) waits as long as it takes.
    bool WaitCallerId(uint32_t callerId, uint64_t timeoutUs, uint32_t& value,
                      bool* lost = nullptr);

    // Registry of callable objects.
    uint32_t NewClassInstanceId(ZoReptileProxy* proxy, uint32_t classHash);  // or kNoInstance
    void DeleteClassInstanceId(uint32_t classHash, int instance);
    uint32_t UpdateClassInstanceId(ZoReptileProxy* proxy, uint32_t newInstance);  // or kNoInstance
    ZoReptileProxy* FindClassInstance(uint32_t classHash, uint32_t instance);

    // Forging: one instruction at byte position pos, or appended when pos is -1. Nothing is
    // written when pos is below -1 or the instruction would end beyond the tile's maxLength.
    // Bytes between the old length and pos become 0.
    void ForgeOp_Nop(int pos, tReplicativeTile* tile);
    void ForgeOp_Jmp(int pos, tReplicativeTile* tile, uint16_t target);
    void ForgeOp_Yield(int pos, tReplicativeTile* tile);
    void ForgeOp_Restart(int pos, tReplicativeTile* tile, uint16_t target);
    void ForgeOp_Mov(int pos, tReplicativeTile* tile, tReplicativeTile::tOpMov* operands);
    void ForgeOp_MovL(int pos, tReplicativeTile* tile, tReplicativeTile::tOpMov* operands);
    void ForgeOp_Ret(int pos, tReplicativeTile* tile);
    void ForgeOp_Call_Member(int pos, tReplicativeTile* tile,
                             tReplicativeTile::tOpCallInstanceMemberClassHash* header,
                             uint32_t const* arguments);
    void ForgeOp_Refresh_MemberField(
        int pos, tReplicativeTile* tile,
        tReplicativeTile::tOpRefreshInstanceMemberFieldClassHash* header, void const* data);
    // Any instruction, operands raw (literal, target or operand words), at pos or appended.
    // True when written.
    bool ForgeRaw(int64_t pos, tReplicativeTile* tile, uint8_t opcode, uint8_t const* operands,
                  uint32_t operandBytes);
    // Raw bytes (data behind the code), at pos or appended. True when written.
    bool ForgeData(int64_t pos, tReplicativeTile* tile, void const* data, uint32_t size);
    // Grows the image's allocation to at least capacity bytes (not beyond maxLength); the
    // length is unchanged. False when it cannot.
    bool ReserveImage(tReplicativeTile* tile, uint32_t capacity);

    // Assembler. ILAssemble writes the program from image position 0 (the old bytes behind it stay)
    // and appends "\nnop\n" to the caller's text. A token ended by ':' is a label wherever it
    // stands on its line; every label defined since the previous mnemonic names the next
    // instruction. A mnemonic's name where an instruction begun on the same line waits for an
    // operand names a label ("jmp ret"); elsewhere it begins the next instruction. A register name
    // is always the register (a label "r5:" cannot be reached). An instruction that cannot be
    // encoded (undefined label, unknown token, register above 31, direct position out of range,
    // more than 16 operands or 2 terms, operand count that does not match the instruction, two
    // signs before one term ("3-+5"), cmi count above 12, rmfi size other than 4 bytes per data
    // operand, target above 0xFFFF, a number or sum that does not fit its field: literals and
    // argument words take -2^31..2^32-1, movl8 -128..255, the others no negative value; a register
    // or bracket in a field that takes a number: a jump target, a literal, a cmi/rmfi field) is
    // dropped; its reserved bytes are 0 (nop).
    void ILAssemble(zaos::string& text, tReplicativeTile* tile);
    // Evaluates the item's operands; false when one cannot be (undefined label, bad token, a
    // number above 32 bits).
    bool ILOpParseBlocks(zaos::string& text, tOpBlockDesc* item, tLabelMap& labels);
    // Writes the instruction the item describes at its position; false when the item does not
    // make a valid instruction or does not fit.
    bool ILForgeOp(tOpBlockDesc* item, tReplicativeTile* tile);

    // Tables of the assembler.
    static tOpCodeDesc const& OpCodeDesc(uint32_t opcode);  // opcode below eOpCount
    static uint32_t InstructionSize(uint32_t opcode, uint32_t operandCount);
    static char const* Mnemonic(uint32_t opcode);               // null above 49
    int MnemonicOpCode(char const* text, size_t length) const;  // -1 when none
    uint8_t SeparatorCode(char c) const { return m_Separators[static_cast<uint8_t>(c)]; }

    // Observers.
    tVMConfiguration const& GetConfiguration() const { return m_Config; }
    ZoReptileGenesis* GetGenesis() const { return m_Genesis.get(); }
    tReplicativeTile* GetTile(uint32_t index) const;  // null outside the pool
    uint64_t GetReadyMask() const { return m_ReadyMask.load(); }
    uint64_t GetPendingMask() const { return m_PendingMask.load(); }
    uint32_t GetGeneration() const { return m_Generation.load(); }
    // The next NewCallerId returns last + 1 (wrapping): stages a long run's wrap.
    void PresetCallerIdCounter(uint32_t last) { m_CallerIdCounter.store(last); }
    uint32_t GetDefaultPriority() const { return m_DefaultPriority; }

private:
    enum class eStep { Continue, Yield, End, Gone };

    // One received tile with the tiles it made; free while live is 0.
    struct tLineage {
        uint64_t peer;
        uint64_t endMs;      // when its tiles are freed
        uint32_t tilesLeft;  // creations still allowed; kUnbounded: no bound
        uint32_t live;       // live tiles
    };
    static constexpr uint32_t kUnbounded = 0xFFFFFFFFu;
    // The lineage (index + 1, 0 none) of the tile whose member call runs on this thread.
    struct tCalling {
        ZoReptile const* vm;
        uint32_t lineage;
    };
    // This thread's record. Its thread_local is reached only in the file that defines it: from
    // another file GCC reaches it with an initial-exec add that the linker turns into a lea, and
    // at -O2 UBSan's null check of its address then tests flags that add no longer sets.
    static tCalling& Calling();
    class CallingScope;

    static constexpr uint32_t kNotRunning = 0xFFFFFFFFu;

    tReplicativeTile* PickReady();
    void Requeue(tReplicativeTile const* tile);  // behind every ready tile
    tReplicativeTile* BeginTurn(uint64_t now);
    void EndTurn(tReplicativeTile* tile, eStep step);
    void GiveUp(uint32_t callerId);  // under the caller-id mutex
    void RotateGenerations();
    bool TakeCallerId(uint32_t callerId, uint32_t& value);  // under the caller-id mutex
    tReplicativeTile* TakeFreeTile();                       // under the tile mutex
    void CleanTile(tReplicativeTile* tile, ZiReptileHandler* handler);
    void FreeTileLocked(tReplicativeTile* tile);   // under the tile mutex
    void ReleaseTile(tReplicativeTile* tile);      // the masks part of FreeTileLocked
    void LeaveLineage(tReplicativeTile* tile);     // under the tile mutex
    uint32_t CountPeerTiles(uint64_t peer) const;  // under the tile mutex
    template <class Match>
    uint32_t FreeLineageTiles(Match match);
    bool InUse(tReplicativeTile const* tile) const;
    bool IsReady(tReplicativeTile const* tile) const;
    uint64_t Bit(tReplicativeTile const* tile) const { return uint64_t{1} << tile->index; }
    // Runs up to maxInstructions of the tile, stopping early after a call, at the end of its
    // turn or when it ends.
    eStep Execute(tReplicativeTile* tile, uint32_t maxInstructions);
    eStep CallMember(tReplicativeTile* tile, uint32_t pc);
    eStep RefreshField(tReplicativeTile* tile, uint32_t pc);
    uint8_t* Reserve(int64_t pos, tReplicativeTile* tile, uint32_t size);
    void FreePool();
    void Unregister(uint64_t key);  // under the registry mutex
    void BuildAssemblerTables();

    tVMConfiguration m_Config;
    std::unique_ptr<ZoReptileGenesis> m_Genesis;
    uint64_t m_RunStart;
    uint32_t m_DefaultPriority;
    std::atomic<uint64_t> m_ReadySerial;            // the next place in the ready queue
    std::atomic<uint64_t> m_ReadyOrder[kMaxTiles];  // each tile's place
    uint32_t m_Running;                  // tile in its turn, or kNotRunning; under the tile mutex
    std::atomic<uint64_t> m_DoomedMask;  // destroyed in its turn: freed when it ends
    std::atomic<uint32_t> m_CallerIdCounter;
    std::atomic<uint32_t> m_Generation;
    uint64_t m_LastRotationMs;
    std::atomic<uint64_t> m_ReadyMask;
    std::atomic<uint64_t> m_PendingMask;
    std::atomic<uint64_t> m_FreeMask;  // changed under the tile mutex when taken
    uint64_t m_PoolMask;
    uint32_t m_TileCount;
    tReplicativeTile* m_Tiles;
    ZoLinkList m_Handlers;
    pthread_mutex_t* m_TileMutex;
    tLineage m_Lineages[kMaxTiles];        // under the tile mutex
    std::atomic<uint32_t> m_LiveLineages;  // records with live tiles
    pthread_mutex_t* m_CallerIdMutex;
    pthread_mutex_t* m_RegistryMutex;
    std::map<uint64_t, ZoReptileProxy*> m_Registry;
    std::map<uint32_t, uint32_t> m_LowestFreeHint;  // class hash -> every id below is taken
    std::map<uint32_t, uint32_t> m_CallerIds[kGenerations];
    // Ids of calls whose callers wait or will wait: their result once it came, the handler
    // that sends the call, and whether its connection was lost before the result came.
    struct tAwaited {
        std::optional<uint32_t> value;
        ZiReptileHandler const* via = nullptr;
        bool lost = false;
    };
    std::map<uint32_t, tAwaited> m_Awaited;
    // Ids whose callers gave up and whose results did not come yet, oldest first in the order.
    std::set<uint32_t> m_GivenUp;
    std::deque<uint32_t> m_GivenUpOrder;
    std::map<std::string, uint8_t> m_Mnemonics;
    uint8_t m_Separators[256];
};
