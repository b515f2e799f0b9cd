// zaos::string: the framework's growable byte string.
//
// Memory comes from the C allocator (realloc/free); nothing throws. Every operation either does
// what it says or leaves the documented empty or unchanged result, including when the allocator
// refuses memory (the string then stays as it was).
//
// Fields are public: callers read `buffer` (the text, zero-terminated at `length`) and `length`.
// `capacity` is the size of the owned block, terminator included; 0 means no owned block: either
// no memory at all (`buffer` null) or a view made by RefCopy, which shares another string's bytes.
// A view is read-only and frees nothing; any operation that changes a view first gives it a block
// of its own (copying the viewed bytes), so the source is never written, reallocated or freed.
// A view must not outlive its source or any growth of it.
//
// Text versus bytes: copying constructors, assignments, appends, Copy, CopyFrom, toLower/toUpper
// take text (up to the first zero byte); comparisons, searches, CopyInto, CatBin, AppendFormat
// and the Write/Read packing work on the `length` bytes. The text of a string is never measured
// beyond its `length`.
//
// Growth: an operation that needs `need` bytes (content + terminator) and lacks room reallocates
// to need * 1.9f (single precision, truncated): 2 -> 3, 10 -> 19, 17 -> 32. Blocks only shrink
// through Clear (and the assignments of an empty text, which clear).
//
// Threads: none inside; one thread at a time per string. Format arguments must not point into the
// string being formatted.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace zaos {

class string {
public:
    char* buffer;
    int32_t capacity;
    int32_t length;

    string();                           // empty, capacity 3
    explicit string(int capacityHint);  // empty; growth size of n + 1; n < 0: no block
    string(char const* text);           // NOLINT: implicit on purpose, texts pass as strings
    string(string const& other);        // copies the other's text
    string(string&& other) noexcept;    // takes the other's block; the other is left with none
    virtual ~string();

    // Buffer management.
    void Allocate(int extra);  // growth rule for need = length + extra + 1
    // Block of exactly size + 1 bytes, the text cut to size and still terminated at length (bytes
    // past it are not initialised); null (unchanged) on refusal.
    char* Capacity(int size);
    void ForceLength(int n);   // sets length, writes nothing; ignored outside the block
    int NextSizeFactor(int n) const;  // growth size for n
    void Clear();                     // empty text in a fresh block of 17 bytes

    // Assignment and appending.
    string& operator=(char const* text);
    string& operator=(string const& other);
    string& operator=(char c);
    string& operator+=(char const* text);
    string& operator+=(string const& other);
    string& operator+=(char c);
    string& Format(char const* format, ...) __attribute__((format(printf, 2, 3)));
    string& AppendFormat(char const* format, ...) __attribute__((format(printf, 2, 3)));
    void InternalFormat(bool append, char const* format, va_list args);

    // Extracting.
    string Copy(int pos, int n) const;
    void CopyInto(string& dest, int pos, int n) const;
    void CopyFrom(char const* text, int pos, int n);
    void CopyFromBin(char const* data, int pos, int n);
    void RefCopy(string& view, int pos, int n) const;
    void CatBin(string* a, string* b);
    void CatBin(string* a, char const* data, int n);
    string GetWordFromIndex(int index) const;
    bool ExtractPath(int k, string& out) const;

    // Searching and comparing.
    int IndexOf(int nth, char const* text) const;
    int IndexOf(int nth, string const& text) const;
    int IndexOf(int from, int nth, char const* text) const;
    bool EndsWith(string const& suffix) const;
    int Count(char c) const;
    int CmpNoCase(char const* text) const;
    bool operator==(char const* text) const;
    bool operator==(string const& other) const;
    bool operator!=(char const* text) const { return !(*this == text); }
    bool operator!=(string const& other) const { return !(*this == other); }
    // Ordering compares lengths only (a null text has length 0): "zz" < "abc".
    bool operator<(char const* text) const;
    bool operator<(string const& other) const;
    bool operator<=(char const* text) const;
    bool operator<=(string const& other) const;
    bool operator>(char const* text) const;
    bool operator>(string const& other) const;
    bool operator>=(char const* text) const;
    bool operator>=(string const& other) const;

    // Editing.
    void Replace(char from, char to);
    void ClearLeadingChar(char c);
    void ClearTrailingChar(char c);  // never removes the byte at position 0
    int FindLeadingCharStop(char c) const;
    int FindTrailingCharStop(char c) const;
    string toLower() const;
    string toUpper() const;

    // Little-endian packing, byte by byte whatever the host order. Writes append at length.
    // A read outside the content returns 0 (empty string) and still advances the cursor.
    void WriteShort(short v);
    void WriteLong(long v);  // the low 32 bits
    void WriteLongLong(long long v);
    void WriteString(string const& s);  // 4-byte count, then the bytes
    short ReadShort(int& pos) const;
    long ReadLong(int& pos) const;  // sign-extended 32-bit value
    long long ReadLongLong(int& pos) const;
    string ReadString(int& pos) const;  // empty when the count is negative or runs past the end

private:
    bool IsView() const { return capacity == 0 && buffer != nullptr; }
    int TextLength() const;
    bool Overlaps(char const* p) const;
    bool Reserve(int64_t need);
    // Moves the content into a block of exactly `size` (>= 1) bytes, terminated at `length` when
    // the block is a first one; false, unchanged, when the allocator refuses.
    bool ResizeBlock(int size);
    bool Own();
    bool SetBytes(char const* src, int n);
    bool AppendBytes(char const* src, int n);
    void AppendLittleEndian(uint64_t v, int bytes, int reserve);
    uint64_t ReadLittleEndian(int& pos, int bytes) const;
    void ReleaseBlock();
    int IndexOfBytes(int from, int nth, char const* pattern, int k) const;
    string ChangeCase(char first, char last) const;
};

// Reads `text` whole as an unsigned number no greater than `max`, for numbers that users write
// (command lines, files). `base` is 10, 16 or 8, or 0 for C's prefixes ("0x" hexadecimal, a
// leading 0 octal). Only digits of that base (and the prefix) are taken: no sign, no space,
// nothing after them. True with `value` set; false, `value` unchanged, for anything else (null,
// empty, out of range). Threads: any.
bool ParseUnsigned(char const* text, uint64_t max, uint64_t& value, int base = 10);

}  // namespace zaos
