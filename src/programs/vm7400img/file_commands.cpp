/*
 * Lists, copies out, copies in, removes and makes files in one FAT partition of a drive image,
 * from a command line already split into words. run_file_command checks the words first, then
 * opens the unit, for writing only where the command changes it, then the partition's FatFiles,
 * which does the work on the file system. What goes wrong is carried in a Failure, a message and
 * an exit status, which fail prints once and turns into the return value. put reads and checks all
 * its inputs before it writes, so a bad input stops it with the drive unchanged. Writes run while
 * a SignalsHeld object is in scope.
 */
#include "programs/vm7400img/file_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "files/file_identity.h"
#include "files/file_names.h"
#include "files/file_rules.h"
#include "files/output_policy.h"
#include "files/replace_file.h"
#include "programs/vm7400img/held_signals.h"
#include "programs/vm7400img/image_transfer.h"
#include "unit/fat_files.h"
#include "unit/prepared_unit.h"

namespace img {

namespace {

// Returning the status lets a caller report and leave in one statement, `return fail(...)`.
int fail(const Failure& failure) {
    std::fprintf(stderr, "vm7400img: %s\n", failure.message.c_str());
    return failure.status;
}

int usage(const std::string& message) {
    return fail({kExitUsage, message + " (see --help)"});
}

// "P" or "P:PATH" of the command line.
struct Place {
    int partition = -1;
    std::string path;
    // Tells "2" from "2:", which both leave path empty; get, rm and mkdir word their refusals
    // differently for the two.
    bool has_path = false;
};

// Splits at the first colon only, so a later one stays in the path: "2:A/B" gives partition 2 and
// path "A/B", and "2" without a colon gives 2 and no path. The number must be a decimal from 0 to
// 7, and *place is left untouched when it is not.
bool parse_place(const std::string& word, Place* place) {
    size_t colon = word.find(':');
    std::string number = word.substr(0, colon);
    unsigned long n = 0;
    if (!sim::parse_decimal(number, 0, 7, &n))
        return false;
    place->partition = static_cast<int>(n);
    place->has_path = colon != std::string::npos;
    place->path = place->has_path ? word.substr(colon + 1) : "";
    return true;
}

// An entry's name as a terminal may show it: bytes outside printable ASCII as \xNN.
std::string printable(const std::string& name) {
    std::string out;
    for (char c : name) {
        // Where char is signed, a byte such as 0xE5 would be negative and print as FFFFFFE5;
        // through uint8_t it compares as 229 and prints as \xE5.
        uint8_t b = static_cast<uint8_t>(c);
        if (b < 0x20 || b >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

// The letters keep the table's order whatever the bits are, so a read-only file with the archive
// bit gives "RA"; no known bit gives an empty string.
std::string attribute_letters(uint8_t attributes) {
    std::string letters;
    const struct {
        uint8_t bit;
        char letter;
    } kLetters[] = {{kAttrReadOnly, 'R'},
                    {kAttrHidden, 'H'},
                    {kAttrSystem, 'S'},
                    {kAttrArchive, 'A'},
                    {kAttrSubdirectory, 'D'}};
    for (const auto& l : kLetters)
        if ((attributes & l.bit) != 0)
            letters += l.letter;
    return letters;
}

// Reduces leading slashes to exactly one: "A/B" and "//A/B" both show as "/A/B", and an empty path
// or one of slashes alone as "/". Slashes further in stay as typed.
std::string shown_path(const std::string& path) {
    size_t first = path.find_first_not_of('/');
    std::string shown = "/";
    if (first != std::string::npos)
        shown.append(path, first);
    return shown;
}

int list(FatFiles& files, const Place& place, bool json) {
    Failure failure;
    FileEntry found;
    if (!files.find(place.path, &found, &failure))
        return fail(failure);
    std::vector<FileEntry> entries;
    // A path that names a file lists as that single entry, as ls does elsewhere; only a directory
    // is read for its entries.
    if (!found.directory())
        entries.push_back(found);
    else if (!files.list(place.path, &entries, &failure))
        return fail(failure);
    if (json) {
        nlohmann::json doc = {{"partition", place.partition},
                              {"path", shown_path(place.path)},
                              {"free_bytes", files.free_bytes()},
                              {"entries", nlohmann::json::array()}};
        // Names pass through printable here too: dump throws on a string that is not valid UTF-8,
        // and a FAT name may hold any byte.
        for (const FileEntry& e : entries)
            doc["entries"].push_back({{"name", printable(e.name)},
                                      {"directory", e.directory()},
                                      {"size", e.size},
                                      {"date", format_date(e.date)},
                                      {"time", format_time(e.time)},
                                      {"attributes", attribute_letters(e.attributes)}});
        std::printf("%s\n", doc.dump(2).c_str());
        return 0;
    }
    for (const FileEntry& e : entries) {
        std::string size = e.directory() ? "<DIR>" : std::to_string(e.size);
        // Twelve columns fit the longest short name, 8 + 1 + 3 characters; a name with escaped
        // bytes can run wider and shifts its own row only.
        std::printf("%-12s %10s  %s %s  %s\n", printable(e.name).c_str(), size.c_str(),
                    format_date(e.date).c_str(), format_time(e.time).c_str(),
                    attribute_letters(e.attributes).c_str());
    }
    std::printf("%zu %s, %llu bytes free\n", entries.size(),
                entries.size() == 1 ? "entry" : "entries",
                static_cast<unsigned long long>(files.free_bytes()));
    return 0;
}

int get(FatFiles& files, PreparedUnit& unit, const Place& place, const std::string& out_path) {
    Failure failure;
    std::vector<uint8_t> data;
    // The whole file is in memory before the output is opened, so a path that cannot be read
    // leaves the output file alone.
    if (!files.read_file(place.path, &data, &failure))
        return fail(failure);
    files::GuardedFiles guarded;
    guarded.add(unit.drive().path(), "the drive itself");
    guarded.add(sim::DriveImage::description_path(unit.drive().path()), "the drive's description");
    files::OutputFile out;
    std::string error;
    files::Refusal why = files::Refusal::None;
    // The guarded list lets the open refuse an output that is the drive or its description. `why`
    // separates a refusal that is a usage error from a failure of the host, which exit with
    // different statuses.
    if (!out.open(out_path, guarded, &error, &why))
        return fail({why == files::Refusal::Usage ? kExitUsage : kExitIo, error});
    SignalsHeld held;
    if (!out.write(data.data(), data.size(), &error))
        return fail({kExitIo, error});
    return 0;
}

// A file to put, read whole before anything is written.
struct Input {
    std::string path;
    std::string name; // the last part of the path
    std::vector<uint8_t> data;
    // In the form a directory entry holds; filled from the host file's modification time once it
    // is read.
    uint16_t date = 0, time = 0;
};

bool read_input(PreparedUnit& unit, Input* input, Failure* failure) {
    if (!input_is_no_drive_file(unit, input->path, failure))
        return false;
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Both matter because the kind of file is checked
    // only afterwards, on the descriptor, so that the file checked is the file read.
    int fd = ::open(input->path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *failure = {kExitIo, files::quoted(input->path) + ": " + std::strerror(errno)};
        return false;
    }
    struct stat info {};
    bool ok = false;
    if (::fstat(fd, &info) != 0) {
        *failure = {kExitIo, files::quoted(input->path) + ": " + std::strerror(errno)};
    } else if (!S_ISREG(info.st_mode)) {
        *failure = {kExitUsage, files::quoted(input->path) + ": not a regular file"};
    } else if (static_cast<uint64_t>(info.st_size) > UINT32_MAX) {
        *failure = {kExitData, files::quoted(input->path) + ": larger than a FAT file can be"};
    } else {
        input->data.resize(static_cast<size_t>(info.st_size));
        // Cleared so that a read which fails without setting errno, such as one that meets an
        // early end of file, is reported as EIO and not as some older error.
        errno = 0;
        ok = files::read_all(fd, input->data.data(), input->data.size(), 0);
        if (!ok)
            *failure = {kExitIo, files::quoted(input->path) + ": cannot be read: " +
                                     std::strerror(errno != 0 ? errno : EIO)};
        directory_time(info.st_mtim.tv_sec, &input->date, &input->time);
    }
    ::close(fd);
    return ok;
}

int put(FatFiles& files, PreparedUnit& unit, const std::vector<std::string>& paths,
        const Place& place) {
    Failure failure;
    FileEntry directory;
    if (!files.find(place.path, &directory, &failure))
        return fail(failure);
    if (!directory.directory())
        return fail({kExitUsage, files::quoted(unit.drive().path()) + ": partition " +
                                     std::to_string(place.partition) + ": " +
                                     shown_path(place.path) + " is a file, not a directory"});
    // Every name and every file before the first write.
    std::vector<Input> inputs;
    for (const std::string& path : paths) {
        Input input;
        input.path = path;
        size_t slash = path.find_last_of('/');
        input.name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (!read_input(unit, &input, &failure))
            return fail(failure);
        // Only the verdict and `why` are used; the 11 bytes are dropped, and write_file is later
        // given the name as text.
        uint8_t name[11];
        std::string why;
        if (!short_name(input.name, name, &why))
            return fail({kExitUsage, files::quoted(path) + ": " + files::quoted_word(input.name) +
                                         " is no short name: " + why + "; nothing was written"});
        inputs.push_back(std::move(input));
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        // One hold for each file, ending before the next pass begins, rather than one over the
        // whole loop.
        SignalsHeld held;
        if (!files.write_file(place.path, inputs[i].name, inputs[i].data, inputs[i].date,
                              inputs[i].time, &failure)) {
            // Files put before the failure stay on the drive, so the message counts them: a
            // failure at i = 2 says that 2 files were put.
            if (i > 0)
                failure.message += " (" + std::to_string(i) + " files before " +
                                   files::quoted(inputs[i].path) + " were put)";
            return fail(failure);
        }
    }
    return 0;
}

} // namespace

bool is_file_command(const std::string& command) {
    return command == "ls" || command == "get" || command == "put" || command == "rm" ||
           command == "mkdir";
}

// Needs at least one word, and a command that is_file_command accepts. words[1] is the drive; the
// place is words[2], except for put, where it comes last after one or more host files.
int run_file_command(const std::vector<std::string>& words, bool json,
                     const sim::Geometry& geometry, unsigned given) {
    const std::string& command = words[0];
    size_t count = words.size();
    bool fits = command == "ls"    ? count == 3
                : command == "get" ? count == 3 || count == 4
                : command == "put" ? count >= 4
                                   : count == 3;
    if (!fits)
        return usage(command + ": wrong number of arguments");
    const std::string& place_word = command == "put" ? words.back() : words[2];
    Place place;
    if (!parse_place(place_word, &place))
        return usage(command + ": " + files::quoted_word(place_word) +
                     " is not a partition from 0 to 7, with :PATH after it");
    // Comes before the root check, which an empty path would also meet: "2" is told that it names
    // no file, "2:" and "2:/" that they are the root directory.
    if (!place.has_path && (command == "get" || command == "rm" || command == "mkdir"))
        return usage(command + ": " + files::quoted_word(place_word) + " names no file (P:PATH)");
    if ((command == "get" || command == "rm" || command == "mkdir") &&
        place.path.find_first_not_of('/') == std::string::npos)
        return usage(command + ": " + files::quoted_word(place_word) + " is the root directory");

    Failure failure;
    bool writes = command == "put" || command == "rm" || command == "mkdir";
    auto unit = PreparedUnit::open(words[1], writes ? sim::Access::Write : sim::Access::Read,
                                   &failure, &geometry, given);
    if (!unit)
        return fail(failure);
    const UnitLayout& layout = unit->layout();
    // With last_partition 3, partition 3 passes and 4 is refused here. When the layout is not
    // valid its last partition is not relied on, and FatFiles::open decides.
    if (layout.valid && place.partition > layout.last_partition)
        return fail({kExitUsage, files::quoted(words[1]) + ": partition " +
                                     std::to_string(place.partition) +
                                     " does not exist: " + partitions_held(layout.last_partition)});
    std::unique_ptr<FatFiles> files = FatFiles::open(*unit, place.partition, &failure);
    if (!files)
        return fail(failure);
    if (command == "ls")
        return list(*files, place, json);
    if (command == "get") {
        std::string out = count == 4 ? words[3] : "";
        // An output given as an empty word counts as not given. The name then comes from the entry
        // found, not from the path as typed, so it carries no directory part.
        if (out.empty()) {
            FileEntry entry;
            if (!files->find(place.path, &entry, &failure))
                return fail(failure);
            out = entry.name;
        }
        return get(*files, *unit, place, out);
    }
    // For `put DRIVE a b 1:X` the range takes words 2 and 3; the count check above ensures that it
    // holds at least one file.
    if (command == "put")
        return put(*files, *unit, std::vector<std::string>(words.begin() + 2, words.end() - 1),
                   place);
    uint16_t date = 0, time = 0;
    directory_time(static_cast<int64_t>(std::time(nullptr)), &date, &time);
    SignalsHeld held;
    // Whatever is not rm makes a directory here, so a command added to is_file_command needs a
    // branch of its own before this point, and a place in `writes` if it changes the drive.
    bool done = command == "rm" ? files->remove(place.path, &failure)
                                : files->make_directory(place.path, date, time, &failure);
    return done ? 0 : fail(failure);
}

} // namespace img
