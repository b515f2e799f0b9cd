// AssertionMessage: a death-test pattern for the line an always-on C assertion prints,
// "<program>: <path>/<file>:<line>: <function>: Assertion `<text>' failed.", with every character
// of the file, function and text taken literally.
#pragma once

#include <string>

inline std::string LiteralPattern(std::string const& text) {
    std::string pattern;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

inline std::string AssertionMessage(std::string const& file, std::string const& function,
                                    std::string const& text) {
    return LiteralPattern(file) + ":[0-9]+: " + LiteralPattern(function) + ": Assertion `" +
           LiteralPattern(text) + "' failed\\.";
}
