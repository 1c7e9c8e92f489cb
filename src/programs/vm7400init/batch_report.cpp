/*
 * Follows a batch run while its scripted answers are read, then turns what it noted, together with
 * what the drives hold, into a text or JSON report. attach() hooks the session's script reading;
 * from then on the script position tells when a new unit begins, and the utility's results for the
 * unit before are copied out of its globals. finish() does the same for the last unit, so it
 * belongs after the run and before batch_report(), which reads that record. batch_report() also
 * reads each prepared unit back from its drive, and print_report() sends the text to standard
 * output.
 */
#include "programs/vm7400init/batch_report.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>

#include "files/file_names.h"
#include "files/standard_output.h"
#include "seam/session.h"
#include "unit/fat_names.h"
#include "unit/unit_schema.h"
#include "utility/params/param_table.h"
#include "utility/surface/bad_tracks.h"

namespace platform {

namespace {

using Json = nlohmann::ordered_json;

// Walks the chain through next_bad_track until null, so an empty list counts as 0.
int listed(const vm7400::BadTrack* list) {
    int n = 0;
    for (const vm7400::BadTrack* b = list; b != nullptr; b = vm7400::next_bad_track(b))
        ++n;
    return n;
}

// The plan's notes of a unit, in the batch's words: the same facts as the dialogue's notes
// below its summary, with the option that changes them where the dialogue names an answer.
std::vector<std::string> unit_notes(const UnitRun& run, int recovered, int not_recovered) {
    std::vector<std::string> notes;
    if (recovered > 0)
        notes.push_back(recovered == 1
                            ? "1 bad track is served by an alternate"
                            : std::to_string(recovered) + " bad tracks are served by alternates");
    if (not_recovered > 0)
        notes.push_back(not_recovered == 1
                            ? "1 bad track is not recovered: no data is kept on it"
                            : std::to_string(not_recovered) +
                                  " bad tracks are not recovered: no data is kept on them");
    // The remaining notes rest on run.notes, which take() fills only once the partition question
    // was answered; before that there is no plan to tell of.
    if (!run.plan_done)
        return notes;
    const vm7400::UnitNotes& n = run.notes;
    // The second bound stops the loop at MAX_PARTITIONS even when the count is larger.
    for (int i = 0; i < n.not_made_count && i < vm7400::MAX_PARTITIONS; ++i)
        notes.push_back("partition " + std::to_string(n.not_made[i].partition) +
                        " is not made: cylinder " + std::to_string(n.not_made[i].cylinder) +
                        ", head " + std::to_string(n.not_made[i].head) +
                        " in its system area is bad");
    if (n.unused_reason == vm7400::UNUSED_NONE)
        return notes;
    // With first and last both 304 this reads "cylinder 304 is not used: "; with 301 and 304,
    // "cylinders 301 to 304 are not used: ". The switch below adds the reason to it.
    std::string line = n.unused_first == n.unused_last
                           ? "cylinder " + std::to_string(n.unused_first) + " is not used: "
                           : "cylinders " + std::to_string(n.unused_first) + " to " +
                                 std::to_string(n.unused_last) + " are not used: ";
    switch (n.unused_reason) {
    case vm7400::UNUSED_ONE_PARTITION:
        line += "a partition holds at most " + std::to_string(n.largest_partition) +
                " cylinders; give --partitions to divide the unit";
        break;
    case vm7400::UNUSED_BLOCK_LIMIT:
        line += "a volume there would pass block 65535";
        break;
    case vm7400::UNUSED_EIGHT_PARTITIONS:
        line += "a unit holds at most 8 partitions";
        break;
    // Takes every reason not named above, so a new reason needs its own case or it is reported
    // with this text.
    default:
        line += "a plan ends when 10 or fewer are left";
        break;
    }
    notes.push_back(line);
    return notes;
}

// How the options' words were taken: sizes in KiB, MiB or a percentage as whole cylinders,
// labels in upper case.
std::vector<std::string> taken_notes(const BatchUnit& u, const sim::Geometry& drive) {
    std::vector<std::string> notes;
    // The sizes are worked out from the values the form takes, not from the drive's geometry
    // alone, because parameters given as options change the bytes in a cylinder.
    std::array<int, kParameterCount> values = unit_parameters(u, drive);
    long cylinder_bytes = unit_cylinder_bytes(values);
    for (size_t i = 0; i < u.partitions.size(); ++i) {
        const BatchPartition& p = u.partitions[i];
        std::string which = u.one_partition ? "the partition" : "partition " + std::to_string(i);
        const PartitionSize& size = p.size;
        // With cylinders of 34816 bytes, 1000KiB is 1024000 bytes, a little over 29 cylinders, so
        // the note says 30 cylinders and 1044480 bytes. Sizes given in cylinders, or as the rest,
        // are not converted and get no note.
        if (size.kind == PartitionSize::KiB || size.kind == PartitionSize::MiB) {
            int cylinders = size_cylinders(size, values[vm7400::CYLINDERS], cylinder_bytes);
            notes.push_back(which + ": " + size.text + " rounded up to " +
                            std::to_string(cylinders) + " whole cylinders (" +
                            std::to_string(long{cylinders} * cylinder_bytes) + " bytes)");
        } else if (size.kind == PartitionSize::Percent) {
            // For example, 50 percent of 305 cylinders is 152.5 and is noted as 152 of 305.
            notes.push_back(
                which + ": " + size.text + " taken as " +
                std::to_string(size_cylinders(size, values[vm7400::CYLINDERS], cylinder_bytes)) +
                " of " + std::to_string(values[vm7400::CYLINDERS]) + " cylinders (rounded down)");
        }
        if (p.label != p.label_given)
            notes.push_back(which + ": the label '" + p.label_given + "' is written as '" +
                            p.label + "' (volume labels are upper case)");
    }
    return notes;
}

// Whether the script has been read past the start of the unit's answer of this kind.
bool read_past(const std::vector<Answer>& answers, const std::vector<size_t>& starts, int unit,
               Answer::Kind kind) {
    // The first answer of this kind for the unit decides. The comparison is strict: for an answer
    // starting at offset 40, position 40 means it is still to be read, and 41 that reading has
    // begun. A unit without such an answer gives false. `starts` must run parallel to `answers`,
    // as attach() builds it.
    for (size_t k = 0; k < answers.size(); ++k)
        if (answers[k].unit == unit && answers[k].kind == kind)
            return session.script_pos > starts[k];
    return false;
}

} // namespace

// Resets the record and puts itself in front of the session's hook. The hook keeps a pointer to
// this object, so the record must stay alive and in place as long as the hook can be called.
void RunRecord::attach() {
    starts_.clear();
    size_t offset = 0;
    // Each start is the sum of the lengths before it: answers of 2, 4 and 1 bytes start at 0, 2
    // and 6. These offsets are compared with session.script_pos, so the script must be these same
    // bytes joined in this order.
    for (const Answer& a : answers_) {
        starts_.push_back(offset);
        offset += a.bytes.size();
    }
    units_ = {};
    current_ = -1;
    screen_mark_ = 0;
    // A hook already set is kept by value and called after before_read(), so an earlier follower
    // goes on working.
    std::function<void()> follower = session.before_script_read;
    session.before_script_read = [this, follower] {
        before_read();
        if (follower)
            follower();
    };
}

// Copies the results of a unit whose part has ended. It must run before the next unit's work
// replaces the utility's globals, and while screen_mark_ still points to where this unit's screen
// output began.
void RunRecord::take(int unit) {
    UnitRun& u = units_[static_cast<size_t>(unit)];
    u.ended = true;
    // The utility's lists and counts are those of the last verification that ran: they are
    // this unit's only once its own began, which it announces on the screen when the card
    // has done the format (a format that fails ends the program before it).
    u.verified = read_past(answers_, starts_, unit, Answer::Enter) &&
                 session.captured.find("Verifying", screen_mark_) != std::string::npos;
    u.plan_done = read_past(answers_, starts_, unit, Answer::PartitionQuestion);
    // Without a verification of its own the unit keeps its cleared counts, so an earlier unit's
    // bad tracks are not reported as its own.
    if (u.verified) {
        u.listed = listed(vm7400::bad_track_list) + listed(vm7400::unrecovered_list);
        u.recovered = vm7400::recovered_count;
    }
    if (u.plan_done)
        u.notes = vm7400::unit_notes;
}

// Runs before each read of the script and acts only when the position is exactly at the start of a
// unit question; at other positions it changes nothing.
void RunRecord::before_read() {
    for (size_t k = 0; k < answers_.size(); ++k) {
        if (session.script_pos != starts_[k] || answers_[k].kind != Answer::UnitQuestion)
            continue;
        // A unit's first answer: the part of the unit before it has ended.
        int unit = answers_[k].unit;
        if (unit != current_) {
            // The ended unit is taken before screen_mark_ moves, since take() searches the screen
            // text from the old mark. Moving the mark first would hide that unit's "Verifying".
            if (current_ >= 0 && !units_[static_cast<size_t>(current_)].ended)
                take(current_);
            current_ = unit;
            screen_mark_ = session.captured.size();
            units_[static_cast<size_t>(unit)].began = true;
        }
    }
}

// No further unit question closes the last unit, so it is taken here. The `ended` flag makes a
// second call do nothing, and so does a run in which no unit began.
void RunRecord::finish() {
    if (current_ >= 0 && !units_[static_cast<size_t>(current_)].ended)
        take(current_);
}

// Builds the text and the JSON in one pass over the named units and picks one of them at the end,
// so both tell of the same facts.
std::string batch_report(const ReportRun& run) {
    Json units = Json::array();
    std::ostringstream text;
    if (run.dry_run)
        text << "dry run: nothing was written; the run would make:\n";
    for (int unit = 0; unit < 8; ++unit) {
        const BatchUnit& u = run.options.units[unit];
        if (!u.named)
            continue;
        const std::string& path = run.line.drives[unit].path;
        const sim::Geometry& g = run.geometries[unit];
        Json j = {{"unit", unit}};
        text << "unit " << unit << " (" << files::quoted(path) << "): " << g.cylinders
             << (g.cylinders == 1 ? " cylinder, " : " cylinders, ") << g.heads
             << (g.heads == 1 ? " head, " : " heads, ") << g.sector_size << "-byte sectors\n";
        std::unique_ptr<img::PreparedUnit> prepared;
        img::Failure failure;
        // `prepared` stays null both when the unit has no drive and when the drive cannot be read
        // as a prepared unit; only in the second case does `failure` have something to tell, which
        // the notes use below.
        if (sim::DriveImage* drive = run.drives[unit])
            prepared = img::PreparedUnit::over(*drive, &failure);
        Json document;
        if (prepared) {
            // Every track was verified a moment ago: the unit is read back for what it holds,
            // not for sectors the host cannot read.
            img::UnitFindings findings = img::validate_unit(*prepared, -1, true, false);
            document = img::unit_document(*prepared, findings);
        }
        // A document left null has no items, so the unit then keeps only its number and the "run"
        // part added below.
        for (auto& [key, value] : document.items())
            j[key] = value;

        // The parameters the drive holds.
        const Json& parameters = prepared ? document["parameters"] : Json();
        if (parameters.is_object()) {
            text << "  parameters:";
            // One row index serves both name tables, so kParameterNames and kUnitParameterNames
            // must keep the same order.
            for (int row = 0; row < kParameterCount; ++row)
                text << (row == 0 ? " " : ", ") << kParameterNames[row] << " "
                     << parameters[img::kUnitParameterNames[row]];
            text << "\n";
        } else {
            text << "  parameters: none (no parameter sector)\n";
        }

        // The bad tracks the verification found, those the description keeps.
        const UnitRun& record = run.record.unit(unit);
        sim::DriveImage* drive = run.drives[unit];
        int recovered = drive && record.verified ? static_cast<int>(drive->alternates().size()) : 0;
        int not_recovered = record.listed;
        // Stays null in the JSON when the unit was not verified, which keeps that apart from a
        // verification that found 0. With 3 alternates and 1 listed track, found is 4.
        Json found = nullptr;
        if (record.verified) {
            found = {{"found", recovered + not_recovered},
                     {"recovered", recovered},
                     {"not_recovered", not_recovered}};
            text << "  bad tracks: " << recovered + not_recovered << " found, " << recovered
                 << " recovered, " << not_recovered << " not recovered\n";
        } else {
            text << "  bad tracks: not verified\n";
        }
        if (drive) {
            for (const auto& [bad, alternate] : drive->alternates())
                text << "    cylinder " << bad.cylinder << ", head " << bad.head
                     << ": alternate cylinder " << alternate.cylinder << ", head " << alternate.head
                     << "\n";
            for (const sim::Track& bad : drive->unrecovered())
                text << "    cylinder " << bad.cylinder << ", head " << bad.head
                     << ": no alternate\n";
        }
        // The partitions the parameter sector records, and those of them the run did not
        // make (a bad track without an alternate in the system area: nothing is written).
        Json not_made = Json::array();
        for (int i = 0;
             record.plan_done && i < record.notes.not_made_count && i < vm7400::MAX_PARTITIONS; ++i)
            not_made.push_back(record.notes.not_made[i].partition);
        if (prepared) {
            for (const Json& p : document["partitions"]) {
                text << "  partition " << p["number"] << ": start " << p["start_cylinder"]
                     << ", size " << p["cylinders"];
                // JSON numbers compare by value, so the differing integer types do not matter. A
                // partition not made ends its line here, without label or cluster counts.
                if (std::find(not_made.begin(), not_made.end(), p["number"]) != not_made.end()) {
                    text << ": not made\n";
                    continue;
                }
                text << ", label ";
                if (p["label"].is_string())
                    text << "'" << img::shown_name(p["label"].get<std::string>()) << "'\n";
                else
                    text << "unreadable\n";
                if (run.options.verbose && p["clusters"].is_number())
                    text << "    " << p["sectors"] << " sectors, " << p["clusters"]
                         << " clusters of " << p["sectors_per_cluster"]
                         << " sectors: " << p["free_clusters"] << " free, " << p["bad_clusters"]
                         << " bad\n";
            }
            if (run.options.verbose)
                for (const Json& problem : document["problems"])
                    text << "  check: " << img::shown_name(problem.get<std::string>()) << "\n";
        }
        std::vector<std::string> notes = taken_notes(u, g);
        for (const std::string& note : unit_notes(record, recovered, not_recovered))
            notes.push_back(note);
        // Only a drive that is present but could not be read back gets this note.
        if (!prepared && drive)
            notes.push_back("the drive cannot be read back: " + failure.message);
        Json notes_json = Json::array();
        // Notes can carry words as the operator gave them, so each output has its own conversion:
        // json_text for the document, shown_name for the text.
        for (const std::string& note : notes) {
            notes_json.push_back(img::json_text(note));
            text << "  note: " << img::shown_name(note) << "\n";
        }
        j["run"] = {{"bad_tracks", found}, {"not_made", not_made}, {"notes", notes_json}};
        units.push_back(j);
    }
    text << "status " << run.status << "\n";
    // Quiet empties only the text report; a JSON document asked for is returned all the same.
    if (!run.options.json)
        return run.options.quiet ? "" : text.str();
    Json document = {{"schema", img::kUnitSchema},
                     {"dry_run", run.dry_run},
                     {"status", run.status},
                     {"units", units}};
    // dump throws on a string that is not valid UTF-8, so text added to the document must be
    // converted first.
    return document.dump(2) + "\n";
}

// errno is cleared first so that an old value is not taken for the cause; if the failure sets
// none, EIO stands in. The flush is checked too, because buffered output may fail only then.
void print_report(const std::string& report) {
    errno = 0;
    if (std::fwrite(report.data(), 1, report.size(), stdout) != report.size() ||
        std::fflush(stdout) != 0)
        files::note_output_error(errno != 0 ? errno : EIO);
}

} // namespace platform
