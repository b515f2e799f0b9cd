// ZoEthernet: the receive ring sized from the configuration, the raw-socket list published in
// word 9, and their release.
#include "zaos/drivers/ZoEthernet.h"

#include <gtest/gtest.h>

#include "platform/chip/ChipRecorder.h"
#include "zaos/drivers/tests/FrontEndTesting.h"

namespace {

// An Ethernet configuration asking for `entries` receive entries; the other words carry a
// pattern, word 3's high half included.
TestNodeConfig AskingFor(uint32_t entries) {
    TestNodeConfig config = Pattern(11);
    config[3] = WithLowHalf(config[3], entries);
    return config;
}

struct RingCase {
    uint32_t asked;
    int entries;
    int shift;
};

void PrintTo(RingCase const& c, std::ostream* os) {
    *os << c.asked;
}

class EthernetRing : public ::testing::TestWithParam<RingCase> {};

TEST_P(EthernetRing, IsSizedFromTheLowHalfOfWordThree) {
    RingCase const& c = GetParam();
    ZoEthernet ethernet(kClassIdNone, 2, nullptr);
    TestNodeConfig const config = AskingFor(c.asked);
    EXPECT_EQ(ethernet.Init(config), 0);

    ZoRingBuffer const& ring = ethernet.GetReceiveRing();
    EXPECT_EQ(ring.m_nElementCount, c.entries);
    EXPECT_EQ(ring.m_nLog2Count, c.shift);
    EXPECT_EQ(ring.m_nElementSize, 48);
    EXPECT_EQ(ring.m_nWriteIndex, 0);
    EXPECT_EQ(ring.m_nReadIndex, 0);
    if (c.entries == 0) {
        EXPECT_EQ(ring.m_pBuffer, nullptr);
    } else {
        ASSERT_NE(ring.m_pBuffer, nullptr);
        // The storage spans every entry (AddressSanitizer checks both ends).
        ring.m_pBuffer[0] = 1;
        ring.m_pBuffer[static_cast<size_t>(c.entries) * 48 - 1] = 1;
    }

    // The count is the driver's word: the record keeps it as asked, the high half too.
    Words const words = AsWords(ethernet.Configuration());
    EXPECT_EQ(words[3], config[3]);
    EXPECT_EQ(ethernet.Configuration().receiveEntries, c.asked);
}

INSTANTIATE_TEST_SUITE_P(Counts, EthernetRing,
                         ::testing::Values(RingCase{0, 0, 0}, RingCase{1, 1, 0}, RingCase{5, 8, 3},
                                           RingCase{64, 64, 6}, RingCase{100, 128, 7},
                                           RingCase{0x80000001u, 0, 0}),  // rounds to 2^32: 0
                         [](auto const& info) { return std::to_string(info.param.asked); });

TEST(Ethernet, WordNineHoldsTheRawSocketListWhateverTheCallerPutThere) {
    ZoEthernet ethernet(kClassIdNone, 0, nullptr);
    TestNodeConfig config = AskingFor(4);
    config[9] = 0xDEADBEEFDEADBEEFull;
    ethernet.Init(config);
    EXPECT_EQ(ethernet.Configuration().rawSockets, &ethernet.GetRawSockets());
    EXPECT_EQ(AsWords(ethernet.Configuration())[9],
              reinterpret_cast<uintptr_t>(&ethernet.GetRawSockets()));
}

TEST(Ethernet, ExitReleasesTheRingAndInitSetsItUpAfresh) {
    ZoEthernet ethernet(kClassIdNone, 0, nullptr);
    ethernet.Init(AskingFor(16));
    EXPECT_EQ(ethernet.GetReceiveRing().m_nElementCount, 16);

    ethernet.Exit();
    EXPECT_EQ(ethernet.GetReceiveRing().m_pBuffer, nullptr);
    EXPECT_EQ(ethernet.GetReceiveRing().m_nElementCount, 0);
    ethernet.Exit();  // harmless

    ethernet.Init(AskingFor(3));
    EXPECT_EQ(ethernet.GetReceiveRing().m_nElementCount, 4);
    ethernet.Init(AskingFor(32));  // a second Init releases the first storage (LeakSanitizer)
    EXPECT_EQ(ethernet.GetReceiveRing().m_nElementCount, 32);
    ethernet.GetReceiveRing().m_pBuffer[32 * 48 - 1] = 1;
}

TEST(Ethernet, TheRawSocketListHoldsTheCallersPointers) {
    ZoEthernet ethernet;
    ZoEthernetDriver::tRawEthSockInfo first{0x88A4, nullptr, nullptr};
    ZoEthernetDriver::tRawEthSockInfo second{0x0800, nullptr, nullptr};
    ethernet.AddRawSocket(&first);
    ethernet.AddRawSocket(&second);
    ethernet.AddRawSocket(&first);
    ASSERT_EQ(ethernet.GetRawSockets().GetCount(), 3);

    ethernet.RemoveRawSocket(&first);
    ZoLinkList& list = ethernet.GetRawSockets();
    ASSERT_EQ(list.GetCount(), 2);
    EXPECT_EQ(list.GetPos(0)->item, &second);
    EXPECT_EQ(list.GetPos(1)->item, &first);
    ethernet.RemoveRawSocket(&first);
    ethernet.RemoveRawSocket(&first);  // no longer listed: nothing happens
    EXPECT_EQ(list.GetCount(), 1);
    EXPECT_EQ(first.etherType, 0x88A4);  // the records are the caller's, untouched
}

TEST(Ethernet, DestroyedWithoutExitReleasesItsRing) {
    ScopedFactory factory(new ZoEthernetFactory);
    ZiNode* node = ZoNodeFactory::Create("ZoEthernet", 1, nullptr);
    ASSERT_NE(node, nullptr);
    node->Init(AskingFor(8));
    factory->Destroy(1);  // LeakSanitizer reports storage left behind
    EXPECT_EQ(NodeCount(factory.get()), 0);
}

}  // namespace
