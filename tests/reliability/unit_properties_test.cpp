// Two properties of every drive, tried on random cases (as many as
// VM7400_CAMPAIGN_UNIT_CASES says, a few when it says nothing):
//   - every drive vm7400init makes passes check: random geometries, sector and cluster
//     sizes, bad tracks and plans, prepared by the batch mode;
//   - no write through a unit's view leaves a drive with a fault check finds that is not
//     a FAT writer's work in progress: random client writes, one at a time and in sets,
//     aimed at the FATs, the root directory and anywhere, into partitions and the disk;
//     a refused write changes no byte of the drive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/campaign_report.h"
#include "support/image_tool.h"
#include "support/process.h"
#include "support/test_run.h"
#include "unit/unit_validator.h"
#include "unit/unit_view.h"

namespace {

using testing_support::read_file;
using testing_support::run_process;
using testing_support::TempDir;

long unit_cases(long otherwise) {
    const char* text = std::getenv("VM7400_CAMPAIGN_UNIT_CASES");
    return text != nullptr ? std::strtol(text, nullptr, 10) : otherwise;
}

int pick(std::mt19937& random, int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
}

// A random drive prepared by the batch mode into `path`: its options and the run's status
// (0 when every partition was made).
struct Made {
    std::string options;
    testing_support::ProcessResult run;
};

Made make_random_drive(std::mt19937& random, const std::string& dir, const std::string& path,
                       bool with_defects) {
    int cylinders = pick(random, 0, 3) == 0 ? pick(random, 1000, 1024) : pick(random, 12, 1024);
    int heads = pick(random, 1, 8);
    int sector_size = pick(random, 0, 1) != 0 ? 512 : 256;
    std::vector<std::string> args = {"--batch",
                                     "--drive",
                                     "0=" + path,
                                     "--geometry",
                                     "0=" + std::to_string(cylinders) + "x" + std::to_string(heads),
                                     "--sector-size",
                                     "0=" + std::to_string(sector_size),
                                     "--parameter",
                                     "0=cluster-size=" + std::to_string(4 * pick(random, 1, 8))};
    for (int d = with_defects ? pick(random, 0, 3) : 0; d > 0; --d) {
        const char* kinds[] = {"", ":read", ":write"};
        args.push_back("--defect");
        args.push_back("0:" + std::to_string(pick(random, 1, cylinders - 1)) + ":" +
                       std::to_string(pick(random, 0, heads - 1)) + kinds[pick(random, 0, 2)]);
    }
    Made made;
    for (const std::string& a : args)
        made.options += " " + a;
    bool divided = pick(random, 0, 1) != 0;
    std::string list = "0=";
    for (int n = 0; n < 8; ++n) {
        list += (n == 0 ? ":P" : ",:P") + std::to_string(n);
        std::vector<std::string> run = args;
        run.insert(run.end(),
                   {divided ? "--partitions" : "--one-partition", divided ? list : "0=ONE"});
        made.run = run_process(testing_support::utility_binary(), run, "", dir);
        if (!divided ||
            made.run.err.find("the list ends before the unit is divided") == std::string::npos)
            break;
    }
    made.options += divided ? " --partitions " + list : " --one-partition 0=ONE";
    return made;
}

TEST(UnitProperties, EveryDriveVm7400initMakesPassesCheck) {
    long count = unit_cases(6);
    std::mt19937 random(static_cast<unsigned>(testing_support::campaign_cases() + 7432));
    long made = 0, faulty = 0;
    for (long i = 0; i < count; ++i) {
        TempDir dir;
        Made m = make_random_drive(random, dir.path(), dir.file("d.img"), true);
        // A run that could not make every partition (a bad track in a system area: status
        // 2) says so; what it made is checked all the same when it made a unit at all.
        if (m.run.status != 0 && m.run.status != 2) {
            ADD_FAILURE() << "case " << i << ":" << m.options << ": status " << m.run.status << "\n"
                          << m.run.err;
            continue;
        }
        if (m.run.status != 0)
            continue;
        ++made;
        auto checked = testing_support::image_tool({"check", "d.img"}, dir.path());
        if (checked.status != 0) {
            ++faulty;
            ADD_FAILURE() << "case " << i << ":" << m.options << ": check says\n"
                          << checked.out << checked.err;
        }
    }
    testing_support::report_figure("fresh-drives", made, faulty);
}

// One random write: bytes aimed at a FAT, the root directory or anywhere in the view.
img::PendingWrite random_write(std::mt19937& random, const img::UnitView& view,
                               std::vector<uint8_t>* bytes) {
    uint32_t block = view.block_size();
    uint64_t size = view.size();
    uint64_t offset = 0;
    switch (pick(random, 0, 3)) {
    case 0: // a FAT's first sectors, where the media entry and most marks are
        offset = uint64_t{2 + 32 * static_cast<uint32_t>(pick(random, 0, 1))} * block +
                 static_cast<uint64_t>(pick(random, 0, 3 * static_cast<int>(block) - 1));
        break;
    case 1: // the root directory
        offset = uint64_t{66} * block + static_cast<uint64_t>(pick(random, 0, 8191));
        break;
    default:
        offset = std::uniform_int_distribution<uint64_t>(0, size - 1)(random);
        break;
    }
    if (view.name() == "the disk")
        offset = std::uniform_int_distribution<uint64_t>(0, size - 1)(random);
    offset = std::min(offset, size - 1);
    size_t length =
        std::min<uint64_t>(size - offset, static_cast<uint64_t>(pick(random, 1, 3 * block)));
    bytes->resize(length);
    int style = pick(random, 0, 2);
    for (uint8_t& b : *bytes)
        b = style == 0 ? 0 : style == 1 ? 0xFF : static_cast<uint8_t>(pick(random, 0, 255));
    return {offset, length, bytes->data()};
}

TEST(UnitProperties, NoWriteThroughTheViewLeavesADriveCheckFaults) {
    long count = unit_cases(6);
    std::mt19937 random(static_cast<unsigned>(testing_support::campaign_cases() + 7433));
    long writes = 0, faulty = 0;
    for (long i = 0; i < count; ++i) {
        TempDir dir;
        // Few heads and a bad track or more: bad clusters that no write may free.
        Made m = make_random_drive(random, dir.path(), dir.file("d.img"), true);
        if (m.run.status != 0)
            continue;
        img::Failure failure;
        auto unit = img::PreparedUnit::open(dir.file("d.img"), sim::Access::Write, &failure);
        ASSERT_TRUE(unit) << failure.message;
        if (!img::unit_faults(*unit).empty())
            continue; // the property above has said so
        const img::UnitLayout& layout = unit->layout();
        for (int w = 0; w < 40; ++w) {
            int index = pick(random, -1, layout.last_partition);
            auto view = index < 0 ? img::UnitView::disk(*unit, &failure)
                                  : img::UnitView::partition(*unit, index, &failure);
            if (!view)
                continue; // 256-byte sectors have no disk view
            std::vector<std::vector<uint8_t>> buffers(static_cast<size_t>(pick(random, 1, 3)));
            std::vector<img::PendingWrite> set;
            for (std::vector<uint8_t>& buffer : buffers)
                set.push_back(random_write(random, *view, &buffer));
            std::string before = read_file(dir.file("d.img"));
            std::string error;
            img::ViewWrite result = view->write_all(set, &error);
            ++writes;
            std::string what = "case " + std::to_string(i) + ":" + m.options + ", write " +
                               std::to_string(w) + " to " + view->name();
            if (result != img::ViewWrite::Kept) {
                EXPECT_NE(result, img::ViewWrite::HostError) << what << ": " << error;
                if (read_file(dir.file("d.img")) != before) {
                    ++faulty;
                    ADD_FAILURE() << what << ": refused (" << error << ") but the drive changed";
                }
                continue;
            }
            bool left_fault = false;
            for (const img::Problem& p : img::validate_unit(*unit).faults) {
                if (p.unfinished)
                    continue;
                ADD_FAILURE() << what << ": kept, and check finds: " << p.text;
                left_fault = true;
                break;
            }
            if (left_fault) {
                ++faulty;
                break; // the later writes would find the same
            }
        }
    }
    testing_support::report_figure("view-writes", writes, faulty);
}

} // namespace
