// Random host scenarios for the campaign: closed descriptors, files planted at the names a
// run may touch, symbolic links to files elsewhere, long and odd paths, trace names, Ctrl-C
// at random times and a second run on the same drive at once. After each, no file the run
// does not name may have changed or appeared, and the named image changed only in blocks
// that the trace says were written. The same for vm7400img, with OUT of every kind and the
// standard descriptors on the drive's files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "support/campaign_report.h"
#include "support/host_files.h"
#include "support/process.h"
#include "support/test_run.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ProcessSetup;
using testing_support::run_process;
using testing_support::TempDir;
using testing_support::utility_binary;

constexpr size_t kBlock = 512;

// Blocks (in image order) the trace's write commands name; a format names every block.
// With no alternates and the drive's own heads, block addresses are image positions.
bool written_blocks(const std::string& trace, std::set<size_t>* blocks, bool* everything) {
    *everything = false;
    for (const std::string& line : testing_support::lines_of(trace)) {
        if (line.size() < 21 || line.rfind("cdb=", 0) != 0)
            return false;
        auto byte = [&](int i) { return std::stoul(line.substr(4 + 3 * i, 2), nullptr, 16); };
        unsigned long opcode = byte(0);
        size_t block = ((byte(1) & 0x1F) << 16) | (byte(2) << 8) | byte(3);
        if (opcode == 0x04)
            *everything = true;
        if (opcode == 0x0A)
            for (unsigned long i = 0; i < byte(4); ++i)
                blocks->insert(block + i);
    }
    return true;
}

struct Outcome {
    bool hung = false;
    std::vector<std::string> problems;
};

Outcome scenario(std::mt19937& random, const std::string& prepared) {
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    TempDir root;
    std::string dir = root.file("work"), outside = root.file("outside");
    fs::create_directory(dir);
    fs::create_directory(outside);
    std::ofstream(outside + "/victim") << "outside the run\n";
    std::ofstream(dir + "/notes.txt") << "notes\n";
    for (const char* name : {"d.img", "d.img.drive"})
        fs::copy_file(prepared + "/" + name, dir + "/" + name);

    // The drive: the prepared one, or a new one under a plain, long or odd name.
    static const std::string kNames[] = {"d.img", "new.img", std::string(180, 'N') + ".img",
                                         "odd\nalternate 0 0 1 0\n.img", "sp ace.img"};
    const std::string drive = kNames[pick(5)];
    std::vector<std::string> args = {"--drive", "0=" + drive, "--geometry",
                                     "0=20x2",  "--clock",    "1984-03-03T14:35:42"};
    // Files planted where temporaries were or might be.
    for (const char* suffix : {".new", ".tmp", ".drive.tmp", ".drive.new", ".XXXXXX"}) {
        switch (pick(4)) {
        case 0:
            fs::create_symlink(outside + "/victim", dir + "/" + drive + suffix);
            break;
        case 1:
            std::ofstream(dir + "/" + drive + suffix) << "planted\n";
            break;
        default:
            break;
        }
    }
    // The trace: none, its own file, or a name that is a drive's file or outside.
    std::set<std::string> named = {"work/" + drive, "work/" + drive + ".drive"};
    std::string trace_file;
    switch (pick(6)) {
    case 0:
        break;
    case 1:
    case 2:
        args.insert(args.end(), {"--trace", "t.txt"});
        trace_file = dir + "/t.txt";
        named.insert("work/t.txt");
        break;
    case 3:
        args.insert(args.end(), {"--trace", "./" + drive});
        break;
    case 4:
        args.insert(args.end(), {"--trace", drive + ".drive"});
        break;
    default:
        args.insert(args.end(), {"--trace", "../outside/victim"});
        named.insert("outside/victim");
        break;
    }
    ProcessSetup setup;
    setup.close_stdin = pick(8) == 0;
    setup.close_stdout = pick(8) == 0;
    setup.close_stderr = pick(8) == 0;
    setup.kill_after_ms = 20000;
    if (pick(3) == 0)
        setup.sigint_after_ms = pick(60);
    std::string script = testing_support::small_drive_answers();
    std::string input =
        pick(3) == 0 ? script.substr(0, static_cast<size_t>(pick(static_cast<int>(script.size()))))
                     : script;

    testing_support::Snapshot before = testing_support::snapshot(root.path());
    bool concurrent = pick(5) == 0;
    std::future<testing_support::ProcessResult> other;
    if (concurrent)
        other = std::async(std::launch::async, [&] {
            return run_process(utility_binary(), {"--drive", "0=" + drive, "--geometry", "0=20x2"},
                               "n\n\n", dir);
        });
    auto result = run_process(utility_binary(), args, input, dir, setup);
    if (concurrent)
        other.get();
    testing_support::Snapshot after = testing_support::snapshot(root.path());

    Outcome outcome;
    outcome.hung = result.status == 128 + 9;
    static const std::set<int> kStatuses = {0, 1, 2, 64, 74, 128 + 2};
    if (kStatuses.count(result.status) == 0)
        outcome.problems.push_back("status " + std::to_string(result.status));
    // Names a run may make besides its own: none. The drive's files and the trace only.
    for (const std::string& problem :
         testing_support::compare_snapshots(before, after, named, named))
        outcome.problems.push_back(problem);
    // The prepared image: only blocks that the trace names may differ.
    if (drive == "d.img" && !trace_file.empty() && fs::exists(trace_file) && !concurrent) {
        std::set<size_t> blocks;
        bool everything = false;
        if (written_blocks(testing_support::read_file(trace_file), &blocks, &everything) &&
            !everything) {
            const std::string& old_image = before.at("work/d.img").content;
            const std::string& new_image = after.at("work/d.img").content;
            for (size_t b = 0; b * kBlock < old_image.size(); ++b)
                if (blocks.count(b) == 0 &&
                    old_image.compare(b * kBlock, kBlock, new_image, b * kBlock, kBlock) != 0) {
                    outcome.problems.push_back("block " + std::to_string(b) +
                                               " changed without a write in the trace");
                    break;
                }
        }
    }
    for (std::string& problem : outcome.problems) {
        std::string line;
        for (size_t i = 0; i < args.size(); ++i)
            line += (i ? " " : "") + args[i];
        problem += " (" + line + ")";
    }
    return outcome;
}

// vm7400img with a random command and a random OUT (new, existing, a link to a file, a
// dangling link, a character device, a FIFO nobody reads, standard output, the drive's own
// files or a link to them, a drive another program holds), and standard output or standard
// error at random on one of the drive's files. After each, no file but OUT (or the file it
// leads to) may have changed or appeared, and the drive changed only by an import that
// succeeded.
Outcome image_tool_scenario(std::mt19937& random, const std::string& prepared) {
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    TempDir root;
    std::string dir = root.file("work");
    fs::create_directory(dir);
    for (const char* name : {"d.img", "d.img.drive", "part.img"})
        fs::copy_file(prepared + "/" + name, dir + "/" + name);
    for (const char* name : {"d2.img", "d2.img.drive"})
        fs::copy_file(prepared + "/" + std::string(name).replace(0, 2, "d"), dir + "/" + name);
    std::ofstream(dir + "/old.img") << "an older export\n";
    fs::create_symlink("old.img", dir + "/link.img");
    fs::create_symlink("gone/x.img", dir + "/dangling.img");
    fs::create_symlink("d.img", dir + "/drive-link.img");
    ::mkfifo((dir + "/fifo").c_str(), 0644);

    static const char* kOuts[] = {"new.img",     "old.img",        "link.img", "dangling.img",
                                  "/dev/null",   "fifo",           "-",        "d.img",
                                  "d.img.drive", "drive-link.img", "d2.img",   "d2.img.drive"};
    std::string out = kOuts[pick(12)];
    std::set<std::string> named;
    if (out == "new.img" || out == "old.img" || out == "link.img")
        named.insert(out == "link.img" ? "old.img" : out);
    if (out == "d2.img" || out == "d2.img.drive")
        named.insert(out); // when no program holds the drive, it is just a file
    std::string command;
    switch (pick(6)) {
    case 0:
        command = "info d.img";
        break;
    case 1:
        command = "check d.img";
        break;
    case 2:
        command = "export d.img 0 '" + out + "'";
        break;
    case 3:
        command = "export d.img --all '" + out + "'";
        break;
    case 4:
        command = "map d.img '" + out + "'";
        break;
    default:
        command = pick(2) == 0 ? "import d.img 0 part.img" : "import d.img 0 old.img";
        break;
    }
    bool import = command.rfind("import", 0) == 0;
    static const char* kRedirections[] = {
        "",         "",          "", "1<>d.img", ">>d.img", "2>>d.img.drive", ">>d.img.drive",
        "2>>d.img", ">/dev/null"};
    std::string redirection = kRedirections[pick(9)];
    // A program holds d2.img, as a run holds its drive.
    bool held = pick(2) == 0;
    int lock = -1;
    if (held) {
        lock = ::open((dir + "/d2.img").c_str(), O_RDONLY | O_CLOEXEC);
        ::flock(lock, LOCK_EX);
        named.erase("d2.img");
        named.erase("d2.img.drive");
    }
    testing_support::Snapshot before = testing_support::snapshot(root.path());
    // Mostly, the FIFO has a reader that drains it (one that nobody reads is refused after
    // a wait of its own, which the case table covers).
    std::atomic<bool> done{false};
    std::thread reader;
    if (pick(4) != 0) {
        int fifo = ::open((dir + "/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        reader = std::thread([fifo, &done] {
            char buffer[65536];
            while (!done) {
                pollfd poll_fd{fifo, POLLIN, 0};
                if (::poll(&poll_fd, 1, 20) > 0 && ::read(fifo, buffer, sizeof buffer) <= 0)
                    ::usleep(1000);
            }
            ::close(fifo);
        });
    }
    ProcessSetup setup;
    setup.kill_after_ms = 20000;
    std::string line = testing_support::image_tool_binary() + " " + command + " " + redirection;
    auto result = run_process("/bin/bash", {"-c", line}, "", dir, setup);
    done = true;
    if (reader.joinable())
        reader.join();
    if (lock >= 0)
        ::close(lock);
    testing_support::Snapshot after = testing_support::snapshot(root.path());

    Outcome outcome;
    outcome.hung = result.status == 128 + 9;
    static const std::set<int> kStatuses = {0, 1, 64, 65, 74};
    if (kStatuses.count(result.status) == 0)
        outcome.problems.push_back("status " + std::to_string(result.status));
    std::set<std::string> may_change;
    for (const std::string& name : named)
        may_change.insert("work/" + name);
    if (import && result.status == 0)
        may_change.insert("work/d.img");
    for (const std::string& problem :
         testing_support::compare_snapshots(before, after, may_change, may_change))
        outcome.problems.push_back(problem);
    for (std::string& problem : outcome.problems)
        problem +=
            " (vm7400img " + command + " " + redirection + (held ? ", d2.img held" : "") + ")";
    return outcome;
}

TEST(HostScenarios, RandomImageToolScenariosChangeNothingTheyDoNotName) {
    TempDir prepared;
    auto made = run_process(
        utility_binary(),
        {"--drive", "0=d.img", "--geometry", "0=20x2", "--clock", "1984-03-03T14:35:42"},
        testing_support::small_drive_answers(), prepared.path());
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(run_process(testing_support::image_tool_binary(),
                          {"export", "d.img", "0", "part.img"}, "", prepared.path())
                  .status,
              0);
    const char* extra = std::getenv("VM7400_CAMPAIGN_HOST_CASES");
    long count = extra != nullptr ? std::strtol(extra, nullptr, 10) : 40;
    std::mt19937 random(static_cast<unsigned>(testing_support::campaign_cases() + 7401));
    long changed = 0, hangs = 0;
    for (long i = 0; i < count; ++i) {
        Outcome outcome = image_tool_scenario(random, prepared.path());
        hangs += outcome.hung ? 1 : 0;
        changed += outcome.problems.empty() ? 0 : 1;
        for (const std::string& problem : outcome.problems)
            ADD_FAILURE() << "scenario " << i << ": " << problem;
        EXPECT_FALSE(outcome.hung) << "scenario " << i;
    }
    testing_support::report_figure("host-scenarios", count, changed);
    testing_support::report_figure("host-hangs", count, hangs);
}

TEST(HostScenarios, RandomScenariosChangeNothingTheyDoNotName) {
    TempDir prepared;
    auto made = run_process(
        utility_binary(),
        {"--drive", "0=d.img", "--geometry", "0=20x2", "--clock", "1984-03-03T14:35:42"},
        testing_support::small_drive_answers(), prepared.path());
    ASSERT_EQ(made.status, 0) << made.err;
    const char* extra = std::getenv("VM7400_CAMPAIGN_HOST_CASES");
    long count = extra != nullptr ? std::strtol(extra, nullptr, 10) : 40;
    std::mt19937 random(static_cast<unsigned>(testing_support::campaign_cases() + 7400));
    long changed = 0, hangs = 0;
    for (long i = 0; i < count; ++i) {
        Outcome outcome = scenario(random, prepared.path());
        hangs += outcome.hung ? 1 : 0;
        changed += outcome.problems.empty() ? 0 : 1;
        for (const std::string& problem : outcome.problems)
            ADD_FAILURE() << "scenario " << i << ": " << problem;
        EXPECT_FALSE(outcome.hung) << "scenario " << i;
    }
    testing_support::report_figure("host-scenarios", count, changed);
    testing_support::report_figure("host-hangs", count, hangs);
}

} // namespace
