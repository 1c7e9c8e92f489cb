#include "programs/vm7400init/batch_run.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/standard_output.h"
#include "machine/machine.h"
#include "seam/host_console.h"
#include "seam/host_keyboard.h"
#include "seam/machine_setup.h"
#include "seam/session.h"
#include "unit/prepared_look.h"
#include "unit/prepared_unit.h"
#include "utility/params/param_table.h"

namespace platform {

namespace {

constexpr int kPartedStatus = 64;   // the options do not meet the dialogue
constexpr int kSoftwareStatus = 70; // the dialogue asked what the batch never expects
constexpr const char* kRefused = "Wrong input,try again:";
// The size question's own words: "partition size" alone is also on the parameter form
// ("Max partition size"), which stays in the text a later question is looked for in.
constexpr const char* kSizePrompt = " start at cylinder ";

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The screen's text without its control sequences.
std::string plain(const std::string& screen) {
    std::string out;
    for (size_t i = 0; i < screen.size(); ++i) {
        if (screen[i] == '\033' && i + 1 < screen.size() && screen[i + 1] == '[') {
            i += 2;
            while (i < screen.size() && !(screen[i] >= '@' && screen[i] <= '~'))
                ++i;
            continue;
        }
        out += screen[i];
    }
    return out;
}

// The last "(LOW ... HIGH)" of a prompt, as the dialogue wrote it.
bool offered_range(const std::string& text, std::string* low, std::string* high) {
    size_t dots = text.rfind(" ... ");
    if (dots == std::string::npos)
        return false;
    size_t open = text.rfind('(', dots);
    size_t close = text.find(')', dots);
    if (open == std::string::npos || close == std::string::npos)
        return false;
    *low = text.substr(open + 1, dots - open - 1);
    *high = text.substr(dots + 5, close - dots - 5);
    return true;
}

// One progress line a pass on standard error, when it is a terminal: the format with the
// share of its tracks the card has laid down, the verification with its cylinder and head,
// the volumes. A line changes at most 10 times a second; a new pass starts a new line.
class Progress {
  public:
    Progress(std::string prefix, bool quiet)
        : on_(!quiet && ::isatty(2) == 1), prefix_(std::move(prefix)) {}
    ~Progress() { end_line(); }

    void unit(int n) { unit_ = n; }
    void seen(const char* text, size_t length) {
        if (!on_)
            return;
        std::string part(text, length);
        if (contains(part, "Formatting...")) {
            format_done_ = 0;
            show("formatting", true);
        } else if (contains(part, "Verifying"))
            show("verifying", true);
        else if (contains(part, "Initializing"))
            show("writing the volumes", true);
        else if (size_t at = part.find("cyl "); at != std::string::npos) {
            int cylinder = 0, head = 0;
            // The share of the pass: tracks verified of the unit's, as the form has them.
            long heads = vm7400::param_table[vm7400::HEADS].value;
            long tracks = heads * vm7400::param_table[vm7400::CYLINDERS].value;
            if (std::sscanf(part.c_str() + at, "cyl %d, head %d", &cylinder, &head) == 2 &&
                tracks > 0)
                show("verifying " + std::to_string((cylinder * heads + head) * 100 / tracks) +
                         "% (cylinder " + std::to_string(cylinder) + ", head " +
                         std::to_string(head) + ")",
                     false);
        }
    }

    // The card busy with a format: the share of the tracks it has laid down so far.
    void poll_format(const sim::Vm7400Card& card) {
        sim::Vm7400Card::FormatProgress format;
        if (!on_ || !card.format_progress(&format) || format.tracks == 0 ||
            format.done == format_done_)
            return;
        format_done_ = format.done;
        unit_ = format.unit;
        show("formatting " + std::to_string(uint64_t{format.done} * 100 / format.tracks) +
                 "% (track " + std::to_string(format.done) + " of " +
                 std::to_string(format.tracks) + ")",
             false);
    }

  private:
    void show(const std::string& what, bool new_pass) {
        auto now = std::chrono::steady_clock::now();
        if (!new_pass && now - last_ < std::chrono::milliseconds(100))
            return;
        last_ = now;
        if (new_pass)
            end_line();
        std::string text = "vm7400init: " + prefix_ + "unit " + std::to_string(unit_) + ": " + what;
        // A line as wide as the terminal would wrap, and the carriage return that rewrites it
        // goes back to its last row only, leaving the rest on the screen: the line is cut one
        // short of the width the terminal has now (it may have been resized since the last).
        struct winsize size {};
        if (::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && text.size() >= size.ws_col)
            text.resize(size.ws_col - 1u);
        std::string line = "\r\033[K" + text;
        [[maybe_unused]] ssize_t n = ::write(2, line.data(), line.size());
        open_ = true;
    }
    void end_line() {
        if (open_) {
            [[maybe_unused]] ssize_t n = ::write(2, "\n", 1);
            open_ = false;
        }
    }

    bool on_;
    std::string prefix_;
    int unit_ = 0;
    bool open_ = false;
    uint32_t format_done_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

std::unique_ptr<Progress> progress;

void follow_progress(const std::vector<Answer>& answers, const std::string& prefix, bool quiet) {
    progress = std::make_unique<Progress>(prefix, quiet);
    session.on_captured = [&answers](const char* text, size_t length) {
        // The unit is the one whose answers are being read.
        size_t read = session.script_pos;
        int unit = 0;
        size_t offset = 0;
        for (const Answer& a : answers) {
            if (offset >= read)
                break;
            unit = a.unit;
            offset += a.bytes.size();
        }
        progress->unit(unit);
        progress->seen(text, length);
    };
    // The utility reads the card's status over and over while the card formats: each read
    // is a look at how far the format has come.
    session.port_in_hook = [](uint16_t port) {
        if (session.machine == nullptr)
            return uint8_t{0xFF};
        uint8_t value = session.machine->in(port);
        if (progress)
            progress->poll_format(session.machine->card);
        return value;
    };
}

} // namespace

DialogueFollower::DialogueFollower(const std::vector<Answer>& answers) : answers_(answers) {}

void DialogueFollower::attach() {
    std::string script;
    starts_.clear();
    for (const Answer& a : answers_) {
        starts_.push_back(script.size());
        script += a.bytes;
    }
    starts_.push_back(script.size()); // a read here: the dialogue wants more
    marks_.clear();
    next_ = 0;
    session.scripted_input = true;
    session.script = script;
    session.capture_output = true;
    session.stop_at_end_of_input = true;
    session.before_script_read = [this] { before_read(); };
    // The batch enters every unit's parameters itself (the drive's own by default, and its
    // report lists them), so the hint that the card's defaults do not fit the drive is not
    // for its operator.
    session.units_announced = ~0u;
}

void DialogueFollower::before_read() {
    if (next_ < starts_.size() && session.script_pos == starts_[next_]) {
        size_t k = next_++;
        if (!at_answer(k))
            vm7400::exit_program(1); // no answer of the batch's fits: the run stops here
    }
}

std::string DialogueFollower::segment(size_t k) const {
    size_t from = k == 0 ? 0 : marks_[k - 1];
    size_t to = k < marks_.size() ? marks_[k] : session.captured.size();
    return session.captured.substr(from, to - from);
}

std::string DialogueFollower::refusal(size_t k) const {
    const Answer& a = answers_[k];
    std::string low, high;
    std::string prompt = segment(k);
    bool ranged = offered_range(prompt, &low, &high);
    std::string offer = ranged ? low + " ... " + high : "nothing";
    if (a.kind == Answer::Parameter) {
        std::string name = kParameterNames[a.index];
        std::string option = a.option.empty() ? "the drive's " + name : a.option;
        int16_t scale = vm7400::default_param_table[a.index].scale;
        if (ranged && scale > 1)
            offer += " in steps of " + std::to_string(scale);
        return option + ": " + name + " " + a.value + " is refused: the form offers " + offer;
    }
    if (a.kind == Answer::Size)
        return a.option + ": partition " + std::to_string(a.index) + "'s size " + a.value +
               " is refused: the dialogue offers " + offer + " cylinders";
    return "the dialogue refused '" + a.value + "'";
}

bool DialogueFollower::at_answer(size_t k) {
    marks_.push_back(session.captured.size());
    std::string seen = segment(k);
    if (k > 0 && contains(seen, kRefused)) {
        parted_ = refusal(k - 1);
        parted_status_ = kPartedStatus;
    } else if (k == answers_.size() || !contains(seen, answers_[k].prompt.c_str())) {
        // The dialogue asks something else than the answers expect: the plan of the
        // unit whose answers came last is not the dialogue's.
        std::string option;
        if (k < answers_.size() && answers_[k].kind == Answer::Size)
            option = answers_[k].option;
        else if (k > 0)
            option = answers_[k - 1].option;
        if (contains(seen, kSizePrompt)) {
            int partition = 0, cylinder = 0;
            std::string text = plain(seen);
            size_t at = text.rfind("Partition ");
            std::string low, high;
            if (at != std::string::npos)
                std::sscanf(text.c_str() + at, "Partition %d start at cylinder %d", &partition,
                            &cylinder);
            offered_range(text, &low, &high);
            parted_ = option + ": the dialogue asks for partition " + std::to_string(partition) +
                      " from cylinder " + std::to_string(cylinder) + " (it offers " + low +
                      " ... " + high + " cylinders): the list ends before the unit is divided";
            parted_status_ = kPartedStatus;
        } else if (k < answers_.size() && answers_[k].kind == Answer::Size) {
            int n = answers_[k].index;
            parted_ = option + ": the dialogue makes no partition " + std::to_string(n) +
                      ": its plan ends with partition " + std::to_string(n - 1) +
                      " (a unit holds at most 8, and a plan ends when 10 cylinders or fewer "
                      "are left or the next would start past block 65535)";
            parted_status_ = kPartedStatus;
        } else {
            std::string text = plain(seen);
            while (!text.empty() && (text.back() == ' ' || text.back() == '\n'))
                text.pop_back();
            size_t line = text.rfind('\n');
            parted_ = "the dialogue asked otherwise than a batch run expects: '" +
                      (line == std::string::npos ? text : text.substr(line + 1)) + "'" +
                      (k < answers_.size() ? " where it expects '" + answers_[k].prompt + "'"
                                           : std::string(" after the last answer"));
            parted_status_ = kSoftwareStatus;
        }
    }
    return parted_.empty();
}

void DialogueFollower::finish(uint16_t status) {
    session.before_script_read = nullptr;
    // The program ended on its own before every answer was read: the plan the options
    // give went further than the dialogue's.
    // So did a plan that ended before the options' last partition, however the run ended
    // afterwards (a drive error while the volumes are written): the plan asks every size
    // before the first volume is written.
    bool plan_ended = next_ > 0 && next_ < answers_.size() &&
                      answers_[next_].kind == Answer::Size &&
                      answers_[next_ - 1].unit == answers_[next_].unit;
    if (parted_.empty() && (status == 0 || plan_ended) && next_ < answers_.size())
        at_answer(next_);
}

BatchRun::BatchRun(const CommandLine& line, const BatchOptions& options,
                   const std::array<sim::Geometry, 8>& geometries)
    : line_(line), options_(options), geometries_(geometries),
      answers_(batch_answers(options, geometries)) {}

BatchRun::~BatchRun() {
    progress.reset();
}

int BatchRun::check(std::string* error, const std::function<int(std::string*)>& dry_start) {
    // A drive that holds a prepared unit, or of which that cannot be told, is not prepared
    // again unasked.
    for (int unit = 0; unit < 8; ++unit) {
        if (!options_.units[unit].named || options_.force)
            continue;
        const std::string& path = line_.drives[unit].path;
        int refused = refusal(
            unit, img::look_for_prepared_unit(path, &geometries_[unit], sim::kGivenAll), error);
        if (refused >= 0)
            return refused;
    }

    // The whole run on a copy of the machine in memory.
    std::array<std::unique_ptr<sim::DriveImage>, 8> copies;
    std::array<sim::DriveImage*, 8> attached{};
    for (int unit = 0; unit < 8; ++unit) {
        if (line_.drives[unit].path.empty())
            continue;
        copies[unit] =
            sim::DriveImage::in_memory(line_.drives[unit].path, geometries_[unit], error);
        if (!copies[unit])
            return kExitIoError;
        attached[unit] = copies[unit].get();
    }
    auto machine = machine_for(line_, attached);
    machine->card.set_track_time(0); // the copy takes no time of the card's
    begin_session(line_, machine.get());
    DialogueFollower follower(answers_);
    follower.attach();
    RunRecord record(answers_);
    record.attach();
    follow_progress(answers_, "checking on a copy in memory, ", options_.quiet);
    uint16_t status = run_program();
    host_keyboard_line_mode();
    progress.reset();
    follower.finish(status);
    record.finish();
    std::string diagnostics = session.diagnostics;
    int result = status & 0xFF;
    if (host_interrupt_seen()) {
        reset_session();
        error->clear();
        return 1;
    }
    if (!follower.parted().empty()) {
        reset_session();
        *error = follower.parted();
        return follower.parted_status();
    }
    if (options_.dry_run) {
        if (int refused = dry_start ? dry_start(error) : 0; refused != 0) {
            reset_session();
            return refused;
        }
        std::fputs(diagnostics.c_str(), stderr);
        print_report(batch_report({line_, options_, geometries_, record, attached, true, result}));
        reset_session();
        error->clear();
        return result;
    }
    reset_session();
    return -1;
}

int BatchRun::refusal(int unit, const img::PreparedLook& look, std::string* error) const {
    const std::string& path = line_.drives[unit].path;
    if (look.answer == img::Holds::Yes) {
        *error = path + " holds a prepared unit with " + std::to_string(look.partitions) +
                 (look.partitions == 1 ? " partition" : " partitions") +
                 "; give --force to prepare it again";
        return 1;
    }
    if (look.answer == img::Holds::CannotTell) {
        *error = platform::drive_option_error(unit, path, look.why) +
                 "; whether it holds a prepared unit cannot be told" +
                 (look.status == img::kExitProblems ? ": give --force to prepare it anyway" : "");
        return look.status;
    }
    return -1;
}

int BatchRun::look_again(int unit, sim::DriveImage& drive, std::string* error) const {
    if (!options_.units[unit].named || options_.force || drive.created())
        return -1;
    return refusal(unit, img::look_for_prepared_unit(drive), error);
}

int BatchRun::open_screen(const files::FileIdentity* trace, std::string* error) {
    if (options_.screen_path.empty())
        return 0;
    auto taken = [&] {
        std::vector<files::FileIdentity> ids;
        for (const DriveOption& drive : line_.drives) {
            if (drive.path.empty())
                continue;
            ids.push_back(files::identify(drive.path));
            ids.push_back(files::identify(sim::DriveImage::description_path(drive.path)));
        }
        if (trace != nullptr)
            ids.push_back(*trace);
        return ids;
    };
    auto refused = [&](const files::FileIdentity& screen) {
        for (const files::FileIdentity& id : taken())
            if (files::same_file(id, screen)) {
                *error = "--screen " + options_.screen_path + " is another file of this run";
                return true;
            }
        return false;
    };
    // An existing file is looked at before it is opened (the trace is held already), and
    // again once the screen file is there: a drive's file not made yet may be at its name.
    if (refused(files::identify(options_.screen_path)))
        return kExitUsage;
    screen_ = std::make_unique<TraceFile>();
    if (!screen_->open(options_.screen_path, error, !options_.dry_run)) {
        *error = "--screen " + *error;
        return kExitIoError;
    }
    return refused(screen_->identity()) ? kExitUsage : 0;
}

void BatchRun::abandon() {
    if (screen_)
        screen_->abandon();
}

bool BatchRun::begin(std::string* error) {
    if (screen_ && !screen_->begin(error)) {
        *error = "--screen " + *error;
        return false;
    }
    follower_ = std::make_unique<DialogueFollower>(answers_);
    follower_->attach();
    record_ = std::make_unique<RunRecord>(answers_);
    record_->attach();
    follow_progress(answers_, "", options_.quiet);
    return true;
}

int BatchRun::finish(uint16_t status) {
    progress.reset();
    follower_->finish(status);
    record_->finish();
    std::fputs(session.diagnostics.c_str(), stderr);
    std::fflush(stderr);
    int failure = 0;
    if (screen_) {
        screen_->write_line(session.captured);
        if (screen_->error() != 0) {
            host_report(options_.screen_path +
                        ": the screen could not be written: " + std::strerror(screen_->error()));
            failure = kExitIoError;
        }
    }
    if (!follower_->parted().empty())
        host_report("the drive answered otherwise than its copy in memory: " + follower_->parted());
    return failure;
}

void BatchRun::report(int status, const std::array<sim::DriveImage*, 8>& drives) {
    if (!host_interrupt_seen())
        print_report(batch_report({line_, options_, geometries_, *record_, drives, false, status}));
}

} // namespace platform
