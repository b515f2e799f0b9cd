#include "zaos/files/ZoConfigFile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>

#include "zaos/tests/ReadFile.h"

namespace {

std::string TempPath(std::string const& name) {
    return std::string(::testing::TempDir()) + "zoconfig_" + std::to_string(getpid()) + "_" + name;
}

void Put(std::string const& path, std::string const& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string Text(ZoConfigFile& config, char const* key) {
    zaos::string value;
    if (!config.ReadString(key, value)) return "<none>";
    return std::string(value.buffer, value.length);
}

TEST(ZoConfigFile, ParsesOneLine) {
    struct Case {
        char const* line;
        char const* key;
        int type;
        int number;  // for type 1
        char const* text;
    } const cases[] = {
        {"speed=25\n", "speed", 1, 25, "25"},
        {"name=abc def\n", "name", 2, 0, "abc"},
        {"ratio=1.5\n", "ratio", 1, 1, "1"},
        {"v=12ab\n", "v", 1, 12, "12ab"},
        {"neg=-5\n", "neg", 1, -5, "-5"},
        {"t=a-b\n", "t", 2, 0, "a-b"},
        {" key = 5\n", " key ", 1, 5, "5"},
        {"==k=3\n", "k", 1, 3, "3"},
        {"x=,.,7,8\n", "x", 1, 7, "7"},
        {"ee=\n", "ee", 2, 0, ""},
        {"cr=hello\r\n", "cr", 2, 0, "hello"},
        {"eq=a=b\n", "eq", 2, 0, "a=b"},
        {"big=99999999999\n", "big", 1, INT_MAX, "99999999999"},
        {"small=-99999999999\n", "small", 1, INT_MIN, "-99999999999"},
        {"a=1", "a", 1, 1, "1"},  // a last line without its newline
    };
    std::string const path = TempPath("one");
    for (Case const& c : cases) {
        Put(path, c.line);
        ZoConfigFile config(path.c_str());
        ASSERT_TRUE(config.IsValid()) << c.line;
        EXPECT_EQ(config.GetEntryCount(), 1) << c.line;
        EXPECT_EQ(config.GetType(c.key), c.type) << c.line;
        EXPECT_EQ(Text(config, c.key), c.text) << c.line;
        int number = 12345;
        EXPECT_EQ(config.ReadInt(c.key, &number), c.type == 1) << c.line;
        if (c.type == 1) {
            EXPECT_EQ(number, c.number) << c.line;
        }
    }
    unlink(path.c_str());
}

TEST(ZoConfigFile, SkipsCommentsShortLinesAndLinesWithoutEquals) {
    std::string const path = TempPath("skips");
    Put(path, "# speed=1\n\nab\na=\n=\nno equals here\n   \n");
    ZoConfigFile config(path.c_str());
    EXPECT_FALSE(config.IsValid());
    EXPECT_EQ(config.GetEntryCount(), 0);
    EXPECT_FALSE(config.IsPresent("speed"));
    EXPECT_EQ(config.GetType("a"), 0);
    int value = 0;
    EXPECT_FALSE(config.ReadInt("a", &value));
    EXPECT_EQ(Text(config, "a"), "<none>");
    EXPECT_EQ(config.FindEntry("a"), nullptr);

    ZoConfigFile missing(TempPath("does-not-exist").c_str());
    EXPECT_FALSE(missing.IsValid());
    unlink(path.c_str());
}

// A zero byte used to end the file's reading at that line; the line is refused, counted and
// reported, and every line after it is read.
TEST(ZoConfigFile, LineWithAZeroByteIsRefusedAndReadingGoesOn) {
    std::string const path = TempPath("zero.cfg");
    std::string text = "a=1\n";
    text += std::string("\0b=2\n", 5);
    text += std::string("key=te\0xt\n", 10);
    text += "c=3\n";
    text += std::string(130, 'k') + std::string("\0=9\n", 4);  // zero past the 127 kept
    text += "d=4";
    Put(path, text);
    ZoConfigFile config(path.c_str());
    EXPECT_EQ(config.GetEntryCount(), 3);
    EXPECT_EQ(config.GetRejectedLineCount(), 3);
    EXPECT_EQ(Text(config, "a"), "1");
    EXPECT_EQ(Text(config, "c"), "3");
    EXPECT_EQ(Text(config, "d"), "4");
    EXPECT_FALSE(config.IsPresent("key"));
    unlink(path.c_str());
}

TEST(ZoConfigFile, QueriesMatchKeysExactlyAndSeeTheFirstDuplicate) {
    std::string const path = TempPath("dups");
    Put(path, "Speed=1\nspeed=2\nspeed=3\nname=x\n");
    ZoConfigFile config(path.c_str());
    int value = 0;
    EXPECT_TRUE(config.ReadInt("speed", &value));
    EXPECT_EQ(value, 2);
    EXPECT_TRUE(config.ReadInt("Speed", &value));
    EXPECT_EQ(value, 1);
    EXPECT_FALSE(config.IsPresent("spee"));
    EXPECT_FALSE(config.IsPresent("speed "));
    EXPECT_FALSE(config.ReadInt("speed", nullptr));
    EXPECT_FALSE(config.ReadInt("name", &value));  // a text

    // Changes reach existing entries only; WriteInt leaves texts alone.
    config.WriteInt("name", 5);
    config.WriteInt("nothing", 5);
    config.WriteString("nothing", "x");
    EXPECT_EQ(config.GetType("name"), 2);
    EXPECT_FALSE(config.IsPresent("nothing"));
    EXPECT_EQ(config.GetEntryCount(), 4);
    unlink(path.c_str());
}

TEST(ZoConfigFile, ChangesWriteBackAndReadAgainToTheSameValues) {
    std::string const path = TempPath("roundtrip");
    std::string const longValue(150, 'x');
    Put(path,
        "# tuning of the left wheel\n"
        "speed=25\n"
        "name=abc def\n"
        "\n"
        "ratio=1.5\n"
        "offset=-5\n"
        "speed=99\n"
        "long=" +
            longValue +
            " bogus=1\n"
            "tail=7");
    ZoConfigFile config(path.c_str());
    ASSERT_TRUE(config.IsValid());
    ASSERT_EQ(config.GetEntryCount(), 7);
    // The over-long line keeps its first 127 characters; its rest is no entry of its own.
    EXPECT_EQ(Text(config, "long"), std::string(127 - 5, 'x'));
    EXPECT_FALSE(config.IsPresent(std::string(longValue + " bogus").c_str()));

    config.WriteInt("speed", 30);
    config.WriteInt("offset", -12);
    config.WriteString("name", "xyz");
    config.WriteString("ratio", "9");  // an integer keeps writing its number
    EXPECT_EQ(Text(config, "speed"), "25");
    EXPECT_EQ(Text(config, "ratio"), "9");
    ASSERT_TRUE(config.WriteConfigFile());
    EXPECT_EQ(ReadFile(path), "speed=30\nname=xyz\nratio=1\noffset=-12\nspeed=99\nlong=" +
                                  std::string(122, 'x') + "\ntail=7\n");

    ZoConfigFile again(path.c_str());
    ASSERT_EQ(again.GetEntryCount(), 7);
    struct Expected {
        char const* key;
        int number;
    } const numbers[] = {{"speed", 30}, {"ratio", 1}, {"offset", -12}, {"tail", 7}};
    for (Expected const& e : numbers) {
        int value = 0;
        EXPECT_TRUE(again.ReadInt(e.key, &value)) << e.key;
        EXPECT_EQ(value, e.number) << e.key;
    }
    EXPECT_EQ(Text(again, "name"), "xyz");
    EXPECT_EQ(Text(again, "long"), std::string(122, 'x'));

    // Written a second time, the file does not change any more.
    std::string const first = ReadFile(path);
    ASSERT_TRUE(again.WriteConfigFile());
    EXPECT_EQ(ReadFile(path), first);
    unlink(path.c_str());
}

TEST(ZoConfigFile, WriteCutsLinesAndReportsAFileThatCannotBeCreated) {
    std::string const path = TempPath("cut");
    Put(path, "k=v\n");
    ZoConfigFile config(path.c_str());
    config.WriteString("k", std::string(300, 'y').c_str());
    ASSERT_TRUE(config.WriteConfigFile());
    EXPECT_EQ(ReadFile(path), "k=" + std::string(125, 'y') + "\n");
    unlink(path.c_str());

    std::string const nowhere = TempPath("no-such-dir/file");
    ZoConfigFile lost(nowhere.c_str());
    EXPECT_FALSE(lost.WriteConfigFile());
}

}  // namespace
