// Three-phase sine commutation, checked bit for bit against a reference written from the
// commutation tables: plain 64-bit integer arithmetic, floor division for the Q15 scaling, and
// the 32-bit product the drive has always used wherever it cannot overflow.
#include "zaos/drivers/ZoAxisDriveSinus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using Descriptor = ZoAxisDriveSinus::tSinusDescriptor;
using Parameters = ZoAxisDriveSinus::tSinusParameters;

struct Phases {
    int32_t a, b, c;
    bool operator==(Phases const& o) const { return a == o.a && b == o.b && c == o.c; }
};

std::ostream& operator<<(std::ostream& os, Phases const& p) {
    return os << "{" << p.a << ", " << p.b << ", " << p.c << "}";
}

std::vector<int16_t> SineTable(uint32_t n) {
    std::vector<int16_t> table(n);
    for (uint32_t i = 0; i < n; ++i) {
        table[i] = static_cast<int16_t>(std::lround(32767.0 * std::sin(2 * M_PI * i / n)));
    }
    return table;
}

// The 120-degree layout: shift2 = N/3, shift1 = 2N/3.
Parameters ThreePhase(std::vector<int16_t> const& table, int32_t period) {
    auto const n = static_cast<uint32_t>(table.size());
    return Parameters{period, n, static_cast<int32_t>(2 * n / 3), static_cast<int32_t>(n / 3),
                      table.data()};
}

Phases Commutate(Descriptor const& d, Parameters const& p, Phases start = {7, 8, 9}) {
    uint32_t a = static_cast<uint32_t>(start.a), b = static_cast<uint32_t>(start.b),
             c = static_cast<uint32_t>(start.c);
    ZoAxisDriveSinus::Process(d, p, a, b, c);
    return {static_cast<int32_t>(a), static_cast<int32_t>(b), static_cast<int32_t>(c)};
}

// ---- The reference --------------------------------------------------------------------------

int64_t FloorDiv(int64_t x, int64_t y) {
    int64_t q = x / y;
    if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
    return q;
}

int64_t Wrap32(int64_t x) {  // the 32-bit two's complement value of x
    return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(x & 0xFFFFFFFF)));
}

// One entry of the commutation table: which table index, and which sign, or a held phase.
enum Source { kHeld, kIdx, kI1, kI2 };
struct Term {
    Source source;
    int sign;
};

// Rows: sector 1, 2, 3; columns a, b, c; for a positive amplitude.
constexpr Term kPositive[3][3] = {
    {{kIdx, +1}, {kHeld, 0}, {kI1, -1}},
    {{kI2, -1}, {kI1, +1}, {kHeld, 0}},
    {{kHeld, 0}, {kIdx, -1}, {kI2, +1}},
};
// For a zero or negative amplitude, written out rather than derived.
constexpr Term kNegative[3][3] = {
    {{kIdx, +1}, {kI1, -1}, {kHeld, 0}},
    {{kI2, -1}, {kHeld, 0}, {kI1, +1}},
    {{kHeld, 0}, {kI2, +1}, {kIdx, -1}},
};

Phases Reference(Descriptor const& d, Parameters const& p) {
    int64_t const n = p.tableSize;
    int64_t const amplitude = d.amplitude;
    int64_t const angle = amplitude >= 0
                              ? Wrap32(int64_t{d.position} - d.offset1 - d.offset2)
                              : Wrap32(int64_t{p.period} + d.offset1 + d.offset2 - d.position);
    int64_t const idx = angle - FloorDiv(angle, n) * n;
    int64_t const i1 = (static_cast<uint32_t>(idx + p.shift1)) % n;
    int64_t const i2 = (static_cast<uint32_t>(idx + p.shift2)) % n;
    int sector = idx < p.shift2 ? 0 : idx < p.shift1 ? 1 : 2;
    int64_t const m = amplitude < 0 ? -amplitude : amplitude;
    auto const& row = (amplitude > 0 ? kPositive : kNegative)[sector];
    int32_t out[3];
    for (int phase = 0; phase < 3; ++phase) {
        Term const t = row[phase];
        if (t.source == kHeld) {
            out[phase] = 0;
            continue;
        }
        int64_t const entry = p.sineTable[t.source == kIdx ? idx : t.source == kI1 ? i1 : i2];
        int64_t const product = t.sign * m * entry;
        if (m < 65536) {
            // The drive's own 32-bit form; it cannot overflow here and must agree.
            int32_t const narrow = static_cast<int32_t>(t.sign * static_cast<int32_t>(m)) *
                                   static_cast<int32_t>(entry);
            EXPECT_EQ(narrow >> 15, FloorDiv(product, 32768));
        }
        out[phase] = static_cast<int32_t>(Wrap32(FloorDiv(product, 32768)));
    }
    return {out[0], out[1], out[2]};
}

// ---- Bit-exact sweeps -------------------------------------------------------------------------

struct SweepCase {
    uint32_t n;
    int32_t period;
    int32_t offset1, offset2;
};

class Sweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(Sweep, MatchesReferenceOverSeveralPeriodsAndAmplitudes) {
    SweepCase const s = GetParam();
    auto const table = SineTable(s.n);
    Parameters const p = ThreePhase(table, s.period);
    std::vector<int32_t> amplitudes = {0,    1,     -1,     2,     -2,     3,     100,
                                       -100, 32767, -32768, 65535, -65535, 40000, -40001};
    for (int32_t a = -65535; a <= 65535; a += 4093) amplitudes.push_back(a);
    int64_t const n = s.n;
    int64_t const step = n > 64 ? 7 : 1;  // large tables: every 7th position
    int mismatches = 0;
    for (int32_t amplitude : amplitudes) {
        for (int64_t pos = -3 * n - 1; pos <= 3 * n + 1; pos += step) {
            Descriptor const d{s.offset1, amplitude, s.offset2, static_cast<int32_t>(pos)};
            Phases const got = Commutate(d, p);
            Phases const want = Reference(d, p);
            if (!(got == want) && ++mismatches <= 5) {
                ADD_FAILURE() << "N " << n << " A " << amplitude << " position " << pos << ": "
                              << got << " != " << want;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(Tables, Sweep,
                         ::testing::Values(SweepCase{12, 12, 0, 0}, SweepCase{12, 12, 5, -2},
                                           SweepCase{12, 7, 3, 4}, SweepCase{4096, 4096, 0, 0},
                                           SweepCase{4096, 4096, 1000, -37},
                                           SweepCase{4096, 100, -5000, 2}));

TEST(ZoAxisDriveSinus, EveryIndexOfASmallTableWithEveryShift) {
    // Shifts outside the three-phase layout too: the sectors and lookups still follow the
    // tables, whatever the order of the two shifts.
    auto const table = SineTable(12);
    for (int32_t shift1 = -13; shift1 <= 25; ++shift1) {
        for (int32_t shift2 = -13; shift2 <= 25; shift2 += 3) {
            Parameters const p{12, 12, shift1, shift2, table.data()};
            for (int32_t pos = 0; pos < 12; ++pos) {
                for (int32_t amplitude : {-30000, -1, 0, 1, 30000}) {
                    Descriptor const d{0, amplitude, 0, pos};
                    ASSERT_EQ(Commutate(d, p), Reference(d, p))
                        << "shift1 " << shift1 << " shift2 " << shift2 << " position " << pos
                        << " A " << amplitude;
                }
            }
        }
    }
}

// ---- The behaviours one by one ----------------------------------------------------------------

// A table whose entries are their own index (times a factor) shows which entry each phase read.
std::vector<int16_t> IndexTable(uint32_t n, int16_t factor) {
    std::vector<int16_t> table(n);
    for (uint32_t i = 0; i < n; ++i) table[i] = static_cast<int16_t>(i * factor);
    return table;
}

TEST(ZoAxisDriveSinus, SectorsHoldOnePhaseAtZeroAndReadTheShiftedEntries) {
    // N 12, shifts 8 and 4; an amplitude of 32768 makes each output the entry itself.
    auto const table = IndexTable(12, 100);
    Parameters const p{12, 12, 8, 4, table.data()};
    struct Row {
        int32_t amplitude, position;
        Phases want;
    };
    Row const rows[] = {
        // Sector 1 (idx < 4): a = T[idx], c (A > 0) or b (A < 0) = -T[idx + 8].
        {32768, 3, {300, 0, -1100}},
        {-32768, 9, {300, -1100, 0}},  // mirrored: 12 - 9 = 3
        // Sector 2 (4 <= idx < 8): a = -T[idx + 4], b (A > 0) or c (A < 0) = T[idx + 8].
        {32768, 4, {-800, 0, 0}},  // T[12 mod 12] = 0
        {32768, 5, {-900, 100, 0}},
        {-32768, 7, {-900, 0, 100}},  // mirrored: 12 - 7 = 5
        // Sector 3 (8 <= idx < 12): b (A > 0) or c (A < 0) = -T[idx], the other T[idx + 4].
        {32768, 8, {0, -800, 0}},
        {32768, 11, {0, -1100, 300}},
        {-32768, 1, {0, 300, -1100}},  // mirrored: 12 - 1 = 11
    };
    for (Row const& r : rows) {
        EXPECT_EQ(Commutate({0, r.amplitude, 0, r.position}, p), r.want)
            << "A " << r.amplitude << " position " << r.position;
    }
}

TEST(ZoAxisDriveSinus, ZeroAmplitudeWritesZeroInEverySector) {
    auto const table = SineTable(12);
    Parameters const p = ThreePhase(table, 12);
    for (int32_t pos = -12; pos < 24; ++pos) {
        EXPECT_EQ(Commutate({0, 0, 0, pos}, p, {5, 5, 5}), (Phases{0, 0, 0})) << pos;
    }
}

TEST(ZoAxisDriveSinus, ShiftRoundsTowardsMinusInfinity) {
    // A table of +-1: every product is +-M.
    std::vector<int16_t> const ones(12, 1), minusOnes(12, -1);
    struct Row {
        std::vector<int16_t> const* table;
        int32_t amplitude;
        int32_t expectA;
    };
    Row const rows[] = {
        {&minusOnes, 1, -1},      // -1 >> 15 stays -1
        {&ones, 1, 0},            // 1 >> 15 is 0
        {&ones, 32767, 0},        // just below one step
        {&ones, 32768, 1},        // one step
        {&minusOnes, 32768, -1},  // exactly minus one step
        {&minusOnes, 32769, -2},  // just past it, rounded down
    };
    for (Row const& r : rows) {
        Parameters const p{12, 12, 8, 4, r.table->data()};
        EXPECT_EQ(Commutate({0, r.amplitude, 0, 0}, p).a, r.expectA) << r.amplitude;  // sector 1
    }
}

TEST(ZoAxisDriveSinus, NegativeAngleIndexesFromTheTop) {
    auto const table = SineTable(12);
    Parameters const p = ThreePhase(table, 12);
    for (int32_t distance = 1; distance <= 30; ++distance) {
        int32_t const index = (12 - distance % 12) % 12;
        // Position below both offsets, and the same index a multiple of N higher.
        EXPECT_EQ(Commutate({5, 1000, 7, 12 - distance}, p), Commutate({0, 1000, 0, index + 24}, p))
            << distance;
    }
}

TEST(ZoAxisDriveSinus, SignOfAmplitudeMirrorsTheIndexAndExchangesBAndC) {
    auto const table = SineTable(12);
    Parameters const p = ThreePhase(table, 12);  // period = N
    for (int32_t idx = 0; idx < 12; ++idx) {
        // Seen from the mirrored side: index (N - idx) mod N with A > 0.
        Phases const forward = Commutate({0, 20000, 0, (12 - idx) % 12}, p);
        Phases const reverse = Commutate({0, -20000, 0, idx}, p);
        EXPECT_EQ(reverse, (Phases{forward.a, forward.c, forward.b})) << idx;
    }
}

TEST(ZoAxisDriveSinus, ExtremeValuesWrapInsteadOfOverflowing) {
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    auto const table = SineTable(4096);
    Parameters const p = ThreePhase(table, kMax);
    int32_t const extremes[] = {kMin, kMax, -65536, 65536, -1, 0};
    for (int32_t amplitude : extremes) {
        for (int32_t value : extremes) {
            Descriptor const d{value, amplitude, value, value};
            EXPECT_EQ(Commutate(d, p), Reference(d, p)) << "A " << amplitude << " value " << value;
        }
    }
    // The largest magnitude, 2^31, at the sine's peak: angle kMax - 3071 is index 1024.
    Descriptor const d{0, kMin, 0, 3071};
    ASSERT_EQ(table[1024], 32767);
    EXPECT_EQ(Commutate(d, p).a, 32767 * 65536);
    EXPECT_EQ(Commutate(d, p), Reference(d, p));
}

TEST(ZoAxisDriveSinus, EmptyTableLeavesTheOutputsAlone) {
    Parameters const p{12, 0, 8, 4, nullptr};
    for (int32_t amplitude : {-5, 0, 5}) {
        EXPECT_EQ(Commutate({0, amplitude, 0, 3}, p, {11, 22, 33}), (Phases{11, 22, 33}));
    }
}

// Whatever a caller passes (shifts outside 0..N or out of order, any period, offset, position and
// amplitude), every read stays inside the N entries: AddressSanitizer watches the table's ends.
TEST(ZoAxisDriveSinus, AnyInputsReadOnlyInsideTheTable) {
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    std::mt19937_64 random(20261216);
    for (uint32_t const n : {1u, 2u, 3u, 7u, 16u, 1000u}) {
        std::vector<int16_t> const table = SineTable(n);
        auto const signedN = static_cast<int32_t>(n);
        int32_t const edges[] = {0,      1,          -1,         2,    kMin, kMax,
                                 kMin + 1, kMax - 1, signedN,    -signedN,
                                 signedN - 1, signedN + 1, 2 * signedN, signedN / 3};
        // Half of the values at an edge, half anywhere.
        auto const pick = [&] {
            return random() % 2 != 0 ? edges[random() % std::size(edges)]
                                     : static_cast<int32_t>(random());
        };
        for (int i = 0; i < 30000; ++i) {
            Descriptor const d{pick(), pick(), pick(), pick()};
            Parameters const p{pick(), n, pick(), pick(), table.data()};
            uint32_t a = 0;
            uint32_t b = 0;
            uint32_t c = 0;
            ZoAxisDriveSinus::Process(d, p, a, b, c);
        }
    }
}

}  // namespace
