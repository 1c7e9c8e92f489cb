/*
 * Plays a disk controller card as a phase machine driven by its ports and its DMA channel.
 * write_data() gathers command bytes until cdb_wanted_ are in; execute() then opens a data phase,
 * starts a format or fails. Data passes through data_ with data_pos_ as the shared cursor, by port
 * or by DMA, and data_phase_done() takes over when data_length_ is reached. Success and failure
 * both end in complete(), which offers the status byte and emits the command's record. Reading
 * that byte in read_data() makes the card ready for the next command.
 */
#include "machine/vm7400_card.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace sim {

namespace {

// Puts a space between bytes but none at the ends: 0x08, 0x2F become "08 2F", and an empty vector
// appends nothing.
void append_hex(std::string& text, const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
}

} // namespace

Vm7400Card::Vm7400Card() = default;

Vm7400Card::~Vm7400Card() {
    // A command still open here never offered its status; its record goes out now instead of being
    // lost.
    finish_trace();
}

void Vm7400Card::attach(int unit, DriveImage* drive) {
    units_.at(unit).drive = drive;
}

// The track is a physical one, because defects are looked up after alternates are applied: a track
// that has been given an alternate no longer meets its own defect. A second defect on the same
// track replaces the first.
void Vm7400Card::add_defect(int unit, Track track, Defect defect) {
    units_.at(unit).defects[track] = defect;
}

std::string Vm7400Card::format_record(const CommandRecord& record) {
    std::string line = "cdb=";
    append_hex(line, record.cdb);
    if (!record.out.empty()) {
        line += " out=";
        append_hex(line, record.out);
    }
    if (!record.in.empty()) {
        line += " in=";
        append_hex(line, record.in);
    }
    if (record.dma_out > 0)
        line += " dma-out=" + std::to_string(record.dma_out);
    if (record.dma_in > 0)
        line += " dma-in=" + std::to_string(record.dma_in);
    line += " status=";
    // begin_command() sets -1, so a negative value means that complete() was never reached; status
    // 0x00 prints as "00".
    if (record.status < 0) {
        line += "--";
    } else {
        std::vector<uint8_t> status{static_cast<uint8_t>(record.status)};
        append_hex(line, status);
    }
    return line;
}

// A sink takes the line in place of the trace file, while the log is kept independently of both.
// Clearing record_open_ stops begin_command() and finish_trace() from emitting the same command
// twice.
void Vm7400Card::emit(CommandRecord& record) {
    if (trace_sink_) {
        trace_sink_(format_record(record) + "\n");
    } else if (trace_ != nullptr) {
        std::string line = format_record(record) + "\n";
        std::fputs(line.c_str(), trace_);
        std::fflush(trace_);
    }
    if (keep_log_)
        log_.push_back(record);
    record_open_ = false;
}

void Vm7400Card::finish_trace() {
    if (record_open_)
        emit(record_);
}

void Vm7400Card::watch_status() {
    // commands_ counts the commands begun, so commands_ + 1 is the one about to start, and the
    // empty cdb_ shows that none of its bytes is in yet. Until the stale byte is read,
    // write_data() drops command bytes as protocol faults.
    if (phase_ == Phase::Command && cdb_.empty() &&
        misbehaviour_.kind == Misbehaviour::Kind::StaleStatus &&
        commands_ + 1 == misbehaviour_.command) {
        // As after a run that ended in mid-command: a status byte nobody took.
        misbehaviour_.kind = Misbehaviour::Kind::None;
        status_byte_ = misbehaviour_.stale_status;
        stale_ = true;
        phase_ = Phase::Status;
    }
    // A limit of 0 means no limit. The test comes last, so it also overrides a stale status set
    // just above.
    if (tick_limit_ != 0 && ticks_ >= tick_limit_)
        phase_ = Phase::Hung;
}

// The window starts at the cursor, so a transfer may take several slots: 9216 bytes at 2048 a slot
// need five, the last with 1024. When the result is 0, `bytes` and `direction` are left unset.
uint32_t Vm7400Card::dma_window(uint8_t** bytes, Dma8237::Direction* direction) {
    if (!dma_request())
        return 0;
    *bytes = data_.data() + data_pos_;
    *direction =
        phase_ == Phase::DataInDma ? Dma8237::Direction::ToMemory : Dma8237::Direction::FromMemory;
    return static_cast<uint32_t>(data_length_ - data_pos_);
}

void Vm7400Card::dma_acknowledge(uint32_t count, bool end_of_process) {
    data_pos_ += count;
    if (phase_ == Phase::DataInDma)
        record_.dma_in += count;
    else
        record_.dma_out += count;
    // The full length is tested first: when terminal count falls on the last byte, as in a
    // correctly programmed transfer, the command completes. Only a count that ends early, say
    // after 4096 of 9216 bytes, is a cut-short failure.
    if (data_pos_ == data_length_)
        data_phase_done();
    else if (end_of_process)
        fail(kSenseCutShort, true);
}

// Input is finished once its last byte has left, as execute() fetched it all beforehand. Output
// still has to be acted on, so its status waits for the finish functions.
void Vm7400Card::data_phase_done() {
    switch (phase_) {
    case Phase::DataInPio:
    case Phase::DataInDma:
        complete(0x00);
        return;
    case Phase::DataOutPio:
        finish_data_out();
        return;
    case Phase::DataOutDma:
        finish_write();
        return;
    default:
        return;
    }
}

uint8_t Vm7400Card::read_data() {
    switch (phase_) {
    case Phase::Status: {
        uint8_t status = status_byte_;
        phase_ = Phase::Command;
        cdb_.clear();
        // Keeps the number of the command that will follow the stale byte; this needs stale_
        // before it is cleared.
        if (stale_)
            stale_taken_before_ = commands_ + 1;
        stale_ = false;
        return status;
    }
    case Phase::DataInPio:
    case Phase::DataInDma: {
        // The data port takes a byte off the data phase as DACK would.
        uint8_t value = data_[data_pos_++];
        if (recording())
            record_.in.push_back(value);
        if (data_pos_ == data_length_)
            data_phase_done();
        return value;
    }
    default:
        ++protocol_faults_;
        return 0xFF;
    }
}

void Vm7400Card::write_data(uint8_t value) {
    switch (phase_) {
    case Phase::Command:
        if (cdb_.empty())
            begin_command();
        cdb_.push_back(value);
        if (cdb_.size() == cdb_wanted_) {
            if (recording())
                record_.cdb = cdb_;
            // The kind is reset so that this happens once. The record stays open with status -1
            // and is emitted by the next begin_command() or by finish_trace().
            if (misbehaviour_.kind == Misbehaviour::Kind::NeverRequest &&
                misbehaviour_.command == commands_) {
                misbehaviour_.kind = Misbehaviour::Kind::None;
                phase_ = Phase::Hung;
                return;
            }
            execute();
        }
        return;
    case Phase::DataOutPio:
    case Phase::DataOutDma:
        data_[data_pos_++] = value;
        if (recording())
            record_.out.push_back(value);
        if (data_pos_ == data_length_)
            data_phase_done();
        return;
    default:
        ++protocol_faults_;
        return;
    }
}

void Vm7400Card::begin_command() {
    if (record_open_)
        emit(record_); // the previous command never reached its status phase
    ++commands_;
    if (recording()) {
        record_.cdb.clear();
        record_.out.clear();
        record_.in.clear();
    }
    record_.dma_out = record_.dma_in = 0;
    record_.status = -1;
    record_.first_byte_tick = ticks_;
    record_open_ = true;
    // Set afresh for each command, so a seven-byte command does not affect the next one. The extra
    // byte only delays execute(), which decodes the first five.
    cdb_wanted_ = 6;
    if (misbehaviour_.kind == Misbehaviour::Kind::SeventhCommandByte &&
        misbehaviour_.command == commands_) {
        misbehaviour_.kind = Misbehaviour::Kind::None;
        cdb_wanted_ = 7;
    }
}

uint16_t Vm7400Card::logical_heads(const Unit& u) const {
    return u.has_characteristics ? u.heads : u.drive->geometry().heads;
}

// The minimum is taken in 32 bits because the declared count can be 65536, which 16 bits would
// turn into 0. The result never exceeds the drive's own count, so the cast back loses nothing.
uint16_t Vm7400Card::usable_cylinders(const Unit& u) const {
    uint16_t own = u.drive->geometry().cylinders;
    return u.has_characteristics ? static_cast<uint16_t>(std::min<uint32_t>(own, u.cylinders))
                                 : own;
}

uint16_t Vm7400Card::usable_heads(const Unit& u) const {
    return std::min(logical_heads(u), u.drive->geometry().heads);
}

// Blocks are numbered with the declared head count, not the drive's. With 18 sectors and 4
// declared heads, block 100 is track 5, so cylinder 1, head 1, sector 10. If the drive has only 2
// heads, block 36 falls on head 2 and is refused. On false, `where` is untouched.
bool Vm7400Card::locate(uint32_t block, Location* where) const {
    const Unit& u = units_[current_unit_];
    uint32_t per_track = u.drive->geometry().sectors_per_track();
    uint32_t heads = logical_heads(u);
    // The track of 18 sectors divided by as a constant: a multiplication.
    uint32_t track = per_track == 18 ? block / 18 : block / per_track;
    uint32_t cylinder = track / heads;
    uint32_t head = track - cylinder * heads;
    if (cylinder >= usable_cylinders(u) || head >= usable_heads(u))
        return false;
    where->logical = Track{static_cast<uint16_t>(cylinder), static_cast<uint16_t>(head)};
    where->sector = static_cast<uint16_t>(block - track * per_track);
    // One lookup only: an alternate's own entry in the table is not followed further.
    auto alternate = u.drive->alternates().find(where->logical);
    where->physical = alternate == u.drive->alternates().end() ? where->logical : alternate->second;
    return true;
}

void Vm7400Card::complete(uint8_t status) {
    status_byte_ = status;
    phase_ = Phase::Status;
    record_.status = status;
    emit(record_);
}

const char* Vm7400Card::describe_sense(uint8_t code) {
    switch (code) {
    case kSenseWriteFault:
        return "write fault: a defective track refused the write";
    case kSenseNotReady:
        return "not ready: no drive at this unit";
    case kSenseDataError:
        return "data error: a defective track could not be read";
    case kSenseInvalidCommand:
        return "invalid command";
    case kSenseIllegalAddress:
        return "illegal block address: beyond the drive";
    case kSenseInvalidField:
        return "invalid field in the command";
    case kSenseCutShort:
        return "transfer cut short by the DMA controller";
    case kSenseHostError:
        return "the image file could not be read or written";
    case kSenseForced:
        return "forced failure";
    default:
        return "unknown error";
    }
}

// The sense holds the command's first block, even when a later sector failed. Unit 1 and block
// 0x12345 with an address give 0x80 | code, 0x21, 0x23, 0x45. It must be stored before complete()
// offers the error status that leads the host to ask for it.
void Vm7400Card::fail(uint8_t code, bool with_address) {
    last_failure_.happened = true;
    last_failure_.unit = current_unit_;
    last_failure_.cdb = cdb_;
    last_failure_.code = code;
    last_failure_.with_address = with_address;
    last_failure_.block = block_;
    last_failure_.host_error =
        code == kSenseHostError && unit().drive != nullptr ? unit().drive->last_error() : 0;
    unit().sense = {static_cast<uint8_t>((with_address ? 0x80 : 0x00) | code),
                    static_cast<uint8_t>((current_unit_ << 5) | ((block_ >> 16) & 0x1F)),
                    static_cast<uint8_t>(block_ >> 8), static_cast<uint8_t>(block_)};
    complete(kCompletionError);
}

void Vm7400Card::execute() {
    uint8_t opcode = cdb_[0];
    current_unit_ = cdb_[1] >> 5;
    // A command for another unit ends the work on the last one: its description is settled
    // (a failure stays with the drive, for the host to report at the end).
    if (addressed_unit_ != current_unit_ && units_[addressed_unit_].drive != nullptr)
        units_[addressed_unit_].drive->settle_description();
    addressed_unit_ = current_unit_;
    // The low five bits of byte 1 are the top of a 21-bit block number, and the upper three are
    // the unit: 0x21, 0x23, 0x45 address block 0x12345 on unit 1.
    block_ = (uint32_t{cdb_[1] & 0x1Fu} << 16) | (uint32_t{cdb_[2]} << 8) | cdb_[3];
    count_ = cdb_[4];
    data_pos_ = 0;
    uint32_t extra = 0;
    // Each kind is cleared as it is used, so it strikes one command. A forced failure comes before
    // the opcode is looked at, so it hits even a sense request; extra data lengthens whichever
    // data phase follows, 4 sense bytes plus 2 making 6.
    if (misbehaviour_.command == commands_) {
        if (misbehaviour_.kind == Misbehaviour::Kind::FailCommand) {
            misbehaviour_.kind = Misbehaviour::Kind::None;
            fail(kSenseForced, false);
            return;
        }
        if (misbehaviour_.kind == Misbehaviour::Kind::ExtraData) {
            misbehaviour_.kind = Misbehaviour::Kind::None;
            extra = misbehaviour_.extra;
        }
    }
    auto data_phase = [&](Phase phase, size_t meaningful) {
        // Every byte of a data phase is put there before it is used: by the image, the
        // sense, the port or the DMA controller; bytes past the command's own are zero.
        data_meaningful_ = meaningful;
        data_length_ = meaningful + extra;
        if (data_.size() < data_length_)
            data_.resize(data_length_);
        std::fill(data_.begin() + static_cast<long>(meaningful),
                  data_.begin() + static_cast<long>(data_length_), 0);
        phase_ = phase;
    };

    // Handled before the drive check, so that a unit without a drive can still deliver its
    // not-ready sense.
    if (opcode == kOpRequestSense) {
        data_phase(Phase::DataInPio, 4);
        std::copy(unit().sense.begin(), unit().sense.end(), data_.begin());
        return;
    }
    bool known = opcode == kOpFormatDrive || opcode == kOpRead || opcode == kOpWrite ||
                 opcode == kOpAssignAlternate || opcode == kOpDriveCharacteristics;
    if (!known) {
        fail(kSenseInvalidCommand, false);
        return;
    }
    if (unit().drive == nullptr) {
        fail(kSenseNotReady, false);
        return;
    }
    switch (opcode) {
    case kOpDriveCharacteristics:
        data_phase(Phase::DataOutPio, 10);
        return;
    // The block is checked before the parameter bytes are asked for, so a bad address fails
    // without a data phase.
    case kOpAssignAlternate: {
        Location bad{};
        if (!locate(block_, &bad)) {
            fail(kSenseIllegalAddress, true);
            return;
        }
        data_phase(Phase::DataOutPio, 4);
        return;
    }
    case kOpFormatDrive:
        if (!unit().drive->clear_alternates()) {
            fail(kSenseHostError, false);
            return;
        }
        format_track_ = 0;
        format_filled_ = 0;
        format_ticks_ = 0;
        // The format overwrites the image, so a later read must not be served from the sectors the
        // last write left behind.
        recent_.count = 0;
        format_tracks_ = uint32_t{usable_cylinders(unit())} * usable_heads(unit());
        phase_ = Phase::Busy;
        return;
    default:
        break;
    }

    // Read and write: check the whole range, and the defects on it, before any data move.
    if (count_ == 0) {
        fail(kSenseInvalidField, true);
        return;
    }
    if (!plan_runs())
        return;
    size_t bytes = size_t{count_} * unit().drive->geometry().sector_size;
    if (opcode == kOpWrite) {
        data_phase(Phase::DataOutDma, bytes);
        return;
    }
    // A read of exactly the sectors the last write left in the track buffer takes that
    // buffer as its data phase's own; the buffer holds nothing after.
    bool buffered = run_count_ == 1 && recent_.unit == current_unit_ &&
                    recent_.first == runs_[0].sector && recent_.count == count_;
    // The swap has to come before data_phase(), which sizes data_ and clears only the bytes past
    // the meaningful ones, so the buffered sectors survive it. Defects below are still applied to
    // buffered data.
    if (buffered) {
        std::swap(data_, recent_.bytes);
        recent_.count = 0;
    }
    data_phase(Phase::DataInDma, bytes);
    // The sectors of one track come in one read.
    const Geometry& shape = unit().drive->geometry();
    uint32_t per_track = shape.sectors_per_track();
    for (int r = 0; r < run_count_; ++r) {
        const Run& run = runs_[r];
        uint8_t* into = data_.data() + run.offset;
        if (!buffered && !unit().drive->read_sectors(run.sector, run.count, into)) {
            fail(kSenseHostError, true);
            return;
        }
        auto defect = unit().defects.find(run.physical);
        if (defect == unit().defects.end())
            continue;
        uint32_t first_in_track = static_cast<uint32_t>(run.sector % per_track);
        size_t bytes_here = size_t{run.count} * shape.sector_size;
        // Corruption changes the data but not the status, so the host sees a good read. The
        // first-word and last-word kinds strike only when the run includes the track's first or
        // last sector. FailRead never gets here, as plan_runs() has already refused the command.
        switch (defect->second) {
        case Defect::CorruptRead:
            for (uint32_t k = 0; k < run.count; ++k)
                into[size_t{k} * shape.sector_size + shape.sector_size / 2] ^= 0x10;
            break;
        case Defect::CorruptFirstWord:
            if (first_in_track == 0)
                into[0] ^= 0x01;
            break;
        case Defect::CorruptLastWord:
            if (first_in_track + run.count == per_track)
                into[bytes_here - 1] ^= 0x80;
            break;
        default:
            break;
        }
    }
}

// Splits the range at track ends, since each track may have its own alternate. With 18 sectors a
// track, 20 sectors from block 10 become a run of 8 and a run of 12. On false, fail() has already
// ended the command, so the caller must simply return.
bool Vm7400Card::plan_runs() {
    const Unit& u = unit();
    const Geometry& geometry = u.drive->geometry();
    uint32_t per_track = geometry.sectors_per_track();
    uint8_t opcode = cdb_[0];
    run_count_ = 0;
    for (uint32_t i = 0; i < count_;) {
        Location first{};
        if (!locate(block_ + i, &first)) {
            fail(kSenseIllegalAddress, true);
            return false;
        }
        uint32_t run_length = std::min<uint32_t>(count_ - i, per_track - first.sector);
        // The image sector is computed with the drive's real head count, while locate() divided by
        // the declared one; the two differ when the host declared another shape.
        runs_[run_count_++] = Run{
            i * geometry.sector_size, run_length,
            (uint64_t{first.physical.cylinder} * geometry.heads + first.physical.head) * per_track +
                first.sector,
            first.physical};
        auto defect = u.defects.find(first.physical);
        if (defect != u.defects.end()) {
            if (opcode == kOpRead && defect->second == Defect::FailRead) {
                fail(kSenseDataError, true);
                return false;
            }
            if (opcode == kOpWrite && defect->second == Defect::FailWrite) {
                fail(kSenseWriteFault, true);
                return false;
            }
        }
        i += run_length;
    }
    return true;
}

void Vm7400Card::finish_data_out() {
    uint8_t opcode = cdb_[0];
    if (opcode == kOpDriveCharacteristics) {
        Unit& u = unit();
        std::copy(data_.begin(), data_.begin() + 10, u.characteristics.begin());
        u.has_characteristics = true;
        // The bytes give the highest head and cylinder numbers, hence the + 1: a head byte of 3
        // means 4 heads, and 0x01, 0x31 mean 306 cylinders.
        u.heads = static_cast<uint16_t>(data_[3] + 1);
        u.cylinders = ((uint32_t{data_[4]} << 8) | data_[5]) + 1; // 0xFFFF: 65536 of them
        complete(0x00);
        return;
    }
    // Assign alternate.
    uint32_t alternate_block =
        (uint32_t{data_[0] & 0x1Fu} << 16) | (uint32_t{data_[1]} << 8) | data_[2];
    Location bad{}, alternate{};
    // Only the tracks matter, so a block anywhere in a track names it. A bad alternate is reported
    // with block_, the address of the track to be replaced.
    if (!locate(block_, &bad) || !locate(alternate_block, &alternate)) {
        fail(kSenseIllegalAddress, true);
        return;
    }
    if (bad.logical == alternate.logical) {
        fail(kSenseInvalidField, true);
        return;
    }
    if (!unit().drive->assign_alternate(bad.logical, alternate.logical)) {
        fail(kSenseHostError, true);
        return;
    }
    complete(0x00);
}

void Vm7400Card::finish_write() {
    // The sectors reach the image before the status byte is offered.
    recent_.count = 0;
    // recent_ was emptied first, so a write that fails part way leaves no buffer that disagrees
    // with the image. Runs written before the failure stay written.
    for (int r = 0; r < run_count_; ++r) {
        const Run& run = runs_[r];
        const uint8_t* bytes = data_.data() + run.offset;
        if (!unit().drive->write_sectors(run.sector, run.count, bytes)) {
            fail(kSenseHostError, true);
            return;
        }
        // The pointer leads into the data phase's buffer, which later commands reuse, so an
        // observer that needs the bytes afterwards must copy them.
        if (observer_)
            observer_(WrittenRun{current_unit_, run.sector, run.count, bytes, 0});
    }
    if (run_count_ == 1) {
        // One track's sectors: they stay in the track buffer (the data phase's own bytes).
        std::swap(data_, recent_.bytes);
        recent_.unit = current_unit_;
        recent_.first = runs_[0].sector;
        recent_.count = count_;
    }
    complete(0x00);
}

// The first physical sector of the format's t-th track: tracks go head by head over the
// heads in use, cylinder by cylinder.
uint64_t Vm7400Card::format_track_sector(uint32_t t) const {
    const Unit& u = units_[current_unit_];
    uint16_t heads = usable_heads(u);
    const Geometry& geometry = u.drive->geometry();
    // Tracks of unused heads are skipped: with 2 of 4 heads in use and 18 sectors a track, t = 3
    // is cylinder 1, head 1, which starts at sector (1 * 4 + 1) * 18 = 90.
    return (uint64_t{t / heads} * geometry.heads + t % heads) * geometry.sectors_per_track();
}

// Outside a format it returns false and leaves `progress` untouched.
bool Vm7400Card::format_progress(FormatProgress* progress) const {
    if (phase_ != Phase::Busy)
        return false;
    progress->unit = current_unit_;
    progress->done = format_track_;
    progress->tracks = format_tracks_;
    progress->heads = usable_heads(units_[current_unit_]);
    return true;
}

void Vm7400Card::format_tick() {
    if (++format_ticks_ < kTicksPerFormattedTrack)
        return;
    format_ticks_ = 0;
    // format_filled_ runs ahead of format_track_, and filling happens only when the count has
    // caught up. A track is therefore in the image before it is counted as done.
    if (format_track_ == format_filled_ && format_filled_ < format_tracks_) {
        // Lay down the tracks from here to the end of the run of tracks that lie one after
        // another in the image (all of them when every head of the drive is in use), in
        // one go; the time they take is still counted track by track.
        const Geometry& geometry = unit().drive->geometry();
        uint32_t track_bytes = uint32_t{geometry.sectors_per_track()} * geometry.sector_size;
        // With heads left unused, the format's tracks are not contiguous in the image, and a
        // longer run would overwrite tracks outside the format; so they go one at a time.
        uint32_t run = usable_heads(unit()) == geometry.heads
                           ? std::min(format_tracks_ - format_track_, kFormatRunBytes / track_bytes)
                           : 1u;
        if (!unit().drive->fill_sectors(format_track_sector(format_track_),
                                        run * geometry.sectors_per_track(), kFormatFill)) {
            fail(kSenseHostError, false);
            return;
        }
        format_filled_ += run;
    }
    if (format_track_ < format_tracks_) {
        ++format_track_;
        if (track_time_ms_ > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(track_time_ms_));
    }
    if (format_track_ == format_tracks_) {
        // Observers hear of a format only after all of it is laid down, one track at a time
        // however it was filled. The null pointer tells them to take the fill byte instead of
        // data.
        if (observer_) {
            uint32_t per_track = unit().drive->geometry().sectors_per_track();
            for (uint32_t t = 0; t < format_tracks_; ++t)
                observer_(WrittenRun{current_unit_, format_track_sector(t), per_track, nullptr,
                                     kFormatFill});
        }
        complete(0x00);
    }
}

} // namespace sim
