// ZoLogger: formatting of entries, the outputs, Process, GetLog and the dropped-log report.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zaos/files/ZoFile.h"
#include "zaos/log/ZoConsoleWrite.h"
#include "zaos/log/ZoLogFormat.h"
#include "zaos/log/ZoLogger.h"
#include "zaos/serial/ZoUART.h"

namespace {

char const kReportFormat[] = "ZoLogger has dropped %u logs\n\r";

// Appends to a caller's buffer with snprintf semantics: keeps at most size - 1 characters and
// counts the whole length.
class Writer {
public:
    Writer(char* buffer, unsigned long size)
        : m_pBuffer(buffer), m_nSize(buffer != nullptr ? size : 0) {}

    void Put(char const* text, size_t n) {
        size_t const cap = Capacity();
        if (m_nLength < cap)
            memcpy(m_pBuffer + m_nLength, text, n < cap - m_nLength ? n : cap - m_nLength);
        m_nLength += n;
    }

    // One conversion, formatted straight into the free part of the buffer.
    template <class T>
    void Convert(char const* directive, T value) {
        bool const room = m_nLength < Capacity();
        int const n = snprintf(room ? m_pBuffer + m_nLength : nullptr,
                               room ? m_nSize - m_nLength : 0, directive, value);
        if (n > 0) m_nLength += static_cast<size_t>(n);
    }

    unsigned long Finish() {
        if (m_nSize > 0) {
            size_t const cap = Capacity();
            m_pBuffer[m_nLength < cap ? m_nLength : cap] = '\0';
        }
        return m_nLength;
    }

private:
    size_t Capacity() const { return m_nSize > 0 ? m_nSize - 1 : 0; }

    char* m_pBuffer;
    size_t m_nSize;
    size_t m_nLength = 0;
};

// The stored values in order; past the last one every value reads as a 32-bit 0.
class Values {
public:
    explicit Values(ZoLogger::tRingBufferEntry const& entry) : m_Entry(entry) {
        m_nAvailable =
            entry.count < ZQLogger_MaxStringParam ? entry.count : ZQLogger_MaxStringParam;
        // An entry of LogString always carries its value and its text.
        if (entry.params[1].kind == ZoLogger::kParamText && m_nAvailable < 2) m_nAvailable = 2;
    }

    ZoLogger::tParam Next() {
        if (m_nNext >= m_nAvailable) return {0, ZoLogger::kParamInt32};
        return m_Entry.params[m_nNext++];
    }

private:
    ZoLogger::tRingBufferEntry const& m_Entry;
    uint32_t m_nAvailable;
    uint32_t m_nNext = 0;
};

// The stored word as an integer conversion sees it: 32-bit values zero-extended, doubles as their
// bits, pointers and texts as addresses.
uint64_t Word(ZoLogger::tParam const& p) {
    return p.kind == ZoLogger::kParamInt32 ? static_cast<uint32_t>(p.value) : p.value;
}

double AsDouble(ZoLogger::tParam const& p) {
    switch (p.kind) {
        case ZoLogger::kParamDouble: {
            double d;
            memcpy(&d, &p.value, sizeof d);
            return d;
        }
        case ZoLogger::kParamInt32:
            return static_cast<double>(static_cast<int32_t>(p.value));
        default:
            return static_cast<double>(static_cast<int64_t>(p.value));
    }
}

char const* AsText(ZoLogger::tParam const& p) {
    if (p.kind != ZoLogger::kParamText && p.kind != ZoLogger::kParamInt64) return nullptr;
    return reinterpret_cast<char const*>(static_cast<uintptr_t>(p.value));
}

// A conversion directive being rebuilt: "%", flags, width, precision, then what the
// conversion needs. Star widths and precisions are resolved into digits.
class Directive {
public:
    Directive() { Add('%'); }
    bool Add(char c) {
        if (m_nLength + 1 >= sizeof m_Text) return m_bOk = false;
        m_Text[m_nLength++] = c;
        m_Text[m_nLength] = '\0';
        return true;
    }
    void AddRange(char const* begin, char const* end) {
        while (begin != end) Add(*begin++);
    }
    void AddNumber(long n) {
        char digits[24];
        snprintf(digits, sizeof digits, "%ld", n);
        AddText(digits);
    }
    void AddText(char const* text) {
        while (*text != '\0') Add(*text++);
    }
    bool Ok() const { return m_bOk; }
    char const* Text() const { return m_Text; }

private:
    char m_Text[64];
    size_t m_nLength = 0;
    bool m_bOk = true;
};

// Formats one conversion starting after its '%', read as the logging macros check it
// (ZoLogFormat.h); returns where the format goes on.
char const* Conversion(char const* s, char const* percent, Values& values, Writer& out) {
    using zaos_log_format::Length;
    zaos_log_format::tSpec const spec = zaos_log_format::ParseSpec(s);
    Directive directive;
    directive.AddRange(spec.flags, spec.width);
    if (spec.widthStar) {
        long width = static_cast<int32_t>(Word(values.Next()));
        if (width < 0) {
            directive.Add('-');
            width = -width;
        }
        directive.AddNumber(width);
    } else {
        directive.AddRange(spec.width, spec.widthEnd);
    }
    if (spec.precisionStar) {
        long const precision = static_cast<int32_t>(Word(values.Next()));
        if (precision >= 0) {  // a negative precision counts as none
            directive.Add('.');
            directive.AddNumber(precision);
        }
    } else if (spec.hasPrecision) {
        directive.Add('.');
        directive.AddRange(spec.precision, spec.precisionEnd);
    }
    // L reads as l for the integers; the floating conversions take a double whatever it says.
    Length const length = spec.length == Length::kLongDouble ? Length::kLong : spec.length;
    char const c = spec.conversion;
    auto literal = [&]() {  // what is not a conversion is written as it stands
        out.Put(percent, static_cast<size_t>(spec.next - percent));
        return spec.next;
    };
    if (!directive.Ok()) return literal();

    using zaos_log_format::Family;
    switch (spec.family) {
        case Family::kSigned: {
            uint64_t const w = Word(values.Next());
            long long v = length == Length::kChar    ? static_cast<signed char>(w)
                          : length == Length::kShort ? static_cast<short>(w)
                          : length == Length::kLong  ? static_cast<long long>(w)
                                                     : static_cast<int32_t>(w);
            directive.AddText("ll");
            directive.Add(c);
            out.Convert(directive.Text(), v);
            break;
        }
        case Family::kUnsigned: {
            uint64_t const w = Word(values.Next());
            unsigned long long v = length == Length::kChar    ? static_cast<unsigned char>(w)
                                   : length == Length::kShort ? static_cast<unsigned short>(w)
                                   : length == Length::kLong  ? w
                                                              : static_cast<uint32_t>(w);
            directive.AddText("ll");
            directive.Add(c);
            out.Convert(directive.Text(), v);
            break;
        }
        case Family::kChar:
            directive.Add('c');
            out.Convert(directive.Text(),
                        static_cast<int>(static_cast<unsigned char>(Word(values.Next()))));
            break;
        case Family::kFloating:
            directive.Add(c);
            out.Convert(directive.Text(), AsDouble(values.Next()));
            break;
        case Family::kText: {
            char const* text = AsText(values.Next());
            directive.Add('s');
            out.Convert(directive.Text(), text != nullptr ? text : "(null)");
            break;
        }
        case Family::kPointer:
            directive.Add('p');
            out.Convert(directive.Text(),
                        reinterpret_cast<void*>(static_cast<uintptr_t>(Word(values.Next()))));
            break;
        case Family::kCount:
            // Never executed: it would write through a logged value. It takes its value and is
            // shown as it stands.
            values.Next();
            return literal();
        case Family::kNone:
            return literal();
    }
    return spec.next;
}

}  // namespace

unsigned long ZoLogger::FormatEntry(char* buffer, unsigned long size,
                                    tRingBufferEntry const& entry) {
    Writer out(buffer, size);
    Values values(entry);
    char const* f = entry.format != nullptr ? entry.format : "";
    while (*f != '\0') {
        char const* percent = strchr(f, '%');
        if (percent == nullptr) {
            out.Put(f, strlen(f));
            break;
        }
        out.Put(f, static_cast<size_t>(percent - f));
        if (percent[1] == '%') {
            out.Put("%", 1);
            f = percent + 2;
            continue;
        }
        f = Conversion(percent + 1, percent, values, out);
    }
    return out.Finish();
}

// ---- Outputs --------------------------------------------------------------------------------

long ZoLogger::OutputLogEntryToStr(ZoLogger*, char* buffer, unsigned long size,
                                   tRingBufferEntry* entry) {
    return static_cast<long>(PlaceText(buffer, size, *entry));
}

unsigned long ZoLogger::PlaceText(char* p, unsigned long room, tRingBufferEntry const& entry) {
    if (p == nullptr || room == 0) return 0;
    unsigned long const n = FormatEntry(p, room, entry);
    return n < room ? n : room;
}

void ZoLogger::OuputLogEntryConsole(ZoLogger*, tRingBufferEntry* entry) {
    char line[ZQLogger_MaxStringLength];
    unsigned long const n = FormatEntry(line, sizeof line, *entry);
    if (n < sizeof line) {
        ZoConsoleWrite(line, n);
        return;
    }
    // The console takes a line of any length.
    char* whole = static_cast<char*>(malloc(n + 1));
    if (whole == nullptr) {
        ZoConsoleWrite(line, sizeof line - 1);
        return;
    }
    FormatEntry(whole, n + 1, *entry);
    ZoConsoleWrite(whole, n);
    free(whole);
}

void ZoLogger::OutputLogEntryFile(ZoLogger* logger, tRingBufferEntry* entry) {
    if (logger == nullptr || logger->m_pFile == nullptr) return;
    char line[ZQLogger_MaxStringLength];
    FormatEntry(line, sizeof line, *entry);
    logger->m_pFile->Writeln(line);
    logger->m_pFile->Flush();
}

void ZoLogger::OuputLogEntrySerial(ZoLogger* logger, tRingBufferEntry* entry) {
    if (logger == nullptr || logger->m_pSerial == nullptr) return;
    char line[ZQLogger_MaxStringLength];
    unsigned long n = FormatEntry(line, sizeof line, *entry);
    if (n > sizeof line - 1) n = sizeof line - 1;  // the cut text, not its terminating zero
    // A write that a signal ended part-way took what it could: the rest follows, so no line is
    // cut. A failed write (a closed or unplugged port) loses the line.
    auto* next = reinterpret_cast<unsigned char*>(line);
    while (n > 0) {
        int const written = logger->m_pSerial->WriteFifo(next, static_cast<unsigned>(n));
        if (written <= 0) return;
        next += written;
        n -= static_cast<unsigned long>(written);
    }
}

void ZoLogger::OutputLogEntrySyslog(ZoLogger*, tRingBufferEntry*) {}

void ZoLogger::OutputLogEntry(ZoLogger* logger, tRingBufferEntry* entry) {
    switch (logger->m_OutputType) {
        case kOutputFile:
        case kOutputFileImmediate:
            OutputLogEntryFile(logger, entry);
            break;
        case kOutputSerial:
        case kOutputSerialImmediate:
            OuputLogEntrySerial(logger, entry);
            break;
        case kOutputConsole:
        case kOutputConsoleImmediate:
            OuputLogEntryConsole(logger, entry);
            break;
        default:
            break;
    }
}

void ZoLogger::CopyParamToBuf(uint32_t* buffer, unsigned long length, tRingBufferEntry* entry) {
    if (buffer == nullptr) return;
    memset(buffer, 0, length);
    unsigned long const fit = length / sizeof(uint64_t);
    uint32_t const count =
        entry->count < ZQLogger_MaxStringParam ? entry->count : ZQLogger_MaxStringParam;
    for (uint32_t i = 0; i < count && i < fit; ++i) {
        uint64_t const w = Word(entry->params[i]);
        memcpy(buffer + 2 * i, &w, sizeof w);
    }
}

// ---- Dropped-log report ---------------------------------------------------------------------

bool ZoLogger::TakeReport(tRingBufferEntry& report) {
    uint32_t const lost =
        m_DroppedCount.exchange(0) + m_Overruns.exchange(0);
    if (lost == 0) return false;
    memset(&report, 0, sizeof report);
    report.format = kReportFormat;
    report.count = 1;
    report.params[0] = {lost, kParamInt32};
    return true;
}

void ZoLogger::ProcessCheckForLogDropped(ZoLogger* logger) {
    tRingBufferEntry report;
    if (!logger->TakeReport(report)) return;
    // Written outside the mutex, like every entry (an output may stall or be cancelled).
    logger->Unlock();
    OutputLogEntry(logger, &report);
    logger->Lock();
}

void ZoLogger::GetLogCheckForLogDropped(char* buffer, uint32_t* count, unsigned long* size) {
    if (count == nullptr || size == nullptr) return;
    unsigned long const room = *size < ZQLogger_MaxStringLength ? *size : ZQLogger_MaxStringLength;
    *size = 0;
    *count = 0;
    if (m_pMutex == nullptr) return;
    Lock();
    tRingBufferEntry report;
    if (TakeReport(report)) {
        *size = PlaceText(buffer, room, report);
        *count = 1;
    }
    Unlock();
}

// ---- Draining -------------------------------------------------------------------------------

bool ZoLogger::Process() {
    ZoLogger* logger = g_Table.logger;
    if (logger == nullptr || logger->m_OutputType == kOutputNone || logger->m_pMutex == nullptr) {
        return true;
    }
    logger->Lock();
    // Entries queued after this point wait for the next call: logging that outpaces the output
    // must not keep the caller (a device's main loop) here.
    uint64_t const end = logger->m_WritePos.load(std::memory_order_acquire);
    // Overwritten logs were the oldest: their report comes first. Refused ones came last.
    if (!logger->m_bDropWhenFull) ProcessCheckForLogDropped(logger);
    tRingBufferEntry entry;
    while (logger->TakeOldest(entry, end)) {
        logger->Unlock();
        OutputLogEntry(logger, &entry);
        ReleaseTexts(entry);
        logger->Lock();
    }
    if (logger->m_bDropWhenFull) ProcessCheckForLogDropped(logger);
    logger->Unlock();
    return true;
}

bool ZoLogger::GetLog(uint32_t, char* buffer, unsigned long* size, uint32_t* count) {
    if (size == nullptr || count == nullptr) return false;
    unsigned long room = buffer != nullptr ? *size : 0;
    *size = 0;
    *count = 0;
    if (m_pMutex == nullptr) return true;
    char* p = buffer;
    unsigned long placed = 0;
    uint32_t taken = 0;
    auto place = [&](tRingBufferEntry const& entry) {
        unsigned long const n = PlaceText(p, room, entry);
        p += n;
        room -= n;
        placed += n;
        ++taken;
    };

    Lock();
    uint64_t const end = m_WritePos.load(std::memory_order_acquire);  // as Process
    tRingBufferEntry entry;
    if (!m_bDropWhenFull && TakeReport(entry)) place(entry);
    while (TakeOldest(entry, end)) {
        Unlock();
        place(entry);
        ReleaseTexts(entry);
        Lock();
    }
    if (m_bDropWhenFull && TakeReport(entry)) place(entry);
    Unlock();
    *size = placed;
    *count = taken;
    return true;
}
