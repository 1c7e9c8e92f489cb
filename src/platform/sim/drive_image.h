// A simulated hard drive: a raw image file plus a small description file beside it.
//
// The image holds the drive's sectors one after another in physical order: cylinder, then
// head, then sector, each sector `sector_size` bytes, so dd, mtools (with an offset) and
// emulators can use it as it is. Nothing of it is held in memory.
//
// The description, PATH.drive, is a text file of "key value" lines:
//   # comment
//   format 1
//   cylinders 306            1-1024
//   heads 8                  1-8
//   sector-size 512          256 or 512
//   alternate 10 2 305 3     bad cylinder, bad head, alternate cylinder, alternate head
// It is replaced as a whole (written to PATH.drive.tmp, then renamed), so it is never torn.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim {

struct Geometry {
    uint16_t cylinders = 306;
    uint16_t heads = 8;
    uint16_t sector_size = 512;

    // The card's two track formats: 18 sectors of 512 bytes or 33 of 256.
    uint16_t sectors_per_track() const { return sector_size == 256 ? 33 : 18; }
    uint64_t sectors() const { return uint64_t{cylinders} * heads * sectors_per_track(); }
    uint64_t bytes() const { return sectors() * sector_size; }
    bool operator==(const Geometry&) const = default;
};

struct Track {
    uint16_t cylinder;
    uint16_t head;
    auto operator<=>(const Track&) const = default;
};

class DriveImage {
  public:
    static constexpr uint16_t kMaxCylinders = 1024;
    static constexpr uint16_t kMaxHeads = 8;

    // What opening PATH would find, without writing anything: the geometry of the drive as
    // it is or as it would be created. `requested` (may be null) is the geometry asked for;
    // for an existing drive it must agree with its description. On a mismatch or an
    // unreadable description, returns false with a one-line reason.
    static bool inspect(const std::string& path, const Geometry* requested, Geometry* found,
                        bool* exists, std::string* error);

    // Opens the drive, creating image and description when the image is missing. A new
    // image gets its whole size at once. Takes an exclusive lock on the image.
    static std::unique_ptr<DriveImage> open(const std::string& path, const Geometry* requested,
                                            std::string* error);

    ~DriveImage();
    DriveImage(const DriveImage&) = delete;
    DriveImage& operator=(const DriveImage&) = delete;

    const std::string& path() const { return path_; }
    const Geometry& geometry() const { return geometry_; }

    // Physical sectors, numbered in image order. False on a host I/O error.
    bool read_sectors(uint64_t first, uint32_t count, uint8_t* out);
    bool write_sectors(uint64_t first, uint32_t count, const uint8_t* data);
    bool fill_sectors(uint64_t first, uint32_t count, uint8_t value);

    const std::map<Track, Track>& alternates() const { return alternates_; }
    bool assign_alternate(Track bad, Track alternate);
    bool clear_alternates();

    static std::string description_path(const std::string& image_path) {
        return image_path + ".drive";
    }

  private:
    DriveImage(std::string path, int fd, Geometry geometry, std::map<Track, Track> alternates);
    bool save_description();

    std::string path_;
    int fd_;
    Geometry geometry_;
    std::map<Track, Track> alternates_;
    static constexpr size_t kFillChunk = 1 << 20;
    std::vector<uint8_t> fill_; // up to kFillChunk bytes of fill_value_
    uint8_t fill_value_ = 0;
};

// A decimal number of at most nine digits within lowest..highest; nothing else, not even
// blanks or a sign.
bool parse_decimal(const std::string& text, unsigned long lowest, unsigned long highest,
                   unsigned long* value);

// Parses "CYLxHEADS" with the drive's limits.
bool parse_geometry(const std::string& text, Geometry* geometry, std::string* error);

} // namespace sim
