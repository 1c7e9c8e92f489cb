/*
 * Feeds scripted input to the yes/no, number and field readers and checks the result, the text
 * printed and how much input is left. The readers take no stream argument, so a Console has to be
 * built before the call and live through it. What is left matters because the rest of one line
 * would otherwise answer the next question. Expected prompts include their escape sequences.
 */
#include "utility/flow/console_dialogue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/case_names.h"
#include "support/test_run.h"

namespace vm7400 {
namespace {

using testing_support::Console;

// What the next read of the console would see.
std::string rest_of_input(const std::string& input, const Console& console) {
    // consumed() serves as an index into the original text, so input must be the very string the
    // Console was built from.
    return input.substr(console.consumed());
}

// answer is what ask_yes_no returns: -1 for yes, 0 for no.
struct YesNoCase {
    char default_letter;
    const char* input;
    int16_t answer;
    const char* left_for_next;
};

std::string case_name(const YesNoCase& c) {
    // Shifts the letter by the ASCII distance between the cases, so default_letter must be lower
    // case: 'y' - 'a' + 'A' is 'Y'.
    return std::string("Default") + static_cast<char>(c.default_letter - 'a' + 'A') + "_" +
           testing_support::input_name(c.input);
}

void PrintTo(const YesNoCase& c, std::ostream* out) {
    *out << case_name(c);
}

class AskYesNo : public ::testing::TestWithParam<YesNoCase> {};

TEST_P(AskYesNo, AnswersAndConsumesOneLine) {
    const YesNoCase& c = GetParam();
    std::string input = c.input;
    Console console(input);
    EXPECT_EQ(ask_yes_no(c.default_letter), c.answer);
    EXPECT_EQ(rest_of_input(input, console), c.left_for_next);
    std::string hint = std::string(" (Y/N) [\033[5m") +
                       static_cast<char>(c.default_letter - 'a' + 'A') + "\033[0m] ? \n";
    EXPECT_EQ(console.output(), hint);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AskYesNo,
    ::testing::Values(YesNoCase{'y', "\nNEXT", -1, "NEXT"},    // empty line: the default
                      YesNoCase{'y', " \tN\nNEXT", 0, "NEXT"}, // blanks, then N
                      YesNoCase{'n', "x\nNEXT", 0, "NEXT"},    // not y or n: default
                      YesNoCase{'y', "x\nNEXT", -1, "NEXT"},
                      YesNoCase{'n', "yes\nNEXT", -1, "NEXT"}, // a word answers once
                      YesNoCase{'y', "no thanks\nNEXT", 0, "NEXT"},
                      YesNoCase{'n', "  \t Y\n", -1, ""},
                      YesNoCase{'y', "", -1, ""}, // end of input: default
                      YesNoCase{'n', "", 0, ""},
                      YesNoCase{'n', "y", -1, ""}), // letter, then end of input
    testing_support::CaseName());

// A result of 0 means a blank line or end of input, with the caller's variable untouched; -1 means
// something was stored in it.
struct NumberCase {
    const char* input;
    int16_t result;
    int16_t number; // 99 means unchanged
    const char* left_for_next;
};

std::string case_name(const NumberCase& c) {
    return testing_support::input_name(c.input);
}

void PrintTo(const NumberCase& c, std::ostream* out) {
    *out << case_name(c);
}

class ReadNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ReadNumber, ReadsOneLine) {
    const NumberCase& c = GetParam();
    std::string input = c.input;
    Console console(input);
    int16_t number = 99;
    EXPECT_EQ(read_number(&number), c.result);
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(rest_of_input(input, console), c.left_for_next);
    EXPECT_EQ(console.output(), "");
}

// Words, negative numbers and values above 32767 all store -1, so 65546 does not come out as its
// low 16 bits, 10. Reading stops at the first character that is no digit: "12ab" gives 12.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadNumber,
    ::testing::Values(NumberCase{"\nNEXT", 0, 99, "NEXT"}, NumberCase{" \t \nNEXT", 0, 99, "NEXT"},
                      NumberCase{"", 0, 99, ""}, NumberCase{"42\nNEXT", -1, 42, "NEXT"},
                      NumberCase{"  8  \nNEXT", -1, 8, "NEXT"},
                      NumberCase{"-5\nNEXT", -1, -1, "NEXT"},
                      NumberCase{"abc\nNEXT", -1, -1, "NEXT"},
                      NumberCase{"12ab\nNEXT", -1, 12, "NEXT"},
                      NumberCase{"3 4\nNEXT", -1, 3, "NEXT"}, NumberCase{"0\n", -1, 0, ""},
                      NumberCase{"32767\n", -1, 32767, ""}, NumberCase{"32768\n", -1, -1, ""},
                      NumberCase{"65546\n", -1, -1, ""}, NumberCase{"99999999999\n", -1, -1, ""},
                      NumberCase{"7", -1, 7, ""}),
    testing_support::CaseName());

TEST(PromptNumber, ShowsDisplayUnitsAndAcceptsMultiplesOfTheScale) {
    struct Case {
        const char* input;
        int16_t value;
        int refusals;
    };
    // The scale is 4, so a typed 24 gives 6. 10 is refused as no multiple of 4, and 36 as above 8
    // * 4 = 32. 65552 would wrap to 16, a valid answer, and is refused too. An empty line after a
    // refusal still gives the default, 4.
    const Case cases[] = {
        {"24\n", 6, 0},         {"\n", 4, 0},      {" 8 \n", 2, 0},
        {"10\n36\n24\n", 6, 2}, {"-4\n\n", 4, 1},  {"abc\n32\n", 8, 1},
        {"65552\n\n", 4, 1},    {"16 20\n", 4, 0}, {"", 4, 0},
    };
    for (const Case& c : cases) {
        Console console(c.input);
        EXPECT_EQ(prompt_number("Cluster size ", 1, 8, 4, 4), c.value) << c.input;
        std::string prompt = "Cluster size  (4 ... 32) [16] ";
        std::string expected = prompt;
        // A refusal returns to the saved cursor position, clears to the end of the line and prints
        // the message and the whole prompt again.
        for (int i = 0; i < c.refusals; ++i)
            expected += "\033[u\033[KWrong input,try again:" + prompt;
        EXPECT_EQ(console.output(), expected) << c.input;
    }
}

TEST(PromptNumber, ValuesThatWouldWrapInto16BitsAreRefused) {
    // 65546 would wrap to 10, inside the range; it must be refused.
    Console console("65546\n7\n");
    EXPECT_EQ(prompt_number("Interleave factor ", 0, 16, 3, 1), 7);
    EXPECT_NE(console.output().find("Wrong input,try again:"), std::string::npos);
}

TEST(ReadField, StoresUpToTheLengthAndDropsTheRestOfTheLine) {
    struct Case {
        const char* input;
        int16_t stored;
        const char* field; // 12 bytes
        const char* left_for_next;
    };
    const Case cases[] = {
        {"ABCD\nNEXT", 4, "ABCD        ", "NEXT"},
        {"ABCDEFGHIJKLMNO\nNEXT", 11, "ABCDEFGHIJK ", "NEXT"},
        {"ABCDEFGHIJK\nNEXT", 11, "ABCDEFGHIJK ", "NEXT"},
        {"\nNEXT", 0, "            ", "NEXT"},
        {"ab", 2, "ab          ", ""},
        {"a\tb c\n", 5, "a\tb c       ", ""},
    };
    for (const Case& c : cases) {
        std::string input = c.input;
        Console console(input);
        uint8_t field[20];
        // The filler shows how far read_field writes: up to 11 stored bytes, then blanks through
        // the twelfth byte, whatever the input length.
        std::memset(field, 'Z', sizeof field);
        EXPECT_EQ(read_field(field, 11), c.stored) << c.input;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 12), c.field) << c.input;
        EXPECT_EQ(field[12], 'Z') << "no terminating zero is written";
        EXPECT_EQ(rest_of_input(input, console), c.left_for_next) << c.input;
    }
}

// Three readers share one Console, so a byte left by one would spoil the next: a line feed left
// behind after "12" would answer the yes/no question with its default, no.
TEST(ConsoleInput, CarriageReturnLineFeedIsOneLineEnd) {
    Console console("12\r\nY\r\nab\rc\n");
    int16_t number = 0;
    EXPECT_EQ(read_number(&number), -1);
    EXPECT_EQ(number, 12);
    EXPECT_EQ(ask_yes_no('n'), -1);
    // Twelve bytes for a length of 11, because read_field also blanks the byte after the last one
    // it can store.
    uint8_t field[12];
    EXPECT_EQ(read_field(field, 11), 4); // a lone carriage return is an ordinary byte
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 4), "ab\rc");
}

} // namespace
} // namespace vm7400
