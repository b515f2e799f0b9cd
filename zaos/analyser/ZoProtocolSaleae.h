// ZoProtocolSaleae: client of the Saleae Logic program's socket scripting interface.
//
// The client connects over TCP to the address and port on which the analyser program listens,
// sends one text command at a time ("WORD, arg, arg" followed by a NUL byte) and reads the
// reply, which ends in "ACK" when the program accepted the command and in "NAK" when it refused
// it. List replies separate items by newlines and the fields of an item by commas.
//
// Connection: Init stores the address and creates the socket; the owner's loop then calls
// Process(ms) with the millisecond clock (ZoDelay::GetTickMs). Process does work at most once per
// 500 ms and attempts a connect at most once per 2000 ms; every 16th failed attempt (and any
// attempt after the peer closed the connection) starts over on a fresh socket.
//
// Commands block the calling thread until the reply is complete or 500 ms have passed; while no
// bytes come, the thread sleeps in the socket's wait rather than polling. Nothing throws: getters
// return 0, false or a count of 0 when the reply fails or is refused, setters ignore the outcome.
// A reply is owed from its text's send until it is read whole (a reply too long for the buffer
// fails its command but stays owed: its rest is read and dropped), the connection ends or 500 ms
// have passed: a text sent while one is owed (SendString, so every command) first reads and
// drops it, waiting until its 500 ms bound at most, so a command after a wait cut short (a
// short ReadString, GetResponse or BlockUntil...) may take that much longer and never takes the
// earlier reply for its own. Bytes that came while no reply was owed (a command answered twice,
// or a reply after its bound) are dropped before the next text goes, so they answer no later
// command; bytes that come only after the next text went are read as the start of its reply.
// Every command text and every recognised reply is traced through the application's global
// `Tracer` on channel 1024 (bit 0 of its mask).
//
// Thread rules: one thread uses a client; Process must not run while a command waits. No locks.
// Memory: the 64 KiB reply buffer lives inside the object; collecting a reply allocates nothing.
#pragma once

#include <chrono>
#include <cstdint>

#include "zaos/net/ZoSocket.h"
#include "zaos/ZoString.h"

namespace zaos {

class ZoProtocolSaleae {
public:
    // ---- argument and result types ------------------------------------------------------------

    // A row of m_szTriggerDescription.
    enum eTrigger : int32_t {
        TRIGGER_NONE = 0,  // sends an empty argument
        TRIGGER_HIGH = 1,
        TRIGGER_LOW = 2,
        TRIGGER_NEGEDGE = 3,
        TRIGGER_POSEDGE = 4,
        TRIGGER_NEGPULSE = 5,  // pulse triggers carry the pulse durations
        TRIGGER_POSPULSE = 6,
    };

    // Samples per second. On the wire the digital rate comes first, then the analog rate.
    struct tSampleRate {
        int32_t analogSampleRate = 0;
        int32_t digitalSampleRate = 0;
    };

    struct tDigitalVoltageOption {
        int32_t index = 0;
        zaos::string description;
        bool isSelected = false;
    };

    struct tAnalyzer {
        zaos::string name;
        int32_t index = 0;
    };

    struct tDevice {
        uint32_t type = 0;  // a row of m_szDeviceTypeDescription
        zaos::string name;
        uint64_t id = 0;
        int32_t index = 0;
        bool isActive = false;
    };

    // What ExportData and ExportData2 export. The int32 fields are rows of the description table
    // named beside them; a row outside its table contributes nothing to the command. The channel
    // lists are the channels 0 to count - 1 of each kind.
    struct tExportData {
        zaos::string fileName;
        int32_t mixedModeExportType = 0;        // m_szDataExportMixedModeExportTypeDescription
        int32_t channelSelection = 0;           // m_szDataExportChannelSelectionDescription
        uint8_t digitalChannelBlock[128] = {};  // reserved; not read by the client
        int32_t digitalChannelCount = 0;
        uint8_t analogChannelBlock[128] = {};  // reserved; not read by the client
        int32_t analogChannelCount = 0;
        int32_t sampleRangeType = 0;  // m_szDataExportSampleRangeTypeDescription
        double startTime = 0.0;       // seconds, for a time span
        double endTime = 0.0;
        int32_t exportType = 0;            // m_szDataExportTypeDescription
        int32_t csvHeadersType = 0;        // m_szCsvHeadersTypeDescription
        int32_t csvDelimiterType = 0;      // m_szCsvDelimiterTypeDescription
        int32_t csvOutputMode = 0;         // m_szCsvOutputModeDescription
        int32_t csvTimestampType = 0;      // m_szCsvTimestampTypeDescription
        int32_t csvBase = 0;               // m_szCsvBaseDescription
        int32_t csvDensity = 0;            // m_szCsvDensityDescription
        int32_t binaryOutputMode = 0;      // m_szBinaryOutputModeDescription
        int32_t binaryBitShifting = 0;     // m_szBinaryBitShiftingDescription
        int32_t binaryOutputWordSize = 0;  // m_szBinaryOutputWordSizeDescription
        int32_t analogOutputFormat = 0;    // m_szAnalogOutputFormatDescription
    };

    // Where a reply ends within the bytes received so far (FindReplyEnd).
    enum eReplyEnd : int32_t {
        REPLY_PENDING = 0,   // no end yet: more bytes are needed
        REPLY_ACK = 1,       // ends in "ACK": accepted; the text is what precedes it
        REPLY_NAK = 2,       // ends in "NAK": refused; the text is what precedes it
        REPLY_EMPTY = 3,     // the first byte is 0: no text
        REPLY_TEXT = 4,      // a 0 after the first byte: the text is what precedes it
        REPLY_OVERFULL = 5,  // the buffer is full and holds none of the above
    };

    // ---- command tables (rows are the enumeration values) -------------------------------------

    static char const* const m_szCommands[30];
    static char const* const m_szChannelDataTypeDescription[2];
    static char const* const m_szAnalogOutputFormatDescription[2];
    static char const* const m_szBinaryOutputWordSizeDescription[4];
    static char const* const m_szBinaryBitShiftingDescription[2];
    static char const* const m_szBinaryOutputModeDescription[2];
    static char const* const m_szCsvDensityDescription[2];
    static char const* const m_szCsvBaseDescription[4];
    static char const* const m_szCsvTimestampTypeDescription[2];
    static char const* const m_szCsvOutputModeDescription[2];
    static char const* const m_szCsvDelimiterTypeDescription[2];
    static char const* const m_szCsvHeadersTypeDescription[2];
    static char const* const m_szDataExportTypeDescription[4];
    static char const* const m_szDataExportSampleRangeTypeDescription[2];
    static char const* const m_szDataExportMixedModeExportTypeDescription[3];
    static char const* const m_szDataExportChannelSelectionDescription[2];
    static char const* const m_szTriggerDescription[7];
    static char const* const m_szDeviceTypeDescription[6];

    static constexpr int32_t kReceiveBufferSize = 65536;
    static constexpr uint32_t kTraceChannel = 1024;
    static constexpr unsigned long kReplyTimeoutMs = 500;  // every command's wait for its reply
    static constexpr unsigned long kSendTimeoutUs = 500;   // every command's wait per send

    // ---- connection ---------------------------------------------------------------------------

    ZoProtocolSaleae();
    ~ZoProtocolSaleae();
    ZoProtocolSaleae(ZoProtocolSaleae const&) = delete;
    ZoProtocolSaleae& operator=(ZoProtocolSaleae const&) = delete;

    // Stores the server address (dotted IPv4 text, port), creates the socket and starts both
    // pacing intervals now. Does not connect. Returns true.
    bool Init(zaos::string const& ipv4, int port);
    // Keeps the connection: at most once per 500 ms runs ManageConnection. `ms` is the
    // millisecond clock; a value earlier than the last one does nothing.
    void Process(long ms);
    // The connect step alone: continues a connect under way; when not connected and 2000 ms have
    // passed since the last attempt, makes a new attempt. Nothing before Init or after Exit.
    void ManageConnection(long ms);
    // Closes the socket; Process does nothing until the next Init.
    void Exit();

    // Drops a reply still owed and bytes no reply owes (see above), then sends the text and its
    // terminating NUL. Each send waits at most timeoutUs for room; 100 such time-outs over the
    // whole text are tolerated. Returns the bytes sent (NUL included), -1 after a socket error
    // (also when not connected), 0 for an empty text (nothing sent).
    int SendString(zaos::string const& text, unsigned long timeoutUs);
    // Collects one reply within timeoutMs. True for an accepted reply ("...ACK") and for a text
    // ended by a NUL byte; false for a refused one ("...NAK": the text is still set), a reply
    // that is a bare NUL (reply emptied), a time-out or an overfull buffer (reply unchanged), and
    // at once when the socket is not connected or the peer closes it.
    bool GetResponse(zaos::string& reply, unsigned long timeoutMs);
    // Collects like GetResponse, without tracing. Returns -1 when not connected (or the peer
    // closed), 0 after a time-out or an overfull buffer (reply unchanged, ok untouched); for
    // "ACK"/"NAK" the bytes received (marker included) with ok true/false; for a text ended by a
    // NUL its length with ok true (0 and an empty reply for a bare NUL).
    int ReadString(zaos::string& reply, unsigned long timeoutMs, bool& ok);

    bool IsInitialised() const { return m_bInitialised; }
    ZoSocket const& Socket() const { return m_Socket; }
    // Connect attempts since the socket was last created.
    int32_t ConnectFailures() const { return m_ConnectFailures; }

    // ---- commands -----------------------------------------------------------------------------
    // Array getters take the array's capacity in `count` and return the entries filled (0 until
    // a reply has been accepted).

    // Pulse triggers (5, 6) are followed by minDuration and, when maxDuration > 0, maxDuration.
    void SetTrigger(eTrigger const* triggers, int count, double minDuration, double maxDuration);
    void SetNumSamples(int samples);
    tSampleRate GetSampleRate();
    void SetSampleRate(tSampleRate const& rate);
    void SetCaptureSeconds(double seconds);
    void CaptureToFile(char const* path);
    void SaveToFile(char const* path);
    void LoadFromFile(char const* path);
    void ExportData(tExportData const& data);
    // `digital` and `analog` say which kinds of channel the export covers (both: mixed).
    void ExportData2(tExportData data, bool digital, bool analog);
    void GetAvailableSampleRates(tSampleRate* rates, int& count);
    void GetAnalyzers(tAnalyzer* analyzers, int& count);
    void ExportAnalyzer(int index, char const* path, bool mXmitFile);
    void Capture();
    void StopCapture();
    int GetCapturePretriggerBufferSize();
    void SetCapturePretriggerBufferSize(int size);
    void GetConnectedDevices(tDevice* devices, int& count);
    void SelectActiveDevice(int index);
    // Adds the reported channels to the masks as passed in (the caller clears them first).
    // False, masks untouched, when the reply failed or its list is malformed (see
    // ParseActiveChannels).
    bool GetActiveChannels(unsigned long& digital, unsigned long& analog);
    // Sends the channels 0 to 31 of each non-zero mask.
    void SetActiveChannels(unsigned long digital, unsigned long analog);
    void ResetActiveChannels();
    void SetPerformanceOption(int option);
    int GetPerformanceOption();
    bool IsProcessingComplete();
    bool IsAnalyzerProcessingComplete(int index);
    void SetDigitalVoltageOption(tDigitalVoltageOption const& option);
    void GetDigitalVoltageOptions(tDigitalVoltageOption* options, int& count);
    void CloseAllTabs();
    // Asks IS_PROCESSING_COMPLETE every 250 ms until the answer holds "true" or timeoutMs pass.
    // It returns once timeoutMs have passed, whatever the analyser does: each reply's wait and
    // each pause is cut to the time left (a send that stalls may add its own bound); a reply it
    // stopped waiting for stays owed (see above). False at once when the connection is gone or
    // the analyser closes it. A time-out too long to reach (ULONG_MAX and the like) waits as
    // long as it takes.
    bool BlockUntilProcessingCompleteOrTimeout(unsigned long timeoutMs);

    // ---- reply reading and parsing ------------------------------------------------------------
    // Pure functions over received bytes and reply texts; the commands above use them.

    // Where the reply in bytes[0, count) ends; bytes before `scanFrom` are known to hold no 0
    // byte. `textLength` receives the length of the reply text when the result is an end.
    static eReplyEnd FindReplyEnd(char const* bytes, int32_t count, int32_t scanFrom,
                                  int32_t& textLength);
    // List replies: newlines separate items, commas fields; only comma- or newline-ended tokens
    // count. Array parsers fill at most `capacity` entries and return how many they filled.
    static tSampleRate ParseSampleRate(zaos::string const& reply);
    static int ParseSampleRates(zaos::string const& reply, tSampleRate* rates, int capacity);
    static int ParseAnalyzers(zaos::string const& reply, tAnalyzer* analyzers, int capacity);
    static int ParseDevices(zaos::string const& reply, tDevice* devices, int capacity);
    static int ParseDigitalVoltageOptions(zaos::string const& reply, tDigitalVoltageOption* options,
                                          int capacity);
    // Channel n sets bit n & 63 of the mask chosen by the last "digital_channels" or
    // "analog_channels" token (analog before any). Every other token must be a channel number,
    // a decimal integer within 64 bits written whole: a list with an empty item or a word is
    // malformed, and then false is returned and neither mask changes.
    static bool ParseActiveChannels(zaos::string const& reply, unsigned long& digital,
                                    unsigned long& analog);
    // The decimal number before the reply's last newline; 0 when it has no newline.
    static int ParseNumber(zaos::string const& reply);

private:
    void CreateSocket();
    // Sends the command and collects its reply; true when the reply was accepted.
    bool Transact(zaos::string const& command, zaos::string& reply);
    void SendCommand(zaos::string const& command);  // the same, reply unused
    // Sends the list command of row `command`; fills at most `count` entries with `parse`.
    template <typename T>
    void GetList(int command, T* entries, int& count, int (*parse)(zaos::string const&, T*, int));
    // Waits until `deadline` for one reply in the receive buffer (resume: on from the bytes
    // already there, receiving once even after the deadline, and past a full buffer without
    // stopping: only the reply's end counts); REPLY_PENDING when none ended, REPLY_OVERFULL when
    // a fresh reply fills the buffer. Sets `connected` false when the socket is (or becomes)
    // disconnected. A reply that ended or a lost connection clears the owed reply.
    eReplyEnd CollectReply(std::chrono::steady_clock::time_point deadline, int32_t& textLength,
                           bool& connected, bool resume = false);
    // Reads the owed reply on until its bound or `limit`, whichever is first, and drops it.
    // False when `limit` came first: the reply is still owed.
    bool DropOwedReply(std::chrono::steady_clock::time_point limit);
    // Drops, without waiting, bytes received while no reply was owed (up to one buffer).
    void DropUnaskedBytes();
    void TakeReply(zaos::string& reply, int32_t textLength) const;

    bool m_bInitialised;
    ZoSocket m_Socket;
    ZoSocket::tNetAddr m_ServerAddress;
    int32_t m_ConnectFailures;
    char m_ReceiveBuffer[kReceiveBufferSize];
    int32_t m_ReceivedCount;
    bool m_ReplyOwed;  // a text went and its reply was not read whole (see above)
    std::chrono::steady_clock::time_point m_OwedReplyBound;  // when it is no longer waited for
    int64_t m_LastProcessTime;  // ms of the last Process that passed its 500 ms gate
    int64_t m_LastConnectTime;  // ms of the last connect attempt
};

}  // namespace zaos
