#include "platform/sim/drive_image.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sim {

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

// Reads a description file. Missing file: *present = false and true.
bool read_description(const std::string& path, bool* present, Geometry* geometry,
                      std::map<Track, Track>* alternates, std::string* error) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        if (errno == ENOENT) {
            *present = false;
            return true;
        }
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    *present = true;
    bool have[3] = {false, false, false};
    bool ok = true;
    char line[256];
    int number = 0;
    while (ok && std::fgets(line, sizeof line, file) != nullptr) {
        ++number;
        std::string text(line);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        if (text.empty() || text[0] == '#')
            continue;
        std::istringstream words(text);
        std::string key, a, b, c, d, extra;
        words >> key >> a >> b >> c >> d >> extra;
        unsigned long v[4] = {0, 0, 0, 0};
        auto bad = [&](const char* what) {
            *error = path + ":" + std::to_string(number) + ": " + what;
            ok = false;
        };
        if (key == "format") {
            if (a != "1" || !b.empty())
                bad("unknown description format");
        } else if (key == "cylinders" && b.empty() && parse_decimal(a, 1, 1024, &v[0])) {
            geometry->cylinders = static_cast<uint16_t>(v[0]);
            have[0] = true;
        } else if (key == "heads" && b.empty() && parse_decimal(a, 1, 8, &v[0])) {
            geometry->heads = static_cast<uint16_t>(v[0]);
            have[1] = true;
        } else if (key == "sector-size" && b.empty() && (a == "256" || a == "512")) {
            geometry->sector_size = a == "256" ? 256 : 512;
            have[2] = true;
        } else if (key == "alternate" && extra.empty() && parse_decimal(a, 0, 1023, &v[0]) &&
                   parse_decimal(b, 0, 7, &v[1]) && parse_decimal(c, 0, 1023, &v[2]) &&
                   parse_decimal(d, 0, 7, &v[3])) {
            (*alternates)[Track{uint16_t(v[0]), uint16_t(v[1])}] =
                Track{uint16_t(v[2]), uint16_t(v[3])};
        } else {
            bad("cannot read this line");
        }
    }
    std::fclose(file);
    if (ok && !(have[0] && have[1] && have[2])) {
        *error = path + ": cylinders, heads or sector-size missing";
        ok = false;
    }
    if (ok) {
        for (const auto& [bad, alternate] : *alternates) {
            if (bad.cylinder >= geometry->cylinders || bad.head >= geometry->heads ||
                alternate.cylinder >= geometry->cylinders || alternate.head >= geometry->heads) {
                *error = path + ": an alternate lies outside the drive";
                ok = false;
                break;
            }
        }
    }
    return ok;
}

bool write_all(int fd, const void* data, size_t length, off_t offset) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        ssize_t n = ::pwrite(fd, bytes, length, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        length -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

bool read_all(int fd, void* data, size_t length, off_t offset) {
    uint8_t* bytes = static_cast<uint8_t*>(data);
    while (length > 0) {
        ssize_t n = ::pread(fd, bytes, length, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        length -= static_cast<size_t>(n);
        offset += n;
    }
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
        *error = "geometry '" + text + "' is not CYLxHEADS with 1-1024 cylinders and 1-8 heads";
        return false;
    }
    geometry->cylinders = static_cast<uint16_t>(cylinders);
    geometry->heads = static_cast<uint16_t>(heads);
    return true;
}

bool DriveImage::inspect(const std::string& path, const Geometry* requested, Geometry* found,
                         bool* exists, std::string* error) {
    if (requested != nullptr && !valid_geometry(*requested)) {
        *error = path + ": geometry outside the drive's limits";
        return false;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            *error = path + ": " + std::strerror(errno);
            return false;
        }
        *exists = false;
        *found = requested != nullptr ? *requested : Geometry{};
        return true;
    }
    *exists = true;
    if (!S_ISREG(info.st_mode)) {
        *error = path + ": not a regular file";
        return false;
    }
    bool present = false;
    Geometry described{};
    std::map<Track, Track> alternates;
    if (!read_description(description_path(path), &present, &described, &alternates, error))
        return false;
    Geometry expected = present ? described : (requested != nullptr ? *requested : Geometry{});
    if (present && requested != nullptr && !(*requested == described)) {
        *error = path + ": the drive is " + describe(described) + ", not " + describe(*requested);
        return false;
    }
    if (static_cast<uint64_t>(info.st_size) != expected.bytes()) {
        *error = path + ": image of " + std::to_string(info.st_size) + " bytes does not fit a " +
                 describe(expected);
        return false;
    }
    *found = expected;
    return true;
}

std::unique_ptr<DriveImage> DriveImage::open(const std::string& path, const Geometry* requested,
                                             std::string* error) {
    Geometry geometry{};
    bool exists = false;
    if (!inspect(path, requested, &geometry, &exists, error))
        return nullptr;
    std::map<Track, Track> alternates;
    if (exists) {
        bool present = false;
        Geometry described{};
        if (!read_description(description_path(path), &present, &described, &alternates, error))
            return nullptr;
    }
    // A new drive is made under a temporary name and appears whole, with its full size and
    // its description, or not at all.
    std::string temporary = path + ".new";
    int fd = exists ? ::open(path.c_str(), O_RDWR | O_CLOEXEC)
                    : ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = (exists ? path : temporary) + ": " + std::strerror(errno);
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *error = path + ": in use by another program";
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<DriveImage> drive(new DriveImage(path, fd, geometry, std::move(alternates)));
    if (!exists) {
        // Reserve the whole drive now, so that a host without the room fails here and not
        // in the middle of a format.
        int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(geometry.bytes()));
        if (rc != 0) {
            *error = path + ": cannot reserve " + std::to_string(geometry.bytes()) +
                     " bytes: " + std::strerror(rc);
        } else if (!drive->save_description()) {
            *error = description_path(path) + ": " + std::strerror(errno);
        } else if (::rename(temporary.c_str(), path.c_str()) != 0) {
            *error = path + ": " + std::strerror(errno);
        } else {
            return drive;
        }
        drive.reset();
        ::unlink(temporary.c_str());
        return nullptr;
    }
    return drive;
}

DriveImage::DriveImage(std::string path, int fd, Geometry geometry,
                       std::map<Track, Track> alternates)
    : path_(std::move(path)), fd_(fd), geometry_(geometry), alternates_(std::move(alternates)) {}

// Every write has reached the file (the host's page cache) when the card reported it, so a
// program that ends in any way loses nothing; getting the image onto the host's disk is the
// host's business, as for any file.
DriveImage::~DriveImage() {
    ::close(fd_);
}

bool DriveImage::read_sectors(uint64_t first, uint32_t count, uint8_t* out) {
    if (first + count > geometry_.sectors())
        return false;
    return read_all(fd_, out, size_t{count} * geometry_.sector_size,
                    static_cast<off_t>(first * geometry_.sector_size));
}

bool DriveImage::write_sectors(uint64_t first, uint32_t count, const uint8_t* data) {
    if (first + count > geometry_.sectors())
        return false;
    return write_all(fd_, data, size_t{count} * geometry_.sector_size,
                     static_cast<off_t>(first * geometry_.sector_size));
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

bool DriveImage::assign_alternate(Track bad, Track alternate) {
    alternates_[bad] = alternate;
    return save_description();
}

bool DriveImage::clear_alternates() {
    if (alternates_.empty())
        return true; // the description already says so
    alternates_.clear();
    return save_description();
}

bool DriveImage::save_description() {
    std::ostringstream text;
    text << "# VM7400 simulated drive; the image " << path_
         << " holds its sectors in order of cylinder, head, sector\n"
         << "format 1\n"
         << "cylinders " << geometry_.cylinders << "\n"
         << "heads " << geometry_.heads << "\n"
         << "sector-size " << geometry_.sector_size << "\n";
    for (const auto& [bad, alternate] : alternates_)
        text << "alternate " << bad.cylinder << " " << bad.head << " " << alternate.cylinder << " "
             << alternate.head << "\n";
    std::string final_path = description_path(path_);
    std::string temporary = final_path + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::string bytes = text.str();
    bool ok = write_all(fd, bytes.data(), bytes.size(), 0) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::rename(temporary.c_str(), final_path.c_str()) == 0;
    if (!ok)
        ::unlink(temporary.c_str());
    return ok;
}

} // namespace sim
