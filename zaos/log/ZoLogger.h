// ZoLogger: the framework's deferred-format logger.
//
// A logging call formats nothing: it keeps the printf format pointer and the raw parameter values
// in a fixed-size entry (tRingBufferEntry, 224 bytes). Queued output types (0..3) put the entry
// in a power-of-two ring that ZoLogger::Process drains later, in the caller's thread of choice;
// immediate types (4..7) write it inside the call. Outputs: a serial node ("ZoUART", written with
// WriteFifo), standard output, a file (appended, one line per log), a syslog placeholder that
// writes nothing, or none (type 8). Serial and console lines are written whole: a signal handler
// that ends a write waiting on a slow reader never cuts or drops a line. The log file is opened
// as every file the framework writes (ZoFile, ZoFileReplacement::OpenInPlace): another user's
// link or file in a sticky folder open to all is refused, as is a FIFO, and Init then prints
// "ERROR: Cannot open log file <name>" as for any file that cannot be opened.
//
// Filtering: a log passes when (severity & severity mask) and (channel & low 32 bits of the
// channel mask) are both non-zero. Both masks are 0 after Init, so nothing passes until
// SetSeverityLevel and EnableChannels are called.
//
// A full ring (logCount - 1 entries) refuses new logs (dropWhenFull) or overwrites the oldest.
// A logging call never waits for another thread: when the slot it needs is held by one part-way
// through a log or a take (perhaps a thread it preempted), the log is refused, in both modes.
// Refused and overwritten logs, of every form, are counted and reported once, in the line
// "ZoLogger has dropped %u logs\n\r": before the entries in overwrite mode (the lost logs were
// the oldest), after them in drop mode (the lost logs came last). A refused log writes nothing,
// neither from the call nor later: the report's count stands for it. One drain (Process, GetLog)
// takes only the entries queued when it began, so it writes the ring's capacity and one report
// line at most and returns however fast other threads log.
//
// Formatting walks the conversions of the format and hands each stored value to snprintf with the
// type that its conversion names (length modifiers included); %n is never executed, it is
// written out as text. Missing values read as 0; a %s whose value is not a text prints "(null)".
//
// Ownership: the format pointer is stored, so formats must outlive the entry (string literals).
// A text passed to Log as a pointer is stored as a pointer likewise; LogString copies its text to
// the heap and the copy is released when the entry is written, taken, overwritten or cleared.
//
// Process-wide: one logger can be linked at a time (Init links it, Exit unlinks it); Process and
// the ZQLog_ macros work on the linked logger.
//
// Thread rules: logging calls, Process, GetLog and Clear may run on any thread; the ring and the
// counts are guarded by the logger's mutex, the masks and the dropped count are atomics. No
// output is written while the mutex is held, so a stalled output (a full pipe or pty) never holds
// up logging threads that only queue, and a thread cancelled while writing leaves it free. Init
// and Exit run at start-up and shut-down, with no logging call in flight. A logging call on a
// logger that is not initialised (never, or after Exit) is refused.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <cstdint>
#include <tuple>
#include <type_traits>

#include "zaos/node/ZiNode.h"
#include "zaos/log/ZoLogFormat.h"

// Limits of the logger, named as its messages cite them.
#define ZQLogger_MaxObject 1          // entries of the logger table
#define ZQLogger_MaxStringParam 13    // parameter slots of an entry
#define ZQLogger_MaxStringLength 768  // formatting buffer of one serial or file line
// A limit's value as text, for the messages of compile-time checks.
#define ZQLOG_STRING_(limit) ZQLOG_TEXT_(limit)
#define ZQLOG_TEXT_(text) #text

class ZoFile;
class ZoUART;

class ZoLogger {
public:
    enum eOutputType : uint32_t {
        kOutputSerial = 0,  // queued
        kOutputConsole = 1,
        kOutputFile = 2,
        kOutputSyslog = 3,
        kOutputSerialImmediate = 4,  // written inside the logging call
        kOutputConsoleImmediate = 5,
        kOutputFileImmediate = 6,
        kOutputSyslogImmediate = 7,
        kOutputNone = 8,  // never written; Process does nothing
    };

    // Channels are bits tested against the low 32 bits of the channel mask.
    enum eLoggingChannelId : uint32_t {
        kChannelGeneral = 1u << 0,
        kChannelApp = 1u << 1,
        kChannelDriver = 1u << 2,
        kChannelComm = 1u << 3,
        kChannelControl = 1u << 4,
        kChannelApi = 1u << 5,
        kChannelAll = 0xFFFFFFFFu,
    };

    // Severities are bits tested against the severity mask (a mask below 32).
    enum eSeverity : uint32_t {
        kSeverityError = 1u << 0,
        kSeverityWarning = 1u << 1,
        kSeverityInfo = 1u << 2,
        kSeverityVerbose = 1u << 3,
        kSeverityDebug = 1u << 4,
        kSeverityAll = 0x1Fu,
    };

    // Kinds of a stored parameter.
    enum eParamKind : uint32_t {
        kParamInt32 = 0,   // low half of value
        kParamInt64 = 1,   // 64-bit integer or pointer
        kParamDouble = 2,  // the double's bits
        kParamText = 3,    // a heap copy made by LogString (may be null)
    };

    // End markers of the variable arguments of Log and LogFloat.
    static constexpr uint32_t kEndMarker = 0xDEADBEEFu;
    static constexpr uint32_t kEndMarker2 = 0xBEEFDEADu;

    struct tParam {
        uint64_t value;
        uint32_t kind;  // eParamKind
    };

    struct tRingBufferEntry {
        char const* format;
        uint32_t count;  // parameters the call announced, 0..13
        uint32_t severity;
        tParam params[ZQLogger_MaxStringParam];
    };

    struct tConfiguration {
        uint32_t id;           // not 0
        uint32_t outputType;   // eOutputType
        uint32_t logCount;     // ring entries, a non-zero power of two
        bool dropWhenFull;     // full ring: true refuses new logs, false overwrites the oldest
        char const* fileName;  // types 2 and 6
        // Types 0 and 4: the record handed to the serial node's Init, laid out as ZoUART reads
        // it. Not copied; it must stay valid during Init.
        ZiNodeConfig const* serialConfig;
    };

    ZoLogger();
    // Owners call Exit first; a logger still initialised is shut down here, so that no table
    // entry or text copy outlives it.
    virtual ~ZoLogger();
    ZoLogger(ZoLogger const&) = delete;
    ZoLogger& operator=(ZoLogger const&) = delete;

    // Logger table.
    static bool InitAllLogger();
    // 0 linked; 1 the identifier is the table's (nothing changes); 2 the table holds a logger.
    static uint32_t LinkLogger(ZoLogger* logger, uint32_t id);
    static bool UnlinkLogger(uint32_t id);
    static ZoLogger* GetLogger(uint32_t id);
    // The linked logger, or null.
    static ZoLogger* GetLinkedLogger() { return g_Table.logger; }

    // Links the logger and sets it up. On false the logger is left unlinked with nothing
    // allocated; the reason is printed ("ERROR: ..."). A log file that cannot be opened is
    // printed and tolerated (true; the file output then writes nothing).
    bool Init(tConfiguration const& config);
    // Unlinks, releases the ring (and the texts it holds), the output and the mutex. False when
    // the output type has no output to release (serial or file missing, syslog, unknown type).
    bool Exit();

    uint32_t GetLoggerId() const { return m_Id; }
    // mask < 32 is taken (true); otherwise nothing changes (false).
    bool SetSeverityLevel(uint32_t mask);
    void EnableChannels(uint64_t bits) { m_ChannelMask.fetch_or(bits, std::memory_order_relaxed); }
    void DisableChannels(uint64_t bits) {
        m_ChannelMask.fetch_and(~bits, std::memory_order_relaxed);
    }
    // Discards every queued entry and zeroes the dropped and overrun counts; true.
    bool Clear();

    // Logging calls; see the calling protocol in the ZQLog_ macros below, which build it.
    // Log: `count` pairs (size 1/2/4 then a 32-bit value, or size 8 then a 64-bit value or
    // pointer), then kEndMarker, kEndMarker2.
    void Log(eLoggingChannelId channel, uint32_t count, uint32_t severity, char const* format, ...);
    // LogFloat: `count` doubles, then kEndMarker, kEndMarker2.
    void LogFloat(eLoggingChannelId channel, uint32_t count, uint32_t severity, char const* format,
                  ...);
    // LogString: count <= 2; one pair (size, value) then a text, which is copied. The format takes
    // the value first and the text second. No end markers.
    void LogString(eLoggingChannelId channel, uint32_t count, uint32_t severity, char const* format,
                   ...);

    // Drains the linked logger to its output: the entries queued when the call began (later ones
    // wait for the next call, so logging that goes on never keeps it from returning) and the
    // report in its place: logCount - 1 entries and one report at most. True, also when none is
    // linked.
    static bool Process();
    // Moves the entries queued when the call began into `buffer` as text, one after the other
    // (later ones wait for the next call; a text that does not fit is cut and ends in a
    // terminating zero; entries beyond the end are taken and counted all the same), with the
    // dropped-log report in its place. `*size`: buffer size in, bytes placed
    // out; `*count`: logs taken. The first argument is not used. True.
    bool GetLog(uint32_t unused, char* buffer, unsigned long* size, uint32_t* count);
    // The report alone: formatted into `buffer` (`*size` in: its size, at most 768 are used; out:
    // the report's length) with *count 1, and both counts zeroed; *size and *count 0 when there is
    // nothing to report.
    void GetLogCheckForLogDropped(char* buffer, uint32_t* count, unsigned long* size);

    // Output routines (the logger's mutex is not taken by them).
    // Formats into at most `size` bytes (cut and zero-terminated); returns the length placed, at
    // most `size` (the terminating zero counts when the text was cut).
    static long OutputLogEntryToStr(ZoLogger* logger, char* buffer, unsigned long size,
                                    tRingBufferEntry* entry);
    // Writes to the standard output descriptor itself, after what stdio holds.
    static void OuputLogEntryConsole(ZoLogger* logger, tRingBufferEntry* entry);
    // One line of at most 767 characters, then "\n"; the file is flushed.
    static void OutputLogEntryFile(ZoLogger* logger, tRingBufferEntry* entry);
    // At most 767 characters, without the terminating zero, written whole (a write that a
    // signal cut short goes on with the rest); a failed write loses the rest of the line.
    static void OuputLogEntrySerial(ZoLogger* logger, tRingBufferEntry* entry);
    static void OutputLogEntrySyslog(ZoLogger* logger, tRingBufferEntry* entry);
    static void OutputLogEntry(ZoLogger* logger, tRingBufferEntry* entry);
    // Writes the report when something was dropped and zeroes both counts; caller holds the
    // mutex, which is released while it is written.
    static void ProcessCheckForLogDropped(ZoLogger* logger);
    // Clears `length` bytes of `buffer`, then packs the first `count` values as 64-bit words
    // (32-bit values zero-extended), as many as fit.
    static void CopyParamToBuf(uint32_t* buffer, unsigned long length, tRingBufferEntry* entry);

    // Formats an entry with snprintf semantics: at most size - 1 characters and a terminating
    // zero (nothing when size is 0); returns the length of the whole text.
    static unsigned long FormatEntry(char* buffer, unsigned long size,
                                     tRingBufferEntry const& entry);

    // Inspection.
    uint32_t GetOutputType() const { return m_OutputType; }
    uint32_t GetSeverityMask() const { return m_SeverityMask.load(std::memory_order_relaxed); }
    uint64_t GetChannelMask() const { return m_ChannelMask.load(std::memory_order_relaxed); }
    uint32_t GetDroppedCount() const { return m_DroppedCount.load(std::memory_order_relaxed); }
    // Queued entries and overwritten logs (taken under the mutex).
    uint32_t GetQueuedCount();
    uint32_t GetOverrunCount();
    // The serial node of types 0 and 4: made through the factory at Init, owned by the logger
    // and deleted when the set-up ends (Exit, a later Init, the destructor); null otherwise, and
    // null once its factory deleted it (Destroy): the logger then writes to no port.
    ZoUART* GetSerial() const { return m_pSerial; }
    ZoFile* GetFile() const { return m_pFile; }

    // Typed front ends of the calling protocol (used by the ZQLog_ macros). More values than an
    // entry holds do not build; an array of char is stored as its address (the macros refuse
    // those that are not const).
    template <class... A>
    void LogArgs(eLoggingChannelId channel, uint32_t severity, char const* format, A const&... a);
    template <class... A>
    void LogFloatArgs(eLoggingChannelId channel, uint32_t severity, char const* format,
                      A const&... a);
    template <class V>
    void LogStringArgs(eLoggingChannelId channel, uint32_t severity, char const* format,
                       V const& value, char const* text);

private:
    // Tests hold a step of the queue half-way through, as a thread preempted there would.
    friend class ZoLoggerPeer;

    struct tTable {
        uint32_t id;
        ZoLogger* logger;
    };
    static tTable g_Table;

    template <class Convert, class... A>
    void LogTyped(eLoggingChannelId channel, uint32_t severity, char const* format,
                  Convert convert, A const&... a);
    bool Passes(eLoggingChannelId channel, uint32_t severity) const {
        return (severity & m_SeverityMask.load(std::memory_order_relaxed)) != 0 &&
               (channel & static_cast<uint32_t>(m_ChannelMask.load(std::memory_order_relaxed))) !=
                   0;
    }
    // The queue of entries: logCount slots, each with a sequence number, filled by any number of
    // threads without a lock. A producer claims position p when its slot's sequence is p and
    // fewer than logCount - 1 entries wait, fills the slot and publishes it (sequence p + 1); the
    // taker of position p (the drain, or a producer evicting the oldest in overwrite mode) claims
    // it on the read position, copies or frees it and hands the slot on (sequence p + logCount).
    struct tSlot {
        tRingBufferEntry* entry;  // null: the log is not taken
        uint64_t pos;             // the queue position of a queued entry
    };
    // The entry to fill: a claimed queue slot, or `stackEntry` for immediate outputs. Null when
    // the log is refused (and counted): not initialised, a full ring in drop mode, or a slot held
    // by another thread part-way through a log or a take. In overwrite mode a full ring loses its
    // oldest entry. Never waits: the holder may be a thread this one preempted, which does not
    // run again until this one stops.
    tSlot Claim(tRingBufferEntry& stackEntry) {
        if (m_pMutex == nullptr) return {nullptr, 0};  // not initialised
        // An immediate entry lives on the caller's stack and is written outside any lock.
        if (m_bImmediate) return {&stackEntry, 0};
        uint64_t pos = m_WritePos.load(std::memory_order_relaxed);
        for (;;) {
            uint64_t const seq = m_pSequences[pos & m_Mask].load(std::memory_order_acquire);
            uint64_t const read = m_ReadPos.load(std::memory_order_acquire);
            if (pos >= read) {
                if (pos - read >= m_Capacity) {
                    if (!ClaimWhenFull()) return {nullptr, 0};
                } else if (seq == pos) {
                    if (m_WritePos.compare_exchange_weak(pos, pos + 1,
                                                         std::memory_order_relaxed)) {
                        return {&m_pEntries[pos & m_Mask], pos};
                    }
                    continue;  // another producer took it; pos is fresh
                } else if (seq < pos && m_WritePos.load(std::memory_order_relaxed) == pos) {
                    // The slot's previous entry is being taken and nobody claimed past it.
                    m_DroppedCount.fetch_add(1, std::memory_order_relaxed);
                    return {nullptr, 0};
                }
                // Otherwise another producer claimed pos: look again.
            }
            pos = m_WritePos.load(std::memory_order_relaxed);
        }
    }
    // The slow path of Claim for a full ring: false when the log is refused (counted); true when
    // the caller may try again (the oldest entry was evicted, or room appeared).
    bool ClaimWhenFull();
    // Hands the filled entry on: written at once (immediate) or published to the drain.
    void Publish(tSlot const& slot) {
        if (m_bImmediate) return WriteImmediate(*slot.entry);
        m_pSequences[slot.pos & m_Mask].store(slot.pos + 1, std::memory_order_release);
    }
    void WriteImmediate(tRingBufferEntry& entry);
    // Zeroes the slots from `first` up to the announced `count` that the call did not fill, so a
    // stale value never reaches the formatter, which reads no slot past the count; slot 1 is
    // always cleared, since a text kind there marks an entry of LogString.
    static void ClearSlots(tRingBufferEntry& entry, uint32_t first, uint32_t count) {
        uint32_t const end = count > 2 ? count : 2;
        for (uint32_t i = first; i < end; ++i) entry.params[i] = {0, kParamInt32};
    }
    // Checks and stores the pairs of Log's variable arguments; false for a malformed call.
    bool ReadPairs(tRingBufferEntry& entry, va_list args, bool& terminated);
    // Serialises the takers of the queue (Process, GetLog, Clear, Exit); never held by a logging
    // call, never held while an output is written.
    void Lock() { pthread_mutex_lock(m_pMutex); }
    void Unlock() { pthread_mutex_unlock(m_pMutex); }
    void ReleaseQueued();  // frees the texts of every queued entry; caller holds the mutex
    // Frees the text copy, if any: only LogString stores one, always in slot 1.
    static void ReleaseTexts(tRingBufferEntry& entry);
    bool SetUpOutput(tConfiguration const& config);
    bool ReleaseOutput();
    // Releases the queued texts, the ring storage, the output and the mutex; the output's result.
    bool ReleaseResources();
    void TearDown();  // unlinks and releases; the Init failure path
    // Takes the oldest entry into `out` (the caller owns its texts); false when empty or when the
    // oldest lies at `end` or beyond (a drain takes no entry queued after it began).
    bool TakeOldest(tRingBufferEntry& out, uint64_t end = UINT64_MAX);
    // The two steps of a take: claims the position of the oldest published entry (false when
    // there is none), then hands its slot on to the producer of the position a lap later.
    bool ClaimOldest(uint64_t& pos, uint64_t end = UINT64_MAX);
    void HandOn(uint64_t pos) {
        m_pSequences[pos & m_Mask].store(pos + m_Mask + 1, std::memory_order_release);
    }
    // The report entry for the current counts, zeroing them; false when there is nothing.
    bool TakeReport(tRingBufferEntry& report);
    static unsigned long PlaceText(char* p, unsigned long room, tRingBufferEntry const& entry);

    uint32_t m_OutputType;
    uint32_t m_LogCount;
    std::atomic<uint32_t> m_SeverityMask;
    std::atomic<uint64_t> m_ChannelMask;
    std::atomic<uint32_t> m_DroppedCount;
    uint8_t* m_pRingStorage;
    bool m_bDropWhenFull;
    bool m_bImmediate;
    uint32_t m_Id;
    pthread_mutex_t* m_pMutex;
    // Forgets the serial node when it is deleted elsewhere (its factory's Destroy): the node
    // model lets a factory delete a node that others hold.
    class SerialWatch : public ZiNodeWatcher {
    public:
        explicit SerialWatch(ZoLogger& logger) : m_Logger(logger) {}
        void OnNodeDeleted(ZiNode*) override { m_Logger.m_pSerial = nullptr; }

    private:
        ZoLogger& m_Logger;
    };
    SerialWatch m_SerialWatch{*this};
    ZoUART* m_pSerial;  // watched by m_SerialWatch while set
    ZoFile* m_pFile;
    tRingBufferEntry* m_pEntries;         // the slots (in m_pRingStorage)
    std::atomic<uint64_t>* m_pSequences;  // one per slot
    uint64_t m_Mask;                      // logCount - 1
    uint64_t m_Capacity;                  // entries the ring holds: logCount - 1
    // Producers touch the write position, takers the read position: apart, on lines of their own.
    alignas(64) std::atomic<uint64_t> m_WritePos;  // next position to claim
    alignas(64) std::atomic<uint64_t> m_ReadPos;   // oldest position not yet taken
    std::atomic<uint32_t> m_Overruns;              // entries lost to overwriting
};

static_assert(sizeof(ZoLogger::tRingBufferEntry) == 224, "one log entry is 224 bytes");

// ---------------------------------------------------------------------------------------------
// Logging macros, on the linked logger:
//   ZQLog_Debug(ZoLogger::kChannelGeneral, "axis %u at %d\n\r", axis, position);
//   ZQLog_DebugFloat(ZoLogger::kChannelGeneral, "speed %f\n\r", speed);
//   ZQLog_DebugString(ZoLogger::kChannelGeneral, "axis %u is %s\n\r", axis, name);
// Integers, enums and pointers go to ZQLog_<severity>; floating values are refused at compile
// time (use the Float form). A text passed as a pointer is stored as a pointer: it must outlive
// the log. An array of const char (a string literal, or a constant) is taken as its address, as
// the String form's value too; an array of char is refused at compile time, since a local buffer
// may be gone when the log is written: pass it as &text[0] when it stays put, or use the String
// form, which copies its text.
// A call holds at most ZQLogger_MaxStringParam (13) values; more do not build.
// The format must be a constant expression (a literal, or a constexpr array): it is checked
// against the kinds of the arguments at compile time, in every build whatever its warning flags
// (ZoLogFormat.h): a %s given an integer, a %ld given an int, a %d given a pointer or a double,
// or a count of values that differs from the conversions' does not build. Each value is stored
// as what its conversion reads (an enum as its integer, a number of the Float form as a double),
// so a call that passes this check builds without a warning under -Wall -Wextra -Werror; where
// -Wformat is on, a call it refuses also gets the compiler's printf check, which names the
// argument at fault.
#define ZQLOG_FORMAT_(format, ...) format
#define ZQLOG_TAKEN_(kind, ...) \
    decltype(zaos_logger_detail::Forms::kind(__VA_ARGS__))::TakenBy(ZQLOG_FORMAT_(__VA_ARGS__, 0))
#define ZQLOG_CALL_(kind, severity, channel, ...)                                              \
    do {                                                                                       \
        static_assert(ZQLOG_TAKEN_(kind, __VA_ARGS__),                                         \
                      "ZQLog_: the format's conversions do not take these arguments, in "      \
                      "number or in type");                                                    \
        static_assert(decltype(zaos_logger_detail::Forms::kind(__VA_ARGS__))::Outlive(         \
                          decltype(zaos_logger_detail::Forms::Passed(__VA_ARGS__)){}),         \
                      "ZQLog_: a char buffer may be gone before the log is written: pass "     \
                      "it as &text[0] if it outlives the log, or use the String form, "        \
                      "which copies it");                                                      \
        if (false)                                                                             \
            zaos_logger_detail::CheckFormat(                                                   \
                std::integral_constant<bool, ZQLOG_TAKEN_(kind, __VA_ARGS__)>{}, __VA_ARGS__); \
        ZoLogger* zqLogger_ = ZoLogger::GetLinkedLogger();                                     \
        if (zqLogger_ != nullptr) zqLogger_->kind(channel, ZoLogger::severity, __VA_ARGS__);   \
    } while (0)

#define ZQLog_Error(channel, ...) ZQLOG_CALL_(LogArgs, kSeverityError, channel, __VA_ARGS__)
#define ZQLog_Warning(channel, ...) ZQLOG_CALL_(LogArgs, kSeverityWarning, channel, __VA_ARGS__)
#define ZQLog_Info(channel, ...) ZQLOG_CALL_(LogArgs, kSeverityInfo, channel, __VA_ARGS__)
#define ZQLog_Verbose(channel, ...) ZQLOG_CALL_(LogArgs, kSeverityVerbose, channel, __VA_ARGS__)
#define ZQLog_Debug(channel, ...) ZQLOG_CALL_(LogArgs, kSeverityDebug, channel, __VA_ARGS__)

#define ZQLog_ErrorFloat(channel, ...) \
    ZQLOG_CALL_(LogFloatArgs, kSeverityError, channel, __VA_ARGS__)
#define ZQLog_WarningFloat(channel, ...) \
    ZQLOG_CALL_(LogFloatArgs, kSeverityWarning, channel, __VA_ARGS__)
#define ZQLog_InfoFloat(channel, ...) ZQLOG_CALL_(LogFloatArgs, kSeverityInfo, channel, __VA_ARGS__)
#define ZQLog_VerboseFloat(channel, ...) \
    ZQLOG_CALL_(LogFloatArgs, kSeverityVerbose, channel, __VA_ARGS__)
#define ZQLog_DebugFloat(channel, ...) \
    ZQLOG_CALL_(LogFloatArgs, kSeverityDebug, channel, __VA_ARGS__)

#define ZQLog_ErrorString(channel, ...) \
    ZQLOG_CALL_(LogStringArgs, kSeverityError, channel, __VA_ARGS__)
#define ZQLog_WarningString(channel, ...) \
    ZQLOG_CALL_(LogStringArgs, kSeverityWarning, channel, __VA_ARGS__)
#define ZQLog_InfoString(channel, ...) \
    ZQLOG_CALL_(LogStringArgs, kSeverityInfo, channel, __VA_ARGS__)
#define ZQLog_VerboseString(channel, ...) \
    ZQLOG_CALL_(LogStringArgs, kSeverityVerbose, channel, __VA_ARGS__)
#define ZQLog_DebugString(channel, ...) \
    ZQLOG_CALL_(LogStringArgs, kSeverityDebug, channel, __VA_ARGS__)

// ---------------------------------------------------------------------------------------------
// Implementation of the typed front ends.
namespace zaos_logger_detail {

// Never called. A call the logger's check refused gets the compiler's printf check as well,
// which names the argument at fault; a call it took gets none, since the printf check does not
// know that the logger stores an enum as its integer and a Float form number as a double.
template <class... A>
inline void CheckFormat(std::true_type, char const*, A const&...) {}
[[gnu::format(printf, 2, 3)]] inline void CheckFormat(std::false_type, char const*, ...) {}

using zaos_log_format::Kind;

// The kind a value of type T is stored as (see LogPair, which refuses the kinds it cannot store).
template <class T>
constexpr Kind KindOf() {
    using D = std::decay_t<T>;
    if constexpr (std::is_pointer<D>::value) {
        using P = std::remove_cv_t<std::remove_pointer_t<D>>;
        bool const text = std::is_same<P, char>::value || std::is_same<P, signed char>::value ||
                          std::is_same<P, unsigned char>::value;
        return text ? Kind::kText : Kind::kPointer;
    } else if constexpr (std::is_null_pointer<D>::value) {
        return Kind::kPointer;
    } else if constexpr (std::is_integral<D>::value || std::is_enum<D>::value) {
        return sizeof(D) <= 4 ? Kind::kInt32 : Kind::kInt64;
    } else if constexpr (std::is_floating_point<D>::value) {
        return Kind::kDouble;
    } else {
        return Kind::kOther;
    }
}

template <class>
constexpr Kind kDoubleKind = Kind::kDouble;

template <class... T>
struct Types {};

template <Kind... K>
struct KindList {
    static constexpr Kind kinds[] = {K..., Kind::kOther};
    static constexpr bool TakenBy(char const* format) {
        return zaos_log_format::Takes(format, kinds, sizeof...(K));
    }
    // Whether every text the form stores as an address outlives the log: the other forms copy
    // their text or refuse arrays (see LogArgsForm).
    template <class Passed>
    static constexpr bool Outlive(Passed) {
        return true;
    }
};

// The form of Log. An array is stored as its address, so it must be of const char (a literal):
// a char buffer may be gone when the log is written. A, deduced through a reference, tells which
// arguments are arrays but drops their const; P, deduced by value (an array becomes a pointer),
// keeps it. Neither binds a reference that a bit-field or a packed member could not take.
template <class... A>
struct LogArgsForm : KindList<KindOf<A>()...> {
    template <class... P>
    static constexpr bool Outlive(Types<P...>) {
        return ((!std::is_array<A>::value || std::is_same<P, char const*>::value) && ...);
    }
};

// The form of LogString: its value, like an argument of Log, may be an array of const char only.
template <class V>
struct LogStringForm : KindList<KindOf<V>(), Kind::kText> {
    template <class P, class T>
    static constexpr bool Outlive(Types<P, T>) {
        return !std::is_array<V>::value || std::is_same<P, char const*>::value;
    }
};

// The kinds each form of the macros stores, for the compile-time checks of a call. Declared
// only: the macros name them inside decltype.
struct Forms {
    template <class... A>
    static LogArgsForm<A...> LogArgs(char const* format, A const&... a);
    template <class... A>
    static KindList<kDoubleKind<A>...> LogFloatArgs(char const* format, A const&... a);
    template <class V>
    static LogStringForm<V> LogStringArgs(char const* format, V const& value, char const* text);
    // The arguments after the format as a by-value parameter sees them.
    template <class... P>
    static Types<P...> Passed(char const* format, P... a);
};

// One argument of Log (or the value of LogString) as its (size, value) pair: sizes 1, 2 and 4
// travel as a 32-bit value, size 8 (and pointers) as a 64-bit value.
template <class T>
auto LogPair(T const& v) {
    static_assert(!std::is_floating_point<T>::value, "use the Float form for floating values");
    static_assert(std::is_integral<T>::value || std::is_enum<T>::value ||
                      std::is_pointer<T>::value || std::is_null_pointer<T>::value,
                  "Log takes integers, enums and pointers");
    if constexpr (std::is_pointer<T>::value || std::is_null_pointer<T>::value) {
        return std::make_tuple(8u, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v)));
    } else if constexpr (sizeof(T) <= 4) {
        return std::make_tuple(static_cast<unsigned>(sizeof(T)), static_cast<uint32_t>(v));
    } else {
        static_assert(sizeof(T) == 8, "integers of 1, 2, 4 or 8 bytes");
        return std::make_tuple(8u, static_cast<uint64_t>(v));
    }
}

// An array of char is stored as its address (the macros let only const ones through).
template <class T, size_t N>
auto LogPair(T const (&text)[N]) {
    static_assert(std::is_same<T, char>::value,
                  "pass a text as &text[0] (it must outlive the log) or use the String form");
    return LogPair(&text[0]);
}

// The stored form of one argument: what Log stores for the pair LogPair makes of it.
template <class T>
ZoLogger::tParam ParamOf(T const& v) {
    auto const pair = LogPair(v);
    return {std::get<1>(pair), std::get<0>(pair) == 8 ? ZoLogger::kParamInt64
                                                      : ZoLogger::kParamInt32};
}

inline ZoLogger::tParam DoubleParam(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return {bits, ZoLogger::kParamDouble};
}

}  // namespace zaos_logger_detail

// The typed calls fill the entry straight from their arguments: the same entry as Log and
// LogFloat store, without the variable-argument protocol.
template <class Convert, class... A>
void ZoLogger::LogTyped(eLoggingChannelId channel, uint32_t severity, char const* format,
                        [[maybe_unused]] Convert convert, A const&... a) {
    constexpr uint32_t n = sizeof...(A);
    static_assert(n <= ZQLogger_MaxStringParam,
                  "ZQLog_: an entry holds at most " ZQLOG_STRING_(
                      ZQLogger_MaxStringParam) " values (ZQLogger_MaxStringParam)");
    if (!Passes(channel, severity)) return;
    if constexpr (n <= ZQLogger_MaxStringParam) {  // else the assertion above is the one error
        tRingBufferEntry stackEntry;
        tSlot const slot = Claim(stackEntry);
        if (slot.entry == nullptr) return;
        tRingBufferEntry& e = *slot.entry;
        e.format = format;
        e.count = n;
        e.severity = severity;
        [[maybe_unused]] tParam* p = e.params;
        ((*p++ = convert(a)), ...);
        ClearSlots(e, n, n);
        Publish(slot);
    }
}

template <class... A>
void ZoLogger::LogArgs(eLoggingChannelId channel, uint32_t severity, char const* format,
                       A const&... a) {
    LogTyped(channel, severity, format,
             [](auto const& v) { return zaos_logger_detail::ParamOf(v); }, a...);
}

template <class... A>
void ZoLogger::LogFloatArgs(eLoggingChannelId channel, uint32_t severity, char const* format,
                            A const&... a) {
    static_assert((std::is_arithmetic<A>::value && ...), "LogFloat takes numbers");
    LogTyped(channel, severity, format,
             [](auto const& v) { return zaos_logger_detail::DoubleParam(static_cast<double>(v)); },
             a...);
}

template <class V>
void ZoLogger::LogStringArgs(eLoggingChannelId channel, uint32_t severity, char const* format,
                             V const& value, char const* text) {
    auto pair = zaos_logger_detail::LogPair(value);
    LogString(channel, 2, severity, format, std::get<0>(pair), std::get<1>(pair), text);
}
