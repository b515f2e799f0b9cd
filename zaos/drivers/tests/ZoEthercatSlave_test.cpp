// ZoEthercatSlave::Init: the driver's Init, four values read through addresses, the instance
// number, then SetConfig, whose answer Init returns.
#include "zaos/drivers/ZoEthercatSlave.h"

#include <gtest/gtest.h>

#include "platform/chip/ChipRecorder.h"
#include "zaos/drivers/tests/FrontEndTesting.h"

namespace {

class EthercatSlaveInit : public ::testing::Test {
protected:
    // Each test starts and ends with an empty chip recorder, so the calls and preset results of
    // one test never carry into the next.
    void SetUp() override { chiprecorder::Reset(); }
    void TearDown() override { chiprecorder::Reset(); }

    // Words 0-9 carry junk that Init must not take; 10-13 point at the four values.
    TestNodeConfig Config(uint64_t junk = 0) {
        // Pattern fills every word with values built from junk, and then the four address words
        // are overwritten with pointers to the fixture's fields, so any value that reaches the
        // record can only have come through one of those pointers.
        TestNodeConfig config = Pattern(ZoEthercatSlave::kConfigWords, junk);
        config.SetPointer(ZoEthercatSlave::kConfigWord1Address, &word1);
        config.SetPointer(ZoEthercatSlave::kConfigWord2Address, &word2);
        config.SetPointer(ZoEthercatSlave::kConfigWord3LowAddress, &word3Low);
        config.SetPointer(ZoEthercatSlave::kConfigWord4Address, &word4);
        return config;
    }

    // Each value has distinct top and bottom nibbles, so a swapped or truncated field shows up in
    // the comparison. word3Low is 32 bits wide and lands in the low half of record word 3.
    uint64_t word1 = 0x1000000000000001ull;
    uint64_t word2 = 0x2000000000000002ull;
    uint32_t word3Low = 0x30000003u;
    uint64_t word4 = 0x4000000000000004ull;
    // Instance 9 is the number Init is expected to write into record word 0.
    ZoEthercatSlave slave{kClassIdNone, 9, nullptr};
};

TEST_F(EthercatSlaveInit, CallsInitThenSetConfigWithTheFilledRecord) {
    // Init must keep the fields it does not fill, so the expected record holds 0xCAFEF00D in word
    // 3's high half and 77 in word 7.
    slave.Configuration().word3High = 0xCAFEF00Du;
    slave.Configuration().settings[2] = 77;

    EXPECT_EQ(slave.Init(Config()), 0);

    auto const& calls = chiprecorder::Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].operation, "ZoEthercatSlaveDriver::Init");
    EXPECT_EQ(calls[1].operation, "ZoEthercatSlaveDriver::SetConfig");
    // SetConfig must be handed the slave's own record, not a copy of it.
    EXPECT_EQ(calls[1].record, &slave.Configuration());
    // Word 3 is the kept high half OR'd above word3Low, giving 0xCAFEF00D30000003.
    Words const expected = {9,  word1, word2, 0xCAFEF00D00000000ull | word3Low, word4, 0, 0,
                            77, 0,     0};
    EXPECT_EQ(calls[1].words, expected);
    EXPECT_EQ(AsWords(slave.Configuration()), expected);
}

TEST_F(EthercatSlaveInit, ReturnsWhatSetConfigAnswersWhateverInitAnswers) {
    // Nine pairings of the two answers: Init's answer, whether zero, positive or negative, never
    // changes the result, which is always SetConfig's answer.
    for (int64_t init : {0, 1, -5}) {
        for (int64_t setConfig : {0, 7, -1}) {
            chiprecorder::SetResult("ZoEthercatSlaveDriver::Init", init);
            chiprecorder::SetResult("ZoEthercatSlaveDriver::SetConfig", setConfig);
            EXPECT_EQ(slave.Init(Config()), setConfig) << "driver Init answered " << init;
        }
    }
}

TEST_F(EthercatSlaveInit, ReadsOnlyThroughTheFourAddresses) {
    slave.Init(Config(0));
    Words const first = AsWords(slave.Configuration());
    // The second configuration differs from the first only in junk words 0-9, so an unchanged
    // record shows that none of them was read.
    slave.Init(Config(0x5555555555555555ull));
    EXPECT_EQ(AsWords(slave.Configuration()), first);
}

TEST_F(EthercatSlaveInit, NullAddressesLeaveTheirFieldsAlone) {
    ZoEthercatSlaveDriver::tConfiguration& record = slave.Configuration();
    record.word1 = 11;
    record.word2 = 22;
    record.word3Low = 33;
    record.word4 = 44;
    // Every word is zero, so each of the four address words is null.
    TestNodeConfig config(ZoEthercatSlave::kConfigWords);  // all addresses null

    slave.Init(config);
    EXPECT_EQ(record.word1, 11u);
    EXPECT_EQ(record.word2, 22u);
    EXPECT_EQ(record.word3Low, 33u);
    EXPECT_EQ(record.word4, 44u);
    // The instance number is written even when no address is followed.
    EXPECT_EQ(record.instance, 9u);

    config = Config();
    // Clearing only the word-2 address shows that each null is skipped on its own: words 1 and 3
    // are refreshed while word2 keeps 22.
    config[ZoEthercatSlave::kConfigWord2Address] = 0;
    slave.Init(config);
    EXPECT_EQ(record.word1, word1);
    EXPECT_EQ(record.word2, 22u);
    EXPECT_EQ(record.word3Low, word3Low);
}

TEST_F(EthercatSlaveInit, ValuesMayLieAtAnyAlignment) {
    // The bytes hold 1 to 40. Offsets 1 and 13 are misaligned for 8- and 4-byte reads. Read
    // little-endian, bytes 2-9 give 0x0908070605040302, and bytes 14-17 give 0x11100F0E.
    alignas(8) unsigned char bytes[40] = {};
    for (unsigned i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(i + 1);
    TestNodeConfig config = Config();
    config.SetPointer(ZoEthercatSlave::kConfigWord1Address, bytes + 1);
    config.SetPointer(ZoEthercatSlave::kConfigWord3LowAddress, bytes + 13);

    slave.Init(config);
    EXPECT_EQ(slave.Configuration().word1, 0x0908070605040302ull);
    EXPECT_EQ(slave.Configuration().word3Low, 0x11100F0Eu);
}

}  // namespace
