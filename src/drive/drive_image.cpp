#include "drive/drive_image.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <sys/mman.h>
#endif
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t from = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > from)
            words.push_back(line.substr(from, i - from));
    }
    return words;
}

// A description is small: a few lines and one per bad track.
constexpr off_t kMaxDescription = 1 << 20;

// Whether a last line without its newline is an append the host cut short: the start of a
// line as this program appends them ("alternate C H C H", "bad C H", single blanks,
// cylinders 0-1023 and heads 0-7 in plain decimal) and not the whole of one.
bool torn_append(const std::string& line) {
    std::vector<std::string> parts;
    for (size_t from = 0;;) {
        size_t blank = line.find(' ', from);
        parts.push_back(line.substr(from, blank - from));
        if (blank == std::string::npos)
            break;
        from = blank + 1;
    }
    const std::string& key = parts[0];
    bool alternate = std::string("alternate").starts_with(key);
    bool bad = std::string("bad").starts_with(key);
    size_t fields = alternate ? 4 : 2;
    if (key.empty() || !(alternate || bad) || parts.size() - 1 > fields ||
        (parts.size() > 1 && key != (alternate ? "alternate" : "bad")))
        return false;
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string& field = parts[i];
        bool last = i + 1 == parts.size();
        unsigned long highest = i % 2 == 1 ? 1023 : 7;
        unsigned long value = 0;
        if (last && field.empty())
            continue;
        if ((field.size() > 1 && field[0] == '0') || !parse_decimal(field, 0, highest, &value))
            return false;
    }
    return parts.size() - 1 < fields || parts.back().empty();
}

bool parse_description(const std::string& path, const std::string& text, Description* out,
                       std::string* error) {
    size_t torn_at = std::string::npos;
    bool have[4] = {false, false, false, false}; // format, cylinders, heads, sector-size
    std::map<Track, Track> alternates;
    std::map<Track, Track> served; // alternate -> bad
    std::vector<Track> unrecovered;
    Geometry geometry{};
    size_t number = 0;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(from, end - from);
        bool terminated = end < text.size();
        size_t line_start = from;
        from = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> w = words_of(line);
        if (w.empty() || w[0][0] == '#')
            continue;
        auto bad = [&](const std::string& what) {
            *error = files::quoted(path) + ":" + std::to_string(number) + ": " + what;
            return false;
        };
        auto once = [&](int which) {
            if (have[which])
                return false;
            have[which] = true;
            return true;
        };
        unsigned long v[4] = {0, 0, 0, 0};
        const std::string& key = w[0];
        // The format line comes first: what follows it is read by that format's rules.
        if (key != "format" && !have[0])
            return bad("no format line before this one");
        if (key == "format") {
            if (w.size() != 2 || w[1] != "1")
                return bad("unknown description format");
            if (!once(0))
                return bad("format given twice");
        } else if (key == "cylinders" && w.size() == 2 && parse_decimal(w[1], 1, 1024, &v[0])) {
            if (!once(1))
                return bad("cylinders given twice");
            geometry.cylinders = static_cast<uint16_t>(v[0]);
        } else if (key == "heads" && w.size() == 2 && parse_decimal(w[1], 1, 8, &v[0])) {
            if (!once(2))
                return bad("heads given twice");
            geometry.heads = static_cast<uint16_t>(v[0]);
        } else if (key == "sector-size" && w.size() == 2 && (w[1] == "256" || w[1] == "512")) {
            if (!once(3))
                return bad("sector-size given twice");
            geometry.sector_size = w[1] == "256" ? 256 : 512;
        } else if (key == "alternate" && w.size() == 5 && parse_decimal(w[1], 0, 1023, &v[0]) &&
                   parse_decimal(w[2], 0, 7, &v[1]) && parse_decimal(w[3], 0, 1023, &v[2]) &&
                   parse_decimal(w[4], 0, 7, &v[3])) {
            Track from_track{uint16_t(v[0]), uint16_t(v[1])}, to{uint16_t(v[2]), uint16_t(v[3])};
            if (from_track == to)
                return bad("an alternate equal to its bad track");
            if (alternates.count(from_track) != 0)
                return bad("a bad track with two alternates");
            if (served.count(to) != 0)
                return bad("an alternate that serves two bad tracks");
            alternates[from_track] = to;
            served[to] = from_track;
        } else if (key == "bad" && w.size() == 3 && parse_decimal(w[1], 0, 1023, &v[0]) &&
                   parse_decimal(w[2], 0, 7, &v[1])) {
            Track track{uint16_t(v[0]), uint16_t(v[1])};
            if (std::find(unrecovered.begin(), unrecovered.end(), track) != unrecovered.end())
                return bad("a bad track given twice");
            unrecovered.push_back(track);
        } else if (!terminated && torn_append(line)) {
            // An append cut short (the host stopped in the middle of its one write): the
            // line never was, and the next append takes its place.
            torn_at = line_start;
        } else {
            return bad("cannot read this line");
        }
    }
    if (!have[0]) {
        *error = files::quoted(path) + ":" + std::to_string(number == 0 ? 1 : number) +
                 ": no format line";
        return false;
    }
    if (!(have[1] && have[2] && have[3])) {
        *error = files::quoted(path) + ": cylinders, heads or sector-size missing";
        return false;
    }
    auto outside = [&](Track t) {
        return t.cylinder >= geometry.cylinders || t.head >= geometry.heads;
    };
    for (const auto& [bad_track, alternate] : alternates) {
        if (outside(bad_track) || outside(alternate)) {
            *error = files::quoted(path) + ": an alternate lies outside the drive";
            return false;
        }
    }
    for (Track t : unrecovered) {
        if (outside(t)) {
            *error = files::quoted(path) + ": a bad track lies outside the drive";
            return false;
        }
    }
    out->geometry = geometry;
    out->torn_at = torn_at;
    out->alternates = std::move(alternates);
    out->unrecovered = std::move(unrecovered);
    return true;
}

} // namespace

bool parse_decimal(const std::string& text, unsigned long lowest, unsigned long highest,
                   unsigned long* value) {
    if (text.empty() || text.size() > 9)
        return false;
    unsigned long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n < lowest || n > highest)
        return false;
    *value = n;
    return true;
}

bool parse_geometry(const std::string& text, Geometry* geometry, std::string* error) {
    size_t x = text.find('x');
    unsigned long cylinders = 0, heads = 0;
    if (x == std::string::npos ||
        !parse_decimal(text.substr(0, x), 1, DriveImage::kMaxCylinders, &cylinders) ||
        !parse_decimal(text.substr(x + 1), 1, DriveImage::kMaxHeads, &heads)) {
        *error = "geometry " + files::quoted_word(text) +
                 " is not CYLxHEADS with 1-1024 cylinders and 1-8 heads";
        return false;
    }
    geometry->cylinders = static_cast<uint16_t>(cylinders);
    geometry->heads = static_cast<uint16_t>(heads);
    return true;
}

bool DriveImage::read_description(const std::string& path, bool* present, Description* out,
                                  std::string* error, OpenFailure* why) {
    OpenFailure ignored = OpenFailure::None;
    OpenFailure& kind = why != nullptr ? *why : ignored;
    kind = OpenFailure::Io;
    // Never waits: a FIFO or a device in its place is refused, not opened for good.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            *present = false;
            kind = OpenFailure::None;
            return true;
        }
        *error = files::quoted(path) + ": " + std::strerror(errno);
        return false;
    }
    *present = true;
    struct stat info {};
    std::string text;
    bool ok = ::fstat(fd, &info) == 0;
    if (!ok) {
        *error = files::quoted(path) + ": " + std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        *error = files::quoted(path) + ": not a regular file";
        kind = OpenFailure::Usage;
        ok = false;
    } else if (info.st_size > kMaxDescription) {
        *error = files::quoted(path) + ": too large for a drive's description";
        kind = OpenFailure::Usage;
        ok = false;
    } else {
        text.resize(static_cast<size_t>(info.st_size));
        ok = read_all(fd, text.data(), text.size(), 0);
        if (!ok)
            *error = files::quoted(path) + ": cannot be read";
    }
    ::close(fd);
    if (!ok)
        return false;
    kind = OpenFailure::Usage;
    if (!parse_description(path, text, out, error))
        return false;
    kind = OpenFailure::None;
    return true;
}

namespace {

GeometryFinder geometry_finder = nullptr;

} // namespace

void DriveImage::set_geometry_finder(GeometryFinder finder) {
    geometry_finder = finder;
}

bool DriveImage::inspect(const std::string& path, const Geometry* requested, Geometry* found,
                         bool* exists, std::string* error, unsigned given, OpenFailure* why) {
    OpenFailure ignored = OpenFailure::None;
    OpenFailure& kind = why != nullptr ? *why : ignored;
    kind = OpenFailure::Usage;
    if (requested != nullptr && !valid_geometry(*requested)) {
        *error = files::quoted(path) + ": geometry outside the drive's limits";
        return false;
    }
    Geometry asked = requested != nullptr ? *requested : Geometry{};
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            kind = OpenFailure::Io;
            *error = files::quoted(path) + ": " + std::strerror(errno);
            return false;
        }
        // A link to an image that is not there (on a disk not mounted, say), or a
        // description without its image, is a drive that is missing, not one to make anew
        // over what is left of it.
        for (const std::string& name : {path, description_path(path)}) {
            std::string dangling = files::dangling_link(name);
            if (!dangling.empty()) {
                *error = dangling;
                return false;
            }
        }
        if (::lstat(description_path(path).c_str(), &info) == 0) {
            *error = files::quoted(path) + " does not exist, but its description " +
                     files::quoted(description_path(path)) +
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
    if (!read_description(description_path(path), &present, &described, error, &kind))
        return false;
    kind = OpenFailure::Usage;
    // Without its description, the image's own record of its geometry comes first, and
    // then the one asked for.
    uint64_t bytes = static_cast<uint64_t>(info.st_size);
    Geometry recorded{};
    if (!present && geometry_finder != nullptr && geometry_finder(path, bytes, &recorded) &&
        valid_geometry(recorded) && recorded.bytes() == bytes) {
        *found = recorded;
        kind = OpenFailure::None;
        return true;
    }
    if (!present && (requested == nullptr || !(given & kGivenShape))) {
        *error = files::quoted(path) + ": no description (" +
                 files::quoted(description_path(path)) +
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
    if (!inspect(path, requested, &geometry, &exists, error, given, &why))
        return nullptr;
    if (!exists) {
        int directory = lock_directory(directory_of(path));
        if (directory < 0) {
            why = OpenFailure::Io;
            *error = files::quoted(path) + ": cannot be created: " + std::strerror(errno);
            return nullptr;
        }
        // Another creator may have finished while this one waited: look again.
        std::unique_ptr<DriveImage> drive;
        bool looked = inspect(path, requested, &geometry, &exists, error, given, &why);
        if (looked && !exists)
            drive = create(path, geometry, error, &why);
        ::close(directory);
        if (!looked || !exists || drive)
            return prove_description(std::move(drive), error, &why);
    }
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        why = OpenFailure::Io;
        *error = files::quoted(path) + ": " + std::strerror(errno);
        return nullptr;
    }
    return prove_description(adopt(path, fd, true, geometry, error, &why), error, &why);
}

// The description is replaced whenever the alternate map changes, and a drive that cannot
// keep its map must not be formatted: its replacement is proven before the run begins.
std::unique_ptr<DriveImage> DriveImage::prove_description(std::unique_ptr<DriveImage> drive,
                                                          std::string* error,
                                                          OpenFailure* failure) {
    if (drive && !files::prove_replaceable(description_path(drive->path_),
                                           largest_description(drive->geometry_), error)) {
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
    if (!inspect(path, requested, &geometry, &exists, error, given, &why))
        return nullptr;
    if (!exists) {
        why = OpenFailure::Io;
        *error = files::quoted(path) + ": " + std::strerror(ENOENT);
        return nullptr;
    }
    int mode = access == Access::Write ? O_RDWR : O_RDONLY;
    int fd = ::open(path.c_str(), mode | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        why = OpenFailure::Io;
        *error = files::quoted(path) + ": " + std::strerror(errno);
        return nullptr;
    }
    return adopt(path, fd, access == Access::Write, geometry, error, &why);
}

std::unique_ptr<DriveImage> DriveImage::adopt(const std::string& path, int fd, bool exclusive,
                                              const Geometry& geometry, std::string* error,
                                              OpenFailure* failure) {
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
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0)
        return refuse(OpenFailure::Io, files::quoted(path) + files::in_use_by_another(fd));
    // Under the lock the drive is this run's: its description and size are what it will use.
    bool present = false;
    Description description{};
    if (!read_description(description_path(path), &present, &description, error))
        return refuse(OpenFailure::Usage, *error);
    if (!present)
        description.geometry = geometry;
    if (static_cast<uint64_t>(info.st_size) != description.geometry.bytes() ||
        !(description.geometry == geometry))
        return refuse(OpenFailure::Usage,
                      files::quoted(path) + ": changed while it was being opened");
    why = OpenFailure::None;
    return std::unique_ptr<DriveImage>(new DriveImage(path, fd, description));
}

// A new drive: made under a unique name, given its whole size and its description, then
// published at its name, never over a file that appeared there meanwhile.
std::unique_ptr<DriveImage> DriveImage::create(const std::string& path, const Geometry& geometry,
                                               std::string* error, OpenFailure* failure) {
    *failure = OpenFailure::Io;
    std::string temporary;
    int fd = create_unique(path, &temporary);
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
    std::unique_ptr<DriveImage> drive(new DriveImage(path, fd, description));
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
    } else if (!drive->save_description()) {
        *error = files::quoted(description_path(path)) + ": " + std::strerror(errno);
    } else if (!publish(temporary, path)) {
        if (errno == EEXIST) {
            *error = files::quoted(path) + ": appeared while the drive was being made";
        } else {
            *error = files::quoted(path) + ": " + std::strerror(errno);
            ::unlink(description_path(path).c_str());
        }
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
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
    // A file of no file system: its pages are the host's memory, taken as they are written.
    int fd = ::memfd_create("vm7400-drive", MFD_CLOEXEC);
    if (fd < 0) {
        *error = name + ": no memory for a copy of the drive: " + std::strerror(errno);
        return nullptr;
    }
    if (::ftruncate(fd, static_cast<off_t>(geometry.bytes())) != 0) {
        *error = name + ": no memory for a copy of the drive: " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<DriveImage> drive(new DriveImage(name, fd, Description{geometry, {}, {}}));
    drive->memory_only_ = true;
    return drive;
#else
    *error = name + ": this host keeps no drive in memory";
    return nullptr;
#endif
}

DriveImage::DriveImage(std::string path, int fd, const Description& description)
    : path_(std::move(path)), fd_(fd), geometry_(description.geometry),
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
    ::close(fd_);
}

bool DriveImage::flush() {
    if (::fsync(fd_) == 0 && (description_fd_ < 0 || ::fsync(description_fd_) == 0))
        return true;
    last_error_ = errno;
    return false;
}

void DriveImage::remove_created() {
    if (!created_)
        return;
    ::unlink(path_.c_str());
    ::unlink(description_path(path_).c_str());
    created_ = false;
    removed_ = true;
}

bool DriveImage::read_sectors(uint64_t first, uint32_t count, uint8_t* out) {
    if (first + count > geometry_.sectors())
        return false;
    if (read_all(fd_, out, size_t{count} * geometry_.sector_size,
                 static_cast<off_t>(first * geometry_.sector_size)))
        return true;
    last_error_ = errno != 0 ? errno : EIO;
    return false;
}

bool DriveImage::write_sectors(uint64_t first, uint32_t count, const uint8_t* data) {
    if (first + count > geometry_.sectors())
        return false;
    if (write_all(fd_, data, size_t{count} * geometry_.sector_size,
                  static_cast<off_t>(first * geometry_.sector_size)))
        return true;
    last_error_ = errno != 0 ? errno : EIO;
    return false;
}

bool DriveImage::fill_sectors(uint64_t first, uint32_t count, uint8_t value) {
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

int DriveImage::open_for_appends() {
    // A description that is not a regular file of its own (a hard link, or none at all) is
    // written anew instead.
    int fd = ::open(description_path(path_).c_str(),
                    O_RDWR | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1)) {
        ::close(fd);
        return -1;
    }
    if (fd < 0)
        return -1;
    // The last run's torn line goes; a last line without its newline gets one first.
    off_t size = info.st_size;
    if (description_torn_at_ != std::string::npos &&
        static_cast<uint64_t>(size) >= description_torn_at_) {
        size = static_cast<off_t>(description_torn_at_);
        if (::ftruncate(fd, size) != 0) {
            ::close(fd);
            return -1;
        }
    }
    description_torn_at_ = std::string::npos;
    char last = '\n';
    if (size > 0 && !read_all(fd, &last, 1, size - 1)) {
        ::close(fd);
        return -1;
    }
    if (last != '\n') {
        if (::write(fd, "\n", 1) != 1) {
            ::close(fd);
            return -1;
        }
        ++size;
    }
    description_size_ = static_cast<uint64_t>(size);
    description_device_ = info.st_dev;
    description_inode_ = info.st_ino;
    return fd;
}

bool DriveImage::append_description(const std::string& line) {
    if (memory_only_)
        return true;
    // The appends go to the file the description's name gives, as a whole description
    // would: one that is gone from beside the image, or was replaced, is written anew
    // (or the change refused).
    struct stat named {};
    if (description_fd_ >= 0 &&
        (::stat(description_path(path_).c_str(), &named) != 0 ||
         named.st_dev != description_device_ || named.st_ino != description_inode_)) {
        ::close(description_fd_);
        description_fd_ = -1;
    }
    if (description_fd_ < 0) {
        description_fd_ = open_for_appends();
        if (description_fd_ < 0)
            return save_description();
    }
    // One write: a reader sees the line whole or, after a host that stopped in the middle
    // of it, a torn last line that it leaves out.
    ssize_t n = ::write(description_fd_, line.data(), line.size());
    if (n == static_cast<ssize_t>(line.size())) {
        description_size_ += line.size();
        description_unsynced_ = true;
        return true;
    }
    last_error_ = n < 0 ? errno : ENOSPC;
    // What a short write left goes again; if it cannot, the next append cuts it off.
    if (n > 0 && ::ftruncate(description_fd_, static_cast<off_t>(description_size_)) != 0) {
        description_torn_at_ = static_cast<size_t>(description_size_);
        ::close(description_fd_);
        description_fd_ = -1;
    }
    return false;
}

bool DriveImage::settle_description() {
    if (settle_failed_)
        return false;
    bool ok = true;
    if (!description_in_order_)
        ok = save_description();
    else if (description_unsynced_ && description_fd_ >= 0 && ::fdatasync(description_fd_) != 0)
        ok = (last_error_ = errno, false);
    description_unsynced_ = false;
    settle_failed_ = !ok;
    return ok;
}

bool DriveImage::save_description(bool durable) {
    if (memory_only_)
        return true;
    std::ostringstream text;
    text << "# VM7400 simulated drive: the image holds its sectors in order of cylinder, head,"
            " sector\n"
         << "format 1\n"
         << "cylinders " << geometry_.cylinders << "\n"
         << "heads " << geometry_.heads << "\n"
         << "sector-size " << geometry_.sector_size << "\n";
    for (const auto& [bad, alternate] : alternates_)
        text << "alternate " << bad.cylinder << " " << bad.head << " " << alternate.cylinder << " "
             << alternate.head << "\n";
    for (const Track& bad : unrecovered_)
        text << "bad " << bad.cylinder << " " << bad.head << "\n";
    // Replaced whole, keeping the old file's mode and owner; a link is followed.
    std::string bytes = text.str();
    if (!files::replace_file(description_path(path_), bytes.data(), bytes.size(), durable)) {
        last_error_ = errno;
        return false;
    }
    // The new file takes the place of the one appends went to.
    if (description_fd_ >= 0) {
        ::close(description_fd_);
        description_fd_ = -1;
    }
    description_torn_at_ = std::string::npos;
    description_unsynced_ = !durable;
    description_in_order_ = true;
    return true;
}

} // namespace sim
