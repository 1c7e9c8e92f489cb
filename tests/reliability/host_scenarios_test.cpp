// Random host scenarios for the campaign: closed descriptors, files planted at the names a
// run may touch, symbolic links to files elsewhere, long and odd paths, trace names, Ctrl-C
// at random times and a second run on the same drive at once. After each, no file the run
// does not name may have changed or appeared, and the named image changed only in blocks
// that the trace says were written. The same for vm7400img, with OUT of every kind and the
// standard descriptors on the drive's files.
//
// And vm7400img on drives crafted as a careless or hostile user leaves them: each command
// on a prepared drive, sound or with a changed parameter sector, FAT or description, with
// OUT of every kind, standard output and error on the drive's files or closed, and the
// drive held by another program. After each, no file changed that the command may not
// change, and a drive in which check finds a fault was not written at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "support/campaign_report.h"
#include "support/host_files.h"
#include "support/image_tool.h"
#include "support/process.h"
#include "support/test_run.h"

namespace {

namespace fs = std::filesystem;
using testing_support::image_tool_binary;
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

// Reads a FIFO until told to stop, so that a program writing to it never waits.
class FifoDrain {
  public:
    explicit FifoDrain(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {
        thread_ = std::thread([this] {
            char buffer[65536];
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) > 0 && ::read(fd_, buffer, sizeof buffer) < 0)
                    break;
            }
        });
    }
    ~FifoDrain() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    FifoDrain(const FifoDrain&) = delete;
    FifoDrain& operator=(const FifoDrain&) = delete;

  private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct ToolOutcome {
    bool hung = false;
    bool faulty_drive_written = false; // check found a fault, and a write left one
    std::vector<std::string> problems;
};

ToolOutcome tool_scenario(std::mt19937& random, const std::string& prepared) {
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    TempDir root;
    std::string dir = root.file("work"), outside = root.file("outside");
    fs::create_directory(dir);
    fs::create_directory(outside);
    std::ofstream(outside + "/victim") << "outside the run\n";
    std::ofstream(dir + "/notes.txt") << "notes\n";
    for (const char* name : {"d.img", "d.img.drive", "p0.img"})
        fs::copy_file(prepared + "/" + name, dir + "/" + name);
    fs::copy_file(prepared + "/d.img", dir + "/other.img");
    fs::copy_file(prepared + "/d.img.drive", dir + "/other.img.drive");

    // The drive as it came, or crafted.
    std::string image = dir + "/d.img";
    std::string craft; // what was done to it, for the report
    auto crafted_line = [&]() {
        auto c = [&] { return std::to_string(pick(22)); };
        auto h = [&] { return std::to_string(pick(3)); };
        switch (pick(5)) {
        case 0:
        case 1:
            return "alternate " + c() + " " + h() + " " + c() + " " + h() + "\n";
        case 2:
            return "bad " + c() + " " + h() + "\n";
        case 3:
            return std::string("cylinders 21\n");
        default:
            return std::string("alternate 1 0 19 1\nalternate 2 0 19 1\n");
        }
    };
    switch (pick(8)) {
    case 0:   // the parameter sector of block 0
    case 1: { // the FATs, the root directory, the first data blocks
        bool sector = pick(2) == 0;
        for (int i = sector ? 1 : pick(4) + 1; i > 0; --i) {
            size_t at = sector ? static_cast<size_t>(pick(512))
                               : kBlock + static_cast<size_t>(pick(90 * 512));
            int value = pick(256);
            testing_support::patch_file(image, at, std::string(1, static_cast<char>(value)));
            craft += " byte " + std::to_string(at) + "=" + std::to_string(value);
        }
        break;
    }
    case 2:
    case 3: {
        std::string lines;
        for (int i = pick(3) + 1; i > 0; --i)
            lines += crafted_line();
        std::ofstream(dir + "/d.img.drive", std::ios::app) << lines;
        craft += " description +" + lines;
        break;
    }
    default:
        break;
    }

    // The command and its OUT.
    std::string drive = "d.img";
    std::vector<std::string> args;
    std::set<std::string> may_change;
    std::unique_ptr<FifoDrain> drain;
    bool lock_drive = pick(6) == 0;
    std::string out;
    int out_kind = pick(11);
    switch (out_kind) {
    case 0:
        out = "out.img";
        may_change.insert("work/out.img");
        break;
    case 1:
        out = "exist.img";
        std::ofstream(dir + "/exist.img") << "an older export\n";
        ::chmod((dir + "/exist.img").c_str(), 0600);
        may_change.insert("work/exist.img");
        break;
    case 2: // followed to its target, as cp follows it
        out = "link.img";
        fs::create_symlink("../outside/victim", dir + "/link.img");
        may_change.insert({"work/link.img", "outside/victim"});
        break;
    case 3:
        out = "dangling.img";
        fs::create_symlink("../outside/missing", dir + "/dangling.img");
        break;
    case 4:
        out = "/dev/null";
        break;
    case 5:
        out = "fifo";
        ::mkfifo((dir + "/fifo").c_str(), 0644);
        drain = std::make_unique<FifoDrain>(dir + "/fifo");
        break;
    case 6:
        out = "d.img";
        break;
    case 7:
        out = "d.img.drive";
        break;
    case 8:
        out = "to-drive.img";
        fs::create_symlink("d.img", dir + "/to-drive.img");
        break;
    case 9:
        out = "-";
        may_change.insert("work/-"); // a file of that name, where "-" is not standard output
        break;
    default: // another drive's image as OUT, held by a run when lock_drive
        drive = "other.img";
        out = "d.img";
        if (!lock_drive)
            may_change.insert("work/d.img");
        break;
    }
    std::string in_name = pick(4) == 0 ? (pick(2) ? "d.img" : "other.img.drive") : "p0.img";
    switch (pick(8)) {
    case 0:
        args = {"info", drive};
        break;
    case 1:
        args = {"info", drive, "--json"};
        break;
    case 2:
        args = pick(2) ? std::vector<std::string>{"check", drive}
                       : std::vector<std::string>{"check", drive, "0"};
        break;
    case 3:
    case 4:
        args = {"export", drive, "0", out};
        break;
    case 5:
        args = {"export", drive, "--all", out};
        break;
    case 6:
        args = {"map", drive, out};
        break;
    default:
        args = {"import", drive, "0", in_name};
        break;
    }
    bool writes_out = args[0] == "export" || args[0] == "map";
    if (!writes_out)
        may_change.clear();
    bool lock_held = lock_drive && drive == "d.img";

    // Standard output and error: captured, closed, or pointed at a drive's file.
    ProcessSetup setup;
    setup.kill_after_ms = 20000;
    switch (pick(10)) {
    case 0:
        setup.stdout_file = "d.img"; // 1<>d.img
        setup.stdout_flags = O_RDWR;
        break;
    case 1:
        setup.stdout_file = "d.img"; // >>d.img
        setup.stdout_flags = O_WRONLY | O_APPEND;
        break;
    case 2:
        setup.stderr_file = "d.img.drive"; // 2>>d.img.drive
        setup.stderr_flags = O_WRONLY | O_APPEND;
        break;
    case 3:
        setup.stdout_file = "out.txt";
        setup.stdout_flags = O_WRONLY | O_CREAT | O_TRUNC;
        may_change.insert("work/out.txt");
        break;
    case 4:
        setup.close_stdout = true;
        break;
    case 5:
        setup.close_stderr = true;
        break;
    default:
        break;
    }

    // A descriptor on the files of a drive that is not this run's and that nobody holds is
    // the caller's own redirection into a file, as into any other.
    if (drive == "other.img" && !lock_drive) {
        if (setup.stdout_file == "d.img")
            may_change.insert("work/d.img");
        if (setup.stderr_file == "d.img.drive")
            may_change.insert("work/d.img.drive");
    }
    // What check says of the drive before: a fault, and the drive must not be written.
    auto checked = run_process(image_tool_binary(), {"check", drive}, "", dir);
    bool sound = checked.status == 0;
    // An import may write a drive whose faults are all of the volume it replaces (a
    // killed import's, say); it must then leave one that check passes.
    if (args[0] == "import" && checked.status != 74 && !lock_held)
        may_change.insert("work/" + drive);

    testing_support::Snapshot before = testing_support::snapshot(root.path());
    int lock_fd = -1;
    if (lock_drive) {
        // What a vm7400init run holds on its drive.
        lock_fd = ::open((dir + "/d.img").c_str(), O_RDWR | O_CLOEXEC);
        if (lock_fd >= 0)
            ::flock(lock_fd, LOCK_EX | LOCK_NB);
    }
    auto result = run_process(image_tool_binary(), args, "", dir, setup);
    if (lock_fd >= 0)
        ::close(lock_fd);
    drain.reset();
    testing_support::Snapshot after = testing_support::snapshot(root.path());

    ToolOutcome outcome;
    outcome.hung = result.status == 128 + 9;
    static const std::set<int> kStatuses = {0, 1, 64, 65, 74};
    if (kStatuses.count(result.status) == 0)
        outcome.problems.push_back("status " + std::to_string(result.status));
    for (const std::string& problem :
         testing_support::compare_snapshots(before, after, may_change, may_change))
        outcome.problems.push_back(problem);
    std::string drive_path = "work/" + drive;
    if (!sound && before.at(drive_path) != after.at(drive_path) &&
        run_process(image_tool_binary(), {"check", drive}, "", dir).status != 0) {
        outcome.faulty_drive_written = true;
        outcome.problems.push_back("check found a fault, and " + drive +
                                   " was written and still has one");
    }
    if (!outcome.problems.empty()) {
        std::string line = "vm7400img";
        for (const std::string& arg : args)
            line += " " + arg;
        if (!setup.stdout_file.empty())
            line += " 1>" + setup.stdout_file;
        if (!setup.stderr_file.empty())
            line += " 2>>" + setup.stderr_file;
        if (lock_drive)
            line += " (d.img held)";
        if (!craft.empty())
            line += ", crafted:" + craft;
        line += ", status " + std::to_string(result.status) +
                ", check before: " + std::to_string(checked.status);
        for (std::string& problem : outcome.problems)
            problem += " (" + line + ")";
    }
    return outcome;
}

// A small prepared drive, d.img in `dir`.
void prepare_small_drive(const std::string& dir) {
    auto made = run_process(
        utility_binary(),
        {"--drive", "0=d.img", "--geometry", "0=20x2", "--clock", "1984-03-03T14:35:42"},
        testing_support::small_drive_answers(), dir);
    ASSERT_EQ(made.status, 0) << made.err;
}

// Random scenarios drawn by `one` from a generator seeded with `seed` and the campaign's
// cases, as many as VM7400_CAMPAIGN_HOST_CASES says (40 if it says nothing): each one's
// problems fail the test, and what changed and what hung is reported.
void run_host_scenarios(unsigned seed, const std::function<Outcome(std::mt19937&)>& one) {
    const char* extra = std::getenv("VM7400_CAMPAIGN_HOST_CASES");
    long count = extra != nullptr ? std::strtol(extra, nullptr, 10) : 40;
    std::mt19937 random(static_cast<unsigned>(testing_support::campaign_cases() + seed));
    long changed = 0, hangs = 0;
    for (long i = 0; i < count; ++i) {
        Outcome outcome = one(random);
        hangs += outcome.hung ? 1 : 0;
        changed += outcome.problems.empty() ? 0 : 1;
        for (const std::string& problem : outcome.problems)
            ADD_FAILURE() << "scenario " << i << ": " << problem;
        EXPECT_FALSE(outcome.hung) << "scenario " << i;
    }
    testing_support::report_figure("host-scenarios", count, changed);
    testing_support::report_figure("host-hangs", count, hangs);
}

TEST(HostScenarios, RandomImageToolScenariosChangeNothingTheyDoNotName) {
    TempDir prepared;
    ASSERT_NO_FATAL_FAILURE(prepare_small_drive(prepared.path()));
    ASSERT_EQ(run_process(testing_support::image_tool_binary(),
                          {"export", "d.img", "0", "part.img"}, "", prepared.path())
                  .status,
              0);
    run_host_scenarios(
        7401, [&](std::mt19937& random) { return image_tool_scenario(random, prepared.path()); });
}

TEST(HostScenarios, RandomScenariosChangeNothingTheyDoNotName) {
    TempDir prepared;
    ASSERT_NO_FATAL_FAILURE(prepare_small_drive(prepared.path()));
    run_host_scenarios(7400,
                       [&](std::mt19937& random) { return scenario(random, prepared.path()); });
}

TEST(HostScenarios, RandomImageToolScenariosChangeNothingTheyMayNot) {
    TempDir prepared;
    ASSERT_NO_FATAL_FAILURE(prepare_small_drive(prepared.path()));
    auto exported =
        run_process(image_tool_binary(), {"export", "d.img", "0", "p0.img"}, "", prepared.path());
    ASSERT_EQ(exported.status, 0) << exported.err;
    const char* extra = std::getenv("VM7400_CAMPAIGN_TOOL_CASES");
    long count = extra != nullptr ? std::strtol(extra, nullptr, 10) : 60;
    std::mt19937 random(static_cast<unsigned>(testing_support::campaign_cases() + 7401));
    long changed = 0, hangs = 0, faulty = 0;
    for (long i = 0; i < count; ++i) {
        ToolOutcome outcome = tool_scenario(random, prepared.path());
        hangs += outcome.hung ? 1 : 0;
        faulty += outcome.faulty_drive_written ? 1 : 0;
        changed += outcome.problems.empty() ? 0 : 1;
        for (const std::string& problem : outcome.problems)
            ADD_FAILURE() << "scenario " << i << ": " << problem;
        EXPECT_FALSE(outcome.hung) << "scenario " << i;
    }
    testing_support::report_figure("tool-scenarios", count, changed);
    testing_support::report_figure("tool-hangs", count, hangs);
    testing_support::report_figure("tool-faulty-writes", count, faulty);
}

} // namespace
