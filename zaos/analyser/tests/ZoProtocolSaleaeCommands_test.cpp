// The commands as the analyser program receives them, and the replies they parse.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "zaos/log/ZoTracer.h"
#include "zaos/analyser/ZoProtocolSaleae.h"
#include "zaos/analyser/tests/AnalyserFixture.h"

// Defined at file scope, outside the anonymous namespace below, so unlike everything after it this
// object has external linkage.
ZoTracer Tracer;

namespace {

using Op = std::function<void(ZoProtocolSaleae&)>;
using Export = ZoProtocolSaleae::tExportData;

// One expected command: the label streamed into every failure message, the operation run on the
// fixture's client, and the exact text the peer must have recorded for it.
struct CommandCase {
    char const* what;
    Op op;
    std::string text;  // as the analyser logs it, without the NUL
};

class SaleaeCommands : public ConnectedClient {
protected:
    // Runs the cases in order and checks that each one adds exactly one command, equal to its
    // text; because ASSERT_TRUE returns from this helper, a case whose command never arrives skips
    // all the cases after it.
    void ExpectTexts(std::vector<CommandCase> const& cases) {
        for (CommandCase const& c : cases) {
            // Counting before the operation runs makes the wait below mean "this case's command
            // arrived", not "some command is already there"; without it an earlier case's command
            // would satisfy the wait and LastCommand could be compared too early.
            size_t const before = peer.Commands().size();
            c.op(client);
            ASSERT_TRUE(peer.WaitForCommands(before + 1)) << c.what;
            EXPECT_EQ(peer.LastCommand(), c.text) << c.what;
        }
    }
};

template <typename... T>
Op Trigger(double minDuration, double maxDuration, T... rows) {
    // Captures the durations and the row pack by copy, so the returned operation stays valid after
    // Trigger returns and runs later inside ExpectTexts.
    return [=](ZoProtocolSaleae& client) {
        // Every int is cast as it stands, including values with no enumerator such as 7 or -1, so
        // the client's handling of rows outside its table can be exercised.
        ZoProtocolSaleae::eTrigger const triggers[] = {
            static_cast<ZoProtocolSaleae::eTrigger>(rows)...};
        // The count is the pack's size, e.g. Trigger(0.5, 0, 1, 6) passes two triggers and count
        // 2.
        client.SetTrigger(triggers, sizeof...(rows), minDuration, maxDuration);
    };
}

TEST_F(SaleaeCommands, EveryOperationSendsItsText) {
    // Worked readings of the cases: durations print with six decimals and appear only after pulse
    // rows, a zero maximum or -1 drops the maximum, a null array with count 3 gives the bare word,
    // mask 5 lists bits 0 and 2, and mask 0x180000000 has bits 31 and 32 set but lists only 31.
    ExpectTexts({
        {"trigger high, pulse", Trigger(0.5, 0, 1, 6), "SET_TRIGGER, HIGH, POSPULSE, 0.500000"},
        {"pulse with maximum", Trigger(0.5, 1.0, 1, 6),
         "SET_TRIGGER, HIGH, POSPULSE, 0.500000, 1.000000"},
        {"negative pulse", Trigger(0.25, -1, 5), "SET_TRIGGER, NEGPULSE, 0.250000"},
        {"trigger 0 is an empty argument", Trigger(0, 0, 0, 2), "SET_TRIGGER, , LOW"},
        {"edges", Trigger(0.5, 1, 3, 4), "SET_TRIGGER, NEGEDGE, POSEDGE"},
        {"rows outside the table add nothing", Trigger(0.5, 1, 7, -1, 3), "SET_TRIGGER, NEGEDGE"},
        {"no triggers", [](ZoProtocolSaleae& c) { c.SetTrigger(nullptr, 3, 0, 0); }, "SET_TRIGGER"},
        {"samples", [](ZoProtocolSaleae& c) { c.SetNumSamples(1000); }, "SET_NUM_SAMPLES, 1000"},
        {"get rate", [](ZoProtocolSaleae& c) { c.GetSampleRate(); }, "GET_SAMPLE_RATE"},
        {"set rate: digital first",
         [](ZoProtocolSaleae& c) {
             // The fields are set analog first on purpose; the text still puts the digital rate
             // first (500, then 125).
             ZoProtocolSaleae::tSampleRate rate;
             rate.analogSampleRate = 125;
             rate.digitalSampleRate = 500;
             c.SetSampleRate(rate);
         },
         "SET_SAMPLE_RATE, 500, 125"},
        {"seconds", [](ZoProtocolSaleae& c) { c.SetCaptureSeconds(2.5); },
         "SET_CAPTURE_SECONDS, 2.500000"},
        {"capture to file", [](ZoProtocolSaleae& c) { c.CaptureToFile("/tmp/a b.logicdata"); },
         "CAPTURE_TO_FILE, /tmp/a b.logicdata"},
        {"save", [](ZoProtocolSaleae& c) { c.SaveToFile("s.logicdata"); },
         "SAVE_TO_FILE, s.logicdata"},
        {"load", [](ZoProtocolSaleae& c) { c.LoadFromFile("l.logicdata"); },
         "LOAD_FROM_FILE, l.logicdata"},
        {"all rates",
         [](ZoProtocolSaleae& c) {
             // Only the command text is checked; a null array with capacity 0 keeps the call from
             // needing room for any result.
             int count = 0;
             c.GetAvailableSampleRates(nullptr, count);
         },
         "GET_ALL_SAMPLE_RATES"},
        {"analyzers",
         [](ZoProtocolSaleae& c) {
             int count = 0;
             c.GetAnalyzers(nullptr, count);
         },
         "GET_ANALYZERS"},
        {"export analyzer", [](ZoProtocolSaleae& c) { c.ExportAnalyzer(2, "spi.csv", false); },
         "EXPORT_ANALYZER, 2, spi.csv"},
        {"export analyzer, transmit file",
         [](ZoProtocolSaleae& c) { c.ExportAnalyzer(0, "i2c.csv", true); },
         "EXPORT_ANALYZER, 0, i2c.csv, mXmitFile"},
        {"capture", [](ZoProtocolSaleae& c) { c.Capture(); }, "CAPTURE"},
        {"stop", [](ZoProtocolSaleae& c) { c.StopCapture(); }, "STOP_CAPTURE"},
        {"get pretrigger", [](ZoProtocolSaleae& c) { c.GetCapturePretriggerBufferSize(); },
         "GET_CAPTURE_PRETRIGGER_BUFFER_SIZE"},
        {"set pretrigger", [](ZoProtocolSaleae& c) { c.SetCapturePretriggerBufferSize(1000000); },
         "SET_CAPTURE_PRETRIGGER_BUFFER_SIZE, 1000000"},
        {"devices",
         [](ZoProtocolSaleae& c) {
             int count = 0;
             c.GetConnectedDevices(nullptr, count);
         },
         "GET_CONNECTED_DEVICES"},
        {"select device", [](ZoProtocolSaleae& c) { c.SelectActiveDevice(2); },
         "SELECT_ACTIVE_DEVICE, 2"},
        {"get channels",
         [](ZoProtocolSaleae& c) {
             // Both masks start at 0 because the getter adds bits to what it is given rather than
             // replacing it.
             unsigned long digital = 0;
             unsigned long analog = 0;
             c.GetActiveChannels(digital, analog);
         },
         "GET_ACTIVE_CHANNELS"},
        {"channels 5 and 2", [](ZoProtocolSaleae& c) { c.SetActiveChannels(5, 2); },
         "SET_ACTIVE_CHANNELS, digital_channels, 0, 2, analog_channels, 1"},
        {"no channels: bare word", [](ZoProtocolSaleae& c) { c.SetActiveChannels(0, 0); },
         "SET_ACTIVE_CHANNELS"},
        {"analog only", [](ZoProtocolSaleae& c) { c.SetActiveChannels(0, 8); },
         "SET_ACTIVE_CHANNELS, analog_channels, 3"},
        {"bits 0 to 31 only",
         [](ZoProtocolSaleae& c) { c.SetActiveChannels(0x180000000ul, 1ul << 40); },
         "SET_ACTIVE_CHANNELS, digital_channels, 31, analog_channels"},
        {"reset channels", [](ZoProtocolSaleae& c) { c.ResetActiveChannels(); },
         "RESET_ACTIVE_CHANNELS"},
        {"performance", [](ZoProtocolSaleae& c) { c.SetPerformanceOption(50); },
         "SET_PERFORMANCE, 50D"},
        {"get performance", [](ZoProtocolSaleae& c) { c.GetPerformanceOption(); },
         "GET_PERFORMANCE"},
        {"processing", [](ZoProtocolSaleae& c) { c.IsProcessingComplete(); },
         "IS_PROCESSING_COMPLETE"},
        {"analyzer processing", [](ZoProtocolSaleae& c) { c.IsAnalyzerProcessingComplete(3); },
         "IS_ANALYZER_COMPLETE, 3"},
        {"voltage option",
         [](ZoProtocolSaleae& c) {
             // Only the index is set; the command carries that index alone.
             ZoProtocolSaleae::tDigitalVoltageOption option;
             option.index = 1;
             c.SetDigitalVoltageOption(option);
         },
         "SET_DIGITAL_VOLTAGE_OPTION, 1"},
        {"voltage options",
         [](ZoProtocolSaleae& c) {
             int count = 0;
             c.GetDigitalVoltageOptions(nullptr, count);
         },
         "GET_DIGITAL_VOLTAGE_OPTIONS"},
        {"close tabs", [](ZoProtocolSaleae& c) { c.CloseAllTabs(); }, "CLOSE_ALL_TABS"},
    });
}

// ---- exports ------------------------------------------------------------------------------

Export Data(char const* file) {
    // Every field but the file name keeps its default, which the expectations read as
    // ALL_CHANNELS, VOLTAGE, ALL_TIME, BINARY, EACH_SAMPLE and word size 8.
    Export d;
    d.fileName = file;
    return d;
}

// Copies the export settings into the lambda, so later edits to the local objects cannot change
// what a built operation sends.
Op Exported(Export const& d) {
    return [d](ZoProtocolSaleae& c) { c.ExportData(d); };
}

// The two flags say which kinds of channel the export covers; the matrix test below shows how they
// pick the options that follow the type word.
Op Exported2(Export const& d, bool digital, bool analog) {
    return [d, digital, analog](ZoProtocolSaleae& c) { c.ExportData2(d, digital, analog); };
}

TEST_F(SaleaeCommands, ExportDataUsesItsOwnWords) {
    Export csv = Data("out.csv");
    // Per the expected text, type 1 is CSV and base 2 prints HEX, while the other CSV fields at
    // their defaults print HEADERS, COMMA, TIME_STAMP, COMBINED and ROW_PER_CHANGE.
    csv.exportType = 1;
    csv.csvBase = 2;

    Export digitalBinary = Data("out.bin");
    // Selection 1 lists channels 0 to count-1 under DIGITAL_CHANNELS; with no analog channels
    // neither an analog list nor a voltage format word is sent.
    digitalBinary.channelSelection = 1;
    digitalBinary.digitalChannelCount = 2;
    digitalBinary.binaryOutputMode = 1;
    // Mode 1 prints ON_CHANGE and word size 2 prints 32, against EACH_SAMPLE and 8 at the
    // defaults.
    digitalBinary.binaryOutputWordSize = 2;

    Export span = Data("x.vcd");
    span.channelSelection = 1;
    span.digitalChannelCount = 1;
    span.analogChannelCount = 2;
    // Analog format 1 prints ADC after the analog list, and range type 1 prints TIME_SPAN followed
    // by start and end with six decimals each.
    span.analogOutputFormat = 1;
    span.sampleRangeType = 1;
    span.startTime = 0.5;
    span.endTime = 1.25;
    span.exportType = 2;

    // Flag fields: any non-zero value is the second word; the delimiter's is "TAB".
    Export tabs = Data("t.csv");
    tabs.exportType = 1;
    tabs.csvHeadersType = 2;
    tabs.csvDelimiterType = 1;
    tabs.csvTimestampType = 1;
    tabs.csvOutputMode = 1;
    tabs.csvDensity = 5;
    tabs.csvBase = 3;

    Export matlab = Data("m.mat");
    matlab.exportType = 3;
    // Range type 5 is in no row, so the range word and its times are left out while MATLAB (type
    // 3) is still sent.
    matlab.sampleRangeType = 5;

    Export unknown = Data("u.bin");
    // Type 7 is in no row: the text stops after the range, with no type word and none of the
    // type's options.
    unknown.exportType = 7;
    Export oddWord = Data("w.bin");
    // Word size 9 is in no row, so the word size is dropped but BINARY and EACH_SAMPLE remain.
    oddWord.binaryOutputWordSize = 9;
    Export oddBase = Data("b.csv");
    oddBase.exportType = 1;
    oddBase.csvBase = -1;
    Export specificNone = Data("n.bin");
    // Specific selection with both counts at 0 sends no channel words and no voltage format, so
    // the range follows the file name directly.
    specificNone.channelSelection = 1;

    // All nine expectations show the same rule: a value outside a table omits only its own word,
    // and the rest of the command is still sent.
    ExpectTexts({
        {"csv over all channels", Exported(csv),
         "EXPORT_DATA, out.csv, ALL_CHANNELS, VOLTAGE, ALL_TIME, CSV, HEADERS, COMMA, "
         "TIME_STAMP, COMBINED, ROW_PER_CHANGE, HEX"},
        {"two digital channels: no analog list or format", Exported(digitalBinary),
         "EXPORT_DATA, out.bin, DIGITAL_CHANNELS, 0, 1, ALL_TIME, BINARY, ON_CHANGE, 32"},
        {"time span with both kinds", Exported(span),
         "EXPORT_DATA, x.vcd, DIGITAL_CHANNELS, 0, ANALOG_CHANNELS, 0, 1, ADC, TIME_SPAN, "
         "0.500000, 1.250000, VCD"},
        {"second words", Exported(tabs),
         "EXPORT_DATA, t.csv, ALL_CHANNELS, VOLTAGE, ALL_TIME, CSV, NO_HEADERS, TAB, "
         "SAMPLE_NUMBER, SEPARATE, ROW_PER_SAMPLE, ASCII"},
        {"matlab, unknown range", Exported(matlab),
         "EXPORT_DATA, m.mat, ALL_CHANNELS, VOLTAGE, MATLAB"},
        {"unknown type", Exported(unknown), "EXPORT_DATA, u.bin, ALL_CHANNELS, VOLTAGE, ALL_TIME"},
        {"unknown word size", Exported(oddWord),
         "EXPORT_DATA, w.bin, ALL_CHANNELS, VOLTAGE, ALL_TIME, BINARY, EACH_SAMPLE"},
        {"unknown base", Exported(oddBase),
         "EXPORT_DATA, b.csv, ALL_CHANNELS, VOLTAGE, ALL_TIME, CSV, HEADERS, COMMA, TIME_STAMP, "
         "COMBINED, ROW_PER_CHANGE"},
        {"specific channels, none listed", Exported(specificNone),
         "EXPORT_DATA, n.bin, ALL_TIME, BINARY, EACH_SAMPLE, 8"},
    });
}

TEST_F(SaleaeCommands, ExportData2UsesTheTables) {
    // All defaults, covering digital only: the expectation reads them as ALL_CHANNELS, ALL_TIME,
    // BINARY, EACH_SAMPLE, NO_SHIFT and 8, with no voltage word.
    Export binary = Data("out.bin");

    // The caller's DIGITAL_ONLY is replaced by ANALOG_AND_DIGITAL for a mixed export over all
    // channels: analog CSV options follow.
    Export mixedCsv = Data("out.csv");
    mixedCsv.exportType = 1;
    // Delimiter 1 prints TABS here, where the same value printed TAB in EXPORT_DATA.
    mixedCsv.csvDelimiterType = 1;
    mixedCsv.csvBase = 2;
    mixedCsv.mixedModeExportType = 0;

    Export span = Data("s.csv");
    span.exportType = 1;
    span.sampleRangeType = 1;
    span.startTime = 1;
    // End time 2.000001 checks that the sixth decimal survives formatting.
    span.endTime = 2.000001;
    span.csvOutputMode = 1;  // separate digital output: no base
    span.csvBase = 1;

    Export outside = Data("r.bin");
    // Selection 3, shift 5 and range -1 are in no row, so their words vanish; the default BINARY
    // options still follow.
    outside.channelSelection = 3;
    outside.binaryBitShifting = 5;
    outside.sampleRangeType = -1;

    ExpectTexts({
        {"digital binary", Exported2(binary, true, false),
         "EXPORT_DATA2, out.bin, ALL_CHANNELS, ALL_TIME, BINARY, EACH_SAMPLE, NO_SHIFT, 8"},
        {"mixed over all channels", Exported2(mixedCsv, true, true),
         "EXPORT_DATA2, out.csv, ALL_CHANNELS, ALL_TIME, CSV, HEADERS, TABS, HEX, VOLTAGE"},
        {"time span, separate", Exported2(span, true, false),
         "EXPORT_DATA2, s.csv, ALL_CHANNELS, TIME_SPAN, 1.000000, 2.000001, CSV, HEADERS, COMMA, "
         "TIME_STAMP, SEPARATE, ROW_PER_CHANGE"},
        {"rows outside the tables add nothing", Exported2(outside, true, false),
         "EXPORT_DATA2, r.bin, BINARY, EACH_SAMPLE, 8"},
    });
}

// Every row of the option matrix: which options follow each export type, by the kinds of
// channel exported. Mixed rows list specific channels (one of each kind) so that the caller's
// mixed-mode type stands.
TEST_F(SaleaeCommands, ExportData2OptionMatrix) {
    // Option suffixes for every field set to 1 as in the loop below, e.g. binary mode 1 is
    // ON_CHANGE, shift 1 is RIGHT_SHIFT and word size 1 is 16.
    std::string const digitalBinary = ", ON_CHANGE, RIGHT_SHIFT, 16";
    // Digital CSV prints the base before the density; the analog CSV suffix has no timestamp or
    // output mode, and ends with the analog format.
    std::string const digitalCsv =
        ", NO_HEADERS, TABS, SAMPLE_NUMBER, COMBINED, ASCII, "
        "ROW_PER_SAMPLE";
    std::string const analogCsv = ", NO_HEADERS, TABS, ASCII, ADC";
    std::string const analogFormat = ", ADC";
    // Indexed by exportType 0 to 3; VCD never carries options in any row.
    char const* const types[] = {"BINARY", "CSV", "VCD", "MATLAB"};

    // One row per channel-kind combination, holding the suffix each of the four types should
    // produce; a mixed mode of 2 (both kinds) keeps options only for CSV.
    struct Row {
        char const* what;
        bool digital;
        bool analog;
        int mixedMode;  // -1: not mixed
        std::string options[4];
    } const rows[] = {
        {"digital only", true, false, -1, {digitalBinary, digitalCsv, "", ""}},
        {"analog only", false, true, -1, {analogFormat, analogCsv, "", analogFormat}},
        {"mixed, digital only", true, true, 0, {digitalBinary, digitalCsv, "", ""}},
        {"mixed, analog only", true, true, 1, {analogFormat, analogCsv, "", analogFormat}},
        {"mixed, both", true, true, 2, {"", analogCsv, "", ""}},
        {"neither", false, false, -1, {"", "", "", ""}},
    };
    // Six rows by four types give 24 cases, all sent in one ExpectTexts call.
    std::vector<CommandCase> cases;
    for (Row const& row : rows) {
        for (int type = 0; type < 4; ++type) {
            Export d = Data("f");
            d.exportType = type;
            // Chained assignment sets all three binary fields to 1, matching the suffix strings
            // above.
            d.binaryOutputMode = d.binaryBitShifting = d.binaryOutputWordSize = 1;
            d.csvHeadersType = d.csvDelimiterType = d.csvTimestampType = d.csvDensity = 1;
            // Output mode 0 (combined) keeps the base word in the CSV suffixes; the separate mode
            // in the previous test drops it.
            d.csvOutputMode = 0;
            d.csvBase = 3;
            d.analogOutputFormat = 1;
            std::string text = "EXPORT_DATA2, f, ALL_CHANNELS";
            // Mixed rows select one digital and one analog channel explicitly, which keeps the
            // mixed-mode word the caller passed; their text then lists channel 0 of each kind.
            if (row.mixedMode >= 0) {
                d.channelSelection = 1;
                d.mixedModeExportType = row.mixedMode;
                d.digitalChannelCount = d.analogChannelCount = 1;
                // The mixed-mode word comes from the client's own public table, indexed by 0 to 2,
                // so the test follows that table instead of repeating its strings.
                text =
                    std::string("EXPORT_DATA2, f, SPECIFIC_CHANNELS, ") +
                    ZoProtocolSaleae::m_szDataExportMixedModeExportTypeDescription[row.mixedMode] +
                    ", 0, 0";
            }
            text += std::string(", ALL_TIME, ") + types[type] + row.options[type];
            cases.push_back({row.what, Exported2(d, row.digital, row.analog), text});
        }
    }
    ExpectTexts(cases);
}

// ---- parsed replies -----------------------------------------------------------------------

TEST_F(SaleaeCommands, ConnectedDevicesFillUpToTheCapacity) {
    // Two devices of five comma-separated fields each, then ACK; the ids come with and without a
    // 0x prefix and both are read as hexadecimal.
    std::string const list =
        "1, Logic Pro 16, LOGIC_PRO_16_DEVICE, 0x123456789AB, ACTIVE\n"
        "2, Other, SOMETHING_ELSE, ff, INACTIVE\nACK";
    // Registers the reply the peer sends when this command arrives.
    peer.Script("GET_CONNECTED_DEVICES", {FakeAnalyser::Say(list)});

    ZoProtocolSaleae::tDevice devices[3];
    // The count goes in as the capacity and comes out as the number of entries filled; with room
    // for one, only the first of the two listed devices is stored.
    int count = 1;
    client.GetConnectedDevices(devices, count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(devices[1].index, 0);  // beyond the capacity: untouched

    // With room for three, both listed devices are stored and the count drops to 2.
    count = 3;
    client.GetConnectedDevices(devices, count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(devices[0].index, 1);
    EXPECT_EQ(std::string(devices[0].name.buffer), "Logic Pro 16");
    EXPECT_EQ(devices[0].type, 5u);
    EXPECT_EQ(devices[0].id, 0x123456789ABull);
    EXPECT_TRUE(devices[0].isActive);
    EXPECT_EQ(devices[1].index, 2);
    // A device-type word found in no row gives type 0.
    EXPECT_EQ(devices[1].type, 0u);  // a type in no row
    EXPECT_EQ(devices[1].id, 0xFFu);
    EXPECT_FALSE(devices[1].isActive);
}

TEST_F(SaleaeCommands, ArrayGettersReportZeroWhenTheReplyFails) {
    // A listed item is present, but the closing NAK makes the whole reply fail and the count 0.
    peer.Script("GET_ANALYZERS", {FakeAnalyser::Say("SPI, 1\nNAK")});
    ZoProtocolSaleae::tAnalyzer analyzers[2];
    int count = 2;
    client.GetAnalyzers(analyzers, count);
    EXPECT_EQ(count, 0);
}

TEST_F(SaleaeCommands, ListRepliesFillArrays) {
    // The third item ends in "3ACK" with no newline, so it is not counted; leading blanks of a
    // name are dropped but trailing ones kept, giving "SPI ".
    peer.Script("GET_ANALYZERS", {FakeAnalyser::Say("  SPI , 1\nI2C,2\nAsync Serial, 3ACK")});
    // The lone "4" line is an incomplete pair and is not counted.
    peer.Script("GET_ALL_SAMPLE_RATES",
                {FakeAnalyser::Say("500000000, 50000000\n100000000, 12500000\n4\nACK")});
    // Each option line gives index, description and a SELECTED or NOT_SELECTED word for
    // isSelected.
    peer.Script("GET_DIGITAL_VOLTAGE_OPTIONS",
                {FakeAnalyser::Say("0, 1.2 Volts, NOT_SELECTED\n1, 3.3+ Volts, SELECTED\nACK")});

    // The last item lacks its newline: it does not count.
    ZoProtocolSaleae::tAnalyzer analyzers[4];
    int count = 4;
    client.GetAnalyzers(analyzers, count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::string(analyzers[0].name.buffer), "SPI ");  // names keep trailing blanks
    EXPECT_EQ(analyzers[0].index, 1);
    EXPECT_EQ(std::string(analyzers[1].name.buffer), "I2C");
    EXPECT_EQ(analyzers[1].index, 2);

    // A pair that is not complete does not count.
    ZoProtocolSaleae::tSampleRate rates[4];
    count = 4;
    client.GetAvailableSampleRates(rates, count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(rates[0].digitalSampleRate, 500000000);
    EXPECT_EQ(rates[0].analogSampleRate, 50000000);
    EXPECT_EQ(rates[1].digitalSampleRate, 100000000);
    EXPECT_EQ(rates[1].analogSampleRate, 12500000);

    ZoProtocolSaleae::tDigitalVoltageOption options[2];
    count = 2;
    client.GetDigitalVoltageOptions(options, count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(options[0].index, 0);
    EXPECT_EQ(std::string(options[0].description.buffer), "1.2 Volts");
    EXPECT_FALSE(options[0].isSelected);
    EXPECT_EQ(options[1].index, 1);
    EXPECT_TRUE(options[1].isSelected);
}

TEST_F(SaleaeCommands, SampleRateRepliesCarryDigitalFirst) {
    // The two replies are used in order, one per call: the first is accepted and the second,
    // ending in NAK, yields zeros although it carries numbers.
    peer.Script("GET_SAMPLE_RATE", {FakeAnalyser::Say("4000000, 1000000\nACK"),
                                    FakeAnalyser::Say("4000000, 1000000\nNAK")});
    ZoProtocolSaleae::tSampleRate const rate = client.GetSampleRate();
    EXPECT_EQ(rate.digitalSampleRate, 4000000);
    EXPECT_EQ(rate.analogSampleRate, 1000000);

    ZoProtocolSaleae::tSampleRate const refused = client.GetSampleRate();
    EXPECT_EQ(refused.digitalSampleRate, 0);
    EXPECT_EQ(refused.analogSampleRate, 0);
}

TEST_F(SaleaeCommands, ActiveChannelsSetBitsOfTheCurrentMask) {
    // Numbers before any marker go to the analog mask (3); after digital_channels, 0 and 70 go to
    // digital; after analog_channels, 1 and -1 go to analog.
    peer.Script("GET_ACTIVE_CHANNELS",
                {FakeAnalyser::Say("3, digital_channels, 0, 70, analog_channels, 1, -1\nACK")});
    unsigned long digital = 1ul << 8;  // bits are added to what the caller passes
    unsigned long analog = 0;
    client.GetActiveChannels(digital, analog);
    // The expectation assumes a 64-bit unsigned long: 70 sets bit 6 and -1 sets bit 63, as if only
    // the low six bits pick the bit.
    EXPECT_EQ(digital, (1ul << 8) | (1ul << 0) | (1ul << 6));  // 70 sets bit 6
    EXPECT_EQ(analog, (1ul << 3) | (1ul << 1) | (1ul << 63));  // before any marker; -1 is 63
}

TEST_F(SaleaeCommands, SingleNumbersAndCompletion) {
    auto const Say = &FakeAnalyser::Say;
    // Three replies for three calls: accepted, a number with no newline, and refused; only the
    // first yields the number.
    peer.Script("GET_CAPTURE_PRETRIGGER_BUFFER_SIZE",
                {Say("1000000\nACK"), Say("1000000ACK"), Say("1000000\nNAK")});
    EXPECT_EQ(client.GetCapturePretriggerBufferSize(), 1000000);
    EXPECT_EQ(client.GetCapturePretriggerBufferSize(), 0);  // no newline
    EXPECT_EQ(client.GetCapturePretriggerBufferSize(), 0);  // refused

    peer.Script("GET_PERFORMANCE", {Say("25\nACK")});
    EXPECT_EQ(client.GetPerformanceOption(), 25);

    // The word is read without regard to case; a NAK makes the answer false even when it says
    // true.
    peer.Script("IS_PROCESSING_COMPLETE", {Say("TRUE\nACK"), Say("false\nACK"), Say("true\nNAK")});
    EXPECT_TRUE(client.IsProcessingComplete());
    EXPECT_FALSE(client.IsProcessingComplete());
    EXPECT_FALSE(client.IsProcessingComplete());  // refused

    peer.Script("IS_ANALYZER_COMPLETE", {Say("True\nACK")});
    EXPECT_TRUE(client.IsAnalyzerProcessingComplete(1));
}

TEST_F(SaleaeCommands, BlockUntilProcessingCompletePollsUntilTrue) {
    auto const Say = &FakeAnalyser::Say;
    // The first poll answers false and the second true, so the wait ends after exactly two polls.
    peer.Script("IS_PROCESSING_COMPLETE", {Say("false\nACK"), Say("true\nACK")});
    EXPECT_TRUE(client.BlockUntilProcessingCompleteOrTimeout(5000));
    EXPECT_EQ(peer.Commands(),
              (std::vector<std::string>{"IS_PROCESSING_COMPLETE", "IS_PROCESSING_COMPLETE"}));
}

TEST_F(SaleaeCommands, BlockUntilProcessingCompleteGivesUp) {
    auto const Say = &FakeAnalyser::Say;
    // A NAK counts as not complete, whatever the text before it says.
    peer.Script("IS_PROCESSING_COMPLETE", {Say("true\nNAK")});  // refused: never complete
    EXPECT_FALSE(client.BlockUntilProcessingCompleteOrTimeout(100));
    EXPECT_EQ(peer.Commands().size(), 1u);  // one poll, then the 250 ms pause outlasts the wait
    // A zero time-out sends no poll at all; the command count stays at 1.
    EXPECT_FALSE(client.BlockUntilProcessingCompleteOrTimeout(0));
    EXPECT_EQ(peer.Commands().size(), 1u);
}

// Time-outs too long to reach mean "wait as long as it takes": the answer is waited for.
TEST_F(SaleaeCommands, BlockUntilProcessingCompleteWaitsOutTheLongestTimeOuts) {
    auto const Say = &FakeAnalyser::Say;
    // ULONG_MAX / 1000 + 1 is the smallest value whose product with 1000 no longer fits in
    // unsigned long; each value here must still wait long enough for the second answer.
    for (unsigned long const timeoutMs :
         {ULONG_MAX, ULONG_MAX - 1, ULONG_MAX / 2, ULONG_MAX / 2 + 1, ULONG_MAX / 1000 + 1,
          9300000000000000ul, 0xFFFFFFFFul}) {
        SCOPED_TRACE(timeoutMs);
        // Each round scripts a prompt false and then true after 100 ms; the second field is false
        // here and true in the closing cases further down.
        peer.Script("IS_PROCESSING_COMPLETE",
                    {Say("false\nACK"), FakeAnalyser::Reply{{{100, "true\nACK"}}, false}});
        EXPECT_TRUE(client.BlockUntilProcessingCompleteOrTimeout(timeoutMs));
    }
}

// An analyser that never answers, or answers "false" only after a while: the wait ends at its
// time-out (plus a generous allowance for a loaded machine), never a poll round later. A try held
// up by the machine is taken again; a wait that overshoots by a poll round does so every try.
TEST_F(SaleaeCommands, BlockUntilProcessingCompleteEndsAtItsTimeOut) {
    struct Case {
        char const* what;
        FakeAnalyser::Reply reply;
    };
    using std::chrono::milliseconds;
    // Answers that come late are read as the start of later replies: let them pass.
    auto const letLateAnswersPass = [&] {
        std::this_thread::sleep_for(milliseconds(700));
        zaos::string late;
        bool ok = false;
        while (client.ReadString(late, 50, ok) > 0) {
        }
    };
    // A peer that sends nothing, and one that sends false only after 300 ms; neither ever says
    // true, so every wait must time out.
    for (Case const& c : {Case{"silent", FakeAnalyser::Silence()},
                          Case{"slow", FakeAnalyser::Reply{{{300, "false\nACK"}}, false}}}) {
        peer.Script("IS_PROCESSING_COMPLETE", {c.reply});
        for (unsigned long const timeoutMs : {1ul, 100ul, 1000ul}) {
            SCOPED_TRACE(std::string(c.what) + " " + std::to_string(timeoutMs) + " ms");
            // The 200 ms allowance is the most a wait may exceed its time-out, e.g. 1000 ms must
            // end before 1200 ms.
            long const bound = static_cast<long>(timeoutMs) + 200;
            long fastestMs = LONG_MAX;
            // At most three tries, stopping after the first that ends within the bound; only a
            // wait that overshoots on every try fails.
            for (int attempt = 0; attempt < 3 && fastestMs >= bound; ++attempt) {
                // Before a retry, the previous try's late answer is drained so it cannot end this
                // one early or late.
                if (attempt > 0) letLateAnswersPass();
                auto const start = std::chrono::steady_clock::now();
                EXPECT_FALSE(client.BlockUntilProcessingCompleteOrTimeout(timeoutMs));
                long const tookMs = static_cast<long>(std::chrono::duration_cast<milliseconds>(
                                                          std::chrono::steady_clock::now() - start)
                                                          .count());
                // Every try, fast or slow, must last at least the full time-out.
                EXPECT_GE(tookMs, static_cast<long>(timeoutMs));
                fastestMs = std::min(fastestMs, tookMs);
            }
            EXPECT_LT(fastestMs, bound);
        }
        // Drains the last try's late answer before the next case scripts its own reply.
        letLateAnswersPass();
    }
}

// The analyser closes the connection during the wait (without an answer, or after answering
// "false"), or had closed it before: the wait ends at once, false, instead of polling the dead
// connection until its time-out.
TEST_F(SaleaeCommands, BlockUntilProcessingCompleteEndsWithTheConnection) {
    struct Case {
        char const* what;
        FakeAnalyser::Reply reply;
    };
    // The connection is closed either with no answer at all or right after a prompt false.
    for (Case const& c :
         {Case{"closed unanswered", FakeAnalyser::Reply{{}, true}},
          Case{"closed after false", FakeAnalyser::Reply{{{0, "false\nACK"}}, true}}}) {
        SCOPED_TRACE(c.what);
        // Each case starts from a connected client, since the case before it ends with the
        // connection closed.
        ASSERT_TRUE(StepUntilConnected(client, now));
        peer.Script("IS_PROCESSING_COMPLETE", {c.reply});
        for (int call = 0; call < 2; ++call) {  // the second finds the connection gone
            auto const start = std::chrono::steady_clock::now();
            EXPECT_FALSE(client.BlockUntilProcessingCompleteOrTimeout(10000));
            // 2500 ms is a quarter of the 10000 ms time-out, so only an early end passes.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500))
                << call;
        }
    }
}

// An analyser answers each poll in 200 ms, after a completion wait of 10 ms gave up: the reply
// it did not wait for is never taken for a later command's, so every getter reads its own
// answer.
TEST_F(SaleaeCommands, ReplyNotWaitedForNeverAnswersTheNextCommand) {
    auto const Say = &FakeAnalyser::Say;
    // Every poll is answered after 200 ms, longer than all three waits below, so each wait leaves
    // an answer it never read.
    peer.Script("IS_PROCESSING_COMPLETE", {FakeAnalyser::Reply{{{200, "false\nACK"}}, false}});
    peer.Script("GET_PERFORMANCE", {Say("25\nACK")});
    peer.Script("GET_CAPTURE_PRETRIGGER_BUFFER_SIZE", {Say("1000\nACK")});
    for (unsigned long const waitMs : {10ul, 1ul, 100ul}) {
        SCOPED_TRACE(waitMs);
        EXPECT_FALSE(client.BlockUntilProcessingCompleteOrTimeout(waitMs));
        // Read twice, and then after two waits in a row, to show no left-behind false is ever read
        // as 25 or 1000.
        EXPECT_EQ(client.GetPerformanceOption(), 25);
        EXPECT_EQ(client.GetPerformanceOption(), 25);
        EXPECT_EQ(client.GetCapturePretriggerBufferSize(), 1000);
        EXPECT_FALSE(client.BlockUntilProcessingCompleteOrTimeout(waitMs));
        EXPECT_FALSE(client.BlockUntilProcessingCompleteOrTimeout(waitMs));
        EXPECT_EQ(client.GetCapturePretriggerBufferSize(), 1000);
    }
}

// An analyser answers one command twice (the second answer 50 ms after the first, or the first
// late, in one piece with the second): the extra answer was there before the next command went,
// so it is dropped, and every later getter still reads its own answer instead of the one before.
TEST_F(SaleaeCommands, ExtraAnswerNeverAnswersTheNextCommand) {
    auto const Say = &FakeAnalyser::Say;
    peer.Script("GET_CAPTURE_PRETRIGGER_BUFFER_SIZE", {Say("1000\nACK")});
    // The duplicate arrives either 50 ms later with a different value, or at once with the same
    // value in one piece with the first.
    for (FakeAnalyser::Reply const& twice :
         {FakeAnalyser::Reply{{{0, "5\nACK"}, {50, "9\nACK"}}, false},
          FakeAnalyser::Reply{{{0, "5\nACK"}, {0, "5\nACK"}}, false}}) {
        // The first call gets the doubled reply and the second gets 6, so reading 5 or 9 there
        // would mean a stale answer was used.
        peer.Script("GET_PERFORMANCE", {twice, Say("6\nACK")});
        EXPECT_EQ(client.GetPerformanceOption(), 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the extra answer came
        // Must read its own 1000, not the extra 9 or 5 that arrived before this command went.
        EXPECT_EQ(client.GetCapturePretriggerBufferSize(), 1000);
        EXPECT_EQ(client.GetPerformanceOption(), 6);
        EXPECT_EQ(client.GetCapturePretriggerBufferSize(), 1000);
    }
}

// A reply longer than the client's buffer fails its getter, and its rest (here saying "true",
// 100 ms later) stays owed: it is dropped before the next command goes, so that command reads
// its own answer ("false"), and so does every later one.
TEST_F(SaleaeCommands, RestOfAnOverlongReplyNeverAnswersTheNextCommand) {
    auto const Say = &FakeAnalyser::Say;
    // Ten bytes more than the client's receive buffer, so this reply cannot fit.
    std::string const overlong(ZoProtocolSaleae::kReceiveBufferSize + 10, 'x');
    // The rest either ends with ACK or only with a NUL after its newline; both must be dropped.
    for (std::string const& rest : {std::string("true\nACK"), std::string("true\n") + '\0'}) {
        peer.Script("GET_PERFORMANCE",
                    {FakeAnalyser::Reply{{{0, overlong}, {100, rest}}, false}, Say("25\nACK")});
        peer.Script("IS_PROCESSING_COMPLETE", {Say("false\nACK")});
        // The overlong reply fails the getter, which then returns 0.
        EXPECT_EQ(client.GetPerformanceOption(), 0) << "overlong";
        // Reads its own false, not the "true" rest that arrived 100 ms after the overlong part.
        EXPECT_FALSE(client.IsProcessingComplete());
        EXPECT_EQ(client.GetPerformanceOption(), 25);
        EXPECT_FALSE(client.IsProcessingComplete());
    }
}

// A reply many buffers long, all of it arriving at once (3 buffers and a bit, 1 MiB): its
// getter fails, and all of its rest is dropped before the next command goes, so every later
// command reads its own answer.
TEST_F(SaleaeCommands, ReplyManyBuffersLongNeverAnswersTheNextCommand) {
    auto const Say = &FakeAnalyser::Say;
    peer.Script("GET_PERFORMANCE", {Say("25\nACK")});
    for (size_t const length :
         {size_t{3} * ZoProtocolSaleae::kReceiveBufferSize + 7, size_t{1} << 20}) {
        SCOPED_TRACE(length);
        peer.Script("GET_CONNECTED_DEVICES", {Say(std::string(length, 'x') + "\nACK")});
        ZoProtocolSaleae::tDevice devices[2];
        int count = 2;
        client.GetConnectedDevices(devices, count);
        // The overlong list fails the getter, so no device is reported.
        EXPECT_EQ(count, 0) << "overlong";
        // Two reads show all of the long reply was dropped, not just one buffer of it.
        EXPECT_EQ(client.GetPerformanceOption(), 25);
        EXPECT_EQ(client.GetPerformanceOption(), 25);
    }
}

// Only numbers set bits: a list with an empty item or a word where a channel number belongs is
// refused whole, and the masks stay as the caller passed them.
TEST_F(SaleaeCommands, ActiveChannelListsHoldOnlyNumbers) {
    peer.Script("GET_ACTIVE_CHANNELS", {FakeAnalyser::Say("3, analog_channels, \nACK")});
    unsigned long digital = 0, analog = 0;
    // The empty item after analog_channels refuses the whole list, so even the leading 3 sets no
    // analog bit.
    EXPECT_FALSE(client.GetActiveChannels(digital, analog));
    EXPECT_EQ(digital, 0ul);
    EXPECT_EQ(analog, 0ul) << "the empty item sets no bit";
    // The masks still hold 0 from the refused call: the leading 3 sets analog bit 3 (8) and the 1
    // sets digital bit 1 (2).
    peer.Script("GET_ACTIVE_CHANNELS", {FakeAnalyser::Say("3, digital_channels, 1\nACK")});
    EXPECT_TRUE(client.GetActiveChannels(digital, analog));
    EXPECT_EQ(digital, 2ul);
    EXPECT_EQ(analog, 8ul);
}

// ---- the parsers alone --------------------------------------------------------------------

TEST(SaleaeParsers, NumberBeforeTheLastNewline) {
    // The number is read from the first line only and needs a newline after it: "7\n8\n" gives 7,
    // and "\n5" gives 0 because the first line is empty; too large a value is held at the int
    // maximum.
    struct {
        char const* reply;
        int value;
    } const cases[] = {
        {"1000000\n", 1000000},
        {"1000000", 0},
        {"  42 \n", 42},
        {"7\n8\n", 7},
        {"x\n", 0},
        {"-3\n", -3},
        {"99999999999\n", 2147483647},
        {"\n5", 0},
        {"", 0},
    };
    for (auto const& c : cases) {
        // The reply text is streamed into the message so a failing case can be identified.
        EXPECT_EQ(ZoProtocolSaleae::ParseNumber(c.reply), c.value) << c.reply;
    }
}

TEST(SaleaeParsers, OnlyEndedTokensCount) {
    ZoProtocolSaleae::tSampleRate rates[2];
    // Capacity 2 and returned count: a pair counts only if its second number is followed by a
    // newline or comma, so "1, 2" gives 0 and "1, 2," gives 1.
    EXPECT_EQ(ZoProtocolSaleae::ParseSampleRates("1, 2", rates, 2), 0);
    EXPECT_EQ(ZoProtocolSaleae::ParseSampleRates("1, 2\n", rates, 2), 1);
    EXPECT_EQ(ZoProtocolSaleae::ParseSampleRates("1, 2,", rates, 2), 1);
    // Three complete pairs with room for two yield 2; capacity 0 yields 0 even for a complete
    // pair.
    EXPECT_EQ(ZoProtocolSaleae::ParseSampleRates("1, 2\n3, 4\n5, 6\n", rates, 2), 2);
    EXPECT_EQ(ZoProtocolSaleae::ParseSampleRates("1, 2\n", rates, 0), 0);

    // The single-rate parser keeps the last complete pair, so "1, 2\n3, 4\n" gives 3 and 4.
    ZoProtocolSaleae::tSampleRate const last = ZoProtocolSaleae::ParseSampleRate("1, 2\n3, 4\n");
    EXPECT_EQ(last.digitalSampleRate, 3);
    EXPECT_EQ(last.analogSampleRate, 4);
}

TEST(SaleaeParsers, ActiveChannelsAreNumbersOnly) {
    struct Case {
        char const* reply;
        bool wellFormed;
        unsigned long digital;  // both masks start as 0x100 and 0
        unsigned long analog;
    };
    // Trace of the first case: digital starts at 0x100 and gains bits 0 and 2, giving 0x105, while
    // analog gains bit 1, giving 0x2; markers with no numbers and the empty string are accepted
    // unchanged, but a lone newline is refused.
    Case const cases[] = {
        {"digital_channels, 0, 2, analog_channels, 1\n", true, 0x105, 0x2},
        {" 3 ,digital_channels,-1\n", true, 0x100 | (1ul << 63), 0x8},
        {"digital_channels, analog_channels\n", true, 0x100, 0},
        {"", true, 0x100, 0},
        // Refused: the masks stay as passed.
        {"digital_channels, 1, analog_channels, \n", false, 0x100, 0},
        {"digital_channels, , 3\n", false, 0x100, 0},
        {"\n", false, 0x100, 0},
        {"analog_channels, one\n", false, 0x100, 0},
        {"analog_channels, 2x\n", false, 0x100, 0},
        {"digital_channels, 3 4\n", false, 0x100, 0},
        {"digital_channels, 99999999999999999999\n", false, 0x100, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.reply);
        // Fresh masks for each case, so a refused list shows its masks exactly as passed.
        unsigned long digital = 0x100, analog = 0;
        // The parser takes a zaos::string built from the literal and returns whether the list was
        // well formed.
        EXPECT_EQ(ZoProtocolSaleae::ParseActiveChannels(zaos::string(c.reply), digital, analog),
                  c.wellFormed);
        EXPECT_EQ(digital, c.digital);
        EXPECT_EQ(analog, c.analog);
    }
}

}  // namespace
