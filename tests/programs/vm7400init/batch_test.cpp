// vm7400init --batch as a process: the host types the answers, so a batch preparation is
// byte for byte the typed one; answers the dialogue would refuse write nothing; --force,
// --dry-run and the reports.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/case_names.h"
#include "support/host_files.h"
#include "support/image_tool.h"
#include "support/process.h"
#include "support/test_run.h"

namespace {

using testing_support::compare_snapshots;
using testing_support::read_file;
using testing_support::run_process;
using testing_support::snapshot;
using testing_support::TempDir;
using testing_support::utility_binary;

const std::string kClock = "2026-01-02T03:04:05";

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    while (from < text.size()) {
        size_t blank = text.find(' ', from);
        if (blank == std::string::npos)
            blank = text.size();
        if (blank > from)
            out.push_back(text.substr(from, blank - from));
        from = blank + 1;
    }
    return out;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A preparation given both ways: the drives and defects, the batch options, and the
// answers an operator types for the same preparation.
struct SameAsTyped {
    std::string name;
    std::string machine; // drives, geometries, defects
    std::string batch;   // the batch options
    std::string typed;   // the dialogue's answers
    std::vector<std::string> images;
    int status = 0; // as the typed run ends
};

std::string case_name(const SameAsTyped& c) {
    return testing_support::camel_name(c.name);
}
void PrintTo(const SameAsTyped& c, std::ostream* out) {
    *out << case_name(c);
}

class BatchSameAsTyped : public ::testing::TestWithParam<SameAsTyped> {};

TEST_P(BatchSameAsTyped, MakesTheImagesOfTheTypedPreparation) {
    const SameAsTyped& c = GetParam();
    TempDir typed_dir, batch_dir;
    std::vector<std::string> machine = joined(words(c.machine), {"--clock", kClock});
    auto typed = run_process(utility_binary(), machine, c.typed, typed_dir.path());
    ASSERT_EQ(typed.status, c.status) << typed.err;
    auto batch =
        run_process(utility_binary(),
                    joined(machine, joined({"--batch", "--screen", "screen.txt"}, words(c.batch))),
                    "", batch_dir.path());
    ASSERT_EQ(batch.status, c.status) << batch.err;
    // The batch enters the drive's parameters itself: the hint for a typing operator that
    // the card's defaults do not fit the drive is the one line it does not write.
    EXPECT_EQ(batch.err, testing_support::without_drive_note(typed.err));
    for (const std::string& image : c.images) {
        for (const std::string& file : {image, image + ".drive"}) {
            std::string want = read_file(typed_dir.file(file));
            ASSERT_FALSE(want.empty()) << file;
            EXPECT_TRUE(read_file(batch_dir.file(file)) == want) << file << " differs";
        }
    }
    // The dialogue saw the same answers: its screen is the typed run's.
    EXPECT_TRUE(read_file(batch_dir.file("screen.txt")) == typed.out);
    EXPECT_EQ(batch.out.find('\033'), std::string::npos) << batch.out;
}

INSTANTIATE_TEST_SUITE_P(
    Preparations, BatchSameAsTyped,
    ::testing::Values(
        SameAsTyped{"two partitions of a 612x4 drive",
                    "--drive 0=d.img --geometry 0=612x4",
                    "--partitions 0=300:SYSTEM,:DATA",
                    "y\ny\n3\n16\n2\n1\n1\n0\n128\n4\n612\n\ny\n300\nSYSTEM\n\nDATA\nn\n",
                    {"d.img"}},
        // The card's own drive: nothing to edit, the parameter question answered no.
        SameAsTyped{"one partition of the default drive",
                    "",
                    "--one-partition 0=VOLUME",
                    "y\nn\n\nn\nVOLUME\nn\n",
                    {"vm7400-unit0.img"}},
        SameAsTyped{"small sectors and edited values",
                    "--drive 0=s.img --geometry 0=200x2 "
                    "--sector-size 0=256",
                    "--parameter 0=interleave=5 --parameter 0=cluster-size=32 "
                    "--parameter 0=step-mode=2 --partitions 0=50:A,60:,:LAST",
                    "y\ny\n5\n32\n1\n1\n1\n2\n128\n2\n200\n\ny\n50\nA\n60\n\n\nLAST\nn\n",
                    {"s.img"}},
        // The drive's own values can be overridden: fewer cylinders than it has.
        SameAsTyped{"fewer cylinders than the drive",
                    "--drive 0=d.img --geometry 0=100x2",
                    "--parameter 0=cylinders=80 --parameter 0=sector-size=512 "
                    "--one-partition 0=ELEVENCHARS",
                    "y\ny\n3\n16\n2\n1\n1\n0\n128\n2\n80\n\nn\nELEVENCHARS\nn\n",
                    {"d.img"}},
        SameAsTyped{"bad tracks recovered and not",
                    "--drive 0=d.img --geometry 0=612x4 --defect 0:10:2 --defect 0:200:1:write "
                    "--defect 0:611:3:read",
                    "--partitions 0=300:SYSTEM,:DATA",
                    "y\ny\n3\n16\n2\n1\n1\n0\n128\n4\n612\n\ny\n300\nSYSTEM\n\nDATA\nn\n",
                    {"d.img"}},
        // Units not named are declined: unit 0 is offered and passed over.
        SameAsTyped{"the second unit only",
                    "--drive 0=a.img --geometry 0=50x2 --drive 1=b.img --geometry 1=60x2",
                    "--one-partition 1=SECOND",
                    "n\ny\ny\ny\n3\n16\n2\n1\n1\n0\n128\n2\n60\n\nn\nSECOND\nn\n",
                    {"a.img", "b.img"}},
        SameAsTyped{
            "two units",
            "--drive 0=a.img --geometry 0=50x2 --drive 2=c.img --geometry 2=70x4",
            "--partitions 2=30:X,: --one-partition 0=FIRST",
            "y\ny\n3\n16\n2\n1\n1\n0\n128\n2\n50\n\nn\nFIRST\ny\nn\ny\ny\ny\n3\n16\n2\n1\n1\n0"
            "\n128\n4\n70\n\ny\n30\nX\n\n\nn\n",
            {"a.img", "c.img"}},
        // After unit 7 the program ends without asking for another.
        SameAsTyped{
            "the last unit",
            "--drive 7=h.img --geometry 7=40x1",
            "--one-partition 7=LAST",
            "n\ny\nn\ny\nn\ny\nn\ny\nn\ny\nn\ny\nn\ny\ny\ny\n3\n16\n2\n1\n1\n0\n128\n1\n40\n\nn\n"
            "LAST\n",
            {"h.img"}},
        // A bad track in the system area on a unit of one head (no alternates): the
        // partition is not made, and the run ends with the typed run's drive error.
        SameAsTyped{"a drive error",
                    "--drive 0=d.img --geometry 0=100x1 --defect 0:0:0",
                    "--one-partition 0=BROKEN",
                    "y\ny\n3\n16\n2\n1\n1\n0\n128\n1\n100\n\nn\nBROKEN\n",
                    {"d.img"},
                    2}),
    testing_support::CaseName());

// Options whose answers the dialogue would refuse, or a plan it would not make.
struct Refused {
    std::string name;
    std::string options;
    std::string message; // the whole line on standard error
};

std::string case_name(const Refused& c) {
    return testing_support::camel_name(c.name);
}
void PrintTo(const Refused& c, std::ostream* out) {
    *out << case_name(c);
}

class BatchRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(BatchRefused, EndsWithStatus64AndWritesNothing) {
    const Refused& c = GetParam();
    TempDir dir;
    std::vector<std::string> machine = {"--drive", "0=d.img", "--geometry",
                                        "0=612x4", "--clock", kClock};
    // An existing drive, prepared, and a run that would make a new one.
    ASSERT_EQ(run_process(utility_binary(),
                          joined(machine, {"--batch", "--one-partition", "0=OLD"}), "", dir.path())
                  .status,
              0);
    auto before = snapshot(dir.path());
    std::vector<std::string> more = {"--force", "--drive",  "1=new.img", "--trace",
                                     "t.txt",   "--screen", "s.txt"};
    auto result = run_process(utility_binary(),
                              joined(joined(machine, {"--batch"}), joined(more, words(c.options))),
                              "", dir.path());
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.err, "vm7400init: " + c.message + "\n");
    EXPECT_EQ(result.out, "");
    std::vector<std::string> changes = compare_snapshots(before, snapshot(dir.path()), {}, {});
    EXPECT_TRUE(changes.empty()) << changes.front();
}

INSTANTIATE_TEST_SUITE_P(
    Options, BatchRefused,
    ::testing::Values(
        Refused{"a size above the offer", "--partitions 0=700:A,:B",
                "--partitions 0=700:A,:B: partition 0's size 700 is refused: the dialogue "
                "offers 10 ... 612 cylinders"},
        Refused{"a size below ten", "--partitions 0=300:A,9:B",
                "--partitions 0=300:A,9:B: partition 1's size 9 is refused: the dialogue "
                "offers 10 ... 312 cylinders"},
        Refused{"a list that ends early", "--partitions 0=300:A",
                "--partitions 0=300:A: the dialogue asks for partition 1 from cylinder 300 "
                "(it offers 10 ... 312 cylinders): the list ends before the unit is divided"},
        Refused{"a ninth partition", "--partitions 0=50:A,50:B,50:C,50:D,50:E,50:F,50:G,50:H,:I",
                "--partitions 0=50:A,50:B,50:C,50:D,50:E,50:F,50:G,50:H,:I: the dialogue "
                "makes no partition 8: its plan ends with partition 7 (a unit holds at most "
                "8, and a plan ends when 10 cylinders or fewer are left or the next would "
                "start past block 65535)"},
        Refused{"a partition past ten cylinders left", "--partitions 0=602:A,:B",
                "--partitions 0=602:A,:B: the dialogue makes no partition 1: its plan ends "
                "with partition 0 (a unit holds at most 8, and a plan ends when 10 cylinders "
                "or fewer are left or the next would start past block 65535)"},
        Refused{"heads out of range", "--one-partition 0=A --parameter 0=heads=9",
                "--parameter 0=heads=9: heads 9 is refused: the form offers 1 ... 8"},
        Refused{"a cluster size between the steps",
                "--one-partition 0=A --parameter 0=cluster-size=10",
                "--parameter 0=cluster-size=10: cluster-size 10 is refused: the form offers "
                "4 ... 32 in steps of 4"},
        Refused{"cylinders past sixteen bits", "--one-partition 0=A --parameter 0=cylinders=70000",
                "--parameter 0=cylinders=70000: cylinders 70000 is refused: the form offers "
                "1 ... 1023"},
        Refused{"a sector size code", "--one-partition 0=A --parameter 0=sector-size=3",
                "--parameter 0=sector-size=3: sector-size 3 is refused: the form offers 1 ... "
                "2"},
        Refused{"a long label", "--partitions 0=300:ABCDEFGHIJKL,:",
                "--partitions 0=300:ABCDEFGHIJKL,:: the label 'ABCDEFGHIJKL' has 12 "
                "characters; a volume label holds at most 11"},
        Refused{"no label separator", "--partitions 0=300",
                "--partitions 0=300: '300' is not SIZE:LABEL (SIZE in cylinders, NK, NM, N% or "
                "empty, the label may be empty)"},
        Refused{"a size that is no number", "--partitions 0=3x:A",
                "--partitions 0=3x:A: the size '3x' is not N (cylinders), NK, NM, N% (1-100) or "
                "- for the rest"},
        Refused{"a percentage past the unit", "--partitions 0=101%:A",
                "--partitions 0=101%:A: the size '101%' is not N (cylinders), NK, NM, N% "
                "(1-100) or - for the rest"},
        Refused{"no percent", "--partitions 0=0%:A",
                "--partitions 0=0%:A: the size '0%' is not N (cylinders), NK, NM, N% (1-100) or "
                "- for the rest"},
        Refused{"gibibytes", "--partitions 0=1G:A",
                "--partitions 0=1G:A: the size '1G' is not N (cylinders), NK, NM, N% (1-100) or "
                "- for the rest"},
        // 612x4 cylinders of 36864 bytes: 30M are 854 whole cylinders, 1% are 6.
        Refused{"mebibytes above the offer", "--partitions 0=30M:A,:B",
                "--partitions 0=30M:A,:B: partition 0's size 30M (854 cylinders) is refused: "
                "the dialogue offers 10 ... 612 cylinders"},
        Refused{"a percentage below ten cylinders", "--partitions 0=1%:A,:B",
                "--partitions 0=1%:A,:B: partition 0's size 1% (6 cylinders) is refused: the "
                "dialogue offers 10 ... 612 cylinders"},
        Refused{"a label with a slash", "--one-partition 0=A/B",
                "--one-partition 0=A/B: a volume label may not hold '/' (FAT names hold none of "
                "\"*+,./:;<=>?[\\]|)"},
        Refused{"a label with a question mark", "--partitions 0=300:WHAT?,:",
                "--partitions 0=300:WHAT?,:: a volume label may not hold '?' (FAT names hold "
                "none of \"*+,./:;<=>?[\\]|)"},
        Refused{"a label with a dot", "--partitions 0=300:V1.0,:",
                "--partitions 0=300:V1.0,:: a volume label may not hold '.' (FAT names hold "
                "none of \"*+,./:;<=>?[\\]|)"},
        // Two drives are named: each batch option names its unit.
        Refused{"a layout without its unit", "--one-partition DATA",
                "--one-partition DATA names no unit: with 2 drives named, give it as "
                "UNIT=LABEL"},
        // A value whose second character is '=' names a unit only when its first is a digit.
        Refused{"a layout whose first character is no digit", "--one-partition +=A",
                "--one-partition +=A names no unit: with 2 drives named, give it as "
                "UNIT=LABEL"},
        Refused{"partitions without their unit", "--partitions 300:A,:B",
                "--partitions 300:A,:B names no unit: with 2 drives named, give it as "
                "UNIT=SIZE:LABEL,..."},
        Refused{"a parameter without its unit", "--one-partition 0=A --parameter heads=2",
                "--parameter heads=2 names no unit: with 2 drives named, give it as "
                "UNIT=NAME=VALUE"},
        Refused{"a unit past 7", "--one-partition 8=A",
                "--one-partition 8=A is not UNIT=LABEL with a unit 0-7"},
        Refused{"a parameter without its value", "--one-partition 0=A --parameter 0=heads",
                "--parameter 0=heads is not UNIT=NAME=VALUE with a unit 0-7"},
        Refused{"an unknown parameter", "--one-partition 0=A --parameter 0=speed=3",
                "--parameter 0=speed=3: no parameter 'speed' (interleave, cluster-size, "
                "sector-size, step-width, step-period, step-mode, reduced-write-cylinder, "
                "heads, cylinders)"},
        Refused{"a unit without a drive", "--one-partition 2=A",
                "--one-partition 2=A: unit 2 has no --drive"},
        Refused{"parameters for a unit not prepared",
                "--one-partition 0=A "
                "--parameter 1=heads=2",
                "--parameter 1=heads=2: unit 1 is not prepared: give it --partitions or "
                "--one-partition"},
        Refused{"two layouts for a unit", "--one-partition 0=A --partitions 0=:B",
                "--partitions 0=:B: unit 0 is given its partitions by --one-partition 0=A "
                "already"},
        Refused{"no unit named", "",
                "--batch prepares no unit: name one with --partitions or "
                "--one-partition"}),
    testing_support::CaseName());

TEST(Batch, OptionsWithoutBatchAreRefused) {
    TempDir dir;
    auto result =
        run_process(utility_binary(), {"--one-partition", "0=A", "--json"}, "", dir.path());
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.err, "vm7400init: --one-partition needs --batch\n");
    EXPECT_TRUE(snapshot(dir.path()).empty());
}

// The batch options are words of the line like the others: another option's value is that
// value, and --help wins over a mistake among them.
TEST(Batch, BatchOptionsReadAsTheLineIsRead) {
    TempDir dir;
    auto traced = run_process(utility_binary(),
                              {"--batch", "--one-partition", "0=A", "--trace", "--json",
                               "--geometry=0=20x2", "--drive=0=d.img"},
                              "", dir.path());
    ASSERT_EQ(traced.status, 0) << traced.err;
    EXPECT_EQ(traced.out.rfind("unit 0 (d.img): 20 cylinders, 2 heads", 0), 0u) << traced.out;
    EXPECT_FALSE(read_file(dir.file("--json")).empty()) << "the trace is the file --json";

    auto help = run_process(utility_binary(), {"--partitions", "0=x", "--help"}, "", dir.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("  --partitions [UNIT=]SIZE:LABEL,..."), std::string::npos);
    auto bad = run_process(utility_binary(), {"--batch", "--partitions"}, "", dir.path());
    EXPECT_EQ(bad.status, 64);
    EXPECT_EQ(bad.err, "vm7400init: --partitions needs a value\n");
}

// A report that cannot be written is the run's failure, said once at its end.
TEST(Batch, AReportThatCannotBeWrittenEndsWithStatus74) {
    TempDir dir;
    auto result = testing_support::shell(
        utility_binary() + " --batch --drive 0=d.img --geometry 0=20x2 --one-partition 0=A" +
            " --json >/dev/full",
        dir.path());
    EXPECT_EQ(result.status, 74);
    EXPECT_EQ(result.err, "vm7400init: standard output: No space left on device\n");
}

TEST(Batch, TheScreenIsNoOtherFileOfTheRun) {
    TempDir dir;
    for (const char* screen : {"d.img", "d.img.drive", "t.txt"}) {
        auto result = run_process(utility_binary(),
                                  {"--batch", "--drive", "0=d.img", "--trace", "t.txt",
                                   "--one-partition", "0=A", "--screen", screen},
                                  "", dir.path());
        EXPECT_EQ(result.status, 64) << screen;
        EXPECT_EQ(result.err,
                  std::string("vm7400init: --screen ") + screen + " is another file of this run\n");
    }
    EXPECT_TRUE(snapshot(dir.path()).empty());
}

TEST(Batch, APreparedDriveIsPreparedAgainOnlyWithForce) {
    TempDir dir;
    std::vector<std::string> line = {"--batch", "--drive", "0=d.img", "--geometry",
                                     "0=612x4", "--clock", kClock};
    ASSERT_EQ(
        run_process(utility_binary(), joined(line, {"--partitions", "0=300:A,:B"}), "", dir.path())
            .status,
        0);
    auto before = snapshot(dir.path());
    auto again =
        run_process(utility_binary(), joined(line, {"--one-partition", "0=NEW"}), "", dir.path());
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "vm7400init: d.img holds a prepared unit with 2 partitions; give "
                         "--force to prepare it again\n");
    EXPECT_TRUE(compare_snapshots(before, snapshot(dir.path()), {}, {}).empty());

    auto forced = run_process(utility_binary(),
                              joined(line, {"--force", "--json", "--one-partition", "0=NEW"}), "",
                              dir.path());
    ASSERT_EQ(forced.status, 0) << forced.err;
    auto report = nlohmann::json::parse(forced.out);
    ASSERT_EQ(report["units"][0]["partitions"].size(), 1u);
    EXPECT_EQ(report["units"][0]["partitions"][0]["label"], "NEW");
    // The toolkit reads the unit as the report says.
    auto info = run_process(testing_support::image_tool_binary(), {"info", "d.img", "--json"}, "",
                            dir.path());
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(nlohmann::json::parse(info.out)["partitions"].size(), 1u) << info.out;
}

TEST(Batch, DryRunWritesNothingAndTellsWhatItWouldMake) {
    TempDir dir;
    auto result = run_process(utility_binary(),
                              {"--batch", "--dry-run", "--drive", "0=d.img", "--geometry",
                               "0=612x4", "--defect", "0:10:2", "--partitions",
                               "0=300:SYSTEM,:DATA", "--trace", "t.txt", "--screen", "s.txt"},
                              "", dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(snapshot(dir.path()).empty()) << "a dry run made files";
    EXPECT_NE(result.out.find("dry run: nothing was written"), std::string::npos) << result.out;
    // One alternate takes the top cylinder, which the last partition does without.
    EXPECT_NE(result.out.find("  bad tracks: 1 found, 1 recovered, 0 not recovered\n"
                              "    cylinder 10, head 2: alternate cylinder 611, head 3\n"
                              "  partition 0: start 0, size 300, label 'SYSTEM'\n"
                              "  partition 1: start 300, size 311, label 'DATA'\n"),
              std::string::npos)
        << result.out;
}

TEST(Batch, JsonReportIsOneDocumentOfWhatWasMade) {
    TempDir dir;
    // Unit 0's bad tracks get alternates; unit 1 has one head, so its own cannot.
    auto result = run_process(
        utility_binary(), {"--batch",    "--json",       "--drive",         "0=d.img",
                           "--geometry", "0=612x4",      "--defect",        "0:10:2",
                           "--defect",   "0:20:1:write", "--partitions",    "0=300:SYSTEM,:DATA",
                           "--drive",    "1=e.img",      "--geometry",      "1=100x1",
                           "--defect",   "1:50:0",       "--one-partition", "1=ONE HEAD",
                           "--clock",    kClock},
        "", dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    nlohmann::json report = nlohmann::json::parse(result.out);
    EXPECT_EQ(report["status"], 0);
    EXPECT_EQ(report["dry_run"], false);
    ASSERT_EQ(report["units"].size(), 2u);
    const nlohmann::json& unit = report["units"][0];
    EXPECT_EQ(unit["drive"], "d.img");
    EXPECT_EQ(unit["parameters"]["heads"], 4);
    EXPECT_EQ(unit["parameters"]["sector_size"], 512);
    EXPECT_EQ(unit["bad_tracks"]["found"], 2);
    ASSERT_EQ(unit["bad_tracks"]["recovered"].size(), 2u);
    // Each alternate as the drive's description holds it.
    std::string description = read_file(dir.file("d.img.drive"));
    for (const nlohmann::json& track : unit["bad_tracks"]["recovered"]) {
        std::string line = "alternate " + track["cylinder"].dump() + " " + track["head"].dump() +
                           " " + track["alternate"]["cylinder"].dump() + " " +
                           track["alternate"]["head"].dump() + "\n";
        EXPECT_NE(description.find(line), std::string::npos) << line << description;
    }
    // The partitions as the toolkit reads them from the drive.
    auto info = run_process(testing_support::image_tool_binary(), {"info", "d.img", "--json"}, "",
                            dir.path());
    ASSERT_EQ(info.status, 0) << info.err;
    nlohmann::json on_disk = nlohmann::json::parse(info.out)["partitions"];
    ASSERT_EQ(unit["partitions"].size(), on_disk.size()) << info.out;
    EXPECT_EQ(unit["partitions"][1]["start_cylinder"], 300);
    EXPECT_EQ(unit["partitions"][1]["label"], "DATA");

    const nlohmann::json& one_head = report["units"][1];
    EXPECT_EQ(one_head["unit"], 1);
    EXPECT_EQ(one_head["bad_tracks"]["found"], 1);
    EXPECT_EQ(one_head["bad_tracks"]["not_recovered"],
              nlohmann::json::parse(R"([{"cylinder": 50, "head": 0, "block": 900}])"));
    EXPECT_EQ(one_head["partitions"][0]["label"], "ONE HEAD");
    EXPECT_EQ(one_head["run"]["notes"],
              nlohmann::json::parse(R"(["1 bad track is not recovered: no data is kept on it"])"));
}

TEST(Batch, PlainReportHasNoEscapesAndProgressStaysOffAPipe) {
    TempDir dir;
    auto result = run_process(utility_binary(),
                              {"--batch", "--drive", "0=d.img", "--geometry", "0=612x4",
                               "--partitions", "0=300:SYSTEM,:DATA", "--clock", kClock},
                              "", dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "unit 0 (d.img): 612 cylinders, 4 heads, 512-byte sectors\n"
                          "  parameters: interleave 3, cluster-size 16, sector-size 512, "
                          "step-width 1, step-period 1, step-mode 0, reduced-write-cylinder 128, "
                          "heads 4, cylinders 612\n"
                          "  bad tracks: 0 found, 0 recovered, 0 not recovered\n"
                          "  partition 0: start 0, size 300, label 'SYSTEM'\n"
                          "  partition 1: start 300, size 312, label 'DATA'\n"
                          "status 0\n");
}

// -q and -v: the report left out (the --json document stays, as asked for), or with each
// volume and what check finds.
TEST(Batch, QuietAndVerboseReports) {
    struct Case {
        const char* options;
        int status;
        const char* in_report; // "" for an empty report
        const char* err;
    };
    const std::string two_hundred = " --geometry 200x4 --partitions 57:A,100:B,:C";
    const Case cases[] = {
        {"-q", 0, "", ""},
        {"--quiet", 0, "", ""},
        {"-q --json", 0, "\"schema\": 1", ""},
        {"-v", 0, "    4104 sectors, 251 clusters of 16 sectors: 251 free, 0 bad\n", ""},
        {"--verbose --geometry 21x1 --defect 0:0 --defect 10:0 --partitions 10:A,:B", 2,
         "  check: block 0 holds no parameter sector", "vm7400init: unit 0 (d.img): cylinder 0"},
        {"-q --geometry 21x1 --defect 0:0 --defect 10:0 --partitions 10:A,:B", 2, "",
         "vm7400init: unit 0 (d.img): cylinder 0"},
        {"-q -v", 64, "", "vm7400init: --quiet and --verbose say the opposite\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        auto result = run_process(utility_binary(),
                                  words("--batch --drive d.img " + std::string(c.options) +
                                        (std::strstr(c.options, "--geometry") ? "" : two_hundred)),
                                  "", dir.path());
        EXPECT_EQ(result.status, c.status) << c.options << ": " << result.err;
        if (*c.in_report == '\0') {
            EXPECT_EQ(result.out, "") << c.options;
        } else {
            EXPECT_NE(result.out.find(c.in_report), std::string::npos) << c.options << result.out;
        }
        EXPECT_EQ(result.err.substr(0, std::strlen(c.err)), c.err) << c.options;
        if (*c.err == '\0') {
            EXPECT_EQ(result.err, "") << c.options;
        }
    }
}

// The format's progress on a terminal (standard error a pseudo-terminal, under script(1)):
// a percentage of the pass with its track, a line that changes at most 10 times a second
// however fast the card moves on; standard error a pipe: not a byte of it, the report as
// without the card's time.
TEST(Batch, TheFormatsProgressOnATerminalAndNeverOnAPipe) {
    TempDir dir;
    if (testing_support::shell("command -v script", dir.path()).status != 0)
        GTEST_SKIP() << "script is not installed";
    // 40 tracks of 10 ms each: the card moves on 100 times a second.
    const std::string options = "--batch --drive d.img --geometry 20x2 --one-partition A";
    auto started = std::chrono::steady_clock::now();
    auto typed = testing_support::shell("script -qec '" + utility_binary() + " " + options +
                                            " --track-time 10' typescript >/dev/null",
                                        dir.path());
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(typed.status, 0) << typed.err;
    std::string typescript = read_file(dir.file("typescript"));
    int updates = 0;
    for (size_t at = 0; (at = typescript.find("unit 0: formatting ", at)) != std::string::npos;
         ++at) {
        int percent = -1, track = -1, tracks = -1;
        ASSERT_EQ(std::sscanf(typescript.c_str() + at, "unit 0: formatting %d%% (track %d of %d)",
                              &percent, &track, &tracks),
                  3)
            << typescript.substr(at, 60);
        EXPECT_EQ(tracks, 40);
        EXPECT_EQ(percent, track * 100 / 40);
        ++updates;
    }
    EXPECT_GE(updates, 1) << typescript;
    // The run lasted `seconds` in all: at most 10 updates in each of them.
    EXPECT_LE(updates, 10 * seconds + 1) << seconds << " s\n" << typescript;

    TempDir piped, untimed;
    auto slow =
        run_process(utility_binary(), words(options + " --track-time 10"), "", piped.path());
    auto fast = run_process(utility_binary(), words(options), "", untimed.path());
    ASSERT_EQ(slow.status, 0) << slow.err;
    EXPECT_EQ(slow.err, "");
    EXPECT_EQ(slow.out, fast.out);
    EXPECT_NE(slow.out.find("  partition 0: start 0, size 19, label 'A'\n"), std::string::npos)
        << slow.out;
}

} // namespace
