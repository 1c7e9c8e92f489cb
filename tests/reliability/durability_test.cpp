// Preparations killed with SIGKILL at many points: every block of the image holds what it
// held before the run or what the card reported as written (with the one command under way
// at the kill allowed to have landed), and the drive's description is never torn.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "drive/drive_image.h"
#include "support/campaign_report.h"
#include "support/process.h"
#include "support/test_run.h"

namespace {

using testing_support::lines_of;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::utility_binary;

// The answers typed into every run, the reference and the killed ones alike. A trace can be
// checked as a prefix of the reference, and an image block by block, only because both runs get
// the same script and the same fixed clock.
const std::string kScript = "\n\n\n\n100\nFIRST\n100\nSECOND\n\nTHIRD\n\n";
constexpr const char* kClock = "1984-03-03T14:35:42";
constexpr size_t kBlock = 512;
// 306 cylinders of 8 heads with 18 blocks a track make 44064 blocks, so a whole image is 44064 *
// 512 = 22560768 bytes.
constexpr size_t kBlocks = 306 * 8 * 18;

// What a block can be expected to hold at some point of the run: zeros, the format's fill byte,
// the track test's two-byte pattern, or the bytes the reference image ends with.
enum class Content : uint8_t { Zero, Fill, Pattern, Final };

struct Command {
    enum Kind { Other, Format, TrackWrite, BlockWrite } kind = Other;
    size_t block = 0;
    bool last_write_of_block = false; // a block write that leaves the block's final content
};

// Reads the command bytes as two-digit hex fields three columns apart, the first at column 4 of
// the trace line. A line too short for a byte it asks for makes substr or stoul throw.
Command parse(const std::string& line) {
    Command c;
    auto byte = [&](int i) { return std::stoul(line.substr(4 + 3 * i, 2), nullptr, 16); };
    unsigned long opcode = byte(0);
    // The block number is 21 bits: the low five bits of byte 1, then bytes 2 and 3. The mask drops
    // the upper three bits, which are no part of it. Bytes 00 38 40 give 0x3840, block 14400.
    size_t block = ((byte(1) & 0x1F) << 16) | (byte(2) << 8) | byte(3);
    if (opcode == 0x04)
        c.kind = Command::Format;
    else if (opcode == 0x0A && byte(4) == 18)
        c.kind = Command::TrackWrite;
    else if (opcode == 0x0A && byte(4) == 1)
        c.kind = Command::BlockWrite;
    c.block = block;
    return c;
}

// The uninterrupted run. commands[i] is the parsed trace[i], so the number of lines in a killed
// run's trace is also the index of the command that was under way.
struct Reference {
    std::vector<std::string> trace;
    std::vector<Command> commands;
    std::string image;
};

const Reference& reference() {
    static Reference* made = [] {
        // The run's folder goes once its trace and image are read: the reference lives to
        // the program's end, which runs no destructor of it.
        TempDir dir;
        auto* r = new Reference;
        auto result = testing_support::run_process(
            utility_binary(), {"--trace", "t.txt", "--clock", kClock}, kScript, dir.path());
        if (result.status != 0)
            throw std::runtime_error("reference run failed: " + result.err);
        r->trace = lines_of(read_file(dir.file("t.txt")));
        r->image = read_file(dir.file("vm7400-unit0.img"));
        // The last write of a block is known only once the whole trace is read, so a second pass
        // sets the flags. If a block is written at indices 10 and 40, the table ends with 40 and
        // only that command is marked.
        std::vector<size_t> last_write(kBlocks, SIZE_MAX);
        for (size_t i = 0; i < r->trace.size(); ++i) {
            r->commands.push_back(parse(r->trace[i]));
            if (r->commands.back().kind == Command::BlockWrite)
                last_write[r->commands.back().block] = i;
        }
        for (size_t i = 0; i < r->commands.size(); ++i)
            if (r->commands[i].kind == Command::BlockWrite)
                r->commands[i].last_write_of_block = last_write[r->commands[i].block] == i;
        return r;
    }();
    return *made;
}

// Moves the expected content of the drive past one command. Replaying the first n commands over an
// all-zero state gives what each block must hold once n commands have been reported.
void apply(const Command& c, std::vector<Content>& state) {
    switch (c.kind) {
    case Command::Format:
        std::fill(state.begin(), state.end(), Content::Fill);
        break;
    case Command::TrackWrite:
        std::fill(state.begin() + static_cast<long>(c.block),
                  state.begin() + static_cast<long>(c.block + 18), Content::Pattern);
        break;
    case Command::BlockWrite:
        // Only the final content of a block can be taken from the reference image. An earlier
        // single-block write is therefore expected to leave zeros, and a later one replaces that
        // expectation.
        state[c.block] = c.last_write_of_block ? Content::Final : Content::Zero;
        break;
    case Command::Other:
        break;
    }
}

// True only if all 512 bytes match, so a block that is half old and half new fails against either
// content. The image must reach past the end of the block, which kill_at makes sure of by checking
// the size first.
bool holds(const std::string& image, size_t block, Content content) {
    const char* bytes = image.data() + block * kBlock;
    const char* final_bytes = reference().image.data() + block * kBlock;
    for (size_t i = 0; i < kBlock; ++i) {
        char expected = 0;
        switch (content) {
        case Content::Zero:
            expected = 0;
            break;
        case Content::Fill:
            expected = static_cast<char>(0xE5);
            break;
        case Content::Pattern:
            expected = static_cast<char>(i % 2 == 0 ? 0xB6 : 0xD9);
            break;
        case Content::Final:
            expected = final_bytes[i];
            break;
        }
        if (bytes[i] != expected)
            return false;
    }
    return true;
}

struct KillResult {
    size_t completed = 0; // commands the trace reported
    size_t bad_blocks = 0;
    bool description_ok = false;
    bool trace_is_prefix = false;
};

// Runs a preparation, kills it once its trace has `target` lines, and judges the image.
KillResult kill_at(size_t target) {
    TempDir dir;
    std::string input_path = dir.file("input");
    // The temporary stream closes at the end of this statement, so the whole script is in the file
    // before the child opens it.
    std::ofstream(input_path) << kScript;
    std::string trace_path = dir.file("t.txt");
    pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open(input_path.c_str(), O_RDONLY);
        int out = ::open("/dev/null", O_WRONLY);
        // The child moves into the run's directory so that the relative name t.txt is the file the
        // parent polls through trace_path.
        if (in < 0 || out < 0 || ::chdir(dir.path().c_str()) != 0)
            ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        std::string binary = utility_binary();
        ::execl(binary.c_str(), binary.c_str(), "--trace", "t.txt", "--clock", kClock,
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (;;) {
        std::string trace = read_file(trace_path);
        size_t lines = static_cast<size_t>(std::count(trace.begin(), trace.end(), '\n'));
        int status = 0;
        // Target 0 is met at once, so that kill can land before the program has done anything. The
        // waitpid ends the loop if the program finishes or fails before it reaches the target.
        if (lines >= target || ::waitpid(pid, &status, WNOHANG) == pid)
            break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    KillResult result;
    // The trace is read again because the program may have gone on between the last poll and the
    // kill, so completed can be larger than target. A last line without its newline is cut off and
    // counts as not reported.
    std::string trace = read_file(trace_path);
    trace.erase(trace.find_last_of('\n') == std::string::npos ? 0 : trace.find_last_of('\n') + 1);
    std::vector<std::string> lines = lines_of(trace);
    result.completed = lines.size();
    const Reference& ref = reference();
    // The size is compared first because std::equal runs over the whole of lines and would read
    // past a shorter reference trace.
    result.trace_is_prefix = lines.size() <= ref.trace.size() &&
                             std::equal(lines.begin(), lines.end(), ref.trace.begin());

    std::string image_path = dir.file("vm7400-unit0.img");
    if (::access(image_path.c_str(), F_OK) != 0) {
        // Killed before the drive was made: nothing was written, nothing can be lost.
        result.description_ok = true;
        return result;
    }
    sim::Geometry found{};
    bool exists = false;
    std::string error;
    result.description_ok =
        sim::DriveImage::inspect(image_path, nullptr, &found, &exists, &error) && exists;
    std::string image = read_file(image_path);
    // An image of the wrong size counts as wholly bad, and returning here keeps holds from reading
    // beyond its end.
    if (image.size() != kBlocks * kBlock) {
        result.bad_blocks = kBlocks;
        return result;
    }
    std::vector<Content> before(kBlocks, Content::Zero);
    for (size_t i = 0; i < result.completed; ++i)
        apply(ref.commands[i], before);
    // The command after the last reported one may have landed on some of its blocks and not on
    // others, so each block is judged alone and may match either state. With 4 commands reported,
    // commands[4] is the one allowed for.
    std::vector<Content> after = before;
    if (result.completed < ref.commands.size())
        apply(ref.commands[result.completed], after);
    for (size_t b = 0; b < kBlocks; ++b)
        if (!holds(image, b, before[b]) && !(after[b] != before[b] && holds(image, b, after[b])) &&
            !(ref.commands[std::min(result.completed, ref.commands.size() - 1)].kind ==
                  Command::Format &&
              result.completed < ref.commands.size() && holds(image, b, Content::Fill)))
            ++result.bad_blocks;
    return result;
}

TEST(Durability, KilledPreparationsLoseNothingTheCardReported) {
    const Reference& ref = reference();
    // 2 + 4896 + 258 = 5156 commands. The fixed targets below are chosen against this count: 4898
    // is where the two commands per track end, and 5155 is one line short of a whole trace.
    ASSERT_EQ(ref.trace.size(), 2u + 2 * 306 * 8 + 3 * 86);
    std::vector<size_t> targets = {0,    1,    2,    3,    40,   900,  2500, 4000,
                                   4897, 4898, 4930, 4984, 5030, 5100, 5150, 5155};
    // The seed is fixed, so a campaign of a given size kills at the same targets each time. The
    // remainder keeps them within 0 to 5155.
    std::mt19937 random(7400);
    for (long i = 0; i < testing_support::campaign_cases(); ++i)
        targets.push_back(random() % ref.trace.size());
    long lost = 0;
    for (size_t target : targets) {
        KillResult r = kill_at(target);
        EXPECT_TRUE(r.description_ok) << "kill at " << target;
        EXPECT_TRUE(r.trace_is_prefix) << "kill at " << target;
        EXPECT_EQ(r.bad_blocks, 0u)
            << "kill at " << target << " after " << r.completed << " commands";
        if (r.bad_blocks != 0 || !r.description_ok)
            ++lost;
    }
    testing_support::report_figure("kill-points", static_cast<long>(targets.size()), lost);
}

TEST(Durability, TheJudgeSeesADamagedBlock) {
    // A finished run judged against its own reference holds up; with one block changed it
    // does not.
    const Reference& ref = reference();
    std::vector<Content> state(kBlocks, Content::Zero);
    for (const Command& c : ref.commands)
        apply(c, state);
    std::string image = ref.image;
    // Block 14400 is the start of cylinder 100, as a cylinder has 8 * 18 = 144 blocks. The blocks
    // are spread over the drive so that the replayed state is tried in several places.
    for (size_t b : {size_t{0}, size_t{66}, size_t{500}, size_t{14400 + 34}})
        EXPECT_TRUE(holds(image, b, state[b])) << b;
    // One flipped bit in byte 7 of block 500 is the smallest damage there can be, and the judge
    // must still see it.
    image[500 * kBlock + 7] ^= 1;
    EXPECT_FALSE(holds(image, 500, state[500]));
}

} // namespace
