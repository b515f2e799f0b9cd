/*
 * Tests the session id set used by the server. Hold and Release mark single ids, and Held reads
 * them back. Take claims the first free id at or after a preferred start, wrapping past 65535 and
 * never giving 0; it returns 0 only when no id is free. Each table case first holds all of 1 to
 * 65535 and then releases a few, so the listed ids are the only free ones.
 */
#include "api/server/source/SessionIdBitmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Every id held but `free`: the one Take finds from any start, going round past 65535.
TEST(SessionIdBitmap, TakeFindsTheFirstFreeIdFromItsStartGoingRoundAndSkippingZero) {
    struct Case {
        char const* name;
        std::vector<uint16_t> free;
        uint32_t preferred;
        uint16_t taken;
    };
    Case const cases[] = {
        {"the preferred id itself", {100, 200}, 100, 100},
        {"the next free one after it", {100, 200}, 101, 200},
        {"only its 16 low bits count", {100, 200}, 0x30000 + 150, 200},
        {"round past 65535, 0 skipped", {1, 65534}, 65535, 1},
        {"preferred 0 is 1", {1, 7}, 0, 1},
        {"just before it, in the same word", {129, 130}, 131, 129},
        {"just before it, word 0", {1}, 2, 1},
        {"none free", {}, 5, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        zoapi::SessionIdBitmap ids;
        // The counter is 32-bit, so it can reach 0xFFFF and stop there instead of wrapping to 0
        // and looping for ever.
        for (uint32_t id = 1; id <= 0xFFFF; ++id) ids.Hold(static_cast<uint16_t>(id));
        for (uint16_t id : c.free) ids.Release(id);
        EXPECT_EQ(ids.Take(c.preferred), c.taken);
        if (c.taken != 0) {
            EXPECT_TRUE(ids.Held(c.taken));
        }
    }
}

TEST(SessionIdBitmap, HoldAndReleaseLeaveZeroOutAndTakeEachIdOnce) {
    zoapi::SessionIdBitmap ids;
    EXPECT_FALSE(ids.Held(0));
    EXPECT_FALSE(ids.Hold(0));
    EXPECT_TRUE(ids.Hold(9));
    EXPECT_FALSE(ids.Hold(9));
    // 9 is held, so Take starting at 9 moves on to 10, which it then holds.
    EXPECT_EQ(ids.Take(9), 10u);
    ids.Release(9);
    ids.Release(0);
    EXPECT_FALSE(ids.Held(9));
    EXPECT_EQ(ids.Take(0), 1u);
    EXPECT_EQ(ids.Take(9), 9u);
}

}  // namespace
