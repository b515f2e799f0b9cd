#include "zaos/files/ZoIntelHexMicrochip.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zaos/tests/ChildProcess.h"
#include "zaos/tests/TempFolder.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string TempPath(std::string const& name) {
    return std::string(::testing::TempDir()) + "zohex_" + std::to_string(getpid()) + "_" + name;
}

void Put(std::string const& path, std::string const& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The text with the checksum of every record line (its last two digits) made right.
std::string WithChecksums(std::string const& text) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.size() >= 11 && line[0] == ':' && line.size() % 2 == 1) {
            unsigned sum = 0;
            for (size_t i = 1; i + 2 < line.size(); i += 2) {
                sum += static_cast<unsigned>(std::stoul(line.substr(i, 2), nullptr, 16));
            }
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
            line.replace(line.size() - 2, 2, digits);
        }
        out += line + (end < text.size() ? "\n" : "");
        start = end + 1;
    }
    return out;
}

// Parses `text` into an image of `size` bytes; `bad` receives the count of bad records.
Bytes ParseText(std::string const& text, unsigned long size, int* bad = nullptr) {
    std::string const path = TempPath("records.hex");
    Put(path, text);
    ZoIntelHexMicrochip hex;
    EXPECT_TRUE(hex.Init(zaos::string(path.c_str()), size));
    uint8_t const* image = hex.Parse();
    EXPECT_EQ(image == nullptr, hex.GetBadRecordCount() > 0);
    if (bad != nullptr) *bad = hex.GetBadRecordCount();
    Bytes result(hex.GetImage(), hex.GetImage() + size);
    unlink(path.c_str());
    return result;
}

Bytes Erased(size_t size) {
    return Bytes(size, 0xFF);
}

// The image the reader must build from `binary` placed at HEX address `address` (a multiple of
// 4): each 4-byte group reversed to 3 bytes at offset (address >> 2) * 3, the fourth dropped.
Bytes ExpectedImage(Bytes const& binary, uint32_t address, size_t size) {
    Bytes image = Erased(size);
    for (size_t b = 0; b < binary.size(); ++b) {
        size_t const j = b % 4;
        if (j == 3) continue;
        size_t const offset = (address >> 2) * 3 + (b / 4) * 3 + (2 - j);
        if (offset < size) image[offset] = binary[b];
    }
    return image;
}

// Converts `binary` with objcopy, placed at `address`, and parses it into an image of `size`.
Bytes ParseObjcopy(Bytes const& binary, uint32_t address, size_t size, uint64_t* highest) {
    std::string const bin = TempPath("random.bin");
    std::string const hexPath = TempPath("random.hex");
    {
        std::ofstream out(bin, std::ios::binary);
        out.write(reinterpret_cast<char const*>(binary.data()),
                  static_cast<std::streamsize>(binary.size()));
    }
    std::string const command = "objcopy -I binary -O ihex --change-addresses " +
                                std::to_string(address) + " '" + bin + "' '" + hexPath + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;

    ZoIntelHexMicrochip hex;
    EXPECT_TRUE(hex.Init(zaos::string(hexPath.c_str()), size));
    uint8_t const* image = hex.Parse();
    Bytes result = image != nullptr ? Bytes(image, image + size) : Bytes();
    *highest = hex.GetHighestOffset();
    // Parsing again gives the same image.
    image = hex.Parse();
    if (image == nullptr || Bytes(image, image + size) != result) result.clear();
    unlink(bin.c_str());
    unlink(hexPath.c_str());
    return result;
}

TEST(ZoIntelHexMicrochip, MatchesObjcopyOutputByteForByte) {
    std::mt19937 random(20260314);
    // objcopy addresses 0x10000 with segment records (type 2) and 1 MiB with linear ones (4).
    // Sizes with a partial last word; a stretch of erased bytes among the random ones.
    for (uint32_t address : {0x10000u, 0x100000u}) {
        for (size_t length : {4096u, 4099u, 1001u}) {
            Bytes binary(length);
            for (uint8_t& b : binary) b = static_cast<uint8_t>(random());
            std::fill(binary.begin() + 64, binary.begin() + 128, 0xFF);

            size_t const base = address / 4 * 3;
            size_t const size = base + (length + 3) / 4 * 3 + 30;
            uint64_t highest = 0;
            Bytes const image = ParseObjcopy(binary, address, size, &highest);
            ASSERT_EQ(image.size(), size) << address << " " << length;
            EXPECT_TRUE(image == ExpectedImage(binary, address, size)) << address << " " << length;
            EXPECT_EQ(highest, base + (length - 1) / 4 * 3 + 2);
        }
    }
}

TEST(ZoIntelHexMicrochip, PlacesWordsAndFollowsTheExtendedAddress) {
    Bytes image = ParseText(":0400000000020400F6\n", 12);
    Bytes expected = Erased(12);
    expected[0] = 0x04;
    expected[1] = 0x02;
    expected[2] = 0x00;
    EXPECT_EQ(image, expected);

    image = ParseText(":0400040000020400F2\n", 12);
    expected = Erased(12);
    expected[3] = 0x04;
    expected[4] = 0x02;
    expected[5] = 0x00;
    EXPECT_EQ(image, expected);

    image = ParseText(WithChecksums(":020000040001F9\n:0400000011223300AA\n"), 49152 + 3);
    ASSERT_EQ(image.size(), 49155u);
    EXPECT_EQ(image[49152], 0x33);
    EXPECT_EQ(image[49153], 0x22);
    EXPECT_EQ(image[49154], 0x11);
    EXPECT_EQ(image[0], 0xFF);

    // A segment record: base 0x1000 * 16.
    image = ParseText(WithChecksums(":020000021000EC\n:0400000011223300AA\n"), 49152 + 3);
    EXPECT_EQ(image[49152], 0x33);
    EXPECT_EQ(image[49154], 0x11);
}

TEST(ZoIntelHexMicrochip, PassesOverWhatIsNoRecord) {
    struct Case {
        char const* what;
        char const* text;
    } const cases[] = {
        {"no colon", "0400000011223344AA\n"},
        {"all erased", ":04000000FFFFFFFF04\n"},
        {"empty data record", ":00000000FF\n"},
        {"other record types", ":0400000511223344AA\n:0400000311223344AA\n"},
        {"base past the image", ":0400100011223344AA\n"},
        {"base at the image end", ":04000C0011223344AA\n"},
    };
    for (Case const& c : cases) {
        int bad = -1;
        EXPECT_EQ(ParseText(WithChecksums(c.text), 9, &bad), Erased(9)) << c.what;
        EXPECT_EQ(bad, 0) << c.what;
    }
}

TEST(ZoIntelHexMicrochip, AppliesDataAfterTheEndRecordAndCutsAtTheImageEnd) {
    // Two words from address 4: the second runs past a 7-byte image.
    Bytes image = ParseText(WithChecksums(":00000001FF\n:080004001122330044556600AA\n"), 7);
    Bytes expected = Erased(7);
    expected[3] = 0x33;
    expected[4] = 0x22;
    expected[5] = 0x11;
    expected[6] = 0x66;
    EXPECT_EQ(image, expected);
}

TEST(ZoIntelHexMicrochip, PartialWordsCarryOnlyTheirOwnBytes) {
    // A full record, then one that ends after two bytes of its third word: the missing byte of
    // that word is neither stale nor taken from the record before.
    Bytes const words = {0x33, 0x22, 0x11, 0x66, 0x55, 0x44};
    Bytes image =
        ParseText(WithChecksums(":08000000112233AA445566BBAA\n:06000800A1A2A3A4B1B2AA\n"), 12);
    Bytes expected = Erased(12);
    std::copy(words.begin(), words.end(), expected.begin());
    expected[6] = 0xA3;
    expected[7] = 0xA2;
    expected[8] = 0xA1;
    expected[10] = 0xB2;  // middle byte
    expected[11] = 0xB1;  // least significant byte; the most significant (9) stays erased
    EXPECT_EQ(image, expected);
}

// Each byte lands by its own HEX address (4n + k is byte k of word n), wherever its record
// starts: tools split records at any size, and merged files start them anywhere.
TEST(ZoIntelHexMicrochip, PlacesEveryByteByItsOwnAddress) {
    Bytes const words = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};  // the image of two words
    struct Case {
        char const* what;
        std::string records;  // checksums made right below
        size_t size;
        Bytes expected;
    };
    Bytes startingAtOne = Erased(6);
    startingAtOne[1] = 0x22, startingAtOne[0] = 0x11;
    Bytes acrossTheFourthByte = Erased(6);
    acrossTheFourthByte[0] = 0x11, acrossTheFourthByte[5] = 0x66;
    Bytes segment = Erased(49158);
    segment[49156] = 0x55, segment[49155] = 0x44;
    Case const cases[] = {
        {"aligned", ":080000003322110066554400AA\n", 6, words},
        {"three records of three bytes",
         ":03000000332211AA\n:03000300006655AA\n:030006004400EEAA\n", 6, words},
        {"six bytes, then one", ":06000000332211006655AA\n:0100060044AA\n", 6, words},
        {"one byte at a time, backwards",
         ":0100060044AA\n:0100050055AA\n:0100040066AA\n:0100020011AA\n:0100010022AA\n"
         ":0100000033AA\n",
         6, words},
        {"starting at byte 1 of a word", ":020001002211AA\n", 6, startingAtOne},
        {"across the fourth byte", ":0300020011AA66AA\n", 6, acrossTheFourthByte},
        {"inside a word past a segment", ":020000021000AA\n:020005005544AA\n", 49158, segment},
    };
    for (Case const& c : cases) {
        int bad = -1;
        EXPECT_EQ(ParseText(WithChecksums(c.records), c.size, &bad), c.expected) << c.what;
        EXPECT_EQ(bad, 0) << c.what;
    }
}

// Bad records used to be applied (or to end the reading, for a zero byte) while Parse reported
// success: each is refused and reported, and the sound records around it are applied.
TEST(ZoIntelHexMicrochip, BadRecordsAreRefusedAndTheRestIsApplied) {
    std::string const before = WithChecksums(":04000000112233AA00\n");
    std::string const after = WithChecksums(":0400040044556600AA\n");
    struct Case {
        char const* what;
        std::string record;
    } const cases[] = {
        {"wrong checksum", ":0400000077777777AA\n"},
        {"digits that are no hexadecimal", ":040000001G22G100AA\n"},
        {"shorter than 11", ":04000000\n"},
        {"shorter than its count", WithChecksums(":0800000011223344AA\n")},
        {"longer than its count", WithChecksums(":02000000112233AA\n")},
        {"zero byte at the start", std::string("\0:0400000077777777C8\n", 21)},
        {"zero byte inside", std::string(":04000000") + '\0' + "7777777C8\n"},
        // What follows on an over-long line is no record of its own, whatever the line starts
        // with.
        {"over-long line hiding a record",
         std::string(4095, 'x') + WithChecksums(":0400000077777777AA\n")},
        {"over-long record hiding a record",
         ":" + std::string(4094, '0') + WithChecksums(":0400000077777777AA\n")},
        // An extended address takes exactly two bytes: other counts would move what follows.
        {"linear address of one byte", WithChecksums(":0100000401AA\n")},
        {"linear address of three bytes", WithChecksums(":03000004000100AA\n")},
        {"segment address of one byte", WithChecksums(":0100000210AA\n")},
        {"segment address of four bytes", WithChecksums(":040000021000FFFFAA\n")},
    };
    Bytes expected = Erased(6);
    expected[0] = 0x33, expected[1] = 0x22, expected[2] = 0x11;
    expected[3] = 0x66, expected[4] = 0x55, expected[5] = 0x44;
    for (Case const& c : cases) {
        int bad = 0;
        EXPECT_EQ(ParseText(before + c.record + after, 6, &bad), expected) << c.what;
        EXPECT_EQ(bad, 1) << c.what;
    }
}

// A line holds up to 4095 characters besides its ending, which may be LF, CR LF, or nothing on
// the last line; only a longer line is a bad record, and the records around it are applied.
TEST(ZoIntelHexMicrochip, ReadsLinesOf4095CharactersWhateverTheirEnding) {
    std::string const before = WithChecksums(":04000000112233AA00\n");
    std::string const after = WithChecksums(":0400040044556600AA\n");
    Bytes expected = Erased(6);
    expected[0] = 0x33, expected[1] = 0x22, expected[2] = 0x11;
    expected[3] = 0x66, expected[4] = 0x55, expected[5] = 0x44;
    struct Case {
        char const* what;
        char const* ending;  // "" for the last line
        size_t length;
        int bad;
    } const cases[] = {
        {"4095 LF", "\n", 4095, 0}, {"4095 CR LF", "\r\n", 4095, 0}, {"4095 last", "", 4095, 0},
        {"4096 LF", "\n", 4096, 1}, {"4096 CR LF", "\r\n", 4096, 1}, {"4096 last", "", 4096, 1},
    };
    for (Case const& c : cases) {
        std::string const line = std::string(c.length, 'x') + c.ending;  // a comment line
        std::string const text = *c.ending == '\0' ? before + after + line : before + line + after;
        int bad = -1;
        EXPECT_EQ(ParseText(text, 6, &bad), expected) << c.what;
        EXPECT_EQ(bad, c.bad) << c.what;
    }
}

TEST(ZoIntelHexMicrochip, OpensReadOnlyAndReportsAMissingFile) {
    std::string const path = TempPath("readonly.hex");
    Put(path, ":0400000000020400F6\n");  // a sound record
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    ZoIntelHexMicrochip hex;
    ASSERT_TRUE(hex.Init(zaos::string(path.c_str()), 3));
    uint8_t const* image = hex.Parse();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(Bytes(image, image + 3), (Bytes{0x04, 0x02, 0x00}));
    hex.Exit();
    EXPECT_EQ(hex.Parse(), nullptr);
    unlink(path.c_str());

    ZoIntelHexMicrochip missing;
    EXPECT_FALSE(missing.Init(zaos::string(TempPath("missing.hex").c_str()), 16));
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_EQ(missing.Parse(), nullptr);
}

// Only a regular file is an image: a folder opens with stdio on Linux and then reads nothing,
// a FIFO or a device is no file to read twice. And a read that fails is no end of the file:
// /proc/self/mem is a regular file whose first read fails. None of them gives an erased image.
TEST(ZoIntelHexMicrochip, FolderOrReadErrorIsNoImage) {
    std::string const fifo = TempPath("fifo.hex");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int const writer = open(fifo.c_str(), O_RDWR);  // lets an open for reading return at once
    ASSERT_GE(writer, 0);
    for (std::string const& path :
         {std::string(::testing::TempDir()), fifo, std::string("/dev/null")}) {
        ZoIntelHexMicrochip hex;
        EXPECT_FALSE(hex.Init(zaos::string(path.c_str()), 16)) << path;
        EXPECT_FALSE(hex.IsOpen()) << path;
    }
    close(writer);
    unlink(fifo.c_str());

    ZoIntelHexMicrochip unreadable;
    ASSERT_TRUE(unreadable.Init(zaos::string("/proc/self/mem"), 16));
    EXPECT_EQ(unreadable.Parse(), nullptr);
}

// A firmware updater retries a Parse that failed. Each Parse reads the file as it is then, from
// its start: it gives the file's records or null, never an image that nothing was read into (all
// erased) reported sound. The file is rewritten in place with an image more than 1 MiB larger than
// at Init (as `cp new.hex image.hex` does), which reads whole, then cut back to its one record;
// /proc/self/pagemap never ends, so every Parse of it fails.
TEST(ZoIntelHexMicrochip, EveryParseReadsTheFileAsItIsThen) {
    std::string const record = ":040000001122330096\n";  // the image 33 22 11
    // The same record, then 1.3 MB of records for addresses far past the image.
    std::string larger = record + ":020000040001F9\n";
    std::string const far = WithChecksums(":1000000000112233445566778899AABBCCDDEEFFAA\n");
    for (int i = 0; i < 30000; ++i) larger += far;
    std::string const path = TempPath("firmware.hex");
    enum Step { kParse, kGrow, kCut };
    struct Case {
        char const* what;
        std::string path;
        std::vector<Step> steps;
        std::string parses;  // what each Parse gave
    } const cases[] = {
        {"grown in place", path, {kParse, kGrow, kParse, kParse}, "332211 332211 332211 "},
        {"grown, then cut back",
         path,
         {kParse, kGrow, kParse, kCut, kParse},
         "332211 332211 332211 "},
        {"never ends", "/proc/self/pagemap", {kParse, kParse, kParse}, "null null null "},
    };
    for (Case const& c : cases) {
        Put(path, record);
        ZoIntelHexMicrochip hex;
        ASSERT_TRUE(hex.Init(zaos::string(c.path.c_str()), 3)) << c.what;
        std::string parses;
        for (Step const step : c.steps) {
            if (step != kParse) {
                Put(path, step == kGrow ? larger : record);  // the same file, rewritten
                continue;
            }
            ::testing::internal::CaptureStderr();  // the bad lines of /proc/self/pagemap
            uint8_t const* const image = hex.Parse();
            ::testing::internal::GetCapturedStderr();
            char word[8] = "null";
            if (image != nullptr)
                std::snprintf(word, sizeof word, "%02x%02x%02x", image[0], image[1], image[2]);
            parses += std::string(word) + " ";
        }
        EXPECT_EQ(parses, c.parses) << c.what;
    }
    unlink(path.c_str());
}

// A name that another user switches between a link to a HEX file and a link to a FIFO (one
// rename each time) is looked up once per Init: every Init returns, with the file opened or
// refused, and none waits on the FIFO. The calls run in a child that the parent ends should one
// of them wait.
TEST(ZoIntelHexMicrochip, NameSwappedForAFifoNeverHoldsInitUp) {
    TempFolder const folder("zohex_swap_");
    ASSERT_FALSE(folder.path().empty());
    Put(folder.path() + "/image.hex", ":0400000000020400F6\n");
    ASSERT_EQ(mkfifo((folder.path() + "/fifo").c_str(), 0600), 0);
    std::string const name = folder.path() + "/name";
    ASSERT_EQ(symlink("image.hex", name.c_str()), 0);
    ChildResult const child = RunInChild(
        [&](int fd) {
            std::atomic<bool> stop{false};
            std::thread swapper([&] {
                std::string const next = folder.path() + "/next";
                for (int i = 0; !stop; ++i) {
                    unlink(next.c_str());
                    if (symlink(i % 2 == 0 ? "fifo" : "image.hex", next.c_str()) != 0) return;
                    rename(next.c_str(), name.c_str());
                }
            });
            int opened = 0;
            auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (std::chrono::steady_clock::now() < end) {
                ZoIntelHexMicrochip hex;
                if (hex.Init(zaos::string(name.c_str()), 3)) ++opened;
            }
            stop = true;
            swapper.join();
            ChildWrite(fd, opened > 0 ? "returned" : "never opened");
        },
        [](pid_t pid, int fd, std::string&) {
            pollfd done{fd, POLLIN, 0};
            if (poll(&done, 1, 30000) <= 0) kill(pid, SIGKILL);  // an Init waits on the FIFO
        });
    EXPECT_TRUE(child.ExitedCleanly()) << child.status;
    EXPECT_EQ(child.output, "returned");
}

}  // namespace
