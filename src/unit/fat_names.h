// What a FAT directory entry's name may hold, and how a program shows the bytes of one.
#pragma once

#include <string>

namespace img {

// The characters FAT forbids in a name, a volume label's included (besides the control
// characters).
constexpr const char* kForbiddenInNames = "\"*+,./:;<=>?[\\]|";

// Whether `c` may stand in a volume label: no control character, none of the forbidden.
bool label_character(unsigned char c);

// Bytes of a name for a line of text: printable ASCII as it is, every other byte and the
// backslash as \xNN (a terminal acts on none of them).
std::string shown_name(const std::string& bytes);

} // namespace img
