// A prepared drive as the card addresses it: block numbers counted cylinder by cylinder
// and head by head with the geometry the card was given (the drive-characteristics copy in
// the parameter sector), each track found on the drive itself or, when it is bad and has
// an alternate, on its alternate, exactly as the card redirects it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "drive/drive_image.h"

namespace img {

struct LogicalGeometry {
    uint16_t heads = 0;     // heads the card counts blocks with
    uint16_t cylinders = 0; // cylinders the card reaches: the drive's or fewer
    uint16_t sectors_per_track = 0;
    uint16_t sector_size = 0;
    uint32_t cylinder_blocks() const { return uint32_t{heads} * sectors_per_track; }
    uint32_t blocks() const { return cylinder_blocks() * cylinders; }
};

// Blocks not yet written (block number to its bytes) that reads see as written: the state
// a write would leave, for the checks that decide whether it may be done.
using PendingBlocks = std::map<uint32_t, const uint8_t*>;

class LogicalUnit {
  public:
    explicit LogicalUnit(sim::DriveImage& drive);

    // Counts blocks with these values from now on (from the parameter sector's copy of the
    // drive characteristics): `heads` 1-8, `cylinders` the last cylinder sent + 1.
    void set_characteristics(uint16_t heads, uint16_t cylinders);

    const LogicalGeometry& geometry() const { return geometry_; }
    sim::DriveImage& drive() { return drive_; }

    // Where a block lies: its track as the card names it and the track that holds it.
    struct Place {
        sim::Track track;    // cylinder and head of the block's address
        sim::Track physical; // the track itself or its alternate
        uint16_t sector;
        uint64_t image_sector; // index of the sector in the image
    };
    // False when the card could not reach the block (past the drive).
    bool locate(uint32_t block, Place* place) const;

    // Blocks first.. first+count-1 into `out` (count x sector size bytes). False with a
    // one-line reason naming the block.
    bool read(uint32_t first, uint32_t count, uint8_t* out, std::string* error);
    bool write(uint32_t first, uint32_t count, const uint8_t* data, std::string* error);

    // While `pending` is set (null: none), read() gives its blocks in place of the
    // drive's; write() is not affected.
    void set_pending(const PendingBlocks* pending) { pending_ = pending; }

  private:
    template <typename Move>
    bool for_each_track_run(uint32_t first, uint32_t count, const char* verb, std::string* error,
                            Move move);

    sim::DriveImage& drive_;
    LogicalGeometry geometry_;
    const PendingBlocks* pending_ = nullptr;
};

// Reads of `unit` see `pending` for this object's lifetime.
class PendingState {
  public:
    PendingState(LogicalUnit& unit, const PendingBlocks& pending) : unit_(unit) {
        unit_.set_pending(&pending);
    }
    ~PendingState() { unit_.set_pending(nullptr); }
    PendingState(const PendingState&) = delete;
    PendingState& operator=(const PendingState&) = delete;

  private:
    LogicalUnit& unit_;
};

// "cylinder C, head H" of a track.
std::string describe_track(sim::Track track);

} // namespace img
