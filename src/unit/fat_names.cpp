/*
 * Tests one byte against the label rules and turns raw name bytes into printable text, keeping no
 * state.
 */
#include "unit/fat_names.h"

#include <cstdio>
#include <cstring>

namespace img {

bool label_character(unsigned char c) {
    return c >= 0x20 && c != 0x7F && std::strchr(kForbiddenInNames, c) == nullptr;
}

std::string shown_name(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        // Escaping the backslash too keeps a literal \x41 in a name distinct from an escaped byte.
        if (c < 0x20 || c >= 0x7F || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace img
