// File names in messages: shown as they are when printable, else quoted as ls quotes them
// (judged by ls itself), in a form a shell reads back as the same bytes (judged by bash).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "files/file_names.h"
#include "support/image_tool.h"
#include "support/process.h"
#include "support/test_run.h"

namespace {

const std::vector<std::string> kNames = {
    "\033]0;owned\a.img", // an OSC sequence that retitles a terminal
    "a\nb.img",
    "it's\there",
    "'\x01",
    "ab\x7f",
    "\x9b"
    "31m", // a lone C1 byte, not UTF-8
    "\xc2\x9b"
    "31m",          // the C1 control CSI as UTF-8
    "\xc2\x80.img", // U+0080 and U+009F, the first and the last C1 control
    "\xc2\x9f.img",
    "\xe2\x82",            // a UTF-8 sequence cut short
    "\xc0\xaf",            // an overlong '/'
    "\xed\xbf\xbf.img",    // U+DFFF, a surrogate: no character
    "caf\xc3\xa9\x1b.img", // printable UTF-8 beside a control byte
    "\xc3(.img",           // a lead byte whose next byte does not continue it
    "\xe0\x80\xaf",        // overlong forms of '/' in three and four bytes
    "\xf0\x80\x80\xaf",
    "\xf4\x90\x80\x80", // past U+10FFFF
    "\xf5\x80\x80\x80", // a lead byte no character has
    "a\bb\vc\fd\re",    // the controls with a letter of their own
    "\x80",             // the least byte that is not ASCII, alone
    "\xed\xa0\x80",     // U+D800, the first surrogate
    "\xf8\x90\x80\x80", // a lead byte past 0xF4 that would make a character below U+10FFFF
};

TEST(FileNames, PrintableNamesAreShownAsTheyAre) {
    for (const std::string name : {"d.img", "a b.img", "it's.img", "caf\xc3\xa9.img", "-x", "",
                                   "\xc2\xa0.img",         // U+00A0, just past the C1 controls
                                   "\xf0\x9f\x92\xbe.img", // a floppy disk, four bytes from 0xF0
                                   "caf\xc3\xa9",          // a character of two bytes at the end
                                   "\xe0\xa0\x80",         // U+0800 and U+10000, the least of
                                   "\xf0\x90\x80\x80"})    // three and of four bytes
        EXPECT_EQ(files::quoted(name), name);
    EXPECT_EQ(files::quoted_word("abc"), "'abc'");
    EXPECT_EQ(files::quoted_word(""), "''");
    EXPECT_EQ(files::quoted_word("a\x1b"), "'a'$'\\033'");
}

TEST(FileNames, NamesWithBytesToEscapeAreQuotedAsLsQuotesThem) {
    testing_support::TempDir dir;
    for (const std::string& name : kNames) {
        std::ofstream(dir.file(name)).close();
        auto listed = testing_support::run_process(
            "/bin/sh", {"-c", "LC_ALL=C.UTF-8 ls --quoting-style=shell-escape"}, "", dir.path());
        ASSERT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out, files::quoted(name) + "\n");
        // Read back by a shell: the same bytes.
        auto back = testing_support::run_process(
            "/bin/bash", {"-c", "printf %s " + files::quoted(name)}, "", dir.path());
        EXPECT_EQ(back.out, name) << files::quoted(name);
        std::remove(dir.file(name).c_str());
    }
}

} // namespace
