// The text of the unit's JSON document: UTF-8 as it is, any other bytes each as its own
// code point, so that a label of the card's 8-bit characters still makes a valid document.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "unit/unit_schema.h"

namespace {

struct TextCase {
    const char* name;
    std::string bytes;
    std::string text;
};

TEST(JsonText, UtfEightAsItIsAndAnyOtherBytesEachAsItsOwnCodePoint) {
    const TextCase cases[] = {
        {"ascii", "DATA 1", "DATA 1"},
        {"empty", "", ""},
        {"two bytes", "d\xC3\xA9", "d\xC3\xA9"},
        {"two bytes at the end of the bytes", "\xC3\xA9", "\xC3\xA9"},
        {"three bytes", "\xE2\x82\xAC 1", "\xE2\x82\xAC 1"},
        {"three bytes last", "A\xE2\x82\xAC", "A\xE2\x82\xAC"},
        {"four bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"a byte of the card's", "\x81", "\xC2\x81"},
        {"0xFF", "A\xFF", "A\xC3\xBF"},
        {"a lead byte at the end", "AB\xC3", "AB\xC3\x83"},
        {"a lead byte before a letter", "\xC3\x41", "\xC3\x83\x41"},
        {"the last continuation missing", "\xE2\x82\x41", "\xC3\xA2\xC2\x82\x41"},
        {"a continuation alone", "\x80\x41", "\xC2\x80\x41"},
        {"two bytes not the shortest form", "\xC1\xBF", "\xC3\x81\xC2\xBF"},
        {"two bytes not the shortest form, U+0000", "\xC0\x80", "\xC3\x80\xC2\x80"},
        {"three bytes not the shortest form", "\xE0\x9F\xBF", "\xC3\xA0\xC2\x9F\xC2\xBF"},
        {"four bytes not the shortest form", "\xF0\x8F\xBF\xBF",
         "\xC3\xB0\xC2\x8F\xC2\xBF\xC2\xBF"},
        {"a surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},
        {"a five-byte lead", "\xF8\x88\x80\x80\x80", "\xC3\xB8\xC2\x88\xC2\x80\xC2\x80\xC2\x80"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = img::json_text(c.bytes);
        EXPECT_EQ(text, c.text);
        // Whatever the bytes, the text makes a string of a valid document.
        EXPECT_NO_THROW((void)nlohmann::json(text).dump());
    }
}

} // namespace
