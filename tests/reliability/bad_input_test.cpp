// Console input that no operator should type, and input that stops anywhere: the run ends
// normally, with the defaults where an answer makes no sense, or stops where the input
// ends, and loses nothing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/campaign_report.h"
#include "support/test_run.h"

namespace {

using sim::Vm7400Card;
using testing_support::Rig;

// The answers of a whole preparation of a small drive (20 cylinders, 2 heads, edited in),
// one per line: unit, parameter question, nine values, Enter, partition question, size,
// label, "Format another".
const std::vector<std::string> kAnswers = {"", "y", "",   "", "", "", "",      "",
                                           "", "2", "20", "", "", "", "LABEL", ""};

struct Result {
    uint16_t status;
    std::string output;
    std::string diagnostics;
    bool writes_kept;
};

Result run(const std::string& input) {
    Rig rig;
    rig.add_drive(0, sim::Geometry{20, 2, 512});
    rig.keep_written();
    Result result;
    result.status = rig.run(input);
    result.output = rig.output();
    result.diagnostics = rig.diagnostics();
    result.writes_kept = rig.written_kept();
    return result;
}

std::string join(const std::vector<std::string>& answers, const std::string& line_end = "\n") {
    std::string text;
    for (const std::string& a : answers)
        text += a + line_end;
    return text;
}

// `junk` at every prompt. A yes/no question, the Enter of the format and the label take it
// as their answer; a number prompt refuses it and asks again, so the real answer follows,
// unless the junk reads as an empty line (blanks), which takes the default.
std::string every_answer(const std::string& junk, bool refused_by_numbers = true) {
    std::vector<std::string> answers;
    for (size_t i = 0; i < kAnswers.size(); ++i) {
        bool number = (i >= 2 && i <= 10) || i == 13;
        bool needed = i == 1 || i == 9 || i == 10; // keeps the run on the small drive
        if (number && refused_by_numbers) {
            answers.push_back(junk);
            answers.push_back(kAnswers[i]);
        } else if (needed) {
            answers.push_back(kAnswers[i]);
        } else {
            answers.push_back(junk);
        }
    }
    return join(answers);
}

bool ended_normally(const Result& r) {
    const std::string boot = "Please boot the system. \n";
    return r.status == 0 && r.output.size() >= boot.size() &&
           r.output.compare(r.output.size() - boot.size(), boot.size(), boot) == 0;
}

TEST(BadInput, StrangeBytesAtEveryPromptTakeTheDefaults) {
    struct Case {
        const char* what;
        std::string input;
    };
    const std::vector<Case> cases = {
        {"NUL bytes", every_answer(std::string("\0\0", 2))},
        {"control bytes", every_answer("\x01\x02\x07\x08\x1b[2J\x7f")},
        {"bytes above 127", every_answer("\xff\xfe\x80\xe9")},
        {"carriage return before line feed", join(kAnswers, "\r\n")},
        {"lines of blanks", every_answer("   \t   \t", false)},
        {"very long lines", every_answer(std::string(100000, 'x'))},
        {"very long digit strings", every_answer(std::string(5000, '9'))},
        {"lone carriage returns", every_answer("\r \r")},
    };
    long lost = 0;
    for (const Case& c : cases) {
        Result r = run(c.input);
        EXPECT_TRUE(ended_normally(r)) << c.what << ": status " << r.status;
        EXPECT_TRUE(r.writes_kept) << c.what;
        if (!ended_normally(r) || !r.writes_kept)
            ++lost;
    }
    testing_support::report_figure("bad-inputs", static_cast<long>(cases.size()), lost);
}

TEST(BadInput, TheEndOfInputAtAnyPointStopsTheRunThereAndLosesNothing) {
    std::string script = join(kAnswers);
    long tried = 0, lost = 0;
    for (size_t cut = 0; cut + 1 < script.size(); ++cut) {
        Result r = run(script.substr(0, cut));
        // No default is taken for an answer that never came: the run stops at the next
        // question (a line cut short still answers it), with one line on standard error.
        bool ok =
            r.status == 1 &&
            r.diagnostics == testing_support::drive_note(0, 20, 2) + "vm7400init: end of input\n" &&
            r.output.find("Please boot") == std::string::npos && r.writes_kept;
        EXPECT_TRUE(ok) << "cut at " << cut << ": status " << r.status << " " << r.diagnostics;
        ++tried;
        lost += ok ? 0 : 1;
    }
    // With the whole script the run is complete; so it is when the last answer is typed
    // without its line end.
    EXPECT_TRUE(ended_normally(run(script)));
    Result unended = run(script.substr(0, script.size() - 1) + "n");
    EXPECT_TRUE(ended_normally(unended));
    EXPECT_EQ(unended.diagnostics, testing_support::drive_note(0, 20, 2));
    testing_support::report_figure("bad-inputs", tried, lost);
}

TEST(BadInput, ALabelIsStoredAsTypedWhateverItsBytes) {
    std::vector<std::string> answers = kAnswers;
    answers[14] = std::string("\x01\xff\tA b\0", 7);
    Rig rig;
    rig.add_drive(0, sim::Geometry{20, 2, 512});
    ASSERT_EQ(rig.run(join(answers)), 0);
    std::vector<uint8_t> root = rig.read_block(0, 66);
    EXPECT_EQ(std::string(root.begin(), root.begin() + 11), std::string("\x01\xff\tA b\0    ", 11));
}

} // namespace
