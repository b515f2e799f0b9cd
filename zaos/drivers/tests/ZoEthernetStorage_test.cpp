// ZoEthernet when the receive-ring storage cannot be had: a count of 2^31 entries asks for
// 96 GiB. This program lets the allocator answer null instead of aborting under
// AddressSanitizer, which is why it stands apart from the other Ethernet tests.
#include <gtest/gtest.h>

#include "zaos/drivers/ZoEthernet.h"
#include "zaos/drivers/tests/FrontEndTesting.h"

extern "C" char const* __asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

TEST(EthernetStorage, TooLargeARingLeavesItWithoutEntriesAndInitStillSucceeds) {
    ZoEthernet ethernet(kClassIdNone, 0, nullptr);
    TestNodeConfig config = Pattern(11);
    config[3] = WithLowHalf(config[3], 8);
    ethernet.Init(config);
    ASSERT_EQ(ethernet.GetReceiveRing().m_nElementCount, 8);

    config[3] = WithLowHalf(config[3], 0x80000000u);
    config[9] = 0;
    EXPECT_EQ(ethernet.Init(config), 0);
    ZoRingBuffer const& ring = ethernet.GetReceiveRing();
    EXPECT_EQ(ring.m_pBuffer, nullptr);  // the earlier storage is gone as well
    EXPECT_EQ(ring.m_nElementCount, 0);
    EXPECT_EQ(ring.m_nLog2Count, 0);
    EXPECT_EQ(ethernet.Configuration().rawSockets, &ethernet.GetRawSockets());

    config[3] = WithLowHalf(config[3], 2);  // and a later Init works again
    ethernet.Init(config);
    EXPECT_EQ(ethernet.GetReceiveRing().m_nElementCount, 2);
}

}  // namespace
