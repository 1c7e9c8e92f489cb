// Every command the program sends, against every fault a card can commit: how the run ends,
// what the screen last shows, and what the drive holds.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/campaign_report.h"
#include "support/case_names.h"
#include "support/process.h"
#include "support/test_run.h"
#include "utility/controller/controller_ports.h"

namespace {

using sim::Vm7400Card;
using testing_support::Rig;
using Kind = Vm7400Card::Misbehaviour::Kind;

// A default preparation of the default drive with one defective track, so that every kind
// of command is sent: characteristics, format, track writes and reads, an alternate, and
// the volume writes.
const std::string kScript = "\n\n\n\n\nDATA\n\n";
// This track reads back corrupted in every run, the reference included, which is why a run without
// further trouble reports one bad track. A fault that spoils another track brings the count to
// two.
const sim::Track kDefect{10, 2};

// The order of the enumerators here and in Fault must match the tables in the name functions,
// which use the value as an index.
enum class Command { Characteristics, Format, TrackWrite, TrackRead, Alternate, VolumeWrite };
enum class Fault { Fails, NeverAnswers, CtrlCBefore, StaleStatus, TooMuchData };
// How strictly the image is judged: still all zeros, byte for byte the reference's, or only that
// completed writes are still there. The last is checked for every cell, whichever value it has.
enum class Image { Untouched, AsReference, WritesKept };

const char* name(Command c) {
    static const char* names[] = {"characteristics", "format",    "track write",
                                  "track read",      "alternate", "volume write"};
    return names[static_cast<int>(c)];
}
const char* name(Fault f) {
    static const char* names[] = {"fails", "never answers", "Ctrl-C before", "stale status",
                                  "too much data"};
    return names[static_cast<int>(f)];
}

// All that is kept of a run after its rig is gone, so a test can compare it with the reference
// without running the program again.
struct Outcome {
    uint16_t status = 0;
    std::string output;
    std::vector<Vm7400Card::CommandRecord> log;
    std::string image;
    bool writes_kept = true;
    uint32_t stale_taken_before = 0; // the card's command a stale status byte came before
};

// The output's last line as it reads with the screen sequences taken out.
std::string last_text(const std::string& output) {
    std::string plain;
    for (size_t i = 0; i < output.size(); ++i) {
        // A sequence runs from ESC [ to its closing letter. In "\033[2JDone" the search finds J at
        // index 3, the loop's own step moves past it, and "Done" is left. A sequence cut off by
        // the end of the output sets i to the end and finishes the loop.
        if (output[i] == '\033' && i + 1 < output.size() && output[i + 1] == '[') {
            size_t end = output.find_first_of("ABCDHJKfmsu", i + 2);
            i = end == std::string::npos ? output.size() : end;
            continue;
        }
        plain += output[i];
    }
    // Lines that are empty or all spaces are dropped from the end first, so the line that remains
    // has a visible character and the trim below finds one. Spaces at its front are kept.
    std::vector<std::string> lines = testing_support::lines_of(plain);
    while (!lines.empty() && lines.back().find_first_not_of(' ') == std::string::npos)
        lines.pop_back();
    if (lines.empty())
        return "";
    std::string last = lines.back();
    last.erase(last.find_last_not_of(' ') + 1);
    return last;
}

// Runs one whole preparation on a fresh rig. A default misbehaviour with key 0 gives the
// undisturbed run. Everything is set before the run, and only the fault and the key differ between
// calls, so a run follows the reference until its fault strikes.
Outcome prepare(const Vm7400Card::Misbehaviour& misbehaviour, uint64_t key_poll, uint8_t key) {
    Rig rig;
    // Images from separate runs are compared byte for byte, so every run must see the same time.
    rig.pin_clock(vm7400::LocalTime{1984, 3, 3, 14, 35, 42});
    rig.add_drive(0);
    rig.machine().card.add_defect(0, kDefect, Vm7400Card::Defect::CorruptRead);
    rig.machine().card.set_misbehaviour(misbehaviour);
    // Key 0 stands for no key at all, and key_poll is then unused.
    if (key != 0)
        rig.machine().keyboard.schedule(key_poll, key);
    // Must come before the run, since written_kept afterwards answers for the writes made from
    // here on.
    rig.keep_written();
    Outcome run;
    run.status = rig.run(kScript);
    run.output = rig.output();
    run.log = rig.machine().card.log();
    run.writes_kept = rig.written_kept();
    run.stale_taken_before = rig.machine().card.stale_taken_before();
    run.image = testing_support::read_file(rig.dir().file("unit0.img"));
    return run;
}

// Made on first use and shared by all cells. It supplies the command numbers, the ticks at which
// keys are pressed and the image to compare with.
const Outcome& reference() {
    static const Outcome run = prepare({}, 0, 0);
    return run;
}

// The card's command number of the first command of each kind in the reference run.
uint32_t command_number(Command c) {
    const auto& log = reference().log;
    for (size_t i = 0; i < log.size(); ++i) {
        const auto& cdb = log[i].cdb;
        bool match = false;
        switch (c) {
        case Command::Characteristics:
            match = cdb[0] == vm7400::OP_DRIVE_CHARACTERISTICS;
            break;
        case Command::Format:
            match = cdb[0] == vm7400::OP_FORMAT_DRIVE;
            break;
        case Command::TrackWrite:
            // Track writes and volume writes share an opcode and are told apart by the block count
            // in byte 4: 18 for a whole track, 1 for a single block.
            match = cdb[0] == vm7400::OP_WRITE && cdb[4] == 18;
            break;
        case Command::TrackRead:
            match = cdb[0] == vm7400::OP_READ;
            break;
        case Command::Alternate:
            match = cdb[0] == vm7400::OP_ASSIGN_ALTERNATE;
            break;
        case Command::VolumeWrite:
            match = cdb[0] == vm7400::OP_WRITE && cdb[4] == 1;
            break;
        }
        // The card counts commands from 1 and the log from index 0, so a match at index 4 is
        // command 5.
        if (match)
            return static_cast<uint32_t>(i + 1);
    }
    // No command has number 0, so the test can tell from it that the reference run never sent this
    // kind.
    return 0;
}

// One row of the matrix: the command and fault to combine, then what the run must end with.
struct Cell {
    Command command;
    Fault fault;
    uint16_t status;
    const char* last; // the output's last line ends with this
    Image image;
    const char* shown; // the output shows this somewhere, or ""
};

std::string case_name(const Cell& c) {
    return testing_support::camel_name(name(c.command)) + "_" +
           testing_support::camel_name(name(c.fault));
}

void PrintTo(const Cell& c, std::ostream* out) {
    *out << case_name(c);
}

class FaultMatrix : public ::testing::TestWithParam<Cell> {};

// Finds the command's number in the reference run, aims the fault at that number in a new run, and
// compares the ending with the cell. This works because both runs send the same commands up to
// that point.
TEST_P(FaultMatrix, EndsAsExpectedAndKeepsWhatWasWritten) {
    const Cell& cell = GetParam();
    uint32_t n = command_number(cell.command);
    ASSERT_GT(n, 0u);
    const auto& at = reference().log[n - 1];
    Vm7400Card::Misbehaviour misbehaviour;
    misbehaviour.command = n;
    uint64_t key_poll = 0;
    uint8_t key = 0;
    switch (cell.fault) {
    case Fault::Fails:
        misbehaviour.kind = Kind::FailCommand;
        break;
    case Fault::NeverAnswers:
        misbehaviour.kind = Kind::NeverRequest;
        // The card will never ask for the next byte, so only Ctrl-C, which is key 3, can end the
        // wait. Pressing it 5000 ticks after the command's first byte in the reference puts it
        // well inside that wait.
        key_poll = at.first_byte_tick + 5000;
        key = 3;
        break;
    case Fault::CtrlCBefore:
        // The keyboard check before a command comes two status polls before its first byte.
        key_poll = at.first_byte_tick - 2;
        key = 3;
        break;
    case Fault::StaleStatus:
        misbehaviour.kind = Kind::StaleStatus;
        misbehaviour.stale_status = 0x00;
        break;
    case Fault::TooMuchData:
        misbehaviour.kind = Kind::ExtraData;
        misbehaviour.extra = 600;
        break;
    }
    Outcome run = prepare(misbehaviour, key_poll, key);
    std::string what = std::string(name(cell.command)) + " / " + name(cell.fault);
    EXPECT_EQ(run.status, cell.status) << what;
    std::string last = last_text(run.output);
    std::string expected_last = cell.last;
    // The sizes are compared first because the subtraction is unsigned and would wrap if the last
    // line were shorter than the expected ending.
    EXPECT_TRUE(
        last.size() >= expected_last.size() &&
        last.compare(last.size() - expected_last.size(), expected_last.size(), expected_last) == 0)
        << what << ": last text '" << last << "'";
    // An empty string is found at position 0 of any output, so cells with no text to show pass
    // here.
    EXPECT_NE(run.output.find(cell.shown), std::string::npos) << what;
    EXPECT_TRUE(run.writes_kept) << what;
    // The stale byte came before the very command the cell names, and was taken there.
    EXPECT_EQ(run.stale_taken_before, cell.fault == Fault::StaleStatus ? n : 0u) << what;
    switch (cell.image) {
    case Image::Untouched:
        // No byte other than zero may be found, so a format that failed or never ran must have
        // left nothing behind.
        EXPECT_EQ(run.image.find_first_not_of('\0'), std::string::npos) << what;
        break;
    case Image::AsReference:
        // Compared inside EXPECT_TRUE so that a mismatch does not print two whole drive images.
        EXPECT_TRUE(run.image == reference().image) << what;
        break;
    // Nothing more to compare: these runs stop part way or take another course than the reference,
    // and writes_kept was checked above.
    case Image::WritesKept:
        break;
    }
    // The figure for the report is worked out again from the values, since the EXPECT checks above
    // do not stop the test or return a result.
    bool kept = run.writes_kept && run.status == cell.status &&
                (cell.image != Image::AsReference || run.image == reference().image);
    testing_support::report_figure("matrix-cases", 1, kept ? 0 : 1);
    if (cell.fault == Fault::CtrlCBefore) {
        // The key must stop the program before it sends the command, so the log ends one short: if
        // the command is number 5, there are 4 records.
        EXPECT_EQ(run.log.size(), n - 1) << what << ": the command was not sent";
    }
}

constexpr const char* kBoot = "Please boot the system.";
constexpr const char* kDriveError = "Drive error";
// Seen when a track write or read goes wrong: the program counts that track as bad beside kDefect
// and carries on to the end.
constexpr const char* kTwoBad = "2 bad tracks are recovered...";
constexpr const char* kOneBad = "1 bad tracks are recovered...";

// All six commands against all five faults, 30 cells. Status 0 is a finished run, 1 one ended by
// Ctrl-C and 2 one ended by a drive error. A stale status must change nothing, so each of those
// cells expects the reference's image. Where Ctrl-C ends the run, the last text is what was on the
// screen when that command came up, such as cylinder 0, head 0 for the first track write.
INSTANTIATE_TEST_SUITE_P(
    Cells, FaultMatrix,
    ::testing::Values(
        Cell{Command::Characteristics, Fault::Fails, 2, kDriveError, Image::Untouched, ""},
        Cell{Command::Characteristics, Fault::NeverAnswers, 1, "072", Image::Untouched, ""},
        Cell{Command::Characteristics, Fault::CtrlCBefore, 1, "072", Image::Untouched, ""},
        Cell{Command::Characteristics, Fault::StaleStatus, 0, kBoot, Image::AsReference, kOneBad},
        Cell{Command::Characteristics, Fault::TooMuchData, 0, kBoot, Image::AsReference, kOneBad},
        Cell{Command::Format, Fault::Fails, 2, kDriveError, Image::Untouched, ""},
        Cell{Command::Format, Fault::NeverAnswers, 1, "Formatting...", Image::Untouched, ""},
        Cell{Command::Format, Fault::CtrlCBefore, 1, "Formatting...", Image::Untouched, ""},
        Cell{Command::Format, Fault::StaleStatus, 0, kBoot, Image::AsReference, kOneBad},
        Cell{Command::Format, Fault::TooMuchData, 0, kBoot, Image::AsReference, kOneBad},
        Cell{Command::TrackWrite, Fault::Fails, 0, kBoot, Image::WritesKept, kTwoBad},
        Cell{Command::TrackWrite, Fault::NeverAnswers, 1, "cyl   0, head 0", Image::WritesKept, ""},
        Cell{Command::TrackWrite, Fault::CtrlCBefore, 1, "cyl   0, head 0", Image::WritesKept, ""},
        Cell{Command::TrackWrite, Fault::StaleStatus, 0, kBoot, Image::AsReference, kOneBad},
        Cell{Command::TrackWrite, Fault::TooMuchData, 0, kBoot, Image::WritesKept, kTwoBad},
        Cell{Command::TrackRead, Fault::Fails, 0, kBoot, Image::WritesKept, kTwoBad},
        Cell{Command::TrackRead, Fault::NeverAnswers, 1, "cyl   0, head 0", Image::WritesKept, ""},
        Cell{Command::TrackRead, Fault::CtrlCBefore, 1, "cyl   0, head 0", Image::WritesKept, ""},
        Cell{Command::TrackRead, Fault::StaleStatus, 0, kBoot, Image::AsReference, kOneBad},
        Cell{Command::TrackRead, Fault::TooMuchData, 0, kBoot, Image::WritesKept, kTwoBad},
        Cell{Command::Alternate, Fault::Fails, 2, kDriveError, Image::WritesKept, ""},
        Cell{Command::Alternate, Fault::NeverAnswers, 1, "cyl 305, head 7", Image::WritesKept, ""},
        Cell{Command::Alternate, Fault::CtrlCBefore, 1, "cyl 305, head 7", Image::WritesKept, ""},
        Cell{Command::Alternate, Fault::StaleStatus, 0, kBoot, Image::AsReference, kOneBad},
        Cell{Command::Alternate, Fault::TooMuchData, 0, kBoot, Image::AsReference, kOneBad},
        Cell{Command::VolumeWrite, Fault::Fails, 2, kDriveError, Image::WritesKept, ""},
        Cell{Command::VolumeWrite, Fault::NeverAnswers, 1, "Initializing........",
             Image::WritesKept, ""},
        Cell{Command::VolumeWrite, Fault::CtrlCBefore, 1, "Initializing........", Image::WritesKept,
             ""},
        Cell{Command::VolumeWrite, Fault::StaleStatus, 0, kBoot, Image::AsReference, kOneBad},
        Cell{Command::VolumeWrite, Fault::TooMuchData, 2, kDriveError, Image::WritesKept, ""}),
    testing_support::CaseName());

} // namespace
