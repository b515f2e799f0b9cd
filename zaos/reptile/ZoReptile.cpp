// The VM's pool, scheduling, Process loop, caller ids and registry. The interpreter is in
// ZoReptileInterpreter.cpp, forging and the assembler in ZoReptileAssembler.cpp.
#include "zaos/reptile/ZoReptile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "zaos/os/ZoDelay.h"
#include "zaos/os/ZoThread.h"
#include "zaos/reptile/ZoReptileGenesis.h"

namespace {

// Instructions run between two clock reads when no call or turn change forces one. Plain
// instructions take nanoseconds, so budgets and slices hold to within about a microsecond.
constexpr uint32_t kInstructionsPerClockRead = 128;
constexpr uint32_t kInitialImageSize = 32;
// WaitCallerId yields for this long, then sleeps between polls so that a long wait leaves the
// processor to the thread that runs Process.
constexpr uint64_t kWaitSpinUs = 1000;
constexpr uint32_t kWaitSleepUs = 100;

pthread_mutex_t* NewMutex() {
    return ZoThread::CreateMutex(ZoThreadDriver::tMutexParam{false});
}

}  // namespace

ZoReptile::tCalling& ZoReptile::Calling() {
    static thread_local tCalling calling{nullptr, 0};
    return calling;
}

ZoReptile::Lock::Lock(pthread_mutex_t* mutex) : m_Mutex(mutex) {
    ZoThread::LockMutex(m_Mutex);
}

ZoReptile::Lock::~Lock() {
    ZoThread::UnlockMutex(m_Mutex);
}

// ---- construction -----------------------------------------------------------------------------

ZoReptile::ZoReptile()
    : m_Config(),
      m_RunStart(0),
      m_DefaultPriority(1),
      m_ReadySerial(0),
      m_ReadyOrder{},
      m_Running(kNotRunning),
      m_DoomedMask(0),
      m_CallerIdCounter(0),
      m_Generation(0),
      m_LastRotationMs(0),
      m_ReadyMask(0),
      m_PendingMask(0),
      m_FreeMask(0),
      m_PoolMask(0),
      m_TileCount(0),
      m_Tiles(nullptr),
      m_TileMutex(nullptr),
      m_Lineages(),
      m_LiveLineages(0),
      m_CallerIdMutex(NewMutex()),
      m_RegistryMutex(NewMutex()) {
    BuildAssemblerTables();
    // Registers itself as class 0, instance 0: the registry must exist first.
    m_Genesis.reset(new ZoReptileGenesis(this));
}

ZoReptile::~ZoReptile() {
    m_Genesis.reset();
    Exit();
    ZoThread::DestroyMutex(m_RegistryMutex);
    ZoThread::DestroyMutex(m_CallerIdMutex);
}

bool ZoReptile::Init(tVMConfiguration& config) {
    m_Config = config;
    if ((m_Config.tileCount & (m_Config.tileCount - 1)) != 0) return false;
    if (m_Config.tileCount > kMaxTiles) m_Config.tileCount = kMaxTiles;
    FreePool();

    m_TileCount = m_Config.tileCount;
    m_Tiles = m_TileCount > 0 ? new tReplicativeTile[m_TileCount] : nullptr;
    for (uint32_t i = 0; i < m_TileCount; ++i) {
        tReplicativeTile& tile = m_Tiles[i];
        std::memset(&tile, 0, sizeof(tile));
        tile.index = i;
        tile.priority = m_DefaultPriority;
        tile.timeSlice = tReplicativeTile::kDefaultTimeSliceUs;
        tile.image = static_cast<uint8_t*>(std::calloc(kInitialImageSize, 1));
        tile.capacity = tile.image != nullptr ? kInitialImageSize : 0;
        tile.maxLength = m_Config.maxImageSize;
    }
    m_PoolMask = m_TileCount == kMaxTiles ? ~uint64_t{0} : (uint64_t{1} << m_TileCount) - 1;
    m_FreeMask.store(m_PoolMask);
    m_ReadyMask.store(0);
    m_PendingMask.store(0);
    m_DoomedMask.store(0);
    m_Running = kNotRunning;
    m_CallerIdCounter.store(0);
    m_Generation.store(0);
    m_TileMutex = NewMutex();
    m_LastRotationMs = ZoDelay::GetTickMs();
    m_RunStart = ZoDelay::GetTickUs();
    return true;
}

bool ZoReptile::Exit() {
    RemoveAllReptileHandlers();
    FreePool();
    return true;
}

void ZoReptile::FreePool() {
    for (uint32_t i = 0; i < m_TileCount; ++i) std::free(m_Tiles[i].image);
    delete[] m_Tiles;
    m_Tiles = nullptr;
    m_TileCount = 0;
    m_PoolMask = 0;
    m_FreeMask.store(0);
    m_ReadyMask.store(0);
    m_PendingMask.store(0);
    m_DoomedMask.store(0);
    std::fill(std::begin(m_Lineages), std::end(m_Lineages), tLineage{});
    m_LiveLineages.store(0);
    if (m_TileMutex != nullptr) {
        ZoThread::DestroyMutex(m_TileMutex);
        m_TileMutex = nullptr;
    }
}

tReplicativeTile* ZoReptile::GetTile(uint32_t index) const {
    return index < m_TileCount ? &m_Tiles[index] : nullptr;
}

// ---- handlers ---------------------------------------------------------------------------------

bool ZoReptile::AddReptileHandler(ZiReptileHandler* handler) {
    handler->SetVM(this);
    m_Handlers.Add(handler);
    return true;
}

bool ZoReptile::RemoveReptileHandler(ZiReptileHandler* handler) {
    m_Handlers.Remove(handler);
    return true;
}

bool ZoReptile::RemoveAllReptileHandlers() {
    m_Handlers.Clear();
    return true;
}

// ---- tiles ------------------------------------------------------------------------------------

bool ZoReptile::InUse(tReplicativeTile const* tile) const {
    return (m_FreeMask.load() & Bit(tile)) == 0;
}

bool ZoReptile::IsReady(tReplicativeTile const* tile) const {
    return (m_ReadyMask.load() & Bit(tile)) != 0;
}

// The free mask is the one record of which tiles are free: a tile is taken under the tile mutex
// and freeing gives it back last. Deriving it from the ready and pending masks instead could see
// a tile between FlagTilePending's two steps as free.
tReplicativeTile* ZoReptile::TakeFreeTile() {
    uint64_t const free = m_FreeMask.load() & m_PoolMask;
    if (free == 0) return nullptr;
    tReplicativeTile* tile = &m_Tiles[__builtin_ctzll(free)];
    m_PendingMask.fetch_or(Bit(tile));
    m_FreeMask.fetch_and(~Bit(tile));
    return tile;
}

// A used tile keeps nothing of its previous life but its image buffer (and its lineage and
// peer, which are set under the tile mutex).
void ZoReptile::CleanTile(tReplicativeTile* tile, ZiReptileHandler* handler) {
    tile->flags = 0;
    tile->callerWord1 = 0;
    tile->callerWord2 = 0;
    tile->priority = m_DefaultPriority;
    tile->handler = handler;
    tile->timeSlice = tReplicativeTile::kDefaultTimeSliceUs;
    tile->pc = 0;
    tile->flagWord = 0;
    std::memset(tile->r, 0, sizeof(tile->r));
    tile->length = 0;
    tile->maxLength = m_Config.maxImageSize;
    tile->sliceStart = 0;
}

// A tile made by a member call of a lineage's tile joins that lineage and spends one of its
// creations; a lineage that has none left, or whose tiles were all freed, makes no more.
tReplicativeTile* ZoReptile::CreateTile(ZiReptileHandler* handler) {
    if (m_TileMutex == nullptr) return nullptr;
    tCalling const& calling = Calling();
    uint32_t const lineage = calling.vm == this ? calling.lineage : 0;
    tReplicativeTile* tile = nullptr;
    {
        Lock const lock(m_TileMutex);
        tLineage* const joined = lineage != 0 ? &m_Lineages[lineage - 1] : nullptr;
        if (joined != nullptr && (joined->live == 0 || joined->tilesLeft == 0)) return nullptr;
        tile = TakeFreeTile();
        if (tile == nullptr) return nullptr;
        tile->lineage = lineage;
        tile->peer = 0;
        if (joined != nullptr) {
            if (joined->tilesLeft != kUnbounded) --joined->tilesLeft;
            ++joined->live;
            tile->peer = joined->peer;
        }
    }
    CleanTile(tile, handler);
    return tile;
}

tReplicativeTile* ZoReptile::CreateReceivedTile(ZiReptileHandler* handler, uint64_t peer,
                                                uint32_t maxLive) {
    if (m_TileMutex == nullptr) return nullptr;
    tReplicativeTile* tile = nullptr;
    {
        Lock const lock(m_TileMutex);
        if (maxLive != 0 && CountPeerTiles(peer) >= maxLive) return nullptr;
        // Every record in use has a live tile of its own, so one is free whenever a tile is.
        tLineage* const record = std::find_if(std::begin(m_Lineages), std::end(m_Lineages),
                                              [](tLineage const& l) { return l.live == 0; });
        if (record == std::end(m_Lineages)) return nullptr;
        tile = TakeFreeTile();
        if (tile == nullptr) return nullptr;
        uint64_t const life = m_Config.receivedTileLifeMs;
        uint32_t const tiles = m_Config.tilesPerReceivedTile;
        *record = tLineage{peer, life != 0 ? ZoDelay::GetTickMs() + life : UINT64_MAX,
                           tiles != 0 ? tiles : kUnbounded, 1};
        m_LiveLineages.fetch_add(1);
        tile->lineage = static_cast<uint32_t>(record - m_Lineages) + 1;
        tile->peer = peer;
    }
    CleanTile(tile, handler);
    tile->flags = tReplicativeTile::kReceived;
    return tile;
}

uint32_t ZoReptile::CountPeerTiles(uint64_t peer) const {
    uint32_t count = 0;
    for (tLineage const& l : m_Lineages) {
        if (l.live != 0 && l.peer == peer) count += l.live;
    }
    return count;
}

uint32_t ZoReptile::PeerTileCount(uint64_t peer) const {
    if (m_TileMutex == nullptr) return 0;
    Lock const lock(m_TileMutex);
    return CountPeerTiles(peer);
}

// Frees, under the tile mutex, every live tile whose lineage matches.
template <class Match>
uint32_t ZoReptile::FreeLineageTiles(Match match) {
    if (m_TileMutex == nullptr) return 0;
    uint32_t freed = 0;
    Lock const lock(m_TileMutex);
    for (uint32_t i = 0; i < m_TileCount; ++i) {
        tReplicativeTile* tile = &m_Tiles[i];
        if (tile->lineage == 0 || !InUse(tile) || !match(m_Lineages[tile->lineage - 1])) continue;
        LeaveLineage(tile);
        ReleaseTile(tile);
        ++freed;
    }
    return freed;
}

uint32_t ZoReptile::DestroyPeerTiles(uint64_t peer) {
    return FreeLineageTiles([peer](tLineage const& l) { return l.peer == peer; });
}

void ZoReptile::LeaveLineage(tReplicativeTile* tile) {
    tLineage& lineage = m_Lineages[tile->lineage - 1];
    tile->lineage = 0;
    if (lineage.live > 0 && --lineage.live == 0) m_LiveLineages.fetch_sub(1);
}

// A member call of the running tile may free it at once (Process looks at its serial after the
// call). Any other caller may not free the tile Process runs: under the tile mutex, where
// Process records which tile runs, it marks it and the end of the tile's turn frees it. Both
// free under the mutex: a tile freed between another caller's look and its mark would keep the
// mark, and the end of the turn would free the tile's next owner.
bool ZoReptile::DestroyTile(tReplicativeTile* tile) {
    if (tile == nullptr || tile->index >= m_TileCount || &m_Tiles[tile->index] != tile ||
        !InUse(tile)) {
        return true;
    }
    bool const fromMemberCall = Calling().vm == this;
    Lock const lock(m_TileMutex);
    if (!InUse(tile)) return true;
    if (!fromMemberCall && m_Running == tile->index) {
        m_DoomedMask.fetch_or(Bit(tile));
    } else {
        FreeTileLocked(tile);
    }
    return true;
}

void ZoReptile::FreeTileLocked(tReplicativeTile* tile) {
    if (tile->lineage != 0) LeaveLineage(tile);
    ReleaseTile(tile);
}

// A freed tile loses its mark: the next owner's tile never carries an old one.
void ZoReptile::ReleaseTile(tReplicativeTile* tile) {
    tile->length = 0;
    ++tile->serial;
    m_PendingMask.fetch_and(~Bit(tile));
    m_ReadyMask.fetch_and(~Bit(tile));
    m_DoomedMask.fetch_and(~Bit(tile));
    m_FreeMask.fetch_or(Bit(tile));
}

tReplicativeTile* ZoReptile::ScheduleTile(tReplicativeTile* tile) {
    if (tile == nullptr) return PickReady();
    DispatchTile(tile);
    return nullptr;
}

bool ZoReptile::DispatchTile(tReplicativeTile* tile) {
    if (tile == nullptr) return false;
    if (tile->handler != nullptr) return tile->handler->ScheduleTile(this, tile);
    FlagTileExecution(tile);
    return true;
}

// A tile already ready keeps its place in the queue.
void ZoReptile::FlagTileExecution(tReplicativeTile* tile) {
    if (!IsReady(tile)) Requeue(tile);
    // Ready first, pending second: the tile never looks unused in between.
    m_ReadyMask.fetch_or(Bit(tile));
    m_PendingMask.fetch_and(~Bit(tile));
}

void ZoReptile::FlagTilePending(tReplicativeTile* tile) {
    m_PendingMask.fetch_or(Bit(tile));
    m_ReadyMask.fetch_and(~Bit(tile));
}

void ZoReptile::Requeue(tReplicativeTile const* tile) {
    m_ReadyOrder[tile->index].store(m_ReadySerial.fetch_add(1));
}

// The ready tile that has waited longest (the lowest place; compared by difference, so a place
// counter that wrapped still orders them); it goes behind the others.
tReplicativeTile* ZoReptile::PickReady() {
    uint64_t ready = m_ReadyMask.load() & m_PoolMask;
    if (ready == 0) return nullptr;
    uint32_t best = static_cast<uint32_t>(__builtin_ctzll(ready));
    uint64_t bestPlace = m_ReadyOrder[best].load();
    for (ready &= ready - 1; ready != 0; ready &= ready - 1) {
        uint32_t const index = static_cast<uint32_t>(__builtin_ctzll(ready));
        uint64_t const place = m_ReadyOrder[index].load();
        if (static_cast<int64_t>(place - bestPlace) < 0) {
            best = index;
            bestPlace = place;
        }
    }
    tReplicativeTile* tile = &m_Tiles[best];
    Requeue(tile);
    return tile;
}

// The next ready tile, recorded as running under the tile mutex (a tile DestroyTile freed is no
// longer ready, one it finds running it leaves to EndTurn); null when none.
tReplicativeTile* ZoReptile::BeginTurn(uint64_t now) {
    tReplicativeTile* tile = nullptr;
    {
        Lock const lock(m_TileMutex);
        tile = PickReady();
        if (tile == nullptr) return nullptr;
        m_Running = tile->index;
    }
    tile->sliceStart = now;
    return tile;
}

// A tile whose turn ended still ready goes behind the tiles flagged during its turn; one that
// ended, or that another thread destroyed meanwhile, is freed now. Freed only once it no
// longer shows as running: until then every mark set on it is meant for this very tile.
void ZoReptile::EndTurn(tReplicativeTile* tile, eStep step) {
    if (step == eStep::Continue || step == eStep::Yield) Requeue(tile);
    Lock const lock(m_TileMutex);
    m_Running = kNotRunning;
    if (step == eStep::End || (m_DoomedMask.load() & Bit(tile)) != 0) FreeTileLocked(tile);
}

// ---- Process ----------------------------------------------------------------------------------

void ZoReptile::Process(uint32_t mode) {
    if (mode == eProcessNothing) return;
    if (m_LiveLineages.load() != 0) {
        uint64_t const nowMs = ZoDelay::GetTickMs();
        FreeLineageTiles([nowMs](tLineage const& l) { return l.endMs <= nowMs; });
    }
    uint64_t now = ZoDelay::GetTickUs();
    if (mode == eProcessAll || mode == eProcessHandlers) {
        ZoLinkList::tListElement* cursor = m_Handlers.GetPos(0);
        void* item = nullptr;
        while (m_Handlers.Iterate(item, cursor)) {
            static_cast<ZiReptileHandler*>(item)->Process(static_cast<long>(now));
        }
        if (ZoDelay::GetTickMs() - m_LastRotationMs >= m_Config.callerIdPeriodMs) {
            RotateGenerations();
        }
        if (mode == eProcessHandlers) return;
    }
    if (m_TileCount == 0) return;

    tReplicativeTile* tile = BeginTurn(now);
    if (tile == nullptr) return;
    m_RunStart = now;
    for (;;) {
        eStep const step = Execute(tile, kInstructionsPerClockRead);
        now = ZoDelay::GetTickUs();
        bool const spent = now - m_RunStart >= m_Config.processingBudgetUs;
        if (spent || step != eStep::Continue || now - tile->sliceStart >= tile->timeSlice) {
            EndTurn(tile, step);
            if (spent) return;
            tile = BeginTurn(now);
            if (tile == nullptr) return;
        }
    }
}

// ---- caller ids -------------------------------------------------------------------------------

// An id whose caller gave up is skipped: its late result may still come, and would answer the
// new call.
uint32_t ZoReptile::NewCallerId() {
    Lock const lock(m_CallerIdMutex);
    uint32_t id = m_CallerIdCounter.fetch_add(1) + 1;
    while (m_GivenUp.count(id) != 0) id = m_CallerIdCounter.fetch_add(1) + 1;
    return id;
}

void ZoReptile::RotateGenerations() {
    uint32_t const g = m_Generation.load();
    uint32_t const stale = (g + 3) % kGenerations;  // two behind the new generation
    {
        Lock const lock(m_CallerIdMutex);
        m_CallerIds[stale].clear();
    }
    m_Generation.store((g + 1) % kGenerations);
    m_LastRotationMs = ZoDelay::GetTickMs();
}

void ZoReptile::SignalCallerId(uint32_t callerId, uint32_t value) {
    Lock const lock(m_CallerIdMutex);
    if (m_GivenUp.erase(callerId) != 0) return;  // nobody waits for it any more
    auto const awaited = m_Awaited.find(callerId);
    if (awaited != m_Awaited.end()) {
        // Kept out of the generations: no rotation drops it.
        if (!awaited->second.lost) awaited->second.value = value;
        return;
    }
    auto& table = m_CallerIds[m_Generation.load()];
    auto const found = table.find(callerId);
    if (found != table.end()) {
        found->second = value;
    } else if (table.size() < kMaxCallerIdsPerGeneration) {
        table.emplace(callerId, value);
    }
}

// A result stored under the id before its call went belongs to an earlier call of that id.
void ZoReptile::ExpectCallerId(uint32_t callerId, ZiReptileHandler const* via) {
    Lock const lock(m_CallerIdMutex);
    for (auto& table : m_CallerIds) table.erase(callerId);
    m_GivenUp.erase(callerId);
    m_Awaited[callerId] = tAwaited{std::nullopt, via, false};
}

void ZoReptile::LoseCallerIds(ZiReptileHandler const* via) {
    if (via == nullptr) return;
    Lock const lock(m_CallerIdMutex);
    for (auto& [id, awaited] : m_Awaited) {
        if (awaited.via == via && !awaited.value.has_value()) awaited.lost = true;
    }
}

// Bounded: past kMaxCallerIdsPerGeneration marks the oldest is forgotten.
void ZoReptile::ForgetCallerId(uint32_t callerId) {
    Lock const lock(m_CallerIdMutex);
    m_Awaited.erase(callerId);
}

void ZoReptile::GiveUp(uint32_t callerId) {
    if (!m_GivenUp.insert(callerId).second) return;
    m_GivenUpOrder.push_back(callerId);
    while (m_GivenUpOrder.size() > kMaxCallerIdsPerGeneration) {
        m_GivenUp.erase(m_GivenUpOrder.front());
        m_GivenUpOrder.pop_front();
    }
}

bool ZoReptile::TakeCallerId(uint32_t callerId, uint32_t& value) {
    // The generation is read on every poll: a wait longer than one period still finds a value
    // stored after one or more rotations.
    auto const awaited = m_Awaited.find(callerId);
    if (awaited != m_Awaited.end() && awaited->second.value.has_value()) {
        value = *awaited->second.value;
        awaited->second.value.reset();
        return true;
    }
    uint32_t const g = m_Generation.load();
    for (uint32_t const table : {g, (g + kGenerations - 1) % kGenerations}) {
        auto const found = m_CallerIds[table].find(callerId);
        if (found != m_CallerIds[table].end()) {
            value = found->second;
            m_CallerIds[table].erase(found);
            return true;
        }
    }
    return false;
}

bool ZoReptile::WaitCallerId(uint32_t callerId, uint64_t timeoutUs, uint32_t& value,
                             bool* lost) {
    uint64_t const start = ZoDelay::GetTickUs();
    bool expected = false;
    if (lost != nullptr) *lost = false;
    {
        Lock const lock(m_CallerIdMutex);
        expected = !m_Awaited.emplace(callerId, tAwaited{}).second;
    }
    for (;;) {
        uint64_t const waited = ZoDelay::GetTickUs() - start;
        {
            Lock const lock(m_CallerIdMutex);
            bool const taken = TakeCallerId(callerId, value);
            bool const gone = !taken && m_Awaited[callerId].lost;
            if (gone && lost != nullptr) *lost = true;
            if (taken || gone || waited >= timeoutUs) {
                m_Awaited.erase(callerId);
                if (!taken && expected) GiveUp(callerId);
                return taken;
            }
        }
        if (waited < kWaitSpinUs) {
            ZoThread::ZaosYield();
        } else {
            ZoDelay::SleepUs(kWaitSleepUs);
        }
    }
}

// ---- registry ---------------------------------------------------------------------------------

namespace {
uint64_t RegistryKey(uint32_t classHash, uint32_t instance) {
    return (uint64_t{classHash} << 32) | instance;
}
}  // namespace

// Every id of a class below its hint is taken, so registering many objects of one class costs
// a lookup each, not a walk over the ones before.
uint32_t ZoReptile::NewClassInstanceId(ZoReptileProxy* proxy, uint32_t classHash) {
    Lock const lock(m_RegistryMutex);
    uint32_t id = m_LowestFreeHint[classHash];
    for (auto it = m_Registry.lower_bound(RegistryKey(classHash, id));
         id <= kMaxInstance && it != m_Registry.end() && it->first == RegistryKey(classHash, id);
         ++it) {
        ++id;
    }
    m_LowestFreeHint[classHash] = id;
    if (id > kMaxInstance) return kNoInstance;
    m_Registry.emplace(RegistryKey(classHash, id), proxy);
    m_LowestFreeHint[classHash] = id + 1;
    return id;
}

void ZoReptile::Unregister(uint64_t key) {
    if (m_Registry.erase(key) == 0) return;
    uint32_t const classHash = static_cast<uint32_t>(key >> 32);
    uint32_t const id = static_cast<uint32_t>(key);
    auto const hint = m_LowestFreeHint.find(classHash);
    if (hint != m_LowestFreeHint.end() && id < hint->second) hint->second = id;
}

void ZoReptile::DeleteClassInstanceId(uint32_t classHash, int instance) {
    Lock const lock(m_RegistryMutex);
    Unregister(RegistryKey(classHash, static_cast<uint32_t>(instance)));
}

uint32_t ZoReptile::UpdateClassInstanceId(ZoReptileProxy* proxy, uint32_t newInstance) {
    Lock const lock(m_RegistryMutex);
    for (auto it = m_Registry.begin(); it != m_Registry.end(); ++it) {
        if (it->second != proxy) continue;
        uint64_t const key = RegistryKey(static_cast<uint32_t>(it->first >> 32), newInstance);
        if (m_Registry.count(key) != 0) return kNoInstance;
        Unregister(it->first);
        m_Registry.emplace(key, proxy);
        return newInstance;
    }
    return kNoInstance;
}

ZoReptileProxy* ZoReptile::FindClassInstance(uint32_t classHash, uint32_t instance) {
    Lock const lock(m_RegistryMutex);
    auto const found = m_Registry.find(RegistryKey(classHash, instance));
    return found != m_Registry.end() ? found->second : nullptr;
}
