// The batch report against the drives it names: each unit of --batch --json is the document
// vm7400img info --json gives of the drive the run made, and the report says nothing the
// drive and the run do not.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "support/host_files.h"
#include "support/image_tool.h"
#include "support/process.h"
#include "support/test_run.h"

namespace {

using nlohmann::json;
using testing_support::image_tool;
using testing_support::run_process;
using testing_support::snapshot;
using testing_support::TempDir;
using testing_support::utility_binary;

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    for (char c : text + " ") {
        if (c != ' ') {
            word += c;
        } else if (!word.empty()) {
            out.push_back(word);
            word.clear();
        }
    }
    return out;
}

// Each member of the report's unit but the batch's own ("unit", "run") equals info's.
void expect_same_unit(const json& reported, const json& info, const std::string& what) {
    for (const auto& [key, value] : info.items()) {
        ASSERT_TRUE(reported.contains(key)) << what << ": the report has no " << key;
        EXPECT_EQ(reported[key], value) << what << ": " << key;
    }
    for (const auto& [key, value] : reported.items())
        EXPECT_TRUE(key == "unit" || key == "run" || info.contains(key))
            << what << ": info has no " << key;
}

struct Told {
    const char* name;
    const char* options; // after --batch --json --drive 0=d.img
    int status;
    // What the report must say of unit 0 (a JSON pointer and its value), or nothing for a
    // refused run, which makes no file.
    const char* pointer;
    const char* value;
};

// The runs on which the report said what was not so.
TEST(BatchReport, SaysWhatTheDriveHoldsAndTheRunDid) {
    const Told cases[] = {
        // Partitions whose system areas are bad are not made: none is listed.
        {"not made", "--geometry 0=21x1 --defect 0:0:0 --defect 0:10:0 --partitions 0=10:A,:B", 2,
         "/units/0/partitions", "[]"},
        // Partition 1's system area is on a bad track: the parameter sector that
        // partition 0 holds records it, and the report says it was not made.
        {"one of two not made", "--geometry 0=306x1 --defect 0:112:0 --partitions 0=108:A,:B", 2,
         "/units/0/run/not_made", "[1]"},
        // ... and its notes say which partition, where the bad track lies.
        {"one of two not made, the note",
         "--geometry 0=306x1 --defect 0:112:0 --partitions 0=108:A,:B", 2, "/units/0/run/notes",
         R"(["1 bad track is not recovered: no data is kept on it", "partition 1 is not made: )"
         R"(cylinder 112, head 0 in its system area is bad"])"},
        // A list with one entry too many is refused before a byte is written, also where the
        // unit would end in a drive error.
        {"one too many", "--geometry 0=8x1 --defect 0:0:0 --partitions 0=:A,:EXTRA", 64, nullptr,
         nullptr},
        {"one too many, no drive error", "--geometry 0=30x2 --partitions 0=:A,:EXTRA", 64, nullptr,
         nullptr},
        // The run ends at an alternate assignment: the verification found 41.
        {"ends at an alternate",
         "--geometry 0=20x2 --defect 0:5:0 --parameter 0=heads=4 --one-partition 0=X", 2,
         "/units/0/run/bad_tracks/found", "41"},
        // The card is given 3 cylinders more than the drive has: 6 tracks are bad, which
        // the drive's description cannot keep.
        {"more cylinders than the drive",
         "--geometry 0=40x2 --parameter 0=cylinders=43 "
         "--one-partition 0=X",
         2, "/units/0/run/bad_tracks/found", "6"},
    };
    for (const Told& c : cases) {
        TempDir dir;
        auto result = run_process(utility_binary(),
                                  words(std::string("--batch --json --drive 0=d.img ") + c.options),
                                  "", dir.path());
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.err;
        if (c.pointer == nullptr) {
            EXPECT_TRUE(snapshot(dir.path()).empty()) << c.name << ": a refused run made files";
            EXPECT_EQ(result.out, "") << c.name;
            continue;
        }
        json report = json::parse(result.out, nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << c.name << ": " << result.out;
        EXPECT_EQ(report["status"], c.status) << c.name;
        EXPECT_EQ(report.at(json::json_pointer(c.pointer)), json::parse(c.value))
            << c.name << ": " << result.out;
    }
}

// Random batch runs on random drives: every unit the report names is, member for member,
// the document info gives of its drive afterwards, and the plain report lists the same
// partitions.
TEST(BatchReport, RandomRunsReportWhatInfoReads) {
    std::mt19937 random(3404);
    auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    for (int run = 0; run < 24; ++run) {
        TempDir dir;
        int units = pick(1, 2);
        std::string options = "--batch --clock 2026-01-02T03:04:05";
        for (int unit = 0; unit < units; ++unit) {
            std::string u = std::to_string(unit);
            int cylinders = pick(20, 320), heads = pick(1, 4);
            options += " --drive " + u + "=d" + u + ".img --geometry " + u + "=" +
                       std::to_string(cylinders) + "x" + std::to_string(heads);
            if (pick(0, 3) == 0)
                options += " --sector-size " + u + "=256";
            for (int d = pick(0, 3); d > 0; --d)
                options += " --defect " + u + ":" + std::to_string(pick(0, cylinders - 1)) + ":" +
                           std::to_string(pick(0, heads - 1));
            if (pick(0, 4) == 0)
                options += " --parameter " + u + "=cluster-size=" + std::to_string(4 * pick(1, 8));
            if (pick(0, 2) == 0) {
                options += " --one-partition " + u + "=ONE" + u;
            } else {
                options += " --partitions " + u + "=";
                for (int p = pick(1, 3), i = 0; i < p; ++i) {
                    if (i > 0)
                        options += ",";
                    if (i + 1 < p)
                        options += std::to_string(pick(10, cylinders / 3 + 10));
                    options += ":P" + std::to_string(i);
                }
            }
        }
        auto result = run_process(utility_binary(), words(options + " --json"), "", dir.path());
        SCOPED_TRACE(options);
        if (result.status == 64) {
            EXPECT_TRUE(snapshot(dir.path()).empty()) << result.err;
            continue;
        }
        json report = json::parse(result.out, nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << result.out << result.err;
        EXPECT_EQ(report["schema"], 1);
        EXPECT_EQ(report["status"], result.status);
        ASSERT_EQ(report["units"].size(), static_cast<size_t>(units));
        for (const json& unit : report["units"]) {
            std::string drive = unit["drive"].get<std::string>();
            auto info = image_tool({"info", drive, "--json"}, dir.path());
            ASSERT_EQ(info.status, 0) << info.err;
            expect_same_unit(unit, json::parse(info.out), drive);
        }
        // The plain report of the same run on fresh drives lists the same partitions.
        TempDir again;
        auto plain = run_process(utility_binary(), words(options), "", again.path());
        EXPECT_EQ(plain.status, result.status);
        // Each unit's first line gives its geometry, one head or cylinder in the singular.
        for (const json& unit : report["units"]) {
            auto counted = [](const json& n, const std::string& what) {
                return n.dump() + " " + what + (n == 1 ? "" : "s");
            };
            const json& g = unit["geometry"];
            std::string first =
                "unit " + unit["unit"].dump() + " (" + unit["drive"].get<std::string>() +
                "): " + counted(g["cylinders"], "cylinder") + ", " + counted(g["heads"], "head") +
                ", " + g["sector_size"].dump() + "-byte sectors\n";
            EXPECT_NE(plain.out.find(first), std::string::npos) << first << plain.out;
        }
        // A partition the run did not make is said so, whatever its first blocks hold.
        for (const json& unit : report["units"])
            for (const json& p : unit["partitions"]) {
                const json& not_made = unit["run"]["not_made"];
                bool made =
                    std::find(not_made.begin(), not_made.end(), p["number"]) == not_made.end();
                std::string line = "  partition " + p["number"].dump() + ": start " +
                                   p["start_cylinder"].dump() + ", size " + p["cylinders"].dump();
                line += made ? ", label '" + p["label"].get<std::string>() + "'\n"
                             : std::string(": not made\n");
                EXPECT_NE(plain.out.find(line), std::string::npos) << line << plain.out;
            }
    }
}

struct Taken {
    const char* name;
    const char* options;    // after --batch --json
    const char* partitions; // "START+CYLINDERS LABEL" each, as info reads them
    const char* note;       // a note of the report ("" none)
};

std::string partitions_of(const json& unit) {
    std::string out;
    for (const json& p : unit["partitions"]) {
        if (!out.empty())
            out += ", ";
        out += p["start_cylinder"].dump() + "+" + p["cylinders"].dump() + " " +
               p["label"].get<std::string>();
    }
    return out;
}

// Sizes in cylinders, KiB, MiB and percent, options without their unit on a line of one
// drive, labels in upper case: what the options say is what the drive holds.
TEST(BatchReport, SizesUnitsAndLabelsAsTheOptionsSayThem) {
    const Taken cases[] = {
        // 200x4 of 512-byte sectors: a cylinder is 36864 bytes; 2M are 56.9 of them.
        {"mebibytes, a percentage, the rest",
         "--drive d.img --geometry 200x4 --partitions 2M:SYS,50%:DATA,-:",
         "0+57 SYS, 57+100 DATA, "
         "157+43 ",
         "partition 0: 2M rounded up to 57 whole cylinders (2101248 bytes)"},
        {"a percentage rounded down", "--drive d.img --geometry 200x4 --partitions 33%:A,:B",
         "0+66 A, 66+134 B", "partition 0: 33% taken as 66 of 200 cylinders (rounded down)"},
        // 100x2: 18432 bytes a cylinder; 512K are 28.4 of them.
        {"kibibytes", "--drive=d.img --geometry=100x2 --partitions 512K:A,:B", "0+29 A, 29+71 B",
         "partition 0: 512K rounded up to 29 whole cylinders (534528 bytes)"},
        // 256-byte sectors, 33 a track: 16896 bytes a cylinder.
        {"small sectors", "--drive d.img --geometry 100x2 --sector-size 256 --partitions 1m:A,:",
         "0+63 A, 63+37 ", "partition 0: 1m rounded up to 63 whole cylinders (1064448 bytes)"},
        {"a lower-case label folded", "--drive d.img --geometry 100x2 --one-partition data",
         "0+99 DATA",
         "the partition: the label 'data' is written as 'DATA' (volume labels are "
         "upper case)"},
        {"a defect and a parameter without their unit",
         "--drive d.img --geometry 100x2 --defect 5:1 --parameter cluster-size=8 "
         "--one-partition X",
         "0+99 X", "1 bad track is served by an alternate"},
        {"the default drive", "--one-partition DEFAULT", "0+305 DEFAULT", ""},
        {"a label of every allowed kind",
         "--drive d.img --geometry 40x2 --one-partition "
         "A_B-C#!&'()",
         "0+39 A_B-C#!&'()", ""},
    };
    for (const Taken& c : cases) {
        TempDir dir;
        auto result = run_process(
            utility_binary(), words(std::string("--batch --json ") + c.options), "", dir.path());
        ASSERT_EQ(result.status, 0) << c.name << ": " << result.err;
        json report = json::parse(result.out);
        const json& unit = report["units"][0];
        EXPECT_EQ(partitions_of(unit), c.partitions) << c.name;
        std::string drive = unit["drive"].get<std::string>();
        auto info = image_tool({"info", drive, "--json"}, dir.path());
        ASSERT_EQ(info.status, 0) << c.name << ": " << info.err;
        expect_same_unit(unit, json::parse(info.out), c.name);
        if (*c.note != '\0') {
            bool said = false;
            for (const json& note : unit["run"]["notes"])
                said = said || note == c.note;
            EXPECT_TRUE(said) << c.name << ": " << unit["run"]["notes"];
        }
    }
}

// A drive's name in the report: UTF-8 as it is in the JSON document (its control bytes
// escaped as JSON escapes them), quoted as a shell reads it back in the plain report; no
// control byte of it reaches the terminal raw.
TEST(BatchReport, ADrivesNameIsNeverWrittenRaw) {
    TempDir dir;
    const std::string name = "d\xC3\xA9\x1B]0;x\x07.img";
    auto json_run = run_process(
        utility_binary(),
        {"--batch", "--json", "--drive", name, "--geometry", "40x2", "--one-partition", "X"}, "",
        dir.path());
    ASSERT_EQ(json_run.status, 0) << json_run.err;
    EXPECT_EQ(json_run.out.find('\x1B'), std::string::npos);
    EXPECT_NE(json_run.out.find("\"drive\": \"d\xC3\xA9\\u001b]0;x\\u0007.img\""),
              std::string::npos)
        << json_run.out;
    EXPECT_EQ(json::parse(json_run.out)["units"][0]["drive"], name);
    auto plain = run_process(
        utility_binary(),
        {"--batch", "--force", "--drive", name, "--geometry", "40x2", "--one-partition", "X"}, "",
        dir.path());
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out.find('\x1B'), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find('\x07'), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.rfind("unit 0 ('d\xC3\xA9'$'\\033'']0;x'$'\\a''.img'): 40 cylinders", 0),
              0u)
        << plain.out;
}

// The report is the last thing a run does: when the description cannot be settled on the
// host's disk, the report says the status the run ends with (74), not the utility's 0.
TEST(BatchReport, SaysTheStatusTheRunEndsWith) {
    TempDir dir;
    if (testing_support::shell("command -v strace", dir.path()).status != 0)
        GTEST_SKIP() << "strace is not installed";
    const std::string line = " --batch --drive d.img --geometry 40x2 --defect 5:1 --json";
    ASSERT_EQ(
        testing_support::shell(utility_binary() + line + " --one-partition X", dir.path()).status,
        0);
    auto result = testing_support::shell(
        "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; "
        "strace -f -o /dev/null -e trace=fdatasync -e inject=fdatasync:error=EIO " +
            utility_binary() + line + " --force --one-partition Y",
        dir.path());
    EXPECT_EQ(result.status, 74) << result.err;
    EXPECT_NE(result.err.find("d.img.drive: could not be written to the host's disk"),
              std::string::npos)
        << result.err;
    json report = json::parse(result.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << result.out;
    EXPECT_EQ(report["status"], 74);
}

} // namespace

// The second unit's format fails (the host refuses its first write of the image, injected
// by strace) after the first unit's verification left a bad track without an alternate:
// the second unit was never verified, and none of the first unit's bad tracks is its.
TEST(BatchReport, AUnitWhoseFormatFailedHasNoBadTracksOfAnother) {
    TempDir dir;
    if (testing_support::shell("command -v strace", dir.path()).status != 0)
        GTEST_SKIP() << "strace is not installed";
    const std::string line = " --batch --json --drive 0=d.img --drive 1=e.img --geometry 0=20x1 "
                             "--geometry 1=20x2 --one-partition 0=A --one-partition 1=B";
    ASSERT_EQ(testing_support::shell(utility_binary() + line, dir.path()).status, 0);
    auto result = testing_support::shell(
        "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; "
        "strace -f -o /dev/null -e trace=pwrite64 -e inject=pwrite64:error=ENOSPC:when=1 "
        "-P e.img " +
            utility_binary() + line + " --force --defect 0:5:0",
        dir.path());
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find("unit 1 (e.img): format failed: No space left on device"),
              std::string::npos)
        << result.err;
    json report = json::parse(result.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << result.out;
    EXPECT_EQ(report["units"][0]["run"]["bad_tracks"],
              json::parse(R"({"found": 1, "recovered": 0, "not_recovered": 1})"));
    EXPECT_EQ(report["units"][1]["run"]["bad_tracks"], nullptr) << result.out;
    EXPECT_EQ(report["units"][1]["run"]["notes"], json::array()) << result.out;
    auto plain = testing_support::shell(
        "strace -f -o /dev/null -e trace=pwrite64 -e inject=pwrite64:error=ENOSPC:when=1 -P "
        "e.img " +
            utility_binary() +
            " --batch --drive 0=d.img --drive 1=e.img --one-partition 0=A --one-partition 1=B "
            "--force --defect 0:5:0 2>/dev/null | sed -n '/^unit 1 /,$p'",
        dir.path());
    EXPECT_NE(plain.out.find("  bad tracks: not verified\n"), std::string::npos) << plain.out;
}
