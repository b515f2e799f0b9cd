// ZoLogFormat: the printf conversions as the logger reads them, in constant expressions.
//
// One reading serves both ends: the logging macros check a format against the kinds of their
// arguments at compile time (Takes), and ZoLogger's formatter converts the stored values at run
// time (ParseSpec), so a call that builds is formatted the way it was checked.
//
// A conversion: '%', flags (-+ #0'), a width (digits or '*'), a precision ('.' then digits or
// '*'), a length (hh h l ll L q j z t), the conversion character. "%%" is a percent sign.
// Star widths and precisions take an int of their own before the value.
//
// Threads: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zaos_log_format {

enum class Length : uint8_t { kNone, kChar, kShort, kLong, kLongDouble };

// What a conversion character converts.
enum class Family : uint8_t {
    kSigned,    // d i
    kUnsigned,  // o u x X
    kChar,      // c
    kFloating,  // e E f F g G a A
    kText,      // s
    kPointer,   // p
    kCount,     // n (never executed by the logger)
    kNone,      // anything else: no conversion
};

constexpr Family FamilyOf(char c) {
    switch (c) {
        case 'd':
        case 'i':
            return Family::kSigned;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            return Family::kUnsigned;
        case 'c':
            return Family::kChar;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            return Family::kFloating;
        case 's':
            return Family::kText;
        case 'p':
            return Family::kPointer;
        case 'n':
            return Family::kCount;
        default:
            return Family::kNone;
    }
}

// One conversion, as pointers into the format.
struct tSpec {
    char const* flags;  // the flags run up to `width`
    char const* width;  // digits or "*", up to `widthEnd`
    char const* widthEnd;
    bool widthStar;
    bool hasPrecision;
    bool precisionStar;
    char const* precision;  // after the '.': digits or "*", up to `precisionEnd`
    char const* precisionEnd;
    Length length;
    char conversion;   // '\0' when the format ends first
    Family family;     // of the conversion character
    char const* next;  // where the format goes on: past the conversion character
};

constexpr bool IsFlag(char c) {
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'';
}

constexpr bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A width or a precision, '*' or digits; returns where it ends.
constexpr char const* SkipCount(char const* s, bool& star) {
    star = *s == '*';
    if (star) return s + 1;
    while (IsDigit(*s)) ++s;
    return s;
}

// The conversion whose '%' stands just before `s`.
constexpr tSpec ParseSpec(char const* s) {
    tSpec spec{};
    spec.flags = s;
    while (IsFlag(*s)) ++s;
    spec.width = s;
    spec.widthEnd = s = SkipCount(s, spec.widthStar);
    if (*s == '.') {
        spec.hasPrecision = true;
        spec.precision = ++s;
        spec.precisionEnd = s = SkipCount(s, spec.precisionStar);
    }
    if (s[0] == 'h') {
        spec.length = s[1] == 'h' ? Length::kChar : Length::kShort;
        s += s[1] == 'h' ? 2 : 1;
    } else if (s[0] == 'l' && s[1] == 'l') {
        spec.length = Length::kLong;
        s += 2;
    } else if (*s == 'l' || *s == 'q' || *s == 'j' || *s == 'z' || *s == 't') {
        spec.length = Length::kLong;
        ++s;
    } else if (*s == 'L') {
        spec.length = Length::kLongDouble;
        ++s;
    }
    spec.conversion = *s;
    spec.family = FamilyOf(*s);
    spec.next = *s != '\0' ? s + 1 : s;
    return spec;
}

// What a logging call stores for one argument, as the check tells them apart.
enum class Kind : uint8_t {
    kInt32,    // an integer or enum of 1, 2 or 4 bytes
    kInt64,    // an integer or enum of 8 bytes
    kDouble,   // a value of the Float form
    kText,     // a pointer to char, signed char or unsigned char
    kPointer,  // any other pointer, or nullptr
    kOther,    // anything else (the call itself refuses it)
};

// Whether the conversion reads a value of that kind: the integer conversions an int (no length,
// hh, h) or a 64-bit value (l, ll, q, j, z, t); the floating ones a double (no length or l); %s a
// text; %p and %n a pointer. Nothing else is converted.
constexpr bool Reads(tSpec const& spec, Kind kind) {
    switch (spec.family) {
        case Family::kSigned:
        case Family::kUnsigned:
            if (spec.length == Length::kLongDouble) return false;
            return kind == (spec.length == Length::kLong ? Kind::kInt64 : Kind::kInt32);
        case Family::kChar:
            return spec.length == Length::kNone && kind == Kind::kInt32;
        case Family::kFloating:
            return (spec.length == Length::kNone || spec.length == Length::kLong) &&
                   kind == Kind::kDouble;
        case Family::kText:
            return spec.length == Length::kNone && kind == Kind::kText;
        case Family::kPointer:
        case Family::kCount:
            return spec.length == Length::kNone && (kind == Kind::kPointer || kind == Kind::kText);
        case Family::kNone:
            break;
    }
    return false;
}

// True when `format` takes exactly the `count` arguments of `kinds`, in order, each by a
// conversion (or a star) that reads its kind.
constexpr bool Takes(char const* format, Kind const* kinds, size_t count) {
    size_t used = 0;
    auto take = [&](auto reads) {
        if (used == count) return false;
        return reads(kinds[used++]);
    };
    auto isInt = [](Kind kind) { return kind == Kind::kInt32; };
    for (char const* f = format; *f != '\0';) {
        if (*f++ != '%') continue;
        if (*f == '%') {
            ++f;
            continue;
        }
        tSpec const spec = ParseSpec(f);
        if (spec.widthStar && !take(isInt)) return false;
        if (spec.precisionStar && !take(isInt)) return false;
        if (!take([&spec](Kind kind) { return Reads(spec, kind); })) return false;
        f = spec.next;
    }
    return used == count;
}

}  // namespace zaos_log_format
