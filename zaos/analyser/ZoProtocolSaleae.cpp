#include "zaos/analyser/ZoProtocolSaleae.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "zaos/log/ZoTracer.h"
#include "zaos/net/ZoWait.h"
#include "zaos/os/ZoDeadline.h"
#include "zaos/os/ZoDelay.h"

namespace zaos {

// ---- tables -------------------------------------------------------------------------------

char const* const ZoProtocolSaleae::m_szCommands[30] = {
    "SET_TRIGGER",
    "SET_NUM_SAMPLES",
    "GET_SAMPLE_RATE",
    "SET_SAMPLE_RATE",
    "SET_CAPTURE_SECONDS",
    "CAPTURE_TO_FILE",
    "SAVE_TO_FILE",
    "LOAD_FROM_FILE",
    "EXPORT_DATA",
    "EXPORT_DATA2",
    "GET_ALL_SAMPLE_RATES",
    "GET_ANALYZERS",
    "EXPORT_ANALYZER",
    "GET_INPUTS",
    "CAPTURE",
    "STOP_CAPTURE",
    "GET_CAPTURE_PRETRIGGER_BUFFER_SIZE",
    "SET_CAPTURE_PRETRIGGER_BUFFER_SIZE",
    "GET_CONNECTED_DEVICES",
    "SELECT_ACTIVE_DEVICE",
    "GET_ACTIVE_CHANNELS",
    "SET_ACTIVE_CHANNELS",
    "RESET_ACTIVE_CHANNELS",
    "SET_PERFORMANCE",
    "GET_PERFORMANCE",
    "IS_PROCESSING_COMPLETE",
    "IS_ANALYZER_COMPLETE",
    "SET_DIGITAL_VOLTAGE_OPTION",
    "GET_DIGITAL_VOLTAGE_OPTIONS",
    "CLOSE_ALL_TABS",
};
char const* const ZoProtocolSaleae::m_szChannelDataTypeDescription[2] = {"ANALOG", "DIGITAL"};
char const* const ZoProtocolSaleae::m_szAnalogOutputFormatDescription[2] = {"VOLTAGE", "ADC"};
char const* const ZoProtocolSaleae::m_szBinaryOutputWordSizeDescription[4] = {"8", "16", "32",
                                                                              "64"};
char const* const ZoProtocolSaleae::m_szBinaryBitShiftingDescription[2] = {"NO_SHIFT",
                                                                           "RIGHT_SHIFT"};
char const* const ZoProtocolSaleae::m_szBinaryOutputModeDescription[2] = {"EACH_SAMPLE",
                                                                          "ON_CHANGE"};
char const* const ZoProtocolSaleae::m_szCsvDensityDescription[2] = {"ROW_PER_CHANGE",
                                                                    "ROW_PER_SAMPLE"};
char const* const ZoProtocolSaleae::m_szCsvBaseDescription[4] = {"BIN", "DEC", "HEX", "ASCII"};
char const* const ZoProtocolSaleae::m_szCsvTimestampTypeDescription[2] = {"TIME_STAMP",
                                                                          "SAMPLE_NUMBER"};
char const* const ZoProtocolSaleae::m_szCsvOutputModeDescription[2] = {"COMBINED", "SEPARATE"};
char const* const ZoProtocolSaleae::m_szCsvDelimiterTypeDescription[2] = {"COMMA", "TABS"};
char const* const ZoProtocolSaleae::m_szCsvHeadersTypeDescription[2] = {"HEADERS", "NO_HEADERS"};
char const* const ZoProtocolSaleae::m_szDataExportTypeDescription[4] = {"BINARY", "CSV", "VCD",
                                                                        "MATLAB"};
char const* const ZoProtocolSaleae::m_szDataExportSampleRangeTypeDescription[2] = {"ALL_TIME",
                                                                                   "TIME_SPAN"};
char const* const ZoProtocolSaleae::m_szDataExportMixedModeExportTypeDescription[3] = {
    "DIGITAL_ONLY", "ANALOG_ONLY", "ANALOG_AND_DIGITAL"};
char const* const ZoProtocolSaleae::m_szDataExportChannelSelectionDescription[2] = {
    "ALL_CHANNELS", "SPECIFIC_CHANNELS"};
char const* const ZoProtocolSaleae::m_szTriggerDescription[7] = {
    "", "HIGH", "LOW", "NEGEDGE", "POSEDGE", "NEGPULSE", "POSPULSE"};
char const* const ZoProtocolSaleae::m_szDeviceTypeDescription[6] = {
    "LOGIC_DEVICE",   "LOGIC_16_DEVICE",    "LOGIC_4_DEVICE",
    "LOGIC_8_DEVICE", "LOGIC_PRO_8_DEVICE", "LOGIC_PRO_16_DEVICE"};

namespace {

// Rows of m_szCommands.
enum eCommand : int {
    SET_TRIGGER,
    SET_NUM_SAMPLES,
    GET_SAMPLE_RATE,
    SET_SAMPLE_RATE,
    SET_CAPTURE_SECONDS,
    CAPTURE_TO_FILE,
    SAVE_TO_FILE,
    LOAD_FROM_FILE,
    EXPORT_DATA,
    EXPORT_DATA2,
    GET_ALL_SAMPLE_RATES,
    GET_ANALYZERS,
    EXPORT_ANALYZER,
    GET_INPUTS,
    CAPTURE,
    STOP_CAPTURE,
    GET_CAPTURE_PRETRIGGER_BUFFER_SIZE,
    SET_CAPTURE_PRETRIGGER_BUFFER_SIZE,
    GET_CONNECTED_DEVICES,
    SELECT_ACTIVE_DEVICE,
    GET_ACTIVE_CHANNELS,
    SET_ACTIVE_CHANNELS,
    RESET_ACTIVE_CHANNELS,
    SET_PERFORMANCE,
    GET_PERFORMANCE,
    IS_PROCESSING_COMPLETE,
    IS_ANALYZER_COMPLETE,
    SET_DIGITAL_VOLTAGE_OPTION,
    GET_DIGITAL_VOLTAGE_OPTIONS,
    CLOSE_ALL_TABS,
};

constexpr int64_t kProcessIntervalMs = 500;
constexpr int64_t kConnectIntervalMs = 2000;
constexpr int32_t kMaxConnectFailures = 15;  // the 16th failed attempt starts a fresh socket
constexpr int kSendRetries = 100;            // send time-outs tolerated per text
// The longest socket wait short of "for ever" (0xFFFFFFFF us): a longer time-out takes several.
constexpr int64_t kLongestWaitUs = UINT32_MAX - 1;
constexpr uint32_t kCompletionPollMs = 250;
constexpr int32_t kMarkerKept = 2;  // bytes an overfull reply keeps: "AC" of an "ACK" to come

// now - since, saturated: a clock value far off in either direction cannot overflow.
int64_t ElapsedMs(int64_t now, int64_t since) {
    int64_t elapsed;
    if (__builtin_sub_overflow(now, since, &elapsed)) return now < since ? INT64_MIN : INT64_MAX;
    return elapsed;
}

using Clock = std::chrono::steady_clock;

// The time `ms` from now; a time-out beyond the clock's range never passes.
Clock::time_point DeadlineAfterMs(unsigned long ms) {
    return ZoDeadlineAfter(Clock::now(), std::chrono::duration<unsigned long, std::milli>(ms));
}

char const* TextOf(zaos::string const& s) {
    return s.buffer != nullptr ? s.buffer : "";
}

zaos::string Command(int row) {
    return zaos::string(ZoProtocolSaleae::m_szCommands[row]);
}

// The command word of `row` followed by printf-formatted arguments.
zaos::string Command(int row, char const* format, ...) __attribute__((format(printf, 2, 3)));
zaos::string Command(int row, char const* format, ...) {
    zaos::string command = Command(row);
    va_list args;
    va_start(args, format);
    command.InternalFormat(true, format, args);
    va_end(args);
    return command;
}

char const* PathOf(char const* path) {
    return path != nullptr ? path : "";
}

// The text of `row`, or null for a row outside the table.
template <int N>
char const* RowText(char const* const (&table)[N], int32_t row) {
    return row >= 0 && row < N ? table[row] : nullptr;
}

// ", " and the text of `row`; a row outside the table adds nothing.
template <int N>
void AppendRow(zaos::string& command, char const* const (&table)[N], int32_t row) {
    if (char const* text = RowText(table, row)) command.AppendFormat(", %s", text);
}

// ", 0, 1, ..., count - 1".
void AppendChannelNumbers(zaos::string& command, int32_t count) {
    for (int32_t channel = 0; channel < count; ++channel) command.AppendFormat(", %d", channel);
}

// The decimal number at the start of a token (blanks skipped), clamped to int32; 0 when none.
int32_t ToInt32(zaos::string const& token) {
    long long const value = std::strtoll(TextOf(token), nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Reads the tokens of a list reply in order: every newline counts as a comma, a token is the
// text before each comma, and text after the last comma is no token.
class ListReader {
public:
    explicit ListReader(zaos::string const& reply) : m_Text(reply), m_Position(0) {
        m_Text.Replace('\n', ',');
    }

    // The next token without leading blanks and, when trimTrailing, without trailing blanks.
    bool Next(zaos::string& token, bool trimTrailing = true) {
        int const comma = m_Text.IndexOf(m_Position, 0, ",");
        if (comma < 0) return false;
        token = m_Text.Copy(m_Position, comma - m_Position);
        m_Position = comma + 1;
        token.ClearLeadingChar(' ');
        if (trimTrailing) token.ClearTrailingChar(' ');
        return true;
    }

private:
    zaos::string m_Text;
    int m_Position;
};

constexpr bool kNameKeepsTrailingBlanks = false;

// Fills entries 0, 1, ... from groups of N tokens, at most `capacity` of them; a group that the
// list ends inside does not count. fill(i, fields) sets entry i. Returns the entries filled.
template <int N, typename Fill>
int ParseGroups(zaos::string const& reply, int capacity, Fill const& fill,
                bool trimFirstTrailing = true) {
    ListReader list(reply);
    zaos::string field[N];
    int filled = 0;
    while (filled < capacity) {
        for (int k = 0; k < N; ++k) {
            if (!list.Next(field[k], k > 0 || trimFirstTrailing)) return filled;
        }
        fill(filled++, field);
    }
    return filled;
}

// A channel number: the whole token a decimal number (a sign allowed) within 64 bits.
bool ToChannel(zaos::string const& token, long long& channel) {
    char const* const text = TextOf(token);
    if (!std::isdigit(static_cast<unsigned char>(text[0])) && text[0] != '-' && text[0] != '+')
        return false;
    char* end = nullptr;
    errno = 0;
    channel = std::strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

bool ContainsTrue(zaos::string const& reply) {
    return reply.toLower().IndexOf(0, "true") >= 0;
}

}  // namespace

// ---- connection ---------------------------------------------------------------------------

ZoProtocolSaleae::ZoProtocolSaleae()
    : m_bInitialised(false),
      m_Socket(),
      m_ServerAddress(),
      m_ConnectFailures(0),
      m_ReceiveBuffer{},
      m_ReceivedCount(0),
      m_ReplyOwed(false),
      m_OwedReplyBound(),
      m_LastProcessTime(0),
      m_LastConnectTime(0) {}

ZoProtocolSaleae::~ZoProtocolSaleae() {
    Exit();
}

void ZoProtocolSaleae::CreateSocket() {
    m_Socket.Destroy();
    m_ReplyOwed = false;
    if (!m_Socket.Create(ZoSocket::TCP, true, false, 0, 0, 4)) return;
    // The handle stays blocking, so a send larger than the room left would wait for an analyser
    // that may never read again. Each send is bounded instead: it returns what went out.
    timeval const bound{0, static_cast<suseconds_t>(kSendTimeoutUs)};
    setsockopt(static_cast<int>(m_Socket.m_Socket), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

bool ZoProtocolSaleae::Init(zaos::string const& ipv4, int port) {
    int64_t const now = static_cast<int64_t>(ZoDelay::GetTickMs());
    m_LastProcessTime = now;
    m_LastConnectTime = now;
    std::memset(&m_ServerAddress, 0, sizeof(m_ServerAddress));
    m_ServerAddress.ipv4 = ZoSocket::Ip4FromString(ipv4);
    m_ServerAddress.port = static_cast<uint16_t>(port);
    m_ReceivedCount = 0;
    m_ConnectFailures = 0;
    CreateSocket();
    m_bInitialised = true;
    return true;
}

void ZoProtocolSaleae::Process(long ms) {
    if (!m_bInitialised || ElapsedMs(ms, m_LastProcessTime) <= kProcessIntervalMs) return;
    ManageConnection(ms);
    m_LastProcessTime = ms;
}

void ZoProtocolSaleae::ManageConnection(long ms) {
    if (!m_bInitialised) return;
    if (ElapsedMs(ms, m_LastConnectTime) <= kConnectIntervalMs) {
        if (m_Socket.m_State == ZoSocket::CONNECTING) m_Socket.AsyncConnect(m_ServerAddress);
        return;
    }
    if (m_Socket.m_State == ZoSocket::CONNECTED) return;
    m_LastConnectTime = ms;
    // A socket whose peer closed the connection has lost its handle: it is made anew at once
    // rather than on the 16th attempt.
    if (++m_ConnectFailures > kMaxConnectFailures || m_Socket.m_Socket < 0) {
        CreateSocket();
        m_ConnectFailures = 0;
    }
    m_Socket.AsyncConnect(m_ServerAddress);
}

void ZoProtocolSaleae::Exit() {
    if (!m_bInitialised) return;
    m_Socket.Destroy();
    m_bInitialised = false;
}

// ---- sending and receiving ----------------------------------------------------------------

int ZoProtocolSaleae::SendString(zaos::string const& text, unsigned long timeoutUs) {
    Tracer.TraceOut(kTraceChannel, "SendString : %s", TextOf(text));
    if (text.buffer == nullptr || text.length <= 0) return 0;
    DropOwedReply(Clock::time_point::max());
    DropUnaskedBytes();
    uint32_t const waitUs = timeoutUs > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(timeoutUs);
    // The terminating NUL ends the command.
    int const sent = m_Socket.SendAll(text.buffer, text.length + 1, waitUs, kSendRetries);
    if (sent > 0) {
        m_ReplyOwed = true;
        m_OwedReplyBound = Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
    }
    return sent;
}

// The owed reply is read on from the bytes it left, once at least: a reply that came after its
// bound but before this look is still its own, not the next command's.
bool ZoProtocolSaleae::DropOwedReply(Clock::time_point limit) {
    if (!m_ReplyOwed) return true;
    bool const toItsBound = m_OwedReplyBound <= limit;
    int32_t textLength = 0;
    bool connected = false;
    CollectReply(std::min(limit, m_OwedReplyBound), textLength, connected, true);
    if (m_ReplyOwed && !toItsBound) return false;
    m_ReplyOwed = false;
    m_ReceivedCount = 0;
    return true;
}

// With no reply owed, bytes already received answer no command (an analyser that answered one
// twice, or late): read as the next reply, they would put every later answer one behind. Bounded
// to one buffer's worth, so a peer that never stops sending cannot hold the command.
void ZoProtocolSaleae::DropUnaskedBytes() {
    if (m_ReplyOwed || m_Socket.m_State != ZoSocket::CONNECTED) return;
    for (int32_t dropped = 0; dropped < kReceiveBufferSize;) {
        int32_t const received = m_Socket.Recv(m_ReceiveBuffer, kReceiveBufferSize, 0);
        if (received <= 0) break;
        dropped += received;
    }
    m_ReceivedCount = 0;
}

ZoProtocolSaleae::eReplyEnd ZoProtocolSaleae::FindReplyEnd(char const* bytes, int32_t count,
                                                           int32_t scanFrom, int32_t& textLength) {
    if (bytes == nullptr || count <= 0) return REPLY_PENDING;
    if (count >= 3) {
        char const* const marker = bytes + count - 3;
        bool const ack = std::memcmp(marker, "ACK", 3) == 0;
        if (ack || std::memcmp(marker, "NAK", 3) == 0) {
            textLength = count - 3;
            return ack ? REPLY_ACK : REPLY_NAK;
        }
    }
    if (bytes[0] == '\0') {
        textLength = 0;
        return REPLY_EMPTY;
    }
    if (scanFrom < 1) scanFrom = 1;
    if (scanFrom < count) {
        void const* zero = std::memchr(bytes + scanFrom, 0, static_cast<size_t>(count - scanFrom));
        if (zero != nullptr) {
            textLength = static_cast<int32_t>(static_cast<char const*>(zero) - bytes);
            return REPLY_TEXT;
        }
    }
    return count >= kReceiveBufferSize ? REPLY_OVERFULL : REPLY_PENDING;
}

ZoProtocolSaleae::eReplyEnd ZoProtocolSaleae::CollectReply(Clock::time_point deadline,
                                                           int32_t& textLength, bool& connected,
                                                           bool resume) {
    connected = m_Socket.m_State == ZoSocket::CONNECTED;
    if (!connected) {
        m_ReplyOwed = false;  // no reply can come any more
        return REPLY_PENDING;
    }
    if (!resume) m_ReceivedCount = 0;
    // Each receive sleeps until bytes come, the peer leaves or the deadline passes.
    for (bool first = true;; first = false) {
        int64_t const leftUs = ZoMicrosecondsUntil(deadline, kLongestWaitUs);
        if (leftUs <= 0 && !(resume && first)) return REPLY_PENDING;
        if (m_ReceivedCount >= kReceiveBufferSize) {
            // An overfull reply read on to its end: only its last bytes can still be part of an
            // "ACK" or "NAK" that ends it, and none of them is a 0 (that would have ended it).
            std::memmove(m_ReceiveBuffer, m_ReceiveBuffer + m_ReceivedCount - kMarkerKept,
                         kMarkerKept);
            m_ReceivedCount = kMarkerKept;
        }
        int32_t const received =
            m_Socket.Recv(m_ReceiveBuffer + m_ReceivedCount, kReceiveBufferSize - m_ReceivedCount,
                          static_cast<uint32_t>(leftUs > 0 ? leftUs : 0));
        if (received > 0) {
            int32_t const scanFrom = m_ReceivedCount;
            m_ReceivedCount += received;
            eReplyEnd const end =
                FindReplyEnd(m_ReceiveBuffer, m_ReceivedCount, scanFrom, textLength);
            // An overfull reply has not ended: its rest stays owed, to be dropped before the
            // next text goes, so that it never answers a later command. Dropping it (resume)
            // reads on, however many buffers it takes, to its end or its bound.
            if (end == REPLY_OVERFULL) {
                if (resume) continue;
                return end;
            }
            if (end != REPLY_PENDING) {
                m_ReplyOwed = false;
                return end;
            }
        } else if (m_Socket.m_State != ZoSocket::CONNECTED) {
            connected = false;  // the peer closed: no reply can come any more
            m_ReplyOwed = false;
            return REPLY_PENDING;
        }
    }
}

void ZoProtocolSaleae::TakeReply(zaos::string& reply, int32_t textLength) const {
    reply.CopyFromBin(m_ReceiveBuffer, 0, textLength);
}

bool ZoProtocolSaleae::GetResponse(zaos::string& reply, unsigned long timeoutMs) {
    int32_t textLength = 0;
    bool connected = false;
    switch (CollectReply(DeadlineAfterMs(timeoutMs), textLength, connected)) {
        case REPLY_ACK:
        case REPLY_TEXT:
            TakeReply(reply, textLength);
            Tracer.TraceOut(kTraceChannel, "GetResponse : %s", TextOf(reply));
            return true;
        case REPLY_NAK:
            TakeReply(reply, textLength);
            Tracer.TraceOut(kTraceChannel, "GetResponse : %s", TextOf(reply));
            return false;
        case REPLY_EMPTY:
            reply = "";
            return false;
        default:  // time-out, overfull buffer, no connection
            return false;
    }
}

int ZoProtocolSaleae::ReadString(zaos::string& reply, unsigned long timeoutMs, bool& ok) {
    int32_t textLength = 0;
    bool connected = false;
    eReplyEnd const end = CollectReply(DeadlineAfterMs(timeoutMs), textLength, connected);
    switch (end) {
        case REPLY_ACK:
        case REPLY_NAK:
            TakeReply(reply, textLength);
            ok = end == REPLY_ACK;
            return m_ReceivedCount;
        case REPLY_TEXT:
        case REPLY_EMPTY:
            TakeReply(reply, textLength);
            ok = true;
            return textLength;
        default:
            return connected ? 0 : -1;
    }
}

bool ZoProtocolSaleae::Transact(zaos::string const& command, zaos::string& reply) {
    SendString(command, kSendTimeoutUs);
    return GetResponse(reply, kReplyTimeoutMs);
}

void ZoProtocolSaleae::SendCommand(zaos::string const& command) {
    zaos::string reply;
    Transact(command, reply);
}

// ---- capture settings ---------------------------------------------------------------------

void ZoProtocolSaleae::SetTrigger(eTrigger const* triggers, int count, double minDuration,
                                  double maxDuration) {
    zaos::string command = Command(SET_TRIGGER);
    for (int i = 0; triggers != nullptr && i < count; ++i) {
        eTrigger const trigger = triggers[i];
        char const* const text = RowText(m_szTriggerDescription, trigger);
        if (text == nullptr) continue;
        command.AppendFormat(", %s", text);
        if (trigger == TRIGGER_NEGPULSE || trigger == TRIGGER_POSPULSE) {
            command.AppendFormat(", %f", minDuration);
            if (maxDuration > 0) command.AppendFormat(", %f", maxDuration);
        }
    }
    SendCommand(command);
}

void ZoProtocolSaleae::SetNumSamples(int samples) {
    SendCommand(Command(SET_NUM_SAMPLES, ", %d", samples));
}

ZoProtocolSaleae::tSampleRate ZoProtocolSaleae::GetSampleRate() {
    zaos::string reply;
    if (!Transact(Command(GET_SAMPLE_RATE), reply)) return tSampleRate();
    return ParseSampleRate(reply);
}

void ZoProtocolSaleae::SetSampleRate(tSampleRate const& rate) {
    SendCommand(
        Command(SET_SAMPLE_RATE, ", %d, %d", rate.digitalSampleRate, rate.analogSampleRate));
}

void ZoProtocolSaleae::SetCaptureSeconds(double seconds) {
    SendCommand(Command(SET_CAPTURE_SECONDS, ", %f", seconds));
}

// ---- files and exports --------------------------------------------------------------------

void ZoProtocolSaleae::CaptureToFile(char const* path) {
    SendCommand(Command(CAPTURE_TO_FILE, ", %s", PathOf(path)));
}

void ZoProtocolSaleae::SaveToFile(char const* path) {
    SendCommand(Command(SAVE_TO_FILE, ", %s", PathOf(path)));
}

void ZoProtocolSaleae::LoadFromFile(char const* path) {
    SendCommand(Command(LOAD_FROM_FILE, ", %s", PathOf(path)));
}

// EXPORT_DATA has its own vocabulary: each flag field picks the first or the second word of
// its pair (any non-zero value is the second), the delimiter word is "TAB", and the CSV base is
// always sent.
void ZoProtocolSaleae::ExportData(tExportData const& d) {
    zaos::string command = Command(EXPORT_DATA, ", %s", TextOf(d.fileName));
    bool const allChannels = d.channelSelection == 0;
    if (allChannels) {
        command += ", ALL_CHANNELS";
    } else {
        if (d.digitalChannelCount != 0) {
            command += ", DIGITAL_CHANNELS";
            AppendChannelNumbers(command, d.digitalChannelCount);
        }
        if (d.analogChannelCount != 0) {
            command += ", ANALOG_CHANNELS";
            AppendChannelNumbers(command, d.analogChannelCount);
        }
    }
    if (allChannels || d.analogChannelCount != 0) {
        AppendRow(command, m_szAnalogOutputFormatDescription, d.analogOutputFormat != 0);
    }
    AppendRow(command, m_szDataExportSampleRangeTypeDescription, d.sampleRangeType);
    if (d.sampleRangeType == 1) command.AppendFormat(", %f, %f", d.startTime, d.endTime);
    AppendRow(command, m_szDataExportTypeDescription, d.exportType);
    if (d.exportType == 1) {  // CSV
        AppendRow(command, m_szCsvHeadersTypeDescription, d.csvHeadersType != 0);
        command += d.csvDelimiterType == 1 ? ", TAB" : ", COMMA";
        AppendRow(command, m_szCsvTimestampTypeDescription, d.csvTimestampType == 1);
        AppendRow(command, m_szCsvOutputModeDescription, d.csvOutputMode != 0);
        AppendRow(command, m_szCsvDensityDescription, d.csvDensity != 0);
        AppendRow(command, m_szCsvBaseDescription, d.csvBase);
    } else if (d.exportType == 0) {  // BINARY
        AppendRow(command, m_szBinaryOutputModeDescription, d.binaryOutputMode != 0);
        AppendRow(command, m_szBinaryOutputWordSizeDescription, d.binaryOutputWordSize);
    }
    SendCommand(command);
}

namespace {

// The format option groups of EXPORT_DATA2.
enum eOptionGroup { NO_OPTIONS, DIGITAL_BINARY, DIGITAL_CSV, ANALOG_CSV, ANALOG_FORMAT };

// Which options follow the export type, by the kinds of channel exported and the type.
eOptionGroup OptionGroup(bool digital, bool analog, int32_t mixedModeExportType,
                         int32_t exportType) {
    enum { BINARY = 0, CSV = 1, VCD = 2, MATLAB = 3 };
    if (digital && analog) {  // mixed: the export type of the record decides
        if (mixedModeExportType == 0) analog = false;
        if (mixedModeExportType == 1) digital = false;
        if (mixedModeExportType < 0 || mixedModeExportType > 2) return NO_OPTIONS;
    }
    if (digital && analog) return exportType == CSV ? ANALOG_CSV : NO_OPTIONS;
    if (digital) {
        if (exportType == BINARY) return DIGITAL_BINARY;
        return exportType == CSV ? DIGITAL_CSV : NO_OPTIONS;
    }
    if (analog) {
        if (exportType == BINARY || exportType == MATLAB) return ANALOG_FORMAT;
        return exportType == CSV ? ANALOG_CSV : NO_OPTIONS;
    }
    return NO_OPTIONS;
}

}  // namespace

void ZoProtocolSaleae::ExportData2(tExportData d, bool digital, bool analog) {
    bool const mixed = digital && analog;
    if (mixed && d.channelSelection == 0) d.mixedModeExportType = 2;  // ANALOG_AND_DIGITAL

    zaos::string command = Command(EXPORT_DATA2, ", %s", TextOf(d.fileName));
    AppendRow(command, m_szDataExportChannelSelectionDescription, d.channelSelection);
    if (d.channelSelection == 1) {
        if (mixed)
            AppendRow(command, m_szDataExportMixedModeExportTypeDescription, d.mixedModeExportType);
        AppendChannelNumbers(command, d.digitalChannelCount);
        AppendChannelNumbers(command, d.analogChannelCount);
    }
    AppendRow(command, m_szDataExportSampleRangeTypeDescription, d.sampleRangeType);
    if (d.sampleRangeType == 1) command.AppendFormat(", %f, %f", d.startTime, d.endTime);
    AppendRow(command, m_szDataExportTypeDescription, d.exportType);

    switch (OptionGroup(digital, analog, d.mixedModeExportType, d.exportType)) {
        case DIGITAL_BINARY:
            AppendRow(command, m_szBinaryOutputModeDescription, d.binaryOutputMode);
            AppendRow(command, m_szBinaryBitShiftingDescription, d.binaryBitShifting);
            AppendRow(command, m_szBinaryOutputWordSizeDescription, d.binaryOutputWordSize);
            break;
        case DIGITAL_CSV:
            AppendRow(command, m_szCsvHeadersTypeDescription, d.csvHeadersType);
            AppendRow(command, m_szCsvDelimiterTypeDescription, d.csvDelimiterType);
            AppendRow(command, m_szCsvTimestampTypeDescription, d.csvTimestampType);
            AppendRow(command, m_szCsvOutputModeDescription, d.csvOutputMode);
            if (d.csvOutputMode == 0) AppendRow(command, m_szCsvBaseDescription, d.csvBase);
            AppendRow(command, m_szCsvDensityDescription, d.csvDensity);
            break;
        case ANALOG_CSV:
            AppendRow(command, m_szCsvHeadersTypeDescription, d.csvHeadersType);
            AppendRow(command, m_szCsvDelimiterTypeDescription, d.csvDelimiterType);
            AppendRow(command, m_szCsvBaseDescription, d.csvBase);
            AppendRow(command, m_szAnalogOutputFormatDescription, d.analogOutputFormat);
            break;
        case ANALOG_FORMAT:
            AppendRow(command, m_szAnalogOutputFormatDescription, d.analogOutputFormat);
            break;
        case NO_OPTIONS:
            break;
    }
    SendCommand(command);
}

template <typename T>
void ZoProtocolSaleae::GetList(int command, T* entries, int& count,
                               int (*parse)(zaos::string const&, T*, int)) {
    int const capacity = entries != nullptr ? count : 0;
    count = 0;
    zaos::string reply;
    if (Transact(Command(command), reply)) count = parse(reply, entries, capacity);
}

void ZoProtocolSaleae::GetAvailableSampleRates(tSampleRate* rates, int& count) {
    GetList(GET_ALL_SAMPLE_RATES, rates, count, &ParseSampleRates);
}

void ZoProtocolSaleae::GetAnalyzers(tAnalyzer* analyzers, int& count) {
    GetList(GET_ANALYZERS, analyzers, count, &ParseAnalyzers);
}

void ZoProtocolSaleae::ExportAnalyzer(int index, char const* path, bool mXmitFile) {
    SendCommand(Command(EXPORT_ANALYZER, ", %d, %s%s", index, PathOf(path),
                        mXmitFile ? ", mXmitFile" : ""));
}

// ---- capture control and devices ----------------------------------------------------------

void ZoProtocolSaleae::Capture() {
    SendCommand(Command(CAPTURE));
}

void ZoProtocolSaleae::StopCapture() {
    SendCommand(Command(STOP_CAPTURE));
}

int ZoProtocolSaleae::GetCapturePretriggerBufferSize() {
    zaos::string reply;
    return Transact(Command(GET_CAPTURE_PRETRIGGER_BUFFER_SIZE), reply) ? ParseNumber(reply) : 0;
}

void ZoProtocolSaleae::SetCapturePretriggerBufferSize(int size) {
    SendCommand(Command(SET_CAPTURE_PRETRIGGER_BUFFER_SIZE, ", %d", size));
}

void ZoProtocolSaleae::GetConnectedDevices(tDevice* devices, int& count) {
    GetList(GET_CONNECTED_DEVICES, devices, count, &ParseDevices);
}

void ZoProtocolSaleae::SelectActiveDevice(int index) {
    SendCommand(Command(SELECT_ACTIVE_DEVICE, ", %d", index));
}

bool ZoProtocolSaleae::GetActiveChannels(unsigned long& digital, unsigned long& analog) {
    zaos::string reply;
    return Transact(Command(GET_ACTIVE_CHANNELS), reply) &&
           ParseActiveChannels(reply, digital, analog);
}

void ZoProtocolSaleae::SetActiveChannels(unsigned long digital, unsigned long analog) {
    zaos::string command = Command(SET_ACTIVE_CHANNELS);
    struct {
        char const* marker;
        unsigned long mask;
    } const kinds[] = {{", digital_channels", digital}, {", analog_channels", analog}};
    for (auto const& kind : kinds) {
        if (kind.mask == 0) continue;
        command += kind.marker;
        for (int bit = 0; bit < 32; ++bit) {
            if ((kind.mask >> bit) & 1ul) command.AppendFormat(", %d", bit);
        }
    }
    SendCommand(command);
}

void ZoProtocolSaleae::ResetActiveChannels() {
    SendCommand(Command(RESET_ACTIVE_CHANNELS));
}

void ZoProtocolSaleae::SetPerformanceOption(int option) {
    SendCommand(Command(SET_PERFORMANCE, ", %dD", option));
}

int ZoProtocolSaleae::GetPerformanceOption() {
    zaos::string reply;
    return Transact(Command(GET_PERFORMANCE), reply) ? ParseNumber(reply) : 0;
}

bool ZoProtocolSaleae::IsProcessingComplete() {
    zaos::string reply;
    return Transact(Command(IS_PROCESSING_COMPLETE), reply) && ContainsTrue(reply);
}

bool ZoProtocolSaleae::IsAnalyzerProcessingComplete(int index) {
    zaos::string reply;
    return Transact(Command(IS_ANALYZER_COMPLETE, ", %d", index), reply) && ContainsTrue(reply);
}

void ZoProtocolSaleae::SetDigitalVoltageOption(tDigitalVoltageOption const& option) {
    SendCommand(Command(SET_DIGITAL_VOLTAGE_OPTION, ", %d", option.index));
}

void ZoProtocolSaleae::GetDigitalVoltageOptions(tDigitalVoltageOption* options, int& count) {
    GetList(GET_DIGITAL_VOLTAGE_OPTIONS, options, count, &ParseDigitalVoltageOptions);
}

void ZoProtocolSaleae::CloseAllTabs() {
    SendCommand(Command(CLOSE_ALL_TABS));
}

bool ZoProtocolSaleae::BlockUntilProcessingCompleteOrTimeout(unsigned long timeoutMs) {
    zaos::string const command = Command(IS_PROCESSING_COMPLETE);
    Clock::time_point const deadline = DeadlineAfterMs(timeoutMs);
    // Each step (the reply's wait, the pause between polls) is cut to the time left; a reply
    // not waited for stays owed, and the next poll or command drops it first.
    while (ZoMicrosecondsUntil(deadline) > 0) {
        if (!DropOwedReply(deadline)) return false;
        if (SendString(command, kSendTimeoutUs) < 0) return false;  // the connection is gone
        zaos::string reply;
        bool ok = false;
        // Capped before rounding up: a deadline too far to represent leaves INT64_MAX.
        int64_t const replyUs = ZoMicrosecondsUntil(deadline, int64_t{kReplyTimeoutMs} * 1000);
        unsigned long const replyMs = static_cast<unsigned long>((replyUs + 999) / 1000);
        int const read = ReadString(reply, replyMs, ok);
        if (read < 0) return false;  // the analyser closed the connection
        if (read > 0) {
            Tracer.TraceOut(kTraceChannel, "GetResponse : %s", TextOf(reply));
            if (ok && ContainsTrue(reply)) return true;
        }
        int64_t const pauseUs = ZoMicrosecondsUntil(deadline, int64_t{kCompletionPollMs} * 1000);
        if (pauseUs > 0) ZoDelay::SleepUs(static_cast<uint32_t>(pauseUs));
    }
    return false;
}

// ---- parsing ------------------------------------------------------------------------------

ZoProtocolSaleae::tSampleRate ZoProtocolSaleae::ParseSampleRate(zaos::string const& reply) {
    tSampleRate rate;
    ListReader list(reply);
    zaos::string token;
    for (int i = 0; list.Next(token); ++i) {
        // Digital first, as in every list of rates.
        (i % 2 == 0 ? rate.digitalSampleRate : rate.analogSampleRate) = ToInt32(token);
    }
    return rate;
}

int ZoProtocolSaleae::ParseSampleRates(zaos::string const& reply, tSampleRate* rates,
                                       int capacity) {
    return ParseGroups<2>(reply, capacity, [rates](int i, zaos::string const* field) {
        rates[i].digitalSampleRate = ToInt32(field[0]);
        rates[i].analogSampleRate = ToInt32(field[1]);
    });
}

int ZoProtocolSaleae::ParseAnalyzers(zaos::string const& reply, tAnalyzer* analyzers,
                                     int capacity) {
    auto const fill = [analyzers](int i, zaos::string const* field) {
        analyzers[i].name = field[0];
        analyzers[i].index = ToInt32(field[1]);
    };
    return ParseGroups<2>(reply, capacity, fill, kNameKeepsTrailingBlanks);
}

int ZoProtocolSaleae::ParseDevices(zaos::string const& reply, tDevice* devices, int capacity) {
    // index, name, type, id (hexadecimal), "ACTIVE" or another text
    return ParseGroups<5>(reply, capacity, [devices](int i, zaos::string const* field) {
        tDevice& device = devices[i];
        device.index = ToInt32(field[0]);
        device.name = field[1];
        device.type = 0;
        for (uint32_t row = 0; row < std::size(m_szDeviceTypeDescription); ++row) {
            if (field[2] == m_szDeviceTypeDescription[row]) {
                device.type = row;
                break;
            }
        }
        device.id = std::strtoull(TextOf(field[3]), nullptr, 16);
        device.isActive = field[4] == "ACTIVE";
    });
}

int ZoProtocolSaleae::ParseDigitalVoltageOptions(zaos::string const& reply,
                                                 tDigitalVoltageOption* options, int capacity) {
    return ParseGroups<3>(reply, capacity, [options](int i, zaos::string const* field) {
        options[i].index = ToInt32(field[0]);
        options[i].description = field[1];
        options[i].isSelected = field[2].IndexOf(0, "NOT_SELECTED") < 0;
    });
}

bool ZoProtocolSaleae::ParseActiveChannels(zaos::string const& reply, unsigned long& digital,
                                           unsigned long& analog) {
    ListReader list(reply);
    zaos::string token;
    unsigned long found[2] = {0, 0};  // digital, analog
    unsigned long* mask = &found[1];
    while (list.Next(token)) {
        if (token.IndexOf(0, "digital_channels") >= 0) {
            mask = &found[0];
        } else if (token.IndexOf(0, "analog_channels") >= 0) {
            mask = &found[1];
        } else {
            long long channel = 0;
            if (!ToChannel(token, channel)) return false;  // the masks stay as passed
            *mask |= 1ul << (channel & 63);
        }
    }
    digital |= found[0];
    analog |= found[1];
    return true;
}

int ZoProtocolSaleae::ParseNumber(zaos::string const& reply) {
    int const newline = reply.IndexOf(-1, "\n");
    return newline < 0 ? 0 : ToInt32(reply.Copy(0, newline));
}

}  // namespace zaos
