// A file name as every message of the project shows it. A name of printable characters is
// shown as it is; one with a byte a terminal would act on (a control character, DEL, a
// C1 control, a byte that is not UTF-8) is shown quoted as a shell would read it back, as
// the system's own tools do: printable runs in '...', the others as $'\NNN' escapes, so
// 'a'$'\033'']0;x'$'\a' names the file without retitling the terminal.
#pragma once

#include <string>

namespace files {

std::string quoted(const std::string& name);

// A word of the command line inside a message, in quotes: 'word', or quoted() when it holds
// a byte to escape.
std::string quoted_word(const std::string& word);

} // namespace files
