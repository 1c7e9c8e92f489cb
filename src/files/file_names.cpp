#include "files/file_names.h"

#include <cstdint>
#include <cstdio>

namespace files {

namespace {

// The length of the printable character at `at` (1 to 4 bytes), 0 for a byte to escape.
size_t printable_length(const std::string& name, size_t at) {
    uint8_t b = static_cast<uint8_t>(name[at]);
    if (b < 0x80)
        return b >= 0x20 && b != 0x7F ? 1 : 0;
    size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (length == 0 || b > 0xF4 || at + length > name.size())
        return 0;
    uint32_t code = b & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        uint8_t next = static_cast<uint8_t>(name[at + i]);
        if ((next & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (next & 0x3F);
    }
    // Overlong forms, surrogates, values past Unicode and the C1 controls are escaped.
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF ||
        (code >= 0x80 && code < 0xA0))
        return 0;
    return length;
}

std::string escaped(uint8_t b) {
    switch (b) {
    case '\a':
        return "\\a";
    case '\b':
        return "\\b";
    case '\t':
        return "\\t";
    case '\n':
        return "\\n";
    case '\v':
        return "\\v";
    case '\f':
        return "\\f";
    case '\r':
        return "\\r";
    default:
        char text[8];
        std::snprintf(text, sizeof text, "\\%03o", b);
        return text;
    }
}

} // namespace

std::string quoted(const std::string& name) {
    bool plain = true;
    for (size_t at = 0; at < name.size() && plain;) {
        size_t length = printable_length(name, at);
        plain = length != 0;
        at += length;
    }
    if (plain)
        return name;
    // Runs of printable characters in '...', a ' among them as '\'', the rest in $'...'.
    std::string out;
    bool in_quotes = false, in_escapes = false;
    for (size_t at = 0; at < name.size();) {
        size_t length = printable_length(name, at);
        if (length == 0) {
            if (in_quotes)
                out += '\'';
            in_quotes = false;
            if (!in_escapes) {
                if (out.empty())
                    out += "''"; // as the system's tools begin such a name
                out += "$'";
            }
            in_escapes = true;
            out += escaped(static_cast<uint8_t>(name[at]));
            ++at;
            continue;
        }
        if (in_escapes)
            out += '\'';
        in_escapes = false;
        if (!in_quotes)
            out += '\'';
        in_quotes = true;
        if (name[at] == '\'')
            out += "'\\''";
        else
            out.append(name, at, length);
        at += length;
    }
    out += '\'';
    return out;
}

std::string quoted_word(const std::string& word) {
    std::string name = quoted(word);
    return name == word ? "'" + word + "'" : name;
}

} // namespace files
