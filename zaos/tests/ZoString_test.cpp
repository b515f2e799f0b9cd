/*
 * Exercises zaos::string, a byte string with a length, a capacity and a buffer that it either owns
 * or, as a view made by RefCopy, borrows from another string with capacity 0. Blocks are sized by
 * NextSizeFactor, about 1.9 times the need, and the capacity tests pin the exact sizes this gives.
 * The copy constructor and assignment stop at the first zero byte, while equality and the Bin
 * calls go by length, so raw content made by CopyFromBin behaves differently across them. Bytes
 * and FromRaw read and build such content by length, and the packing tests fix a little-endian
 * layout for the Write and Read calls.
 */
#include "zaos/ZoString.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using zaos::string;

std::string Bytes(string const& s) {
    return std::string(s.buffer, s.length);
}

string FromRaw(std::vector<unsigned char> const& bytes) {
    string s;
    s.CopyFromBin(reinterpret_cast<char const*>(bytes.data()), 0, static_cast<int>(bytes.size()));
    return s;
}

TEST(ZoString, GrowthSizeUsesSinglePrecisionFactor) {
    string s;
    struct {
        int need, size;
    } const cases[] = {{1, 1},   {2, 3},   {3, 5},     {9, 17},     {10, 19},
                       {11, 20}, {17, 32}, {100, 190}, {1000, 1900}};
    // The size is need times 1.9 in single precision, truncated: 11 gives 20.9, so 20; 2 gives
    // 3.8, so 3; 1 gives 1.
    for (auto const& c : cases) EXPECT_EQ(s.NextSizeFactor(c.need), c.size) << c.need;
    EXPECT_EQ(s.NextSizeFactor(INT_MAX), INT_MAX);  // no overflow
}

TEST(ZoString, InitialCapacities) {
    EXPECT_EQ(string().capacity, 3);
    // A size hint n gives NextSizeFactor(n + 1): 0 gives 1, 1 gives 3, 8 gives 17 and 10 gives 20,
    // with the length still 0.
    EXPECT_EQ(string(0).capacity, 1);
    EXPECT_EQ(string(1).capacity, 3);
    EXPECT_EQ(string(8).capacity, 17);
    EXPECT_EQ(string(10).capacity, 20);
    EXPECT_EQ(string(10).length, 0);
    // A negative hint leaves the string with no buffer at all.
    string none(-1);
    EXPECT_EQ(none.buffer, nullptr);
    EXPECT_EQ(none.capacity, 0);
    // Null and empty text both get a 17-byte block, the size Clear and empty assignment also
    // leave.
    EXPECT_EQ(string(static_cast<char const*>(nullptr)).capacity, 17);
    EXPECT_EQ(string("").capacity, 17);
    EXPECT_EQ(string("a").capacity, 3);
    EXPECT_EQ(string("ab").capacity, 3);
    EXPECT_EQ(string("abc").capacity, 7);  // growth size of 4
    string empty;
    // Copying an empty string gives 17 as well, while the copy of ab below is sized by its length
    // plus one.
    EXPECT_EQ(string(empty).capacity, 17);
    string text("ab");
    string copy(text);
    EXPECT_EQ(copy.capacity, 5);  // growth size of 3
    EXPECT_STREQ(copy.buffer, "ab");
}

TEST(ZoString, ClearAndEmptyAssignmentsLeaveSeventeen) {
    string a("some longer text here");
    a.Clear();
    string b("xyz");
    b = "";
    string c("xyz");
    c = static_cast<char const*>(nullptr);
    // Clear, assigning empty text and assigning null all leave a 17-byte block holding a
    // terminated empty text, whatever was held before.
    for (string* s : {&a, &b, &c}) {
        EXPECT_EQ(s->capacity, 17);
        EXPECT_EQ(s->length, 0);
        EXPECT_STREQ(s->buffer, "");
    }
}

TEST(ZoString, AppendGrowsOnlyWhenOutOfRoom) {
    string s(8);  // capacity 17
    s = "123456789";
    ASSERT_EQ(s.capacity, 17);
    // Capacity(n) resizes the block to n + 1 bytes, here shrinking 17 to 10, room for nine
    // characters and the terminator.
    s.Capacity(9);  // exactly 10 bytes
    ASSERT_EQ(s.capacity, 10);
    s += 'x';  // needs 11
    // Out of room, the block grows to NextSizeFactor(11) = 20.
    EXPECT_EQ(s.capacity, 20);
    EXPECT_STREQ(s.buffer, "123456789x");
    char const* before = s.buffer;
    s += "abcdefghi";  // 19 + 1 fits exactly
    // The result fits in 20 bytes, so the buffer pointer stays the same.
    EXPECT_EQ(s.buffer, before);
    EXPECT_EQ(s.capacity, 20);
    EXPECT_EQ(s.length, 19);
}

TEST(ZoString, AppendsItselfSafely) {
    string s("abc");
    // The appended text lies in the string's own buffer, here whole, then a pointer into its
    // middle, then a suffix assigned back; each result still holds the expected text.
    s += s;
    EXPECT_STREQ(s.buffer, "abcabc");
    s += s.buffer + 3;
    EXPECT_STREQ(s.buffer, "abcabcabc");
    s = s.buffer + 6;
    EXPECT_STREQ(s.buffer, "abc");
    s = s;
    EXPECT_STREQ(s.buffer, "abc");
}

TEST(ZoString, AssignCharacter) {
    string s(0);  // capacity 1
    // Assigning a character to a 1-byte block grows it to 3; a larger block is kept as it is, with
    // length 1.
    s = 'q';
    EXPECT_EQ(s.capacity, 3);
    EXPECT_STREQ(s.buffer, "q");
    string big("hello world");
    int const capacity = big.capacity;
    big = 'z';
    EXPECT_EQ(big.capacity, capacity);
    EXPECT_EQ(Bytes(big), "z");
}

TEST(ZoString, FormatAndAppendFormatAreNeverCut) {
    string s;
    s.Format("%s-%d", "node", 42);
    EXPECT_STREQ(s.buffer, "node-42");
    s.AppendFormat("/%05.1f", 2.25);
    // The %05.1f conversion is zero-padded to width 5 with one decimal, appended after node-42.
    EXPECT_STREQ(s.buffer, "node-42/002.2");
    std::string const longText(5000, 'x');
    // A 5000-byte argument is appended whole and terminated: 13 bytes before plus 5000.
    s.AppendFormat("%s", longText.c_str());
    EXPECT_EQ(s.length, 13 + 5000);
    EXPECT_EQ(s.buffer[s.length], '\0');
    // Format replaces the content rather than appending, and resets the length.
    s.Format("%d", 7);
    EXPECT_STREQ(s.buffer, "7");
    EXPECT_EQ(s.length, 1);
}

TEST(ZoString, AppendFormatAppendsAtLengthAfterRawBytes) {
    string s = FromRaw({'a', 0, 'b'});
    // AppendFormat writes at length, not at the first zero byte, so the bytes after the embedded
    // zero are kept.
    s.AppendFormat("%d", 5);
    EXPECT_EQ(Bytes(s), std::string("a\0b5", 4));
}

TEST(ZoString, CopyFamily) {
    string const hello("hello");
    // A count past the end is clamped to the bytes left: from 3, ten bytes of hello give lo.
    EXPECT_STREQ(hello.Copy(3, 10).buffer, "lo");
    EXPECT_EQ(hello.Copy(3, 10).capacity, 3);
    EXPECT_EQ(hello.Copy(0, 4).capacity, 9);  // growth size of 5
    // A start at or past the length, a negative start or a negative count give an empty result.
    EXPECT_EQ(hello.Copy(5, 1).length, 0);
    EXPECT_EQ(hello.Copy(-1, 2).length, 0);
    EXPECT_EQ(hello.Copy(1, -2).length, 0);

    string dest("keep");
    hello.CopyInto(dest, 2, 3);
    EXPECT_STREQ(dest.buffer, "llo");
    dest = "keep";
    // Ranges CopyInto cannot take (start past the end, at the end, negative start or count) leave
    // dest untouched rather than emptied.
    for (auto [pos, n] : {std::pair{7, 1}, {5, 1}, {-1, 2}, {0, -1}}) {
        hello.CopyInto(dest, pos, n);
        EXPECT_STREQ(dest.buffer, "keep") << pos << "," << n;
    }

    string from("keep");
    // CopyFrom takes a range of plain text, clamped at its end: from 4, ten bytes of abcdef give
    // ef.
    from.CopyFrom("abcdef", 4, 10);
    EXPECT_STREQ(from.buffer, "ef");
    from = "keep";
    // A start at the text's end, null text or a negative start leave the content as it was.
    from.CopyFrom("abc", 3, 1);
    from.CopyFrom(nullptr, 0, 1);
    from.CopyFrom("abc", -1, 1);
    EXPECT_STREQ(from.buffer, "keep");

    string bin("keep");
    // CopyFromBin copies by count, embedded zeros included: three bytes from 1 give zero, b, zero.
    bin.CopyFromBin("a\0b\0c", 1, 3);
    EXPECT_EQ(Bytes(bin), std::string("\0b\0", 3));
    // Null data or a negative count are refused, so the three bytes stay.
    bin.CopyFromBin(nullptr, 0, 2);
    bin.CopyFromBin("xyz", 0, -2);
    EXPECT_EQ(bin.length, 3);
}

TEST(ZoString, CopyIntoItself) {
    string s("abcdef");
    // The source range lies in the destination itself; the result is still cde.
    s.CopyInto(s, 2, 3);
    EXPECT_STREQ(s.buffer, "cde");
}

TEST(ZoString, RawBytesCompareByLengthButCopyAsText) {
    string const a = FromRaw({0x61, 0x00, 0x62});
    string const b = FromRaw({0x61, 0x00, 0x62});
    // Equality goes by length and bytes, so two raw contents with an embedded zero compare equal.
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    // The copy constructor copies only up to the first zero byte, giving a with length 1, which
    // then differs from the source.
    string const copy(a);
    EXPECT_EQ(copy.length, 1);
    EXPECT_STREQ(copy.buffer, "a");
    EXPECT_FALSE(copy == a);
    string assigned;
    // Assignment stops at the zero byte the same way.
    assigned = a;
    EXPECT_EQ(assigned.length, 1);
}

TEST(ZoString, OrderingComparesLengthsOnly) {
    string const zz("zz"), abc("abc"), abd("abd");
    // The ordering operators look at length only: zz is shorter than abc, so it is less, and abc
    // and abd, of equal length, are neither less nor greater.
    EXPECT_TRUE(zz < abc);
    EXPECT_TRUE(zz < "abc");
    EXPECT_FALSE(abc < abd);
    EXPECT_TRUE(abc <= abd);
    EXPECT_TRUE(abc >= abd);
    EXPECT_FALSE(abc > abd);
    EXPECT_TRUE(abc > "zz");
    // Null text counts as length 0 here.
    EXPECT_TRUE(zz > static_cast<char const*>(nullptr));
    EXPECT_TRUE(string() >= static_cast<char const*>(nullptr));
}

TEST(ZoString, EqualityWithText) {
    string const s("abc");
    EXPECT_TRUE(s == "abc");
    EXPECT_TRUE(s != "abd");
    EXPECT_TRUE(s != "ab");
    // A default string and null text compare equal; a non-empty string and null do not.
    EXPECT_TRUE(string() == static_cast<char const*>(nullptr));
    EXPECT_FALSE(s == static_cast<char const*>(nullptr));
}

TEST(ZoString, IndexOf) {
    string const banana("banana");
    EXPECT_EQ(banana.IndexOf(0, "an"), 1);
    // In the two-argument form the number picks an occurrence, zero-based and overlapping, with -1
    // for the last: ana occurs at 1 and 3, so occurrence 1 is at 3 and there is no occurrence 2.
    EXPECT_EQ(banana.IndexOf(1, "ana"), 3);  // overlapping matches count
    EXPECT_EQ(banana.IndexOf(2, "ana"), -1);
    EXPECT_EQ(banana.IndexOf(-1, "a"), 5);
    // In the three-argument form the first number is a start position: from 2 the next a is at 3,
    // from 4 it is at 5, and a start at the end or a negative one gives -1.
    EXPECT_EQ(banana.IndexOf(2, 0, "a"), 3);
    EXPECT_EQ(banana.IndexOf(4, 0, "a"), 5);
    EXPECT_EQ(banana.IndexOf(-1, "x"), -1);
    EXPECT_EQ(banana.IndexOf(0, ""), -1);
    EXPECT_EQ(banana.IndexOf(0, static_cast<char const*>(nullptr)), -1);
    EXPECT_EQ(banana.IndexOf(0, "bananas"), -1);
    EXPECT_EQ(banana.IndexOf(6, 0, "a"), -1);
    EXPECT_EQ(banana.IndexOf(-3, 0, "a"), -1);
    EXPECT_EQ(banana.IndexOf(0, string("na")), 2);
    string const high = FromRaw({0x41, 0xE9, 0x42, 0xE9});
    // Bytes above 0x7F are matched as bytes: the last 0xE9 is at 3 and there are two.
    EXPECT_EQ(high.IndexOf(-1, "\xE9"), 3);
    EXPECT_EQ(high.Count('\xE9'), 2);
}

TEST(ZoString, EndsWithAndCount) {
    string const s("path/file.txt");
    EXPECT_TRUE(s.EndsWith(string(".txt")));
    EXPECT_FALSE(s.EndsWith(string(".tx")));
    // An empty suffix matches; a suffix longer than the text does not.
    EXPECT_TRUE(s.EndsWith(string()));
    EXPECT_FALSE(string("a").EndsWith(string("ba")));
    EXPECT_EQ(s.Count('/'), 1);
    EXPECT_EQ(s.Count('t'), 3);
}

TEST(ZoString, CmpNoCase) {
    string const s("Hello");
    // Case is ignored and a shorter prefix orders first, so Hello is greater than hell; null text
    // gives -1.
    EXPECT_EQ(s.CmpNoCase("hELLO"), 0);
    EXPECT_LT(s.CmpNoCase("help"), 0);
    EXPECT_GT(s.CmpNoCase("hell"), 0);
    EXPECT_EQ(s.CmpNoCase(nullptr), -1);
}

TEST(ZoString, GetWordFromIndex) {
    string const s("hello world\nnext");
    // The answer is the word around the index, split at spaces and newlines: 8 lies in world and
    // 13 in next; the space at 5, a negative index and the length give an empty word.
    EXPECT_STREQ(s.GetWordFromIndex(0).buffer, "hello");
    EXPECT_STREQ(s.GetWordFromIndex(8).buffer, "world");
    EXPECT_STREQ(s.GetWordFromIndex(13).buffer, "next");
    EXPECT_EQ(s.GetWordFromIndex(5).length, 0);
    EXPECT_EQ(s.GetWordFromIndex(-1).length, 0);
    EXPECT_EQ(s.GetWordFromIndex(s.length).length, 0);
}

TEST(ZoString, ExtractPath) {
    struct {
        char const* path;
        int k;
        char const* expected;  // null: false
    } const cases[] = {
        {"a/b/c", 0, "/b/"}, {"a/b/c", 1, "/c"}, {"a/b/c", 2, nullptr}, {"dev/uart/0", 0, "/uart/"},
        {"a/", 0, nullptr},  {"", 0, nullptr},   {"/x", 0, "/x"},       {"a/b", -1, nullptr}};
    // ExtractPath(k) answers the (k + 1)-th slash-led piece with its bounding slashes: in a/b/c, 0
    // gives /b/ and 1 gives /c; with no such piece, or only a trailing slash, it answers false.
    for (auto const& c : cases) {
        string out("unchanged");
        bool const found = string(c.path).ExtractPath(c.k, out);
        EXPECT_EQ(found, c.expected != nullptr) << c.path << " " << c.k;
        if (c.expected) {
            EXPECT_STREQ(out.buffer, c.expected) << c.path << " " << c.k;
        }
    }
    // Trimming the slashes off the extracted piece leaves the bare name.
    string name;
    string("dev/uart/0").ExtractPath(0, name);
    name.ClearLeadingChar('/');
    name.ClearTrailingChar('/');
    EXPECT_STREQ(name.buffer, "uart");
}

TEST(ZoString, LeadingAndTrailingRuns) {
    struct {
        char const* in;
        char c;
        char const* leading;
        char const* trailing;
    } const cases[] = {{"   ", ' ', "", " "}, {"//", '/', "", "/"}, {"abb", 'b', "abb", "a"},
                       {"bbb", 'b', "", "b"}, {"b", 'b', "", "b"},  {"xxay", 'x', "ay", "xxay"},
                       {"", 'x', "", ""}};
    // ClearLeadingChar drops the whole leading run; ClearTrailingChar drops the trailing run but
    // keeps one character when the run is the whole text, so bbb becomes b while abb becomes a.
    for (auto const& c : cases) {
        string lead(c.in), trail(c.in);
        lead.ClearLeadingChar(c.c);
        trail.ClearTrailingChar(c.c);
        EXPECT_STREQ(lead.buffer, c.leading) << c.in;
        EXPECT_EQ(lead.length, static_cast<int>(strlen(c.leading)));
        EXPECT_STREQ(trail.buffer, c.trailing) << c.in;
        EXPECT_EQ(trail.length, static_cast<int>(strlen(c.trailing)));
    }
}

TEST(ZoString, FindCharStops) {
    EXPECT_EQ(string("aab").FindTrailingCharStop('b'), 1);
    EXPECT_EQ(string("abb").FindTrailingCharStop('b'), 2);
    EXPECT_EQ(string("abc").FindTrailingCharStop('b'), 2);
    EXPECT_EQ(string("b").FindTrailingCharStop('b'), 0);
    // For the leading run the answer is the first other character's index, or the last index when
    // the text is all that character, and -1 for empty text.
    EXPECT_EQ(string("  ab").FindLeadingCharStop(' '), 2);
    EXPECT_EQ(string("   ").FindLeadingCharStop(' '), 2);
    EXPECT_EQ(string().FindLeadingCharStop(' '), -1);
}

TEST(ZoString, CaseAndReplace) {
    string s("Mixed Case 09 \xC4");
    // Only ASCII letters change case; digits, spaces and the byte above 0x7F stay as they are.
    EXPECT_STREQ(s.toLower().buffer, "mixed case 09 \xC4");
    EXPECT_STREQ(s.toUpper().buffer, "MIXED CASE 09 \xC4");
    // The returned copy gets a block of NextSizeFactor(length + 1); an empty string's copy gets
    // 17.
    EXPECT_EQ(s.toLower().capacity, s.NextSizeFactor(s.length + 1));
    EXPECT_EQ(string().toLower().capacity, 17);
    s.Replace(' ', '_');
    EXPECT_STREQ(s.buffer, "Mixed_Case_09_\xC4");
    // Replace matches bytes above 0x7F as well.
    s.Replace('\xC4', '!');
    EXPECT_STREQ(s.buffer, "Mixed_Case_09_!");
}

TEST(ZoString, PackingIsLittleEndian) {
    struct {
        void (*write)(string&);
        std::vector<unsigned char> bytes;
    } const cases[] = {
        {[](string& s) { s.WriteShort(-2); }, {0xFE, 0xFF}},
        {[](string& s) { s.WriteLong(-2); }, {0xFE, 0xFF, 0xFF, 0xFF}},
        {[](string& s) { s.WriteLong((1LL << 32) + 2); }, {0x02, 0, 0, 0}},
        {[](string& s) { s.WriteLongLong(1LL << 31); }, {0, 0, 0, 0x80, 0, 0, 0, 0}},
        {[](string& s) { s.WriteString(string("ab")); }, {2, 0, 0, 0, 'a', 'b'}},
    };
    // Write calls append little-endian bytes: WriteLong keeps only the low 32 bits, so 2^32 + 2
    // packs as 2, WriteString puts a 4-byte length before the bytes, and the content stays
    // terminated.
    for (auto const& c : cases) {
        string s;
        c.write(s);
        EXPECT_EQ(Bytes(s), std::string(c.bytes.begin(), c.bytes.end()));
        EXPECT_EQ(s.buffer[s.length], '\0');
    }
}

TEST(ZoString, PackingRoundTrip) {
    string s;
    s.WriteShort(-12345);
    s.WriteLong(-2);
    s.WriteLong((1LL << 32) + 2);
    s.WriteLongLong(1LL << 31);
    s.WriteLongLong(-5);
    s.WriteString(string("ab"));
    int pos = 0;
    EXPECT_EQ(s.ReadShort(pos), -12345);
    EXPECT_EQ(s.ReadLong(pos), -2);
    // The value written as 2^32 + 2 reads back as 2, its low 32 bits.
    EXPECT_EQ(s.ReadLong(pos), 2);
    EXPECT_EQ(s.ReadLongLong(pos), 1LL << 31);
    EXPECT_EQ(s.ReadLongLong(pos), -5);
    int const before = pos;
    string const text = s.ReadString(pos);
    EXPECT_STREQ(text.buffer, "ab");
    EXPECT_EQ(text.capacity, 3);  // exactly count + 1
    // The 4-byte length and two bytes: 4 + 2 = 6.
    EXPECT_EQ(pos - before, 6);
    EXPECT_EQ(pos, s.length);
}

TEST(ZoString, ReadsOutsideContentGiveZeroAndAdvance) {
    string s;
    s.WriteShort(7);
    s.WriteShort(9);
    int pos = s.length - 1;
    // A read that would pass the end answers 0 yet still advances pos by its width: from 3, a
    // short moves it to 5.
    EXPECT_EQ(s.ReadShort(pos), 0);
    EXPECT_EQ(pos, s.length + 1);
    pos = 1;
    EXPECT_EQ(s.ReadLongLong(pos), 0);
    EXPECT_EQ(pos, 9);
    pos = -1;
    // A negative pos also answers 0 and moves on: -1 + 4 = 3.
    EXPECT_EQ(s.ReadLong(pos), 0);
    EXPECT_EQ(pos, 3);
    pos = INT_MAX - 1;
    // Near INT_MAX pos stops at INT_MAX instead of overflowing.
    EXPECT_EQ(s.ReadLong(pos), 0);
    EXPECT_EQ(pos, INT_MAX);
}

TEST(ZoString, ReadStringRefusesBadCounts) {
    struct {
        char const* what;
        long count;
        int payload;
    } const cases[] = {{"negative", -1, 4}, {"past the end", 10, 4}, {"huge", 0x7FFFFFFF, 4}};
    // Each count is one the 4 payload bytes cannot satisfy; ReadString returns empty and pos moves
    // only past the 4-byte count.
    for (auto const& c : cases) {
        string s;
        s.WriteLong(c.count);
        for (int i = 0; i < c.payload; ++i) s += 'x';
        int pos = 0;
        string const r = s.ReadString(pos);
        EXPECT_EQ(r.length, 0) << c.what;
        EXPECT_EQ(pos, 4) << c.what;
    }
}

TEST(ZoString, ViewSharesBytesAndNeverTouchesSource) {
    string source("hello world");
    string view("owned block");
    // RefCopy makes view a view: capacity 0 and a buffer pointing into source, with no bytes
    // copied and view's own block given up.
    source.RefCopy(view, 6, 5);
    EXPECT_EQ(view.capacity, 0);
    EXPECT_EQ(view.buffer, source.buffer + 6);
    EXPECT_EQ(Bytes(view), "world");
    // The view's text ends at its length, not at source's terminator.
    EXPECT_TRUE(view == "world");

    // Growing, editing or clearing a view takes a block of its own.
    view += "!!";
    EXPECT_GT(view.capacity, 0);
    EXPECT_STREQ(view.buffer, "world!!");
    EXPECT_STREQ(source.buffer, "hello world");

    source.RefCopy(view, 0, 5);
    // Replace on a view first takes a block of its own, leaving source as it was.
    view.Replace('l', 'L');
    EXPECT_STREQ(view.buffer, "heLLo");
    EXPECT_STREQ(source.buffer, "hello world");

    source.RefCopy(view, 0, 5);
    view.Clear();
    view = 'c';
    EXPECT_STREQ(source.buffer, "hello world");

    source.RefCopy(view, 0, 5);
    view.Format("%d", 123456789);
    EXPECT_STREQ(view.buffer, "123456789");
    EXPECT_STREQ(source.buffer, "hello world");

    source.RefCopy(view, 6, 5);
    EXPECT_STREQ(view.Copy(0, 100).buffer, "world");  // text of a view ends at its length
    // Capacity on a view takes a 3-byte block of its own and cuts the text to fit.
    view.Capacity(2);
    EXPECT_STREQ(view.buffer, "wo");
    EXPECT_STREQ(source.buffer, "hello world");
}  // destroying the views frees only their own blocks

// Leaves freed blocks of `size` bytes full of non-zero bytes, for the allocator to hand out next
// (AddressSanitizer fills fresh blocks with non-zero bytes of its own).
void DirtyTheHeap(size_t size) {
    std::vector<void*> blocks;
    // All eight blocks are live before any is freed, so they are distinct and all go back to the
    // allocator filled with x.
    for (int i = 0; i < 8; ++i) {
        blocks.push_back(std::malloc(size));
        std::memset(blocks.back(), 'x', size);
    }
    for (void* block : blocks) std::free(block);
}

// A string without a block of its own (a view, or made with a negative hint) that grows stays a
// terminated text: its first block used to end in whatever the allocator left there.
TEST(ZoString, GrowingWithoutAnOwnBlockKeepsTheTerminator) {
    zaos::string const source("hello world");
    zaos::string view;
    source.RefCopy(view, 0, 5);
    // Allocate gives the view a block of its own; its text is the five viewed bytes, terminated,
    // and source is untouched.
    view.Allocate(40);
    EXPECT_EQ(std::strlen(view.buffer), 5u);
    EXPECT_STREQ(view.buffer, "hello");
    EXPECT_STREQ(source.buffer, "hello world");

    zaos::string blockless(-1);
    // A string made with a negative hint has no buffer; after Allocate it holds an empty
    // terminated text.
    blockless.Allocate(40);
    ASSERT_NE(blockless.buffer, nullptr);
    EXPECT_EQ(std::strlen(blockless.buffer), 0u);
    EXPECT_EQ(blockless.length, 0);
}

// The same for a first block taken through Capacity, in memory the allocator used before. The
// texts are longer than the bookkeeping words a freed block carries at its start.
TEST(ZoString, FirstBlockFromCapacityKeepsTheTerminator) {
    zaos::string const source("a source text of some length, viewed in part");
    struct Case {
        char const* what;
        int viewed;  // bytes of the source viewed; -1: a string made without a block
        int size;    // asked of Capacity
        char const* text;
    } const cases[] = {
        {"view", 30, 100, "a source text of some length, "},
        {"view cut by the block", 30, 22, "a source text of some "},
        {"no block", -1, 100, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        zaos::string s(-1);
        if (c.viewed >= 0) source.RefCopy(s, 0, c.viewed);
        // Dirtying blocks of the size Capacity asks for (size + 1) makes a missing terminator show
        // as x bytes.
        DirtyTheHeap(static_cast<size_t>(c.size) + 1);
        ASSERT_NE(s.Capacity(c.size), nullptr);
        // Capacity(n) gives n + 1 bytes; a 22-byte request cuts the 30 viewed bytes to 22.
        EXPECT_EQ(s.capacity, c.size + 1);
        EXPECT_EQ(s.length, static_cast<int>(std::strlen(c.text)));
        EXPECT_STREQ(s.buffer, c.text);
    }
    EXPECT_STREQ(source.buffer, "a source text of some length, viewed in part");
}

TEST(ZoString, RefCopyRefusesRangesOutsideTheSource) {
    string source("abc");
    string view("keep");
    // A negative start or count, a range past the end (2 + 2 > 3) or a start past the end leave
    // view unchanged.
    for (auto [pos, n] : {std::pair{-1, 1}, {0, -1}, {2, 2}, {4, 0}}) {
        source.RefCopy(view, pos, n);
        EXPECT_STREQ(view.buffer, "keep") << pos << "," << n;
    }
    // Making a string a view of itself is refused too.
    source.RefCopy(source, 0, 1);
    EXPECT_STREQ(source.buffer, "abc");
}

TEST(ZoString, CatBin) {
    string a = FromRaw({'a', 0});
    string b = FromRaw({0, 'b'});
    string out("x");
    // CatBin sets the content to the first operand followed by the second, by length and zeros
    // included, replacing the x.
    out.CatBin(&a, &b);
    EXPECT_EQ(Bytes(out), std::string("a\0\0b", 4));
    // The first operand may be the string itself, with raw bytes and a count as the second.
    out.CatBin(&out, "\x01\x02", 2);
    EXPECT_EQ(Bytes(out), std::string("a\0\0b\x01\x02", 6));
    // With the string itself as both operands, its 6 bytes double to 12.
    out.CatBin(&out, &out);
    EXPECT_EQ(out.length, 12);
    EXPECT_EQ(Bytes(out).substr(6), Bytes(out).substr(0, 6));
    string other("zz");
    other.CatBin(&a, &other);
    EXPECT_EQ(Bytes(other), std::string("a\0zz", 4));
    other.CatBin(&a, nullptr, 3);  // refused
    EXPECT_EQ(other.length, 4);
}

TEST(ZoString, ForceLengthStaysInsideTheBlock) {
    string s;
    // Capacity answers the writable block, 5 bytes here, so content can be written straight in and
    // then given a length.
    char* block = s.Capacity(4);
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "abcd", 4);
    s.ForceLength(4);
    EXPECT_EQ(Bytes(s), "abcd");
    // A length needing more than the block (5 needs 6 bytes) or a negative one is refused, keeping
    // 4.
    s.ForceLength(5);
    s.ForceLength(-1);
    EXPECT_EQ(s.length, 4);
    s.Capacity(2);  // cut below the content
    // Cutting the block also cuts the length to 2 and keeps the text terminated.
    EXPECT_EQ(s.length, 2);
    EXPECT_STREQ(s.buffer, "ab");
}

TEST(ZoString, MoveTakesTheBlock) {
    string a("moved text");
    char* block = a.buffer;
    string b(std::move(a));
    // The move hands over the block itself; a is left without a buffer, yet an append gives it a
    // new one.
    EXPECT_EQ(b.buffer, block);
    EXPECT_EQ(a.buffer, nullptr);  // NOLINT: checking the moved-from state on purpose
    a += "again";
    EXPECT_STREQ(a.buffer, "again");
}

// A number is read whole or refused: strtoull alone would take a sign (negating the value),
// leading spaces, trailing junk, and values past the range.
TEST(ZoString, ParseUnsignedTakesWholeNumbersInRange) {
    struct Case {
        char const* text;
        uint64_t max;
        int base;
        bool taken;
        uint64_t value;
    };
    Case const cases[] = {
        {"0", 255, 10, true, 0},
        {"255", 255, 10, true, 255},
        {"256", 255, 10, false, 0},
        {"4294967295", UINT32_MAX, 10, true, UINT32_MAX},
        {"4294967296", UINT32_MAX, 10, false, 0},
        {"18446744073709551615", UINT64_MAX, 10, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, 10, false, 0},
        {"99999999999999999999999", UINT64_MAX, 10, false, 0},
        {"0x3FC00000", UINT32_MAX, 0, true, 0x3FC00000},
        {"0x", UINT32_MAX, 0, false, 0},
        {"017", 255, 0, true, 15},
        {"0x10", 255, 10, false, 0},
        {"ff", 255, 16, true, 255},
        {"-1", UINT64_MAX, 10, false, 0},
        {"-0", UINT64_MAX, 10, false, 0},
        {"+1", UINT64_MAX, 10, false, 0},
        {" 1", UINT64_MAX, 10, false, 0},
        {"1 ", UINT64_MAX, 10, false, 0},
        {"12abc", UINT64_MAX, 10, false, 0},
        {"fnc1", UINT64_MAX, 0, false, 0},
        {"", UINT64_MAX, 10, false, 0},
        {nullptr, UINT64_MAX, 10, false, 0},
    };
    // Each case checks acceptance and that value keeps its 7 when refused; base 0 follows the
    // strtoull prefixes, so 0x is hex and 017 is octal 15, while base 10 refuses 0x10.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        uint64_t value = 7;
        EXPECT_EQ(zaos::ParseUnsigned(c.text, c.max, value, c.base), c.taken);
        EXPECT_EQ(value, c.taken ? c.value : 7u) << "unchanged when refused";
    }
}

}  // namespace
