/*
 * Reads the operator's answers byte by byte, one line per answer. Leading blanks are skipped
 * except in read_field, and what an answer leaves unread is dropped through its line feed, so the
 * next question starts on a fresh line. End of input also ends a line.
 */
#include "utility/flow/console_dialogue.h"

#include <cstring>

#include "utility/platform.h"

namespace vm7400 {

namespace {

constexpr int16_t END_OF_INPUT = -1;
constexpr int16_t LINE_FEED = 10;

bool is_blank(int16_t c) {
    return c == ' ' || c == '\t';
}

int16_t read_past_blanks() {
    int16_t c;
    do {
        c = read_console_byte();
    } while (is_blank(c));
    return c;
}

// Drops the rest of the current line, its line feed included.
void discard_line() {
    int16_t c;
    do {
        c = read_console_byte();
    } while (c != LINE_FEED && c != END_OF_INPUT);
}

} // namespace

int16_t ask_yes_no(char default_letter) {
    char shown = static_cast<char>(default_letter - 'a' + 'A');
    con_printf(" (Y/N) [\033[5m%c\033[0m] ? ", shown);
    int16_t answer = read_past_blanks();
    if (answer >= 'A' && answer <= 'Z')
        answer = static_cast<int16_t>(answer + ('a' - 'A'));
    con_printf("\n");
    // If the answer was itself the line feed, discard_line would swallow the next line.
    if (answer != LINE_FEED && answer != END_OF_INPUT)
        discard_line();
    if (answer != 'y' && answer != 'n')
        answer = default_letter;
    return answer == 'y' ? -1 : 0;
}

// Gives 0 for an empty line, leaving *out alone; otherwise -1, with *out the number, or -1 for bad
// input.
int16_t read_number(int16_t* out) {
    int16_t c = read_past_blanks();
    if (c == LINE_FEED || c == END_OF_INPUT)
        return 0;
    if (c < '0' || c > '9') {
        *out = -1;
        discard_line();
        return -1;
    }
    // 16-bit accumulation; a value past 32767 reads as -1, which no prompt accepts, rather
    // than wrapping into some prompt's range.
    int16_t number = 0;
    bool too_large = false;
    while (c >= '0' && c <= '9') {
        int16_t digit = static_cast<int16_t>(c - '0');
        // Tested before multiplying: for digit 8 the limit is 3275, so 32768 is too large, while
        // 32767 passes.
        if (number > (32767 - digit) / 10)
            too_large = true;
        number = static_cast<int16_t>(number * 10 + digit);
        c = read_console_byte();
    }
    if (c != LINE_FEED && c != END_OF_INPUT)
        discard_line();
    *out = too_large ? int16_t{-1} : number;
    return -1;
}

int16_t prompt_number(const char* text, int16_t lowest, int16_t highest, int16_t default_value,
                      int16_t scale) {
    for (;;) {
        con_printf("%s (%d ... %d) [%d] ", text, static_cast<int16_t>(lowest * scale),
                   static_cast<int16_t>(highest * scale),
                   static_cast<int16_t>(default_value * scale));
        int16_t number = 0;
        if (read_number(&number) == 0)
            return default_value;
        // With scale 17, read_number's -1 gives candidate 0 and remainder -1, so only the
        // remainder test refuses it when lowest is 0.
        int16_t remainder = static_cast<int16_t>(number % scale);
        int16_t candidate = static_cast<int16_t>(number / scale);
        if (candidate >= lowest && candidate <= highest && remainder == 0)
            return candidate;
        con_printf("\033[u\033[KWrong input,try again:");
    }
}

// dest needs room for at least 12 bytes even when max_length is smaller, since 12 are blanked
// first; no terminator is added.
int16_t read_field(uint8_t* dest, int16_t max_length) {
    std::memset(dest, ' ', 12);
    int16_t stored = 0;
    while (stored < max_length) {
        int16_t c = read_console_byte();
        if (c == LINE_FEED || c == END_OF_INPUT)
            return stored;
        dest[stored++] = static_cast<uint8_t>(c);
    }
    discard_line();
    return stored;
}

} // namespace vm7400
