#include "drive/drive_image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "files/file_names.h"
#include "files/file_rules.h"
#include "files/replace_file.h"

namespace sim {

using files::read_all;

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
                                  std::string* error, OpenFailure* why,
                                  const std::string& shown_as) {
    const std::string& shown = shown_as.empty() ? path : shown_as;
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
        *error = files::quoted(shown) + ": " + std::strerror(errno);
        return false;
    }
    *present = true;
    struct stat info {};
    std::string text;
    bool ok = ::fstat(fd, &info) == 0;
    if (!ok) {
        *error = files::quoted(shown) + ": " + std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        *error = files::quoted(shown) + ": not a regular file";
        kind = OpenFailure::Usage;
        ok = false;
    } else if (info.st_size > kMaxDescription) {
        *error = files::quoted(shown) + ": too large for a drive's description";
        kind = OpenFailure::Usage;
        ok = false;
    } else {
        text.resize(static_cast<size_t>(info.st_size));
        ok = read_all(fd, text.data(), text.size(), 0);
        if (!ok)
            *error = files::quoted(shown) + ": cannot be read: " + std::strerror(errno);
    }
    ::close(fd);
    if (!ok)
        return false;
    kind = OpenFailure::Usage;
    if (!parse_description(shown, text, out, error))
        return false;
    kind = OpenFailure::None;
    return true;
}

int DriveImage::open_for_appends() {
    // A description that is not a regular file of its own (a hard link, or none at all) is
    // written anew instead.
    int fd =
        ::open(files_.description.c_str(), O_RDWR | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
        (::stat(files_.description.c_str(), &named) != 0 || named.st_dev != description_device_ ||
         named.st_ino != description_inode_)) {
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
    if (!files::replace_file(files_.description, bytes.data(), bytes.size(), durable)) {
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
