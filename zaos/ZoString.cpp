/*
 * zaos::string keeps bytes in a malloc'd block with a capacity and a length; capacity 0 with a
 * non-null buffer marks a view into another string's bytes, made by RefCopy, which is never freed
 * or edited in place. Growth goes through Reserve, which asks NextSizeFactor for about 1.9 times
 * the needed size and hands it to ResizeBlock, which reallocates an owned block or copies a view
 * into a fresh one. SetBytes, AppendBytes, CatBin and WriteString copy a source out first when it
 * lies in the block about to move. Editing methods call Own first so a view gets its own block,
 * and the little-endian helpers pack integers and length-prefixed strings.
 */
#include "zaos/ZoString.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zaos {

namespace {

// Room for two characters and the terminating zero; used by the default constructor, for texts of
// one or two characters and for single-character assignment.
constexpr int kDefaultCapacity = 3;
constexpr int kClearedCapacity = 17;  // growth size for 9: room for 8 characters

// A zero byte also ends a word, so GetWordFromIndex never reaches past an embedded zero.
bool IsWordDelimiter(char c) {
    return c == ' ' || c == '\n' || c == '\0';
}

int TextLengthOf(char const* text) {
    if (text == nullptr) return 0;
    size_t const n = std::strlen(text);
    // Texts too long for an int come back as INT32_MAX, which the constructor treats as too long
    // and builds no block for.
    return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

void PutLittleEndian(char* dst, uint64_t v, int bytes) {
    // Lowest byte first: v = 0x0102 with bytes 2 gives dst[0] = 0x02 and dst[1] = 0x01.
    for (int i = 0; i < bytes; ++i) dst[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and storage

string::string() : buffer(nullptr), capacity(0), length(0) {
    buffer = static_cast<char*>(std::malloc(kDefaultCapacity));
    // When malloc fails, the string keeps a null buffer with capacity and length 0, and TextLength
    // answers 0.
    if (buffer != nullptr) {
        capacity = kDefaultCapacity;
        buffer[0] = '\0';
    }
}

string::string(int capacityHint) : buffer(nullptr), capacity(0), length(0) {
    // INT32_MAX is refused because capacityHint + 1 would overflow; a negative hint leaves an
    // empty shell with no block, which ReadString fills with a block of its own.
    if (capacityHint < 0 || capacityHint == INT32_MAX) return;
    // Hint 10 asks for NextSizeFactor(11) = 20 bytes (11 * 1.9 = 20.9, truncated).
    int const size = NextSizeFactor(capacityHint + 1);
    buffer = static_cast<char*>(std::malloc(size));
    if (buffer != nullptr) {
        capacity = size;
        buffer[0] = '\0';
    }
}

string::string(char const* text) : buffer(nullptr), capacity(0), length(0) {
    int const n = TextLengthOf(text);
    if (n == INT32_MAX) return;
    // An empty or null text gets 17 bytes, one or two characters get 3, and anything longer gets
    // the growth size: "hello" (n = 5) gets NextSizeFactor(6) = 11.
    int const size = n == 0 ? kClearedCapacity : n <= 2 ? kDefaultCapacity : NextSizeFactor(n + 1);
    buffer = static_cast<char*>(std::malloc(size));
    if (buffer == nullptr) return;
    capacity = size;
    if (n > 0) std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    length = n;
}

string::string(string const& other) : buffer(nullptr), capacity(0), length(0) {
    int const n = other.TextLength();
    // Unlike the text constructor, there is no 3-byte case: copying "ab" asks for
    // NextSizeFactor(3) = 5 bytes.
    int const size = n == 0 ? kClearedCapacity : NextSizeFactor(n + 1);
    buffer = static_cast<char*>(std::malloc(size));
    if (buffer == nullptr) return;
    capacity = size;
    if (n > 0) std::memcpy(buffer, other.buffer, n);
    buffer[n] = '\0';
    length = n;
}

string::string(string&& other) noexcept
    : buffer(other.buffer), capacity(other.capacity), length(other.length) {
    // The source is left with no block and capacity 0, so its destructor frees nothing.
    other.buffer = nullptr;
    other.capacity = 0;
    other.length = 0;
}

string::~string() {
    ReleaseBlock();
}

void string::ReleaseBlock() {
    // A view (capacity 0) points into another string's block, so only an owned block is freed.
    if (capacity > 0) std::free(buffer);
    buffer = nullptr;
    capacity = 0;
    length = 0;
}

int string::NextSizeFactor(int n) const {
    // Single precision on purpose: the sizes (10 -> 19, 17 -> 32) follow from it.
    float const factor = 1.9f;
    float const product = static_cast<float>(n) * factor;
    // Products at or above INT32_MAX clamp to it, and the cast truncates toward zero.
    if (product >= 2147483647.0f) return INT32_MAX;
    if (product <= -2147483647.0f) return 0;
    return static_cast<int>(product);
}

int string::TextLength() const {
    if (buffer == nullptr || length <= 0) return 0;
    // The text ends at the first zero byte inside length: bytes "ab\0c" with length 4 give 2.
    void const* zero = std::memchr(buffer, 0, static_cast<size_t>(length));
    return zero == nullptr ? length : static_cast<int>(static_cast<char const*>(zero) - buffer);
}

bool string::Overlaps(char const* p) const {
    if (buffer == nullptr || p == nullptr) return false;
    auto const begin = reinterpret_cast<uintptr_t>(buffer);
    // A view has no capacity of its own, so its extent is taken as length + 1 bytes.
    auto const end = begin + static_cast<uintptr_t>(capacity > 0 ? capacity : length + 1);
    auto const at = reinterpret_cast<uintptr_t>(p);
    return at >= begin && at < end;
}

// Makes room for `need` bytes, by the growth rule.
bool string::Reserve(int64_t need) {
    if (need > INT32_MAX) return false;
    // A view has capacity 0, so it always falls through and gets a block of its own, even for a
    // small need.
    if (need <= 0 || (capacity > 0 && capacity >= need)) return true;
    // A need of 10 gives a block of 19 bytes.
    return ResizeBlock(NextSizeFactor(static_cast<int>(need)));
}

// An owned block is reallocated; a view or a string without a block gets a fresh block holding
// a copy of the bytes that fit (a view never touches its source's memory).
bool string::ResizeBlock(int size) {
    char* block;
    if (capacity > 0) {
        block = static_cast<char*>(std::realloc(buffer, size));
        if (block == nullptr) return false;
    } else {
        block = static_cast<char*>(std::malloc(size));
        if (block == nullptr) return false;
        // At most size - 1 bytes are kept so the zero still fits in the new block.
        int const keep = buffer == nullptr ? 0 : (length < size - 1 ? length : size - 1);
        if (keep > 0) std::memcpy(block, buffer, keep);
        // A new block is a valid text at once, whatever the caller writes into it next.
        block[keep] = '\0';
        length = keep;
    }
    buffer = block;
    capacity = size;
    return true;
}

bool string::Own() {
    if (!IsView()) return true;
    // Only a view changes: it gets a block with its length bytes, and a zero is written after
    // them, which its source may not have had at that place.
    if (!Reserve(static_cast<int64_t>(length) + 1)) return false;
    buffer[length] = '\0';
    return true;
}

bool string::SetBytes(char const* src, int n) {
    if (n < 0) return false;
    // A copy is needed only when growth will move the owned block; when the bytes fit, memmove
    // handles the overlap in place. A view's growth mallocs without freeing, so its source stays
    // readable.
    if (n > 0 && capacity > 0 && capacity < n + 1 && Overlaps(src)) {
        // The source lives in the block that is about to move: copy it out first.
        char* copy = static_cast<char*>(std::malloc(n));
        if (copy == nullptr) return false;
        std::memcpy(copy, src, n);
        // This runs once: the copy lies outside the block, so Overlaps is false on the second
        // pass.
        bool const ok = SetBytes(copy, n);
        std::free(copy);
        return ok;
    }
    if (!Reserve(static_cast<int64_t>(n) + 1)) return false;
    if (n > 0) std::memmove(buffer, src, n);
    buffer[n] = '\0';
    length = n;
    return true;
}

bool string::AppendBytes(char const* src, int n) {
    // A negative count fails; zero succeeds and appends nothing.
    if (n <= 0) return n == 0;
    int64_t const need = static_cast<int64_t>(length) + n + 1;
    if (capacity > 0 && capacity < need && Overlaps(src)) {
        char* copy = static_cast<char*>(std::malloc(n));
        if (copy == nullptr) return false;
        std::memcpy(copy, src, n);
        bool const ok = AppendBytes(copy, n);
        std::free(copy);
        return ok;
    }
    if (!Reserve(need)) return false;
    // memmove, because the source may lie in this block when it did not have to move, as when
    // appending part of itself.
    std::memmove(buffer + length, src, n);
    length += n;
    buffer[length] = '\0';
    return true;
}

void string::Allocate(int extra) {
    // Any failure here is silent; the string keeps its old block.
    Reserve(static_cast<int64_t>(length) + extra + 1);
}

char* string::Capacity(int size) {
    if (size < 0 || size == INT32_MAX) return nullptr;
    // The block becomes exactly size + 1 bytes, which may be smaller than before. Length is not
    // raised, so after writing into the returned buffer ForceLength sets it. Capacity(5) on "hello
    // world" gives a 6-byte block and cuts the length to 5.
    if (!ResizeBlock(size + 1)) return nullptr;
    if (length > size) {  // the block was cut below the content
        length = size;
        buffer[size] = '\0';
    }
    return buffer;
}

void string::ForceLength(int n) {
    if (n < 0) return;
    int const limit = capacity > 0 ? capacity - 1 : length;  // a view only shrinks
    // No zero byte is written at n; for an owned block, n must leave room for one within capacity.
    if (n > limit) return;
    length = n;
}

void string::Clear() {
    ReleaseBlock();
    // Always a fresh 17-byte block, even when the old one was larger; a view just drops its
    // pointer into the source.
    buffer = static_cast<char*>(std::malloc(kClearedCapacity));
    if (buffer != nullptr) {
        capacity = kClearedCapacity;
        buffer[0] = '\0';
    }
}

// ---------------------------------------------------------------------------------------------
// Assignment and appending

string& string::operator=(char const* text) {
    int const n = TextLengthOf(text);
    // Null and empty texts both end here, so an emptied string holds a 17-byte block.
    if (n == 0) {
        Clear();
    } else {
        SetBytes(text, n);
    }
    return *this;
}

string& string::operator=(string const& other) {
    int const n = other.TextLength();
    if (n == 0) {
        Clear();
    } else {
        // Self-assignment and assigning a view of this string go through SetBytes, which handles a
        // source inside the block.
        SetBytes(other.buffer, n);
    }
    return *this;
}

string& string::operator=(char c) {
    // Two bytes are needed. A view (capacity 0) gets a new 3-byte block from malloc, which leaves
    // its source alone, while an owned block is reallocated.
    if (capacity < 2) {
        char* block = capacity > 0 ? static_cast<char*>(std::realloc(buffer, kDefaultCapacity))
                                   : static_cast<char*>(std::malloc(kDefaultCapacity));
        if (block == nullptr) return *this;
        buffer = block;
        capacity = kDefaultCapacity;
    }
    buffer[0] = c;
    buffer[1] = '\0';
    length = 1;
    return *this;
}

string& string::operator+=(char const* text) {
    AppendBytes(text, TextLengthOf(text));
    return *this;
}

string& string::operator+=(string const& other) {
    AppendBytes(other.buffer, other.TextLength());
    return *this;
}

string& string::operator+=(char c) {
    // The strict less-than keeps a byte for the zero: with capacity 3, length 1 takes this path
    // and length 2 goes to AppendBytes, which grows the block.
    if (capacity > 0 && length + 1 < capacity) {  // the common case: room in an owned block
        buffer[length++] = c;
        buffer[length] = '\0';
        return *this;
    }
    AppendBytes(&c, 1);
    return *this;
}

string& string::Format(char const* format, ...) {
    va_list args;
    va_start(args, format);
    InternalFormat(false, format, args);
    va_end(args);
    return *this;
}

string& string::AppendFormat(char const* format, ...) {
    va_list args;
    va_start(args, format);
    InternalFormat(true, format, args);
    va_end(args);
    return *this;
}

void string::InternalFormat(bool append, char const* format, va_list args) {
    if (format == nullptr) return;
    // Format writes from 0 and AppendFormat from the current length; both share this measuring and
    // writing.
    int const start = append ? length : 0;
    va_list measure;
    // The first vsnprintf only measures, and a va_list can be walked once, so a copy is used for
    // it and args is kept for the real write.
    va_copy(measure, args);
    int const size = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // An encoding error from vsnprintf leaves the string unchanged.
    if (size < 0) return;
    if (!Reserve(static_cast<int64_t>(start) + size + 1)) return;
    // After Reserve, capacity - start is at least size + 1, so the whole output and its zero fit.
    std::vsnprintf(buffer + start, static_cast<size_t>(capacity - start), format, args);
    length = start + size;
}

// ---------------------------------------------------------------------------------------------
// Extracting

namespace {

// A new string holding n bytes; capacity 3 up to two bytes, else the growth size of n + 1.
string FromBytes(char const* src, int n) {
    // Hint 1 gives NextSizeFactor(2) = 3 bytes, enough for two bytes and the zero; n = 0 also
    // takes this hint. A longer n gives NextSizeFactor(n + 1), so SetBytes then needs no growth.
    string result(n <= 2 ? 1 : n);
    result.CopyFromBin(src, 0, n);
    return result;
}

}  // namespace

string string::Copy(int pos, int n) const {
    int const text = TextLength();
    // A start outside the text gives an empty default string; n is cut at the text's end, so
    // "hello".Copy(3, 10) gives "lo".
    if (buffer == nullptr || pos < 0 || n < 0 || pos >= text) return string();
    if (static_cast<int64_t>(pos) + n > text) n = text - pos;
    return FromBytes(buffer + pos, n);
}

void string::CopyInto(string& dest, int pos, int n) const {
    // Bounds come from length, not TextLength, so unlike Copy this can copy past an embedded zero.
    // On a bad range dest is left untouched.
    if (buffer == nullptr || pos < 0 || n < 0 || pos >= length) return;
    if (static_cast<int64_t>(pos) + n > length) n = length - pos;
    dest.SetBytes(buffer + pos, n);
}

void string::CopyFrom(char const* text, int pos, int n) {
    if (text == nullptr || pos < 0 || n < 0) return;
    int const textLength = TextLengthOf(text);
    if (pos >= textLength) return;
    // Bounds come from the zero-terminated length of text.
    if (static_cast<int64_t>(pos) + n > textLength) n = textLength - pos;
    SetBytes(text + pos, n);
}

void string::CopyFromBin(char const* data, int pos, int n) {
    if (data == nullptr || pos < 0 || n < 0) return;
    // No length is known for data: n bytes are read from pos exactly as given.
    SetBytes(data + pos, n);
}

void string::RefCopy(string& view, int pos, int n) const {
    // The view points into this block with capacity 0, after its own block is released. It stays
    // correct only while this block neither moves nor is freed, and no zero follows its bytes
    // unless Own later writes one.
    if (&view == this || buffer == nullptr || pos < 0 || n < 0) return;
    if (static_cast<int64_t>(pos) + n > length) return;
    view.ReleaseBlock();
    view.buffer = buffer + pos;
    view.length = n;
    view.capacity = 0;
}

void string::CatBin(string* a, string* b) {
    if (a == nullptr || b == nullptr) return;
    // b's whole length is taken, embedded zeros included.
    CatBin(a, b->buffer, b->length);
}

void string::CatBin(string* a, char const* data, int n) {
    // The result is a's bytes followed by n bytes of data; one of three paths is chosen by where
    // the sources lie.
    if (a == nullptr || n < 0 || (data == nullptr && n > 0)) return;
    int const la = a->length;
    int64_t const need = static_cast<int64_t>(la) + n + 1;
    if (need > INT32_MAX) return;
    // a is this string and data lies elsewhere, so only data needs to go after the la bytes
    // already in place.
    if (a == this && !Overlaps(data)) {
        // Appending to itself: the first part is already in place.
        if (!Reserve(need)) return;
        if (n > 0) std::memcpy(buffer + la, data, n);
    } else if (!Overlaps(a->buffer) && !Overlaps(data)) {
        if (!Reserve(need)) return;
        if (la > 0) std::memcpy(buffer, a->buffer, la);
        if (n > 0) std::memcpy(buffer + la, data, n);
    } else {
        // A source shares this block: assemble in a fresh one.
        int const size = capacity >= need ? capacity : NextSizeFactor(static_cast<int>(need));
        char* block = static_cast<char*>(std::malloc(size));
        if (block == nullptr) return;
        if (la > 0) std::memcpy(block, a->buffer, la);
        if (n > 0) std::memcpy(block + la, data, n);
        ReleaseBlock();
        buffer = block;
        capacity = size;
    }
    length = la + n;
    // Raw bytes still end in a zero so that `buffer` never reads as unterminated text.
    buffer[length] = '\0';
}

string string::GetWordFromIndex(int index) const {
    // An index on a delimiter gives an empty string. Otherwise the word reaches both ways to the
    // nearest space, newline or zero: "get file.txt now" at index 6 gives "file.txt".
    if (buffer == nullptr || index < 0 || index >= length || IsWordDelimiter(buffer[index])) {
        return string();
    }
    int end = index;
    while (end < length && !IsWordDelimiter(buffer[end])) ++end;
    int start = index;
    while (start > 0 && !IsWordDelimiter(buffer[start - 1])) --start;
    return FromBytes(buffer + start, end - start);
}

bool string::ExtractPath(int k, string& out) const {
    if (buffer == nullptr || length <= 0 || k < 0) return false;
    int start = -1;
    int seen = 0;
    for (int i = 0; i < length; ++i) {
        // seen counts slashes from 0, so k = 0 picks the first slash.
        if (buffer[i] == '/' && seen++ == k) {
            start = i;
            break;
        }
    }
    // There are too few slashes, or the chosen slash is the last byte, so no segment follows it.
    if (start < 0 || start == length - 1) return false;
    int end = start + 1;
    while (end < length - 1 && buffer[end] != '/') ++end;
    // The copy takes text: it stops at a zero byte inside the range.
    int n = end - start + 1;
    int const text = TextLength();
    if (start + n > text) n = text > start ? text - start : 0;
    out.SetBytes(buffer + start, n);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Searching and comparing

int string::IndexOfBytes(int from, int nth, char const* pattern, int k) const {
    // nth 0 asks for the first match and nth -1 for the last. at moves by one byte, so matches may
    // overlap: in "aaa", "aa" matches at 0 and 1.
    if (pattern == nullptr || k <= 0 || k > length || from < 0) return -1;
    if (from > length - k) return -1;
    int count = 0;
    int last = -1;
    for (int at = from; at <= length - k; ++at) {
        if (std::memcmp(buffer + at, pattern, k) != 0) continue;
        if (count == nth) return at;
        ++count;
        last = at;
    }
    // For an nth past the number of matches the answer is -1.
    return nth == -1 ? last : -1;
}

int string::IndexOf(int nth, char const* text) const {
    // A null or empty pattern gives k = 0, so the answer is -1.
    return IndexOfBytes(0, nth, text, TextLengthOf(text));
}

int string::IndexOf(int nth, string const& text) const {
    // The pattern's full length is used, embedded zeros included.
    return IndexOfBytes(0, nth, text.buffer, text.length);
}

int string::IndexOf(int from, int nth, char const* text) const {
    return IndexOfBytes(from, nth, text, TextLengthOf(text));
}

bool string::EndsWith(string const& suffix) const {
    // An empty suffix always matches.
    if (suffix.length <= 0) return true;
    if (suffix.length > length) return false;
    return std::memcmp(buffer + length - suffix.length, suffix.buffer, suffix.length) == 0;
}

int string::Count(char c) const {
    int count = 0;
    for (int i = 0; i < length; ++i) count += buffer[i] == c;
    return count;
}

int string::CmpNoCase(char const* text) const {
    // A null text is ordered before any string.
    if (text == nullptr) return -1;
    int const n = TextLength();
    for (int i = 0;; ++i) {
        // Past this string's text, a is 0, so a longer text gives a negative result: "abc" against
        // "ABD" gives 'c' - 'd' = -1.
        int const a = i < n ? std::tolower(static_cast<unsigned char>(buffer[i])) : 0;
        int const b = std::tolower(static_cast<unsigned char>(text[i]));
        if (a != b) return a - b;
        if (a == 0) return 0;
    }
}

bool string::operator==(char const* text) const {
    int const n = TextLengthOf(text);
    // An empty string equals both a null and an empty text.
    return n == length && (n == 0 || std::memcmp(buffer, text, n) == 0);
}

bool string::operator==(string const& other) const {
    return other.length == length &&
           (length == 0 || std::memcmp(buffer, other.buffer, length) == 0);
}

// All six ordering operators compare lengths only, not bytes: "zz" < "abc" is true and "abc" <
// "zz" is false.
bool string::operator<(char const* text) const {
    return length < TextLengthOf(text);
}
bool string::operator<(string const& other) const {
    return length < other.length;
}
bool string::operator<=(char const* text) const {
    return length <= TextLengthOf(text);
}
bool string::operator<=(string const& other) const {
    return length <= other.length;
}
bool string::operator>(char const* text) const {
    return length > TextLengthOf(text);
}
bool string::operator>(string const& other) const {
    return length > other.length;
}
bool string::operator>=(char const* text) const {
    return length >= TextLengthOf(text);
}
bool string::operator>=(string const& other) const {
    return length >= other.length;
}

// ---------------------------------------------------------------------------------------------
// Editing

void string::Replace(char from, char to) {
    // Own runs first so that a view's source is never changed.
    if (!Own()) return;
    for (int i = 0; i < length; ++i) {
        if (buffer[i] == from) buffer[i] = to;
    }
}

void string::ClearLeadingChar(char c) {
    if (length <= 0 || !Own()) return;
    // run counts the leading copies of c; a string made only of c ends up empty.
    int run = 0;
    while (run < length && buffer[run] == c) ++run;
    if (run == 0) return;
    std::memmove(buffer, buffer + run, length - run);
    length -= run;
    buffer[length] = '\0';
}

void string::ClearTrailingChar(char c) {
    if (length <= 1 || !Own()) return;
    // The loop stops at index 1, so the first byte is never removed: "xxx" with 'x' becomes "x".
    for (int i = length - 1; i >= 1 && buffer[i] == c; --i) {
        buffer[i] = '\0';
        --length;
    }
}

// The answer is the index of the first byte other than c; an all-c string gives length - 1 and an
// empty one -1. With ' ', "  ab" gives 2.
int string::FindLeadingCharStop(char c) const {
    if (length <= 0) return -1;
    for (int i = 0; i < length; ++i) {
        if (buffer[i] != c) return i;
    }
    return length - 1;
}

int string::FindTrailingCharStop(char c) const {
    // The scan runs only when the last byte is c, and it stops at index 1: with ' ', "ab  " gives
    // 1.
    if (length >= 2 && buffer[length - 1] == c) {
        for (int i = length - 2; i >= 1; --i) {
            if (buffer[i] != c) return i;
        }
    }
    return length - 1;
}

string string::ChangeCase(char first, char last) const {
    // The result is pre-sized from length; an empty text turns it into a cleared 17-byte block.
    string result(length);
    int const n = TextLength();
    if (n == 0) {
        result.Clear();
        return result;
    }
    result.SetBytes(buffer, n);
    // When the copy fails, the result comes back without any case change.
    if (result.length != n) return result;
    char const shift = 'a' - 'A';
    for (int i = 0; i < n; ++i) {
        char& b = result.buffer[i];
        // first == 'A' means lowering, which adds 'a' - 'A'; otherwise that amount is subtracted.
        // Only bytes inside [first, last] change.
        if (b >= first && b <= last) b = first == 'A' ? b + shift : b - shift;
    }
    return result;
}

string string::toLower() const {
    return ChangeCase('A', 'Z');
}
string string::toUpper() const {
    return ChangeCase('a', 'z');
}

// ---------------------------------------------------------------------------------------------
// Little-endian packing

void string::AppendLittleEndian(uint64_t v, int bytes, int reserve) {
    // When Reserve fails, nothing is written and length stays the same.
    if (!Reserve(static_cast<int64_t>(length) + reserve + 1)) return;
    PutLittleEndian(buffer + length, v, bytes);
    length += bytes;
    buffer[length] = '\0';
}

void string::WriteShort(short v) {
    // -2 is written as 0xFE 0xFF.
    AppendLittleEndian(static_cast<uint16_t>(v), 2, 2);
}

void string::WriteLong(long v) {
    // Room for 8 is reserved although 4 bytes are written.
    AppendLittleEndian(static_cast<uint32_t>(static_cast<unsigned long>(v)), 4, 8);
}

void string::WriteLongLong(long long v) {
    AppendLittleEndian(static_cast<uint64_t>(v), 8, 8);
}

// The layout is a 4-byte little-endian byte count, then the bytes, which is what ReadString reads.
void string::WriteString(string const& s) {
    int const n = s.length > 0 ? s.length : 0;
    char const* src = s.buffer;
    char* copy = nullptr;
    if (n > 0 && Overlaps(src)) {  // writing itself (or a view of itself): the block may move
        copy = static_cast<char*>(std::malloc(n));
        if (copy == nullptr) return;
        std::memcpy(copy, src, n);
        src = copy;
    }
    if (Reserve(static_cast<int64_t>(length) + 4 + n + 1)) {
        PutLittleEndian(buffer + length, static_cast<uint32_t>(n), 4);
        if (n > 0) std::memcpy(buffer + length + 4, src, n);
        length += 4 + n;
        buffer[length] = '\0';
    }
    // copy is null when the source was outside the block, and free(nullptr) does nothing.
    std::free(copy);
}

uint64_t string::ReadLittleEndian(int& pos, int bytes) const {
    uint64_t v = 0;
    // Bytes past length read as 0, but pos still advances (capped at INT32_MAX), so a caller sees
    // the overrun as pos > length.
    if (buffer != nullptr && pos >= 0 && static_cast<int64_t>(pos) + bytes <= length) {
        for (int i = 0; i < bytes; ++i) {
            v |= static_cast<uint64_t>(static_cast<unsigned char>(buffer[pos + i])) << (8 * i);
        }
    }
    int64_t const next = static_cast<int64_t>(pos) + bytes;
    pos = next > INT32_MAX ? INT32_MAX : static_cast<int>(next);
    return v;
}

short string::ReadShort(int& pos) const {
    return static_cast<short>(static_cast<uint16_t>(ReadLittleEndian(pos, 2)));
}

long string::ReadLong(int& pos) const {
    // The four bytes are sign-extended: FF FF FF FF gives -1.
    return static_cast<int32_t>(static_cast<uint32_t>(ReadLittleEndian(pos, 4)));
}

long long string::ReadLongLong(int& pos) const {
    return static_cast<long long>(ReadLittleEndian(pos, 8));
}

string string::ReadString(int& pos) const {
    long const count = ReadLong(pos);
    // For a negative count or one larger than the remaining bytes, the answer is an empty string,
    // and pos stays just past the 4-byte prefix.
    if (count < 0 || pos < 0 || static_cast<int64_t>(pos) + count > length) return string();
    // -1 builds a shell with no block, so the block set next is exactly count + 1 bytes: a 5-byte
    // payload gets 6.
    string result(-1);
    result.buffer = static_cast<char*>(std::malloc(count + 1));
    if (result.buffer == nullptr) return string();
    if (count > 0) std::memcpy(result.buffer, buffer + pos, count);
    result.buffer[count] = '\0';
    result.capacity = static_cast<int32_t>(count + 1);
    result.length = static_cast<int32_t>(count);
    // pos moves past the payload, ready for the next read.
    pos += static_cast<int>(count);
    return result;
}

// The whole text must be one number in base with no trailing characters and a value no greater
// than max.
bool ParseUnsigned(char const* text, uint64_t max, uint64_t& value, int base) {
    // strtoull would also take leading spaces and a sign (and negate the value): a digit (or a
    // letter digit of bases above 10) first.
    if (text == nullptr || !std::isalnum(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long const parsed = std::strtoull(text, &end, base);
    // "12x" fails on *end, and "300" with max 255 fails on parsed > max.
    if (errno == ERANGE || end == text || *end != '\0' || parsed > max) return false;
    value = parsed;
    return true;
}

}  // namespace zaos
