// The VM7400 hard-disk controller card: units 0-7, a data port and a status port, sector
// data by DMA channel 3.
//
// Ports:
//   0x2F0  data: command bytes and outgoing data written; incoming data and the completion
//          status byte read
//   0x2F1  status, read only:
//            bit 7  REQ         a byte transfer is requested
//            bit 6  TO_CARD     set: that byte goes host to card; clear: card to host
//            bit 5  COMMAND     set: command or status phase; clear: data phase
//
// Phases and the status they show (derived in status_for()):
//   Command     REQ|TO_CARD|COMMAND  0xE0  idle, or waiting for the next command byte
//   DataOutPio  REQ|TO_CARD          0xC0  one data byte wanted through the data port
//   DataInPio   REQ                  0x80  one data byte offered at the data port
//   DataOutDma  REQ|TO_CARD          0xC0  sector data wanted from memory by DMA
//   DataInDma   REQ                  0x80  sector data going to memory by DMA
//   Busy        0x00                       working (format); no request
//   Status      REQ|COMMAND          0xA0  completion status byte offered
//   Hung        0x00                       (misbehaving card) never asks again
//
// The card's time is its status port: every read of it is one tick, in which a format
// lays down part of a track. A read's or write's data phase raises DREQ on DMA channel 3 and
// moves when the 8237 serves it; the data port moves its bytes as well, one per access
// (DACK and the data port strobe the same latch).
//
// Command block (six bytes):
//   byte 0   opcode
//   byte 1   bits 7-5 unit, bits 4-0 block address bits 20-16
//   byte 2   block address bits 15-8
//   byte 3   block address bits 7-0
//   byte 4   sector count (read, write); interleave (format, alternate, characteristics)
//   byte 5   control byte (recorded, no effect)
//
// Opcodes:
//   0x03 request sense        4 sense bytes in, by the data port
//   0x04 format drive         no data; formats every track, fills it with kFormatFill and
//                             forgets the alternate map
//   0x08 read                 count sectors in, by DMA
//   0x0A write                count sectors out, by DMA; on the image before status
//   0x0E assign alternate     4 bytes out: alternate block address 20-16, 15-8, 7-0, 0
//   0xC2 drive characteristics  10 bytes out: step width, step period, step mode, last head,
//                             last cylinder high, low, reduced-write cylinder, 0, 0, 0
//
// Sense bytes (request sense), those of the unit's last failed command:
//   byte 0   bit 7 set when bytes 1-3 hold a block address; bits 5-0 the error code
//   byte 1   bits 7-5 unit, bits 4-0 block address bits 20-16
//   byte 2   block address bits 15-8
//   byte 3   block address bits 7-0
// Error codes: see SenseCode.
//
// A block address counts sectors by cylinder, head, sector with the heads of the last drive
// characteristics (the drive's own geometry until the unit has received them); a command is
// checked against the smaller of that geometry and the drive's. Sectors are the drive's own
// size, 512 bytes (18 a track) or 256 (33 a track); no command carries it.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "drive/drive_image.h"
#include "machine/dma8237.h"

namespace sim {

class Vm7400Card final : public Dma8237::Device {
  public:
    static constexpr uint16_t kDataPort = 0x2F0;
    static constexpr uint16_t kStatusPort = 0x2F1;

    static constexpr uint8_t kStatusRequest = 0x80;
    static constexpr uint8_t kStatusToCard = 0x40;
    static constexpr uint8_t kStatusCommand = 0x20;
    static constexpr uint8_t kCompletionError = 0x08;

    static constexpr uint8_t kOpRequestSense = 0x03;
    static constexpr uint8_t kOpFormatDrive = 0x04;
    static constexpr uint8_t kOpRead = 0x08;
    static constexpr uint8_t kOpWrite = 0x0A;
    static constexpr uint8_t kOpAssignAlternate = 0x0E;
    static constexpr uint8_t kOpDriveCharacteristics = 0xC2;

    static constexpr uint8_t kFormatFill = 0xE5; // every byte of a freshly formatted sector
    // The format lays its fill down in runs of whole tracks of up to this many bytes.
    static constexpr uint32_t kFormatRunBytes = 1 << 20;
    static constexpr uint32_t kTicksPerFormattedTrack = 2;
    static constexpr int kUnits = 8;

    enum class Phase : uint8_t {
        Command,
        DataOutPio,
        DataInPio,
        DataOutDma,
        DataInDma,
        Busy,
        Status,
        Hung
    };

    enum SenseCode : uint8_t {
        kSenseNone = 0x00,
        kSenseWriteFault = 0x03,     // a defective track refused the write
        kSenseNotReady = 0x04,       // no drive at this unit
        kSenseDataError = 0x11,      // a defective track could not be read
        kSenseInvalidCommand = 0x20, // unknown opcode
        kSenseIllegalAddress = 0x21, // block address or sector count beyond the drive
        kSenseInvalidField = 0x24,   // sector count 0, alternate same as the bad track
        kSenseCutShort = 0x30,       // the data phase ended early (DMA terminal count)
        kSenseHostError = 0x31,      // the image file could not be read or written
        kSenseForced = 0x3F,         // failure asked for by a test
    };

    enum class Defect : uint8_t {
        CorruptRead,      // reads return the data with one bit of every sector flipped
        CorruptFirstWord, // reads return the track with one bit of its first word flipped
        CorruptLastWord,  // reads return the track with one bit of its last word flipped
        FailRead,         // reads end with a completion error
        FailWrite,        // writes end with a completion error
    };

    // Misbehaviour on request, for the tests: what happens at the card's `command`-th
    // command (1 = the first it receives, request-sense commands included).
    struct Misbehaviour {
        enum class Kind : uint8_t {
            None,
            NeverRequest,       // after the command bytes, never raises REQ again
            SeventhCommandByte, // asks for a seventh command byte, then goes on
            ExtraData,          // data phase `extra` bytes longer than the command's
            StaleStatus,        // before the command, offers `stale_status` as a status byte
            FailCommand,        // rejects the command with kSenseForced
        };
        Kind kind = Kind::None;
        uint32_t command = 1;
        uint32_t extra = 600;
        uint8_t stale_status = 0x00;
    };

    // One line of the trace.
    struct CommandRecord {
        std::vector<uint8_t> cdb;
        std::vector<uint8_t> out, in; // bytes moved by the data port
        uint32_t dma_out = 0, dma_in = 0;
        int status = -1;              // -1: never reached its status phase
        uint64_t first_byte_tick = 0; // status polls before the first command byte came
    };

    // Sectors the card has put on a drive and is about to report as written: every write
    // command's data and every formatted track, before the status byte is offered.
    // data == nullptr means every byte is `fill`.
    struct WrittenRun {
        int unit;
        uint64_t first_sector; // physical, in image order
        uint32_t count;
        const uint8_t* data;
        uint8_t fill;
    };
    using WriteObserver = std::function<void(const WrittenRun&)>;

    // The trace's lines go to a sink when one is set (the host's trace file), otherwise to
    // the FILE of set_trace.
    using TraceSink = std::function<void(const std::string& line)>;

    // The card's last failed command, whatever unit it named: what a host says about a
    // "Drive error".
    struct Failure {
        bool happened = false;
        int unit = 0;
        std::vector<uint8_t> cdb;
        uint8_t code = kSenseNone;
        bool with_address = false;
        uint32_t block = 0;
        int host_error = 0; // errno of the image's read or write, for kSenseHostError
    };

    Vm7400Card();
    ~Vm7400Card() override;

    void attach(int unit, DriveImage* drive);
    DriveImage* drive(int unit) const { return units_.at(unit).drive; }
    void add_defect(int unit, Track track, Defect defect);
    void set_misbehaviour(const Misbehaviour& misbehaviour) {
        misbehaviour_ = misbehaviour;
        watch_status_ = watches_status();
    }
    // A guard for tests whose program might ask the card without end: once its status has
    // been read `ticks` times in all, the card goes silent as Hung does, so that the
    // program's waits (which look at the keyboard) can be ended. 0: no guard.
    void set_tick_limit(uint64_t ticks) {
        tick_limit_ = ticks;
        watch_status_ = watches_status();
    }
    // Wall-clock time the card takes for each track it formats (0: none), so that a person
    // can watch a format and press keys during it.
    void set_track_time(uint32_t milliseconds) { track_time_ms_ = milliseconds; }
    void set_trace(std::FILE* trace) { trace_ = trace; }
    void set_trace_sink(TraceSink sink) { trace_sink_ = std::move(sink); }
    const Failure& last_failure() const { return last_failure_; }
    // The heads a block address of this unit counts with (see above).
    uint16_t address_heads(int unit) const { return logical_heads(units_.at(unit)); }
    // The words for a sense code.
    static const char* describe_sense(uint8_t code);
    void keep_log(bool keep) { keep_log_ = keep; }
    void observe_writes(WriteObserver observer) { observer_ = std::move(observer); }

    // Processor side.
    uint8_t read_data();
    void write_data(uint8_t value);
    // A read of the status port counts one tick of the card's clock, which a format's
    // tracks and the misbehaviours go by, and shows the phase. It is the access a waiting
    // program makes most, so it is here, where the program's poll loop can take it in.
    uint8_t read_status() {
        ++ticks_;
        if (watch_status_)
            watch_status();
        if (phase_ == Phase::Busy)
            format_tick();
        return status_for(phase_);
    }

    // DMA side: DREQ is raised for as long as a read's or write's data phase has bytes to
    // move; the machine wires it to channel 3 of the 8237.
    bool dma_request() const override {
        return (phase_ == Phase::DataInDma || phase_ == Phase::DataOutDma) &&
               data_pos_ < data_length_;
    }
    uint32_t dma_window(uint8_t** bytes, Dma8237::Direction* direction) override;
    void dma_acknowledge(uint32_t count, bool end_of_process) override;

    Phase phase() const { return phase_; }
    static constexpr uint8_t status_for(Phase phase) {
        switch (phase) {
        case Phase::Command:
            return kStatusRequest | kStatusToCard | kStatusCommand;
        case Phase::DataOutPio:
        case Phase::DataOutDma:
            return kStatusRequest | kStatusToCard;
        case Phase::DataInPio:
        case Phase::DataInDma:
            return kStatusRequest;
        case Phase::Status:
            return kStatusRequest | kStatusCommand;
        case Phase::Busy:
        case Phase::Hung:
            return 0x00;
        }
        return 0x00;
    }
    uint64_t ticks() const { return ticks_; }
    uint32_t commands_started() const { return commands_; }
    uint32_t protocol_faults() const { return protocol_faults_; }
    // The number of the command (as Misbehaviour counts them) before which a stale status
    // byte was taken off the card; 0 when none was.
    uint32_t stale_taken_before() const { return stale_taken_before_; }
    size_t command_bytes() const { return cdb_.size(); }
    const std::vector<CommandRecord>& log() const { return log_; }
    const std::array<uint8_t, 4>& sense(int unit) const { return units_[unit].sense; }
    // A format under way (the card busy with it): its unit, the tracks laid down so far and
    // in all, counted head by head over the heads in use, cylinder by cylinder.
    struct FormatProgress {
        int unit = 0;
        uint32_t done = 0;
        uint32_t tracks = 0;
        uint16_t heads = 0;
    };
    bool format_progress(FormatProgress* progress) const;
    // The trace line of a record, without line end.
    static std::string format_record(const CommandRecord& record);
    // Ends the trace: a command still under way is written with status "--".
    void finish_trace();

  private:
    struct Unit {
        DriveImage* drive = nullptr;
        bool has_characteristics = false;
        uint32_t cylinders = 0; // as the last drive characteristics gave them: 1 to 65536
        uint16_t heads = 0;
        std::array<uint8_t, 10> characteristics{};
        std::array<uint8_t, 4> sense{};
        std::map<Track, Defect> defects;
    };

    // Where a block address lands: the logical track and sector, after alternates the
    // physical track.
    struct Location {
        Track logical;
        Track physical;
        uint16_t sector;
    };

    void begin_command();
    void execute();
    void finish_data_out();
    // Whether a read of the status port has more to do than count and answer: a stale
    // status byte to offer, or a tick limit to keep.
    bool watches_status() const {
        return misbehaviour_.kind == Misbehaviour::Kind::StaleStatus || tick_limit_ != 0;
    }
    void watch_status();
    void data_phase_done();
    void finish_write();
    void format_tick();
    uint64_t format_track_sector(uint32_t track) const;
    void complete(uint8_t status);
    void fail(uint8_t code, bool with_address);
    void emit(CommandRecord& record);
    bool locate(uint32_t block, Location* where) const;
    // One track's share of a read or write command: within a track the sectors lie one
    // after another in the image, on the track itself or on its alternate.
    struct Run {
        uint32_t offset; // bytes into the data phase
        uint32_t count;  // sectors
        uint64_t sector; // the first physical sector
        Track physical;
    };
    // A command moves at most 255 sectors, 18 or 33 a track: at most this many tracks.
    static constexpr int kMaxRuns = 255 / 18 + 2;
    // The command's runs, track by track, into runs_, each track's defects looked at as it
    // is reached. A sector beyond the drive fails the command with an illegal address, a
    // defect that refuses the command with its sense; false then. Nothing that places a
    // run changes while the command is under way (the unit's heads and the drive's
    // alternates change only by commands), so its data phase and its end take the runs
    // as they were found.
    bool plan_runs();
    Unit& unit() { return units_[current_unit_]; }
    uint16_t logical_heads(const Unit& u) const;
    uint16_t usable_cylinders(const Unit& u) const;
    uint16_t usable_heads(const Unit& u) const;
    // Whether anybody reads the records: the trace or the log.
    bool recording() const { return trace_ != nullptr || trace_sink_ || keep_log_; }

    std::array<Unit, kUnits> units_{};
    Misbehaviour misbehaviour_{};
    std::FILE* trace_ = nullptr;
    TraceSink trace_sink_;
    Failure last_failure_;
    bool keep_log_ = false;
    uint32_t track_time_ms_ = 0;
    std::vector<CommandRecord> log_;
    WriteObserver observer_;

    Phase phase_ = Phase::Command;
    uint64_t ticks_ = 0;
    uint64_t tick_limit_ = 0;
    bool watch_status_ = false; // watches_status(), as last set
    uint32_t commands_ = 0;
    uint32_t protocol_faults_ = 0;

    // The command under way.
    std::vector<uint8_t> cdb_;
    size_t cdb_wanted_ = 6;
    CommandRecord record_;
    bool record_open_ = false;
    int current_unit_ = 0;
    int addressed_unit_ = 0; // the unit of the last command
    uint32_t block_ = 0;
    uint8_t count_ = 0;
    // The card's memory for sectors starts on a page of the host (4096 bytes, a whole
    // number of sectors of either size): a write to the image whose source the host cannot
    // read to the end stops at a page of it, so on a sector's boundary, and a sector is
    // never left with some of its new bytes.
    template <typename T> struct PageAligned {
        using value_type = T;
        static constexpr std::align_val_t kPage{4096};
        PageAligned() = default;
        template <typename U> PageAligned(const PageAligned<U>&) {}
        T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kPage)); }
        void deallocate(T* p, size_t) { ::operator delete(p, kPage); }
        bool operator==(const PageAligned&) const { return true; }
    };
    using Sectors = std::vector<uint8_t, PageAligned<uint8_t>>;
    Sectors data_;           // the data phase's bytes
    size_t data_length_ = 0; // bytes the card moves in this data phase
    size_t data_pos_ = 0;
    size_t data_meaningful_ = 0; // bytes of data_length_ that belong to the command
    uint8_t status_byte_ = 0;
    bool stale_ = false;
    uint32_t stale_taken_before_ = 0;
    uint32_t format_track_ = 0;
    uint32_t format_tracks_ = 0;
    uint32_t format_filled_ = 0; // tracks already on the image
    uint32_t format_ticks_ = 0;

    // The card's track buffer: the sectors of the last write command, as they went to the
    // image. A read of exactly those sectors is served from it.
    struct RecentWrite {
        int unit = -1;
        uint64_t first = 0; // physical sector
        uint32_t count = 0;
        Sectors bytes;
    };
    RecentWrite recent_;

    // The runs of the read or write command under way.
    std::array<Run, kMaxRuns> runs_{};
    int run_count_ = 0;
};

} // namespace sim
