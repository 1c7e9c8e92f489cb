// Names for the cases of parameterised tests, so that ctest lists a case as
// "Cells/FaultMatrix.EndsAsExpected/Format_NeverAnswers" and not as a byte dump of its
// parameter. A test name holds letters, digits and underscores only.
#pragma once

#include <gtest/gtest.h>
#include <ostream>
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

// gtest's name for a case, from the case's own `case_name(const Case&)` (found beside the
// case's type). The same function gives the case's printer, so that ctest lists the case by
// its name and never by a dump of its bytes:
//   std::string case_name(const Case& c);
//   void PrintTo(const Case& c, std::ostream* out) { *out << case_name(c); }
//   INSTANTIATE_TEST_SUITE_P(Cases, Suite, ::testing::Values(...), testing_support::CaseName());
struct CaseName {
    template <class Case> std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return case_name(info.param);
    }
};

} // namespace testing_support
