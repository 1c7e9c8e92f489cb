// A simulated hard drive: a raw image file plus a small description file beside it.
//
// The image holds the drive's sectors one after another in physical order: cylinder, then
// head, then sector, each sector `sector_size` bytes, so dd, mtools (with an offset) and
// emulators can use it as it is. Nothing of it is held in memory.
//
// The description, PATH.drive beside the image's real path (drive_files.h: a drive reached
// through a link is the real one), is a text file of "key value" lines:
//   # comment
//   format 1
//   cylinders 306            1-1024
//   heads 8                  1-8
//   sector-size 512          256 or 512
//   alternate 10 2 305 3     bad cylinder, bad head, alternate cylinder, alternate head
//   bad 50 0                 a bad track that got no alternate
// A line whose first character other than blanks is '#' is a comment; every key but
// `alternate` and `bad` appears once, a track has at most one alternate and an alternate
// serves one track. The description holds no path.
//
// How the two files last. Every sector the card writes and every line the description gets
// is in the file (the host's page cache) before the card reports the command done, so a
// program that ends in any way, killed or not, loses nothing the card reported. The card's
// new alternate, or a bad track without one, is one line appended to the description in
// one write: the file is whole after every line, and a last line that a stopped host left
// without its newline, and that cannot be read, is left out by a reader and cut off before
// the next append.
//
// What a run takes to the host's disk, and when: only what a host that stops (its power
// lost) would otherwise lose of a drive that was there before the run. Getting the image
// onto the host's disk is the host's business, as for any file written by a program that
// does not sync, and the same holds for a new drive's description: a host that stops
// loses this run's work on the image anyway, and nothing of the drive was there before.
// A description written as a whole over an existing one (a format that forgets the map,
// an alternate that takes the place of another, appends that left it out of its usual
// order) goes to a new file of a unique name beside it, is flushed to the host's disk, and
// is renamed over the old one, the directory flushed after it, so that the name holds the
// old description or the new one and never a torn or empty file. Lines appended to a
// description are taken to the host's disk at the end of a unit's work (the card
// addressed another unit, or the program ends): a map of bad tracks is what the drive's
// next preparation needs even when the image was lost. Nothing else is synced.
// A new drive is made under a unique temporary name, created exclusively, and published
// only when it has its size and its description, without replacing anything that appeared
// at its name meanwhile; creators of drives in one directory take turns (a lock on the
// directory), so of two runs that make the same drive at once exactly one makes it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "drive/drive_files.h"
#include "drive/track_store.h"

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

// Which values of a requested geometry were asked for: an existing drive is compared on
// those only, a new one takes the defaults for the others.
enum GeometryGiven : unsigned {
    kGivenShape = 1,      // cylinders and heads
    kGivenSectorSize = 2, // sector size
    kGivenAll = 3,
};

// What a drive's description says.
struct Description {
    Geometry geometry;
    std::map<Track, Track> alternates;
    std::vector<Track> unrecovered; // bad tracks without an alternate, in order
    // Where a torn last line (an append cut short) begins in the file; npos: none.
    size_t torn_at = std::string::npos;
};

// Why a drive could not be opened: the drive does not fit what was asked (or its files are
// not what a drive is made of), or the host could not read or write it.
enum class OpenFailure { None, Usage, Io };

// Finds the geometry of an image that has no description from what the image itself
// records, for an image of `bytes` bytes; false when it records none, or none that fits
// that size. The drive layer does not read a unit's blocks: a program that knows the
// format of a prepared unit installs one (DriveImage::set_geometry_finder).
using GeometryFinder = bool (*)(const std::string& image_path, uint64_t bytes, Geometry* found);

// How an existing drive is opened by a program that looks into it or fills its sectors:
// reading takes a shared lock on a read-only descriptor (any number of readers, never while
// a writer has it), writing the exclusive lock the card's own program takes.
enum class Access { Read, Write };

class DriveImage {
  public:
    static constexpr uint16_t kMaxCylinders = 1024;
    static constexpr uint16_t kMaxHeads = 8;

    // What opening PATH would find, without writing anything: the geometry of the drive as
    // it is or as it would be created. `requested` (may be null) is the geometry asked for;
    // for an existing drive the values named by `given` must agree with its description.
    // An existing image's geometry is, in this order: its description's (the values asked
    // for must agree); else what the image records (the installed GeometryFinder), when it
    // fits the image's size; else the requested one when its cylinders and heads were
    // given. Otherwise, on a mismatch or an
    // unreadable description, returns false with a one-line reason (`why`, when not null:
    // Io for a file the host could not read, Usage for the rest).
    static bool inspect(const std::string& path, const Geometry* requested, Geometry* found,
                        bool* exists, std::string* error, unsigned given = kGivenAll,
                        OpenFailure* why = nullptr);

    // The finder every later inspection asks for an image without a description (nullptr:
    // none).
    static void set_geometry_finder(GeometryFinder finder);

    // Opens the drive, creating image and description when the image is missing. A new
    // image gets its whole size at once. Takes an exclusive lock on the image, and checks
    // that the description can be replaced beside it.
    static std::unique_ptr<DriveImage> open(const std::string& path, const Geometry* requested,
                                            std::string* error, unsigned given = kGivenAll,
                                            OpenFailure* failure = nullptr);

    // Opens a drive that exists, never creating anything and never replacing its
    // description: the geometry is found as inspect() finds it; a missing image is an Io
    // failure (a file that cannot be read).
    static std::unique_ptr<DriveImage> open_existing(const std::string& path, Access access,
                                                     std::string* error,
                                                     OpenFailure* failure = nullptr,
                                                     const Geometry* requested = nullptr,
                                                     unsigned given = 0);

    // A drive of this geometry held in the host's memory only: no file is made or touched,
    // and its description is kept but never written. `name` stands for it in messages. Its
    // sectors are kept by track, one copy of each distinct content (track_store.h), so a
    // drive whose tracks mostly hold the same bytes costs little memory however large it
    // is. Null with a one-line reason when the geometry is not one the card takes.
    static std::unique_ptr<DriveImage> in_memory(const std::string& name, const Geometry& geometry,
                                                 std::string* error);

    // The image's descriptor, to compare it with other files by identity; -1 for a drive
    // in memory.
    int descriptor() const { return fd_; }

    // The host memory that holds a drive in memory's sectors (0 for a drive in a file).
    size_t memory_held() const;

    // Flushes the image and the description to the host's disk.
    bool flush();

    // The end of a unit's work (the card addressed another unit, or the program ends): a
    // description that appends left out of its usual order is written anew in it, and the
    // description is taken to the host's disk. False if this or an earlier one failed
    // (last_error() says why). The image stays in the host's page cache, as it was.
    bool settle_description();

    // Reads a description file: a regular file, never waited for. Missing: *present is
    // false and the result true. `why` (when not null) tells a host error (Io) from a
    // description that is not one (Usage). Messages name it `shown` (when not empty).
    static bool read_description(const std::string& path, bool* present, Description* out,
                                 std::string* error, OpenFailure* why = nullptr,
                                 const std::string& shown = "");

    ~DriveImage();
    DriveImage(const DriveImage&) = delete;
    DriveImage& operator=(const DriveImage&) = delete;

    // The name the drive was opened by, for messages; its files, found from the image's
    // real path.
    const std::string& path() const { return path_; }
    const DriveFiles& files() const { return files_; }
    const Geometry& geometry() const { return geometry_; }

    // Physical sectors, numbered in image order. False on a host I/O error.
    bool read_sectors(uint64_t first, uint32_t count, uint8_t* out);
    bool write_sectors(uint64_t first, uint32_t count, const uint8_t* data);
    bool fill_sectors(uint64_t first, uint32_t count, uint8_t value);

    const std::map<Track, Track>& alternates() const { return alternates_; }
    bool assign_alternate(Track bad, Track alternate);
    bool clear_alternates();
    // Bad tracks that got no alternate, as the host was told of them; a format forgets them.
    const std::vector<Track>& unrecovered() const { return unrecovered_; }
    bool record_unrecovered(Track bad);

    // Whether this run made the drive's files, and removes them again (a start that fails
    // after the drive was made leaves nothing behind).
    bool created() const { return created_; }
    void remove_created();

    // The host's error (errno) of the last read or write that failed, 0 if none did.
    int last_error() const { return last_error_; }

    // The description of the drive whose image is reached by `image_path`, as
    // locate_drive() finds it and messages name it (IMAGE.drive beside a name that is no
    // link); beside the name when it cannot be found.
    static std::string description_path(const std::string& image_path);

  private:
    DriveImage(std::string path, DriveFiles files, int fd, const Description& description);
    // The drive's files, or false with the reason (Usage: a link that leads nowhere, Io: a
    // host error).
    static bool locate(const std::string& path, DriveFiles* where, std::string* error,
                       OpenFailure* why);
    // inspect() on the drive's files as found.
    static bool inspect_files(const std::string& path, const DriveFiles& where,
                              const Geometry* requested, Geometry* found, bool* exists,
                              std::string* error, unsigned given, OpenFailure* why);
    // The part of opening an existing drive that holds under the lock: the descriptor is a
    // regular file, locked, and still fits the geometry found before it was opened.
    static std::unique_ptr<DriveImage> adopt(const std::string& path, const DriveFiles& where,
                                             int fd, bool exclusive, const Geometry& geometry,
                                             std::string* error, OpenFailure* why);
    // The whole description, replacing the old one; durable: flushed to the host's disk
    // before it does.
    bool save_description(bool durable = true);
    // One line added at the description's end, in one write; the whole description when
    // it cannot be appended to.
    bool append_description(const std::string& line);
    // The description, open for appends, without a torn last line; -1: not possible.
    int open_for_appends();
    // The drive, if the replacement of its description is proven; else null, and a drive
    // this run made is removed again.
    static std::unique_ptr<DriveImage> prove_description(std::unique_ptr<DriveImage> drive,
                                                         std::string* error, OpenFailure* failure);
    template <typename Change> bool in_store(Change change);
    static std::unique_ptr<DriveImage> create(const std::string& path, const DriveFiles& where,
                                              const Geometry& geometry, std::string* error,
                                              OpenFailure* failure);

    std::string path_;
    DriveFiles files_;
    int fd_;
    Geometry geometry_;
    std::map<Track, Track> alternates_;
    std::vector<Track> unrecovered_;
    // The same as sets, so that a drive with thousands of bad tracks costs each one little.
    std::set<Track> serving_; // the alternates in use
    std::set<Track> noted_;   // unrecovered_'s tracks
    bool created_ = false;
    bool memory_only_ = false;          // made by in_memory(): nothing is written to a file
    std::unique_ptr<TrackStore> store_; // a drive in memory's sectors
    int last_error_ = 0;
    static constexpr size_t kFillChunk = 1 << 20;
    std::vector<uint8_t> fill_; // up to kFillChunk bytes of fill_value_
    uint8_t fill_value_ = 0;
    bool removed_ = false;
    int description_fd_ = -1;       // open for appends
    uint64_t description_size_ = 0; // its bytes, as the appends left it
    dev_t description_device_ = 0;  // the file it is open on
    ino_t description_inode_ = 0;
    size_t description_torn_at_;        // the torn line to cut before the first append
    bool description_unsynced_ = false; // appended to since it last reached the host's disk
    bool description_in_order_ = true;  // the lines are in the order of a whole description
    bool settle_failed_ = false;
};

// A decimal number of at most nine digits within lowest..highest; nothing else, not even
// blanks or a sign.
bool parse_decimal(const std::string& text, unsigned long lowest, unsigned long highest,
                   unsigned long* value);

// Parses "CYLxHEADS" with the drive's limits.
bool parse_geometry(const std::string& text, Geometry* geometry, std::string* error);

} // namespace sim
