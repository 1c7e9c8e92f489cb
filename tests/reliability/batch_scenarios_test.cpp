// Random batch runs on random prior states of a small drive (as many as
// VM7400_CAMPAIGN_BATCH_CASES says, a few when it says nothing). The drive is prepared or
// not, then left prepared, prepared without its description, reached through a link or a
// link to a link, held by another program for the whole run or for a moment, left blank,
// or missing; the run gets a random option set (--force or not, --dry-run, --geometry
// given or not, one partition or two, bad tracks). After every run:
//   - no prepared drive is formatted without --force: unless the run had --force and went
//     ahead (status 0, or 2 for a drive error in the middle of the work), its image and
//     description are byte for byte as before;
//   - a run that says status 0 (not a dry run) leaves a drive check passes;
//   - a refused run or a dry run changes nothing, and no run changes a file it was not
//     given.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/campaign_report.h"
#include "support/host_files.h"
#include "support/image_tool.h"
#include "support/process.h"
#include "support/test_run.h"

namespace {

namespace fs = std::filesystem;
using testing_support::compare_snapshots;
using testing_support::run_process;
using testing_support::snapshot;
using testing_support::TempDir;

long batch_cases(long otherwise) {
    const char* text = std::getenv("VM7400_CAMPAIGN_BATCH_CASES");
    return text != nullptr ? std::strtol(text, nullptr, 10) : otherwise;
}

int pick(std::mt19937& random, int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
}

const std::vector<std::string> kClock = {"--clock", "2026-01-02T03:04:05"};

enum class Prior {
    Prepared,
    DescriptionLost,
    DescriptionAndBlockZeroLost,
    Linked,
    LinkedTwice,
    HeldThroughout,
    HeldAMoment,
    Blank,
    Missing
};
constexpr int kPriors = 9;
const char* const kPriorNames[kPriors] = {"prepared",
                                          "description lost",
                                          "description and block 0 lost",
                                          "linked",
                                          "linked twice",
                                          "held throughout",
                                          "held a moment",
                                          "blank",
                                          "missing"};

// Another program holding the drive's lock, as a mount or a served drive does: a child
// that takes flock(2) on the image, says so, and keeps it until killed (or lets it go a
// moment later).
class Holder {
  public:
    Holder(const std::string& image, bool for_a_moment) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
                ::_exit(1);
            (void)!::write(ready[1], "h", 1);
            if (for_a_moment) {
                ::usleep(300000);
                ::_exit(0);
            }
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char said = 0;
        while (::read(ready[0], &said, 1) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
        holding_ = said == 'h';
    }
    ~Holder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    bool holding() const { return holding_; }

  private:
    pid_t pid_ = -1;
    bool holding_ = false;
};

struct Outcome {
    bool formatted_without_force = false;
    bool left_faulty = false;
    bool changed_what_it_must_not = false;
    bool hung = false;
    bool setup_failed = false; // the scenario's own preparation or holder did not work
    std::string what;          // the scenario and what went wrong, for the failure message
};

std::string words(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& word : args)
        line += " " + word;
    return line;
}

Outcome scenario(std::mt19937& random) {
    Outcome outcome;
    TempDir dir;
    const int cylinders = pick(random, 26, 40);
    const int heads = pick(random, 1, 2);
    const std::string geometry = std::to_string(cylinders) + "x" + std::to_string(heads);
    const Prior prior = static_cast<Prior>(pick(random, 0, kPriors - 1));
    const bool prepared = prior != Prior::Blank && prior != Prior::Missing;

    if (prepared) {
        std::vector<std::string> made_args = {"--batch", "--drive", "0=d.img", "--geometry",
                                              "0=" + geometry};
        // Now and then the card is given fewer cylinders than the drive has.
        if (pick(random, 0, 3) == 0)
            made_args.insert(made_args.end(),
                             {"--parameter", "0=cylinders=" + std::to_string(cylinders - 2)});
        if (pick(random, 0, 1) == 0)
            made_args.insert(made_args.end(), {"--one-partition", "0=A"});
        else
            made_args.insert(made_args.end(),
                             {"--partitions",
                              "0=" + std::to_string(pick(random, 10, cylinders - 15)) + ":A,:B"});
        if (pick(random, 0, 2) == 0)
            made_args.insert(made_args.end(),
                             {"--defect", "0:" + std::to_string(pick(random, 2, cylinders - 1)) +
                                              ":" + std::to_string(pick(random, 0, heads - 1))});
        made_args.insert(made_args.end(), kClock.begin(), kClock.end());
        auto made = run_process(testing_support::utility_binary(), made_args, "", dir.path());
        if (made.status == 2 && made_args[made_args.size() - 4] == "--defect") {
            // The bad track fell in a partition's system area, where the card finds no
            // alternate: the drive is prepared again without it.
            made_args.erase(made_args.end() - 4, made_args.end() - 2);
            fs::remove(dir.file("d.img"));
            fs::remove(dir.file("d.img.drive"));
            made = run_process(testing_support::utility_binary(), made_args, "", dir.path());
        }
        if (made.status != 0) {
            outcome.setup_failed = true;
            outcome.what = "the preparation" + words(made_args) + " said " +
                           std::to_string(made.status) + ": " + made.err;
            return outcome;
        }
    } else if (prior == Prior::Blank) {
        std::ofstream(dir.file("d.img"), std::ios::binary)
            << std::string(static_cast<size_t>(cylinders * heads) * 18 * 512, '\0');
    }
    std::string name = "d.img";
    if (prior == Prior::DescriptionLost || prior == Prior::DescriptionAndBlockZeroLost)
        fs::remove(dir.file("d.img.drive"));
    // Block 0 that is no parameter sector: without the description nothing says what the
    // drive holds, though its partitions are all there.
    if (prior == Prior::DescriptionAndBlockZeroLost)
        testing_support::patch_file(dir.file("d.img"), 0, std::string(512, '\0'));
    if (prior == Prior::Linked || prior == Prior::LinkedTwice) {
        fs::create_directory(dir.file("real"));
        fs::rename(dir.file("d.img"), dir.file("real/d.img"));
        fs::rename(dir.file("d.img.drive"), dir.file("real/d.img.drive"));
        fs::create_symlink("real/d.img", dir.file("l.img"));
        name = "l.img";
        if (prior == Prior::LinkedTwice) {
            fs::create_symlink("l.img", dir.file("ll.img"));
            name = "ll.img";
        }
    }
    // Files the run may touch: the real image and its description, nothing else.
    const std::string image =
        prior == Prior::Linked || prior == Prior::LinkedTwice ? "real/d.img" : "d.img";
    const std::string description = image + ".drive";
    // A file beside the drive that no run is given.
    std::ofstream(dir.file("notes.txt")) << "not a drive\n";

    std::vector<std::string> args = {"--batch", "--drive", "0=" + name};
    const bool force = pick(random, 0, 1) == 0;
    const bool dry_run = pick(random, 0, 3) == 0;
    if (force)
        args.push_back("--force");
    if (dry_run)
        args.push_back("--dry-run");
    switch (pick(random, 0, 5)) {
    case 0:
    case 1:
        break;
    case 2:
    case 3:
    case 4:
        args.insert(args.end(), {"--geometry", "0=" + geometry});
        break;
    default: // another geometry than the drive's
        args.insert(args.end(), {"--geometry", "0=" + std::to_string(pick(random, 20, 40)) + "x" +
                                                   std::to_string(pick(random, 1, 2))});
    }
    if (pick(random, 0, 1) == 0)
        args.insert(args.end(), {"--one-partition", "0=NEW"});
    else
        args.insert(args.end(),
                    {"--partitions", "0=" + std::to_string(pick(random, 9, 14)) + ":N,:M"});
    for (int i = pick(random, 0, 2); i > 0; --i)
        args.insert(args.end(), {"--defect", "0:" + std::to_string(pick(random, 2, 11)) + ":" +
                                                 std::to_string(pick(random, 0, heads - 1))});
    args.insert(args.end(), kClock.begin(), kClock.end());
    outcome.what = std::string(kPriorNames[static_cast<int>(prior)]) + ", drive " + geometry +
                   ", run" + words(args);

    const auto before = snapshot(dir.path());
    testing_support::ProcessResult result;
    {
        std::unique_ptr<Holder> holder;
        if (prior == Prior::HeldThroughout || prior == Prior::HeldAMoment) {
            holder = std::make_unique<Holder>(dir.file(image), prior == Prior::HeldAMoment);
            if (!holder->holding()) {
                outcome.setup_failed = true;
                outcome.what += ": the holder could not take the lock";
                return outcome;
            }
        }
        result = run_process(testing_support::utility_binary(), args, "", dir.path());
    }
    const auto after = snapshot(dir.path());
    outcome.what += ": status " + std::to_string(result.status) + ", " + result.err;
    if (result.status == 128 + SIGKILL) {
        outcome.hung = true;
        return outcome;
    }

    // Status 0, or 2 (a drive error the card reported in the middle of the work), is a run
    // that went ahead and wrote the drive; every other status is a refusal before the
    // first write.
    const bool went_ahead = (result.status == 0 || result.status == 2) && !dry_run;
    std::set<std::string> may_change, may_appear;
    if (went_ahead) {
        may_change = {image, description};
        may_appear = {image, description};
    }
    auto changes = compare_snapshots(before, after, may_change, may_appear);
    if (!changes.empty()) {
        outcome.changed_what_it_must_not = true;
        outcome.what += "; changed: " + changes.front();
    }
    if (prepared && !(force && went_ahead) && !compare_snapshots(before, after, {}, {}).empty())
        outcome.formatted_without_force = true;
    if (went_ahead && result.status == 0) {
        auto check = testing_support::image_tool({"check", name}, dir.path());
        if (check.status != 0) {
            outcome.left_faulty = true;
            outcome.what += "; check: " + check.out + check.err;
        }
    }
    return outcome;
}

TEST(BatchScenarios, NoRunFormatsAPreparedDriveWithoutForceOrLeavesItFaulty) {
    const long count = batch_cases(10);
    std::mt19937 random(static_cast<unsigned>(testing_support::campaign_cases() + 7434));
    long formatted = 0, faulty = 0, changed = 0, hangs = 0;
    for (long i = 0; i < count; ++i) {
        Outcome outcome = scenario(random);
        formatted += outcome.formatted_without_force;
        faulty += outcome.left_faulty;
        changed += outcome.changed_what_it_must_not;
        hangs += outcome.hung;
        EXPECT_FALSE(outcome.formatted_without_force)
            << "formatted without --force: " << outcome.what;
        EXPECT_FALSE(outcome.left_faulty) << "left a drive check faults: " << outcome.what;
        EXPECT_FALSE(outcome.changed_what_it_must_not) << outcome.what;
        EXPECT_FALSE(outcome.hung) << "hung: " << outcome.what;
        EXPECT_FALSE(outcome.setup_failed) << outcome.what;
    }
    testing_support::report_figure("batch-scenarios", count, formatted);
    testing_support::report_figure("batch-faulty", count, faulty);
    testing_support::report_figure("batch-changed", count, changed);
    testing_support::report_figure("batch-hangs", count, hangs);
}

} // namespace
