// ZoLogger: configuration, logger table, logging calls and the entry ring.
// Formatting and the outputs are in ZoLoggerOutput.cpp.
#include "zaos/log/ZoLogger.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "zaos/files/ZoFile.h"
#include "zaos/os/ZoThread.h"
#include "zaos/serial/ZoUART.h"

// A single-entry table: id 0 with no logger means empty.
ZoLogger::tTable ZoLogger::g_Table = {0, nullptr};

namespace {

char const* Printable(char const* text) {
    return text != nullptr ? text : "(null)";
}

// 8 gives true, 12 gives false (12 & 11 is 8), 0 gives false.
bool IsPowerOfTwo(uint32_t n) {
    return n != 0 && (n & (n - 1)) == 0;
}

}  // namespace

// A null mutex marks a logger that is not initialised; Log, Clear and the counters check it.
ZoLogger::ZoLogger()
    : m_OutputType(0),
      m_LogCount(0),
      m_SeverityMask(0),
      m_ChannelMask(0),
      m_DroppedCount(0),
      m_pRingStorage(nullptr),
      m_bDropWhenFull(false),
      m_bImmediate(false),
      m_Id(0),
      m_pMutex(nullptr),
      m_pSerial(nullptr),
      m_pFile(nullptr),
      m_pEntries(nullptr),
      m_pSequences(nullptr),
      m_Mask(0),
      m_Capacity(0),
      m_WritePos(0),
      m_ReadPos(0),
      m_Overruns(0) {}

ZoLogger::~ZoLogger() {
    // A logger destroyed without Exit must not stay in the table or keep its texts.
    if (m_pMutex != nullptr || g_Table.logger == this) Exit();
}

// ---- Logger table ---------------------------------------------------------------------------

bool ZoLogger::InitAllLogger() {
    g_Table = {0, nullptr};
    return true;
}

// Returns 1 when the id is already linked, 2 when another logger holds the only slot, 0 on
// success. Id 0 always returns 1, since the empty table holds id 0.
uint32_t ZoLogger::LinkLogger(ZoLogger* logger, uint32_t id) {
    if (id == g_Table.id) return 1;
    if (g_Table.logger != nullptr) return 2;
    g_Table = {id, logger};
    return 0;
}

// Matches by id alone: the logger pointer is not checked.
bool ZoLogger::UnlinkLogger(uint32_t id) {
    if (id != g_Table.id) return false;
    g_Table = {0, nullptr};
    return true;
}

ZoLogger* ZoLogger::GetLogger(uint32_t id) {
    return id == g_Table.id ? g_Table.logger : nullptr;
}

// ---- Set-up ---------------------------------------------------------------------------------

bool ZoLogger::Init(tConfiguration const& config) {
    switch (LinkLogger(this, config.id)) {
        case 1:
            printf("ERROR: Request identifier is already used by another ZoLogger\n\r");
            return false;
        case 2:
            printf("ERROR: No more logger available, increase ZQLogger_MaxObject\n\r");
            return false;
        default:
            break;
    }
    // Initialised before but unlinked since: let go of what that set-up holds.
    if (m_pMutex != nullptr || m_pRingStorage != nullptr) ReleaseResources();
    m_Id = config.id;
    m_OutputType = config.outputType;
    // Relies on the immediate output types lying together in the enum, from serial to syslog.
    m_bImmediate =
        config.outputType >= kOutputSerialImmediate && config.outputType <= kOutputSyslogImmediate;
    m_LogCount = config.logCount;
    m_bDropWhenFull = config.dropWhenFull;
    m_SeverityMask.store(0);
    m_ChannelMask.store(0);
    m_DroppedCount.store(0);
    m_pSerial = nullptr;
    m_pFile = nullptr;

    // Multiplied in size_t, so a large count does not wrap in 32 bits.
    size_t const bytes = static_cast<size_t>(config.logCount) * sizeof(tRingBufferEntry);
    // A count that is not a power of two (or 0) leaves the storage null, so Init fails with the
    // allocation message.
    m_pRingStorage = IsPowerOfTwo(config.logCount) ? static_cast<uint8_t*>(malloc(bytes)) : nullptr;
    m_pSequences = m_pRingStorage != nullptr
                       ? new (std::nothrow) std::atomic<uint64_t>[config.logCount]
                       : nullptr;
    if (m_pSequences == nullptr) {
        printf(
            "ERROR: Failed to allocate or hook memory for %u logs, require a buffer of %zu "
            "bytes\n\r",
            config.logCount, bytes);
        TearDown();
        return false;
    }
    m_pEntries = reinterpret_cast<tRingBufferEntry*>(m_pRingStorage);
    // Each slot starts with its own index as sequence: slot i is free for position i.
    for (uint32_t i = 0; i < config.logCount; ++i) m_pSequences[i].store(i);
    // Positions index by mask: with a count of 8 the mask is 7 and position 13 uses slot 5.
    m_Mask = config.logCount - 1;
    // One slot is kept free: a count of 8 holds 7 entries, and a count of 1 holds none.
    m_Capacity = config.logCount - 1;
    m_WritePos.store(0);
    m_ReadPos.store(0);
    m_Overruns.store(0);
    m_pMutex = ZoThread::CreateMutex(ZoThreadDriver::tMutexParam{false});
    // Any failure here goes through TearDown, which also unlinks this logger from the table.
    if (m_pMutex == nullptr || !SetUpOutput(config)) {
        TearDown();
        return false;
    }
    return true;
}

// Fails for serial without a configuration, a factory node that is not a ZoUART, a file without a
// name, and syslog or unknown types. A file that does not open is reported but set-up still
// succeeds.
bool ZoLogger::SetUpOutput(tConfiguration const& config) {
    switch (config.outputType) {
        case kOutputSerial:
        case kOutputSerialImmediate: {
            if (config.serialConfig == nullptr) {
                printf(
                    "ERROR: Request log to serial port but no serial configuration provided\n\r");
                return false;
            }
            ZiNode* node = ZoNodeFactory::Create(zaos::string("ZoUART"), 0, nullptr);
            m_pSerial = dynamic_cast<ZoUART*>(node);
            if (m_pSerial == nullptr) {
                delete node;  // not a serial port (or none): nothing to write to
                return false;
            }
            m_pSerial->Watch(&m_SerialWatch);
            m_pSerial->Init(*config.serialConfig);
            return true;
        }
        case kOutputConsole:
        case kOutputConsoleImmediate:
        case kOutputNone:
            return true;
        case kOutputFile:
        case kOutputFileImmediate:
            if (config.fileName == nullptr) {
                printf("ERROR: Request log to file but no file name provided\n\r");
                return false;
            }
            // The ZoFile stays owned by the logger even when Open fails; ReleaseOutput closes and
            // deletes it.
            m_pFile = new ZoFile();
            if (!m_pFile->Open(zaos::string(config.fileName), ZoFile::eFileAccess::eFileAppend,
                               false)) {
                printf("ERROR: Cannot open log file %s\n\r", config.fileName);
            }
            return true;
        default:  // syslog has no output here; unknown types
            return false;
    }
}

void ZoLogger::TearDown() {
    if (g_Table.logger == this) g_Table = {0, nullptr};
    ReleaseResources();
}

bool ZoLogger::ReleaseResources() {
    // The mutex may not exist yet when a failed Init calls this, so the ring is then cleared
    // unlocked.
    if (m_pMutex != nullptr) Lock();
    ReleaseQueued();
    delete[] m_pSequences;
    m_pSequences = nullptr;
    m_pEntries = nullptr;
    free(m_pRingStorage);
    m_pRingStorage = nullptr;
    m_Mask = m_Capacity = 0;
    m_WritePos.store(0);
    m_ReadPos.store(0);
    m_Overruns.store(0);
    if (m_pMutex != nullptr) Unlock();
    // The output is released after the ring is emptied and the lock dropped.
    bool const result = ReleaseOutput();
    ZoThread::DestroyMutex(m_pMutex);
    m_pMutex = nullptr;
    return result;
}

bool ZoLogger::ReleaseOutput() {
    switch (m_OutputType) {
        case kOutputSerial:
        case kOutputSerialImmediate: {
            ZoUART* const serial = m_pSerial;
            // Returns false when there is nothing to release.
            if (serial == nullptr) return false;  // never made, or deleted by its factory
            m_pSerial = nullptr;
            serial->Unwatch(&m_SerialWatch);
            // The node is the logger's own (made at set-up): it leaves its factory's list here.
            serial->Exit();
            delete serial;
            return true;
        }
        case kOutputConsole:
        case kOutputConsoleImmediate:
        case kOutputNone:
            return true;
        case kOutputFile:
        case kOutputFileImmediate:
            if (m_pFile == nullptr) return false;
            m_pFile->Close();
            delete m_pFile;
            m_pFile = nullptr;
            return true;
        default:
            return false;
    }
}

bool ZoLogger::Exit() {
    // Clears the table only when both the logger and its id match.
    if (g_Table.logger == this && g_Table.id == m_Id) g_Table = {0, nullptr};
    m_DroppedCount.store(0);
    return ReleaseResources();
}

bool ZoLogger::SetSeverityLevel(uint32_t mask) {
    // Values of 32 and above are refused; others are stored as given.
    if (mask >= 32) return false;
    m_SeverityMask.store(mask, std::memory_order_relaxed);
    return true;
}

bool ZoLogger::Clear() {
    // Uninitialised: only the drop count exists to reset.
    if (m_pMutex == nullptr) {
        m_DroppedCount.store(0);
        return true;
    }
    Lock();
    ReleaseQueued();
    m_Overruns.store(0);
    m_DroppedCount.store(0);
    Unlock();
    return true;
}

uint32_t ZoLogger::GetQueuedCount() {
    if (m_pMutex == nullptr) return 0;
    uint64_t const read = m_ReadPos.load();
    uint64_t const written = m_WritePos.load();
    // Read without the lock, so the count may include entries claimed but not yet published; 0
    // when the read position is not behind.
    return written > read ? static_cast<uint32_t>(written - read) : 0;
}

uint32_t ZoLogger::GetOverrunCount() {
    if (m_pMutex == nullptr) return 0;
    return m_Overruns.load();
}

// ---- Queue ----------------------------------------------------------------------------------

void ZoLogger::ReleaseTexts(tRingBufferEntry& entry) {
    // Only the second parameter ever carries a copied text, as LogString stores it there.
    tParam& text = entry.params[1];
    if (text.kind != kParamText) return;
    free(reinterpret_cast<void*>(static_cast<uintptr_t>(text.value)));
    // Turned into a plain integer, so releasing the entry again frees nothing.
    text = {0, kParamInt32};
}

void ZoLogger::ReleaseQueued() {
    tRingBufferEntry entry;
    while (TakeOldest(entry)) ReleaseTexts(entry);
}

// Takers claim the oldest position on the read position, so the drain and producers evicting in
// overwrite mode never take one entry twice. An entry claimed but not yet published ends the
// take: the entries behind it wait for the next one.
bool ZoLogger::ClaimOldest(uint64_t& pos, uint64_t end) {
    if (m_pSequences == nullptr) return false;
    uint64_t read = m_ReadPos.load(std::memory_order_acquire);
    for (;;) {
        if (read >= end) return false;
        uint64_t const s = m_pSequences[read & m_Mask].load(std::memory_order_acquire);
        // A sequence of read + 1 marks the entry at read as ready; anything lower means empty or
        // not yet published.
        if (s < read + 1) return false;  // empty, or the oldest is still being filled
        if (s == read + 1 &&
            m_ReadPos.compare_exchange_weak(read, read + 1, std::memory_order_acq_rel)) {
            pos = read;
            return true;
        }
        // A higher sequence means another taker already moved past `read`, so the position is read
        // again.
        if (s != read + 1) read = m_ReadPos.load(std::memory_order_acquire);
    }
}

bool ZoLogger::TakeOldest(tRingBufferEntry& out, uint64_t end) {
    uint64_t pos;
    if (!ClaimOldest(pos, end)) return false;
    // Moving the entry by memcpy moves ownership of its text copy; the slot must no longer be
    // freed.
    memcpy(&out, &m_pEntries[pos & m_Mask], sizeof out);  // its text now belongs to out
    HandOn(pos);
    return true;
}

// True when room was made or found for the caller's log; false when that log is lost and counted.
bool ZoLogger::ClaimWhenFull() {
    if (m_bDropWhenFull) {
        // Counted only: a line per refused log would let logging that outpaces the output
        // grow the drain's work without a bound.
        m_DroppedCount.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (m_Capacity == 0) {
        // A one-slot ring holds nothing: each log overwrites itself.
        m_Overruns.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // Overwrite mode: the oldest entry is evicted, its text freed, and an overrun counted.
    tRingBufferEntry victim;
    if (TakeOldest(victim)) {
        ReleaseTexts(victim);
        m_Overruns.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    // The oldest is being filled or taken by a thread that may not run before this one returns.
    // A drain may have made room meanwhile; otherwise this log is the one lost.
    uint64_t const read = m_ReadPos.load(std::memory_order_acquire);
    // With capacity 7, write position 10 and read position 4, 6 < 7 leaves room.
    if (m_WritePos.load(std::memory_order_relaxed) - read < m_Capacity) return true;
    m_DroppedCount.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void ZoLogger::WriteImmediate(tRingBufferEntry& entry) {
    // The entry's text is freed right after output, since an immediate entry never enters the
    // ring.
    OutputLogEntry(this, &entry);
    ReleaseTexts(entry);
}

// ---- Logging calls --------------------------------------------------------------------------

bool ZoLogger::ReadPairs(tRingBufferEntry& entry, va_list args, bool& terminated) {
    // Arguments come as (size, value) pairs ending with kEndMarker, then one more word expected to
    // be kEndMarker2.
    tParam* p = entry.params;
    tParam* const end = entry.params + ZQLogger_MaxStringParam;
    for (;;) {
        uint32_t const size = va_arg(args, uint32_t);
        // Sizes 1, 2, 4 and 8 are bits 0, 1, 3 and 7 of 0x8B.
        if (__builtin_expect(size - 1u < 8u && ((0x8Bu >> (size - 1u)) & 1u) != 0, 1)) {
            // Sizes 1, 2 and 4 arrive promoted to 32 bits; only size 8 is read as 64 bits.
            tParam const value = size == 8 ? tParam{va_arg(args, uint64_t), kParamInt64}
                                           : tParam{va_arg(args, uint32_t), kParamInt32};
            if (p != end) *p++ = value;  // pairs past the 13th are read and ignored
            continue;
        }
        if (size == kEndMarker) break;
        printf(
            "Malformed log, potential error is that a string pointer parameter is not cast to "
            "&string[0]: size 0x%X Use ZQLog_<severity>String to log string\n\r\t%s",
            size, Printable(entry.format));
        return false;
    }
    uint32_t const n = static_cast<uint32_t>(p - entry.params);
    ClearSlots(entry, n, entry.count);
    // A wrong second marker does not refuse the log: it is still queued and warned about
    // afterwards.
    terminated = va_arg(args, uint32_t) == kEndMarker2;
    return true;
}

void ZoLogger::Log(eLoggingChannelId channel, uint32_t count, uint32_t severity, char const* format,
                   ...) {
    if (!Passes(channel, severity) || m_pMutex == nullptr) return;
    // More parameters than an entry holds: counted as dropped, never queued.
    if (count > ZQLogger_MaxStringParam) {
        m_DroppedCount.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Read and checked on the stack first: a claimed queue slot must be published, so a
    // malformed call is refused before it claims one.
    tRingBufferEntry parsed;
    parsed.format = format;
    parsed.count = count;
    parsed.severity = severity;
    va_list args;
    va_start(args, format);
    bool terminated = true;
    bool const wellFormed = ReadPairs(parsed, args, terminated);
    va_end(args);
    if (!wellFormed) return;

    tRingBufferEntry stackEntry;
    // A null entry means the log was refused.
    tSlot const slot = Claim(stackEntry);
    if (slot.entry != nullptr) {
        // Copies the header and the used parameters, at least two: count 5 copies five, count 0
        // copies two.
        uint32_t const used = count > 2 ? count : 2;
        memcpy(slot.entry, &parsed, offsetof(tRingBufferEntry, params) + used * sizeof(tParam));
        Publish(slot);
    }
    // The warning follows publishing, so the entry is logged anyway.
    if (!terminated) {
        printf(
            "Malformed log, potential error is that at least one float is not cast to "
            "double:\n\r\t%s",
            Printable(format));
    }
}

void ZoLogger::LogFloat(eLoggingChannelId channel, uint32_t count, uint32_t severity,
                        char const* format, ...) {
    if (!Passes(channel, severity)) return;
    if (count > ZQLogger_MaxStringParam) {
        m_DroppedCount.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    tRingBufferEntry stackEntry;
    tSlot const slot = Claim(stackEntry);
    tRingBufferEntry* e = slot.entry;
    if (e == nullptr) return;
    e->format = format;
    e->count = count;
    e->severity = severity;

    va_list args;
    va_start(args, format);
    for (uint32_t i = 0; i < count; ++i) {
        // Every argument is read as a double and stored as its bit pattern.
        double const d = va_arg(args, double);
        uint64_t bits;
        memcpy(&bits, &d, sizeof bits);
        e->params[i] = {bits, kParamDouble};
    }
    // The two words after the values must be the markers; otherwise the published entry is
    // followed by a warning.
    uint32_t const m1 = va_arg(args, uint32_t);
    uint32_t const m2 = va_arg(args, uint32_t);
    va_end(args);
    ClearSlots(*e, count, count);
    Publish(slot);
    if (m1 != kEndMarker || m2 != kEndMarker2) {
        printf(
            "Malformed log, potential error is that at least one parameter is not a float or a "
            "double:\n\r\t%s",
            Printable(format));
    }
}

void ZoLogger::LogString(eLoggingChannelId channel, uint32_t count, uint32_t severity,
                         char const* format, ...) {
    if (!Passes(channel, severity)) return;
    // Up to one value and one text: a larger count is dropped.
    if (count > 2) {
        m_DroppedCount.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    va_list args;
    va_start(args, format);
    uint32_t const size = va_arg(args, uint32_t);
    tParam value;
    // Any other size is read as 64 bits, without a check.
    if (size == 1 || size == 2 || size == 4) {
        value = {va_arg(args, uint32_t), kParamInt32};
    } else {
        value = {va_arg(args, uint64_t), kParamInt64};
    }
    char const* text = va_arg(args, char const*);
    va_end(args);

    // The copy is made before a slot is claimed; a refused log frees it again.
    char* copy = text != nullptr ? strdup(text) : nullptr;
    tRingBufferEntry stackEntry;
    tSlot const slot = Claim(stackEntry);
    tRingBufferEntry* e = slot.entry;
    if (e == nullptr) {
        free(copy);
        return;
    }
    e->format = format;
    e->count = count;
    e->severity = severity;
    e->params[0] = value;
    // The pointer is stored as an integer marked kParamText, which ReleaseTexts recognises.
    e->params[1] = {static_cast<uint64_t>(reinterpret_cast<uintptr_t>(copy)), kParamText};
    ClearSlots(*e, 2, count);
    Publish(slot);
}
