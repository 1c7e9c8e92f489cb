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

#include "reliability/random_drive.h"
#include "support/campaign_report.h"
#include "support/image_tool.h"
#include "support/process.h"
#include "support/test_run.h"
#include "unit/unit_validator.h"
#include "unit/unit_view.h"

namespace {

using testing_support::MadeDrive;
using testing_support::make_random_drive;
using testing_support::pick;
using testing_support::random_write;
using testing_support::RandomWrite;
using testing_support::read_file;
using testing_support::run_process;
using testing_support::TempDir;

long unit_cases(long otherwise) {
    const char* text = std::getenv("VM7400_CAMPAIGN_UNIT_CASES");
    return text != nullptr ? std::strtol(text, nullptr, 10) : otherwise;
}

TEST(UnitProperties, EveryDriveVm7400initMakesPassesCheck) {
    long count = unit_cases(6);
    std::mt19937 random(static_cast<unsigned>(testing_support::campaign_cases() + 7432));
    long made = 0, faulty = 0;
    for (long i = 0; i < count; ++i) {
        TempDir dir;
        MadeDrive m = make_random_drive(random, dir.path(), dir.file("d.img"), true);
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

TEST(UnitProperties, NoWriteThroughTheViewLeavesADriveCheckFaults) {
    long count = unit_cases(6);
    std::mt19937 random(static_cast<unsigned>(testing_support::campaign_cases() + 7433));
    long writes = 0, faulty = 0;
    for (long i = 0; i < count; ++i) {
        TempDir dir;
        // Few heads and a bad track or more: bad clusters that no write may free.
        MadeDrive m = make_random_drive(random, dir.path(), dir.file("d.img"), true);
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
            std::vector<RandomWrite> planned(static_cast<size_t>(pick(random, 1, 3)));
            std::vector<img::PendingWrite> set;
            for (RandomWrite& write : planned) {
                write = random_write(random, view->block_size(), view->size(),
                                     view->name() == "the disk");
                set.push_back({write.offset, write.bytes.size(), write.bytes.data()});
            }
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
