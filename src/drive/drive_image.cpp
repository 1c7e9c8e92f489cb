#include "drive/drive_image.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "drive/drive_lock.h"
#include "files/file_names.h"
#include "files/file_rules.h"
#include "files/lock_holder.h"
#include "files/replace_file.h"

namespace sim {

using files::create_unique;
using files::directory_of;
using files::lock_directory;
using files::publish;
using files::read_all;
using files::write_all;

namespace {

bool valid_geometry(const Geometry& g) {
    return g.cylinders >= 1 && g.cylinders <= DriveImage::kMaxCylinders && g.heads >= 1 &&
           g.heads <= DriveImage::kMaxHeads && (g.sector_size == 256 || g.sector_size == 512);
}

std::string describe(const Geometry& g) {
    std::ostringstream out;
    out << g.cylinders << "x" << g.heads << " with " << g.sector_size << "-byte sectors ("
        << g.bytes() << " bytes)";
    return out.str();
}

} // namespace
namespace {

GeometryFinder geometry_finder = nullptr;

} // namespace

std::string DriveImage::description_path(const std::string& image_path) {
    DriveFiles where;
    std::string ignored;
    return locate_drive(image_path, &where, &ignored) ? where.description_shown
                                                      : image_path + ".drive";
}

void DriveImage::set_geometry_finder(GeometryFinder finder) {
    geometry_finder = finder;
}

bool DriveImage::locate(const std::string& path, DriveFiles* where, std::string* error,
                        OpenFailure* why) {
    bool host_error = false;
    if (locate_drive(path, where, error, &host_error))
        return true;
    *why = host_error ? OpenFailure::Io : OpenFailure::Usage;
    return false;
}

bool DriveImage::inspect(const std::string& path, const Geometry* requested, Geometry* found,
                         bool* exists, std::string* error, unsigned given, OpenFailure* why) {
    OpenFailure ignored = OpenFailure::None;
    OpenFailure& kind = why != nullptr ? *why : ignored;
    DriveFiles where;
    return locate(path, &where, error, &kind) &&
           inspect_files(path, where, requested, found, exists, error, given, &kind);
}

bool DriveImage::inspect_files(const std::string& path, const DriveFiles& where,
                               const Geometry* requested, Geometry* found, bool* exists,
                               std::string* error, unsigned given, OpenFailure* why) {
    OpenFailure& kind = *why;
    kind = OpenFailure::Usage;
    if (requested != nullptr && !valid_geometry(*requested)) {
        *error = files::quoted(path) + ": geometry outside the drive's limits";
        return false;
    }
    Geometry asked = requested != nullptr ? *requested : Geometry{};
    struct stat info {};
    if (::stat(where.image.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            kind = OpenFailure::Io;
            *error = files::quoted(path) + ": " + std::strerror(errno);
            return false;
        }
        // A link to an image that is not there (on a disk not mounted, say), or a
        // description without its image, is a drive that is missing, not one to make anew
        // over what is left of it.
        std::string dangling = files::dangling_link(where.description);
        if (!dangling.empty()) {
            *error = dangling;
            return false;
        }
        if (::lstat(where.description.c_str(), &info) == 0) {
            *error = files::quoted(path) + " does not exist, but its description " +
                     files::quoted(where.description_shown) +
                     " does: bring the image back, or remove the description to make a new drive";
            return false;
        }
        *exists = false;
        *found = asked;
        kind = OpenFailure::None;
        return true;
    }
    *exists = true;
    if (!S_ISREG(info.st_mode)) {
        *error = files::quoted(path) + ": not a regular file";
        return false;
    }
    bool present = false;
    Description described{};
    if (!read_description(where.description, &present, &described, error, &kind,
                          where.description_shown))
        return false;
    kind = OpenFailure::Usage;
    // Without its description, the image's own record of its geometry comes first, and
    // then the one asked for.
    uint64_t bytes = static_cast<uint64_t>(info.st_size);
    Geometry recorded{};
    if (!present && geometry_finder != nullptr && geometry_finder(where.image, bytes, &recorded) &&
        valid_geometry(recorded) && recorded.bytes() == bytes) {
        *found = recorded;
        kind = OpenFailure::None;
        return true;
    }
    if (!present && (requested == nullptr || !(given & kGivenShape))) {
        *error = files::quoted(path) + ": no description (" +
                 files::quoted(where.description_shown) +
                 ") and no parameter sector that fits the image's " + std::to_string(bytes) +
                 " bytes: give the drive's geometry (--geometry, and --sector-size for "
                 "256-byte sectors)";
        return false;
    }
    Geometry expected = present ? described.geometry : asked;
    if (present && requested != nullptr) {
        // Only the values asked for are compared.
        Geometry compared = described.geometry;
        if (given & kGivenShape) {
            compared.cylinders = asked.cylinders;
            compared.heads = asked.heads;
        }
        if (given & kGivenSectorSize)
            compared.sector_size = asked.sector_size;
        if (!(compared == described.geometry)) {
            *error = files::quoted(path) + ": the drive is " + describe(described.geometry) +
                     ", not " + describe(compared);
            return false;
        }
    }
    if (static_cast<uint64_t>(info.st_size) != expected.bytes()) {
        *error = files::quoted(path) + ": image of " + std::to_string(info.st_size) +
                 " bytes does not fit a " + describe(expected);
        return false;
    }
    *found = expected;
    kind = OpenFailure::None;
    return true;
}

namespace {

// The largest description a run can leave: every track of the drive a bad one with its
// line, on top of the lines every description has.
size_t largest_description(const Geometry& g) {
    const size_t line = sizeof("alternate 1023 7 1023 7\n") - 1;
    return 256 + size_t{g.cylinders} * g.heads * line;
}

} // namespace

std::unique_ptr<DriveImage> DriveImage::open(const std::string& path, const Geometry* requested,
                                             std::string* error, unsigned given,
                                             OpenFailure* failure) {
    OpenFailure ignored = OpenFailure::None;
    OpenFailure& why = failure != nullptr ? *failure : ignored;
    why = OpenFailure::Usage;
    Geometry geometry{};
    bool exists = false;
    DriveFiles where;
    if (!locate(path, &where, error, &why) ||
        !inspect_files(path, where, requested, &geometry, &exists, error, given, &why))
        return nullptr;
    if (!exists) {
        int directory = lock_directory(directory_of(where.image));
        if (directory < 0) {
            why = OpenFailure::Io;
            *error = files::quoted(path) + ": cannot be created: " + std::strerror(errno);
            return nullptr;
        }
        // Another creator may have finished while this one waited: look again.
        std::unique_ptr<DriveImage> drive;
        bool looked = inspect_files(path, where, requested, &geometry, &exists, error, given, &why);
        if (looked && !exists)
            drive = create(path, where, geometry, error, &why);
        ::close(directory);
        if (!looked || !exists || drive)
            return prove_description(std::move(drive), error, &why);
    }
    int fd = ::open(where.image.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        why = OpenFailure::Io;
        *error = files::quoted(path) + ": " + std::strerror(errno);
        return nullptr;
    }
    return prove_description(adopt(path, where, fd, true, geometry, error, &why), error, &why);
}

// The description is replaced whenever the alternate map changes, and a drive that cannot
// keep its map must not be formatted: its replacement is proven before the run begins.
std::unique_ptr<DriveImage> DriveImage::prove_description(std::unique_ptr<DriveImage> drive,
                                                          std::string* error,
                                                          OpenFailure* failure) {
    if (drive && !files::prove_replaceable(drive->files_.description,
                                           largest_description(drive->geometry_), error)) {
        // Named as messages name the description, not by the real path the proof took.
        const DriveFiles& where = drive->files_;
        std::string real = files::quoted(where.description);
        if (error->rfind(real, 0) == 0)
            error->replace(0, real.size(), files::quoted(where.description_shown));
        *failure = OpenFailure::Io;
        drive->remove_created();
        return nullptr;
    }
    return drive;
}

std::unique_ptr<DriveImage> DriveImage::open_existing(const std::string& path, Access access,
                                                      std::string* error, OpenFailure* failure,
                                                      const Geometry* requested, unsigned given) {
    OpenFailure ignored = OpenFailure::None;
    OpenFailure& why = failure != nullptr ? *failure : ignored;
    Geometry geometry{};
    bool exists = false;
    DriveFiles where;
    if (!locate(path, &where, error, &why) ||
        !inspect_files(path, where, requested, &geometry, &exists, error, given, &why))
        return nullptr;
    if (!exists) {
        why = OpenFailure::Io;
        *error = files::quoted(path) + ": " + std::strerror(ENOENT);
        return nullptr;
    }
    int mode = access == Access::Write ? O_RDWR : O_RDONLY;
    int fd = ::open(where.image.c_str(), mode | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        why = OpenFailure::Io;
        *error = files::quoted(path) + ": " + std::strerror(errno);
        return nullptr;
    }
    return adopt(path, where, fd, access == Access::Write, geometry, error, &why);
}

std::unique_ptr<DriveImage> DriveImage::adopt(const std::string& path, const DriveFiles& where,
                                              int fd, bool exclusive, const Geometry& geometry,
                                              std::string* error, OpenFailure* failure) {
    OpenFailure& why = *failure;
    auto refuse = [&](OpenFailure kind, const std::string& message) {
        why = kind;
        *error = message;
        ::close(fd);
        return nullptr;
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return refuse(OpenFailure::Usage, files::quoted(path) + ": not a regular file");
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!lock_drive(fd, exclusive))
        return refuse(OpenFailure::Io, files::quoted(path) + files::in_use_by_another(fd));
    // Under the lock the drive is this run's: its description and size are what it will use.
    bool present = false;
    Description description{};
    if (!read_description(where.description, &present, &description, error, nullptr,
                          where.description_shown))
        return refuse(OpenFailure::Usage, *error);
    if (!present)
        description.geometry = geometry;
    // The size is looked at again: a holder waited for may have changed it.
    if (::fstat(fd, &info) != 0 ||
        static_cast<uint64_t>(info.st_size) != description.geometry.bytes() ||
        !(description.geometry == geometry))
        return refuse(OpenFailure::Usage,
                      files::quoted(path) + ": changed while it was being opened");
    why = OpenFailure::None;
    return std::unique_ptr<DriveImage>(new DriveImage(path, where, fd, description));
}

// A new drive: made under a unique name, given its whole size and its description, then
// published at its name, never over a file that appeared there meanwhile.
std::unique_ptr<DriveImage> DriveImage::create(const std::string& path, const DriveFiles& where,
                                               const Geometry& geometry, std::string* error,
                                               OpenFailure* failure) {
    *failure = OpenFailure::Io;
    std::string temporary;
    int fd = create_unique(where.image, &temporary);
    if (fd < 0) {
        *error = files::quoted(path) + ": cannot be created: " + std::strerror(errno);
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *error = files::quoted(path) + files::in_use_by_another(fd);
        ::close(fd);
        ::unlink(temporary.c_str());
        return nullptr;
    }
    Description description{geometry, {}, {}};
    std::unique_ptr<DriveImage> drive(new DriveImage(path, where, fd, description));
    // Reserve the whole drive now, so that a host without the room fails here and not in
    // the middle of a format.
    int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(geometry.bytes()));
    if (rc == EOPNOTSUPP || rc == ENOSYS) {
        // A file system that cannot reserve space (a browser's in-memory one) gets the
        // whole drive written as zeros instead, which takes the room just as well.
        uint32_t sectors = static_cast<uint32_t>(geometry.sectors());
        rc = drive->fill_sectors(0, sectors, 0) ? 0 : drive->last_error();
    }
    if (rc != 0) {
        *error = files::quoted(path) + ": cannot reserve " + std::to_string(geometry.bytes()) +
                 " bytes: " + std::strerror(rc);
    } else if (!drive->save_description(false)) {
        *error = files::quoted(where.description_shown) + ": " + std::strerror(errno);
    } else if (!publish(temporary, where.image)) {
        if (errno == EEXIST)
            *error = files::quoted(path) + ": appeared while the drive was being made";
        else
            *error = files::quoted(path) + ": " + std::strerror(errno);
        // The description is this run's own (there was none when the name was looked at,
        // under the directory's lock): it goes, and does not stay to describe another file.
        ::unlink(where.description.c_str());
    } else {
        drive->created_ = true;
        *failure = OpenFailure::None;
        return drive;
    }
    drive.reset();
    ::unlink(temporary.c_str());
    return nullptr;
}

std::unique_ptr<DriveImage> DriveImage::in_memory(const std::string& name, const Geometry& geometry,
                                                  std::string* error) {
    if (!valid_geometry(geometry)) {
        *error = name + ": not a drive the card takes: " + describe(geometry);
        return nullptr;
    }
    std::unique_ptr<DriveImage> drive(
        new DriveImage(name, DriveFiles{name, "", ""}, -1, Description{geometry, {}, {}}));
    drive->memory_only_ = true;
    drive->store_ =
        std::make_unique<TrackStore>(uint32_t{geometry.cylinders} * geometry.heads,
                                     size_t{geometry.sectors_per_track()} * geometry.sector_size);
    return drive;
}

// A change to the store that the host has no memory for fails as a host write does.
template <typename Change> bool DriveImage::in_store(Change change) {
    try {
        return change();
    } catch (const std::bad_alloc&) {
        last_error_ = ENOMEM;
        return false;
    }
}

size_t DriveImage::memory_held() const {
    return store_ ? store_->bytes_held() : 0;
}

DriveImage::DriveImage(std::string path, DriveFiles files, int fd, const Description& description)
    : path_(std::move(path)), files_(std::move(files)), fd_(fd), geometry_(description.geometry),
      alternates_(description.alternates), unrecovered_(description.unrecovered),
      noted_(description.unrecovered.begin(), description.unrecovered.end()),
      description_torn_at_(description.torn_at) {
    for (const auto& [bad, alternate] : alternates_)
        serving_.insert(alternate);
}

// Every write has reached the file (the host's page cache) when the card reported it, so a
// program that ends in any way loses nothing; getting the image onto the host's disk is the
// host's business, as for any file. The description is left in its usual order.
DriveImage::~DriveImage() {
    if (!removed_)
        settle_description();
    if (description_fd_ >= 0)
        ::close(description_fd_);
    if (fd_ >= 0)
        ::close(fd_);
}

bool DriveImage::flush() {
    if (store_)
        return true; // the host's memory is all it has
    if (::fsync(fd_) == 0 && (description_fd_ < 0 || ::fsync(description_fd_) == 0))
        return true;
    last_error_ = errno;
    return false;
}

void DriveImage::remove_created() {
    if (!created_)
        return;
    ::unlink(files_.image.c_str());
    ::unlink(files_.description.c_str());
    created_ = false;
    removed_ = true;
}

bool DriveImage::read_sectors(uint64_t first, uint32_t count, uint8_t* out) {
    if (first + count > geometry_.sectors())
        return false;
    if (store_)
        return store_->read(first * geometry_.sector_size, size_t{count} * geometry_.sector_size,
                            out);
    if (read_all(fd_, out, size_t{count} * geometry_.sector_size,
                 static_cast<off_t>(first * geometry_.sector_size)))
        return true;
    last_error_ = errno != 0 ? errno : EIO;
    return false;
}

bool DriveImage::write_sectors(uint64_t first, uint32_t count, const uint8_t* data) {
    if (first + count > geometry_.sectors())
        return false;
    if (store_)
        return in_store([&] {
            return store_->write(first * geometry_.sector_size,
                                 size_t{count} * geometry_.sector_size, data);
        });
    if (write_all(fd_, data, size_t{count} * geometry_.sector_size,
                  static_cast<off_t>(first * geometry_.sector_size)))
        return true;
    last_error_ = errno != 0 ? errno : EIO;
    return false;
}

bool DriveImage::fill_sectors(uint64_t first, uint32_t count, uint8_t value) {
    if (store_)
        return first + count <= geometry_.sectors() && in_store([&] {
                   return store_->fill(first * geometry_.sector_size,
                                       size_t{count} * geometry_.sector_size, value);
               });
    // In pieces of at most kFillChunk bytes, from one buffer of the fill byte.
    size_t total = size_t{count} * geometry_.sector_size;
    size_t chunk = std::min(total, kFillChunk);
    if (fill_.size() < chunk || fill_value_ != value) {
        fill_.assign(std::max(chunk, fill_.size()), value);
        fill_value_ = value;
    }
    uint32_t per_chunk = static_cast<uint32_t>(kFillChunk / geometry_.sector_size);
    for (uint32_t done = 0; done < count;) {
        uint32_t n = std::min(per_chunk, count - done);
        if (!write_sectors(first + done, n, fill_.data()))
            return false;
        done += n;
    }
    return true;
}

// A change the description could not take is taken back, so that the drive goes on as its
// description says (the card reports the command failed, and the image holds nothing of it).
bool DriveImage::assign_alternate(Track bad, Track alternate) {
    // A track given another alternate, or an alternate taken from another track, changes
    // lines already written: the description is written anew.
    auto previous = alternates_.find(bad);
    bool had_one = previous != alternates_.end();
    Track before = had_one ? previous->second : Track{};
    bool replaces = had_one || serving_.count(alternate) != 0;
    bool in_order = description_in_order_;
    // Appended lines keep the order a whole description has (alternates by bad track, then
    // the bad tracks without one) as long as they come in it; otherwise the end of the
    // unit's work writes the description anew in that order.
    if ((!alternates_.empty() && bad < alternates_.rbegin()->first) || !unrecovered_.empty())
        description_in_order_ = false;
    alternates_[bad] = alternate;
    if (replaces && save_description()) {
        serving_.clear();
        for (const auto& [from, to] : alternates_)
            serving_.insert(to);
        return true;
    }
    if (!replaces &&
        append_description("alternate " + std::to_string(bad.cylinder) + " " +
                           std::to_string(bad.head) + " " + std::to_string(alternate.cylinder) +
                           " " + std::to_string(alternate.head) + "\n")) {
        serving_.insert(alternate);
        return true;
    }
    if (had_one)
        alternates_[bad] = before;
    else
        alternates_.erase(bad);
    description_in_order_ = in_order;
    return false;
}

bool DriveImage::clear_alternates() {
    if (alternates_.empty() && unrecovered_.empty())
        return true; // the description already says so
    std::map<Track, Track> alternates = std::move(alternates_);
    std::vector<Track> unrecovered = std::move(unrecovered_);
    alternates_.clear();
    unrecovered_.clear();
    if (save_description()) {
        serving_.clear();
        noted_.clear();
        return true;
    }
    alternates_ = std::move(alternates);
    unrecovered_ = std::move(unrecovered);
    return false;
}

bool DriveImage::record_unrecovered(Track bad) {
    // A track past the drive (the utility was given more cylinders or heads than it has)
    // is not on it to be noted.
    if (bad.cylinder >= geometry_.cylinders || bad.head >= geometry_.heads)
        return true;
    if (!noted_.insert(bad).second)
        return true;
    unrecovered_.push_back(bad);
    if (append_description("bad " + std::to_string(bad.cylinder) + " " + std::to_string(bad.head) +
                           "\n"))
        return true;
    unrecovered_.pop_back();
    noted_.erase(bad);
    return false;
}

} // namespace sim
