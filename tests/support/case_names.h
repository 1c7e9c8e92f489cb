// Names for the cases of parameterised tests, so that ctest lists a case as
// "Cells/FaultMatrix.EndsAsExpected/Format_NeverAnswers" and not as a byte dump of its
// parameter. A test name holds letters, digits and underscores only.
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

// Words as one camel-cased name: "track write" -> "TrackWrite", "Ctrl-C before" ->
// "CtrlCBefore".
std::string camel_name(std::string_view words);

// Any text as a name that keeps it readable: letters and digits as they are, '=' as "_eq_",
// every other run of characters as one underscore, none at either end. "--drive 0=a.img"
// -> "drive_0_eq_a_img"; "" -> "Empty".
std::string text_name(std::string_view text);

// The keys of a console input up to its first line end: "" is "EndOfInput", "\n"
// "EmptyLine", " \tN\n" "Blank_Tab_N", "12ab" "12ab_EndOfInput".
std::string input_name(std::string_view input);

} // namespace testing_support
