/*
 * Reads and changes the files and directories of a FAT12 partition through a copy of the whole
 * volume held in memory. open() checks the partition and fills volume_, and find, list and
 * read_file answer from that copy. A change is built in working copies: `linked`, with the new
 * data and entries in place and the old clusters still taken, and `final`, with the old clusters
 * freed. commit() examines `final`, writes the differing sectors to the unit stage by stage, and
 * brings volume_ up to date as it goes. Until commit() starts writing, a refusal leaves both the
 * unit and volume_ as they were.
 */
#include "unit/fat_files.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "files/file_names.h"
#include "unit/unit_validator.h"

namespace img {

namespace {

constexpr uint8_t kDeletedEntry = 0xE5;
constexpr uint8_t kLongNameAttributes = 0x0F;
// The end mark allocate() writes. chain() accepts any value from kFirstEndValue up as an end.
constexpr uint16_t kEndOfChain = 0xFFF;

// Words on the volume are stored low byte first: the bytes 65 58 give 0x5865.
uint16_t word_at(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

void put_word(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

// Expects a character already in upper case: a lower-case letter is turned down here, and so are a
// space and a dot.
bool allowed_in_name(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'()-@^_`{}~", c) != nullptr;
}

// The entry's name as "BASE.EXT", or "BASE" without an extension.
std::string entry_name(const uint8_t* entry) {
    std::string base(reinterpret_cast<const char*>(entry), 8);
    std::string ext(reinterpret_cast<const char*>(entry) + 8, 3);
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    while (!ext.empty() && ext.back() == ' ')
        ext.pop_back();
    if (!base.empty() && static_cast<uint8_t>(base[0]) == 0x05)
        base[0] = static_cast<char>(kDeletedEntry); // 0x05 stands for a first byte 0xE5
    return ext.empty() ? base : base + "." + ext;
}

// An entry a listing shows: neither free, deleted, a long-name part nor the label.
bool shown(const uint8_t* entry) {
    return entry[0] != 0 && entry[0] != kDeletedEntry && entry[11] != kLongNameAttributes &&
           (entry[11] & kAttrLabel) == 0;
}

// The first byte is enough to know "." and ".." by, since short_name refuses a name with nothing
// before its dot and so no other entry made here starts with one.
bool dot_entry(const uint8_t* entry) {
    return entry[0] == '.';
}

FileEntry file_entry(const uint8_t* entry) {
    FileEntry file;
    file.name = entry_name(entry);
    file.attributes = entry[11];
    file.time = word_at(entry + 22);
    file.date = word_at(entry + 24);
    file.first_cluster = word_at(entry + 26);
    // The top byte is widened to 32 unsigned bits before its shift, because a value of 0x80 or
    // more moved up by 24 would not fit a signed int. The bytes 01 04 00 00 give 1025.
    file.size = static_cast<uint32_t>(entry[28] | entry[29] << 8 | entry[30] << 16 |
                                      uint32_t{entry[31]} << 24);
    return file;
}

// Clears the 32 bytes first, so nothing of a deleted or replaced entry remains in the fields not
// set below. `name` is the blank-padded 11-byte form that short_name makes, not text with a dot.
void fill_entry(uint8_t* entry, const uint8_t name[11], uint8_t attributes, uint16_t date,
                uint16_t time, uint16_t first_cluster, uint32_t size) {
    std::memset(entry, 0, 32);
    std::memcpy(entry, name, 11);
    entry[11] = attributes;
    put_word(entry + 14, time); // created
    put_word(entry + 16, date);
    put_word(entry + 18, date); // last read
    put_word(entry + 22, time); // written
    put_word(entry + 24, date);
    put_word(entry + 26, first_cluster);
    // The size goes in low byte first, the order file_entry reads it back in.
    for (int i = 0; i < 4; ++i)
        entry[28 + i] = static_cast<uint8_t>(size >> (8 * i));
}

// Empty parts are dropped, so leading, doubled and trailing slashes do not matter:
// "/GAMES//SAVES/" gives GAMES and SAVES. Both "" and "/" give no parts, which the callers take
// for the root.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > at)
            parts.push_back(path.substr(at, slash - at));
        // At the last part this steps to one past the end of the path, which ends the loop.
        at = slash + 1;
    }
    return parts;
}

// "/NAME" in the root, "/DIR/NAME" below it.
std::string child_path(const std::string& directory, const uint8_t name[11]) {
    std::string path = directory == "/" ? std::string() : directory;
    path.push_back('/');
    path.append(entry_name(name));
    return path;
}

} // namespace

// Turns a typed name into the 11 bytes of a directory entry: "readme.md" becomes "README  MD ".
// `why` must be empty on entry, because the first group of checks is judged by whether it still
// is. On failure `out` holds only blanks, since the name is copied in after the last check.
bool short_name(const std::string& name, uint8_t out[11], std::string* why) {
    std::memset(out, ' ', 11);
    // The split is at the first dot, so "a.tar.gz" leaves "tar.gz" as the extension and is refused
    // for its second dot. Without a dot the base is the whole name.
    size_t dot = name.find('.');
    std::string base = name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (name.empty()) {
        *why = "an empty name";
    } else if (base.empty()) {
        *why = "no name before the dot";
    } else if (ext.find('.') != std::string::npos) {
        *why = "more than one dot";
    } else if (base.size() > 8) {
        *why = "more than 8 characters before the dot";
    } else if (ext.size() > 3) {
        *why = "more than 3 characters after the dot";
    } else if (dot != std::string::npos && ext.empty()) {
        *why = "a dot with no extension after it";
    }
    if (!why->empty())
        return false;
    // Base and extension are checked as one string. Upper-casing keeps the length, so base.size()
    // still marks where the extension starts.
    std::string upper = base + ext;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (!allowed_in_name(c)) {
            // A printable character is shown as itself in the message; a blank, a control byte or
            // a byte from 0x7F up is shown by its number.
            uint8_t b = static_cast<uint8_t>(c);
            char shown_char[16];
            if (b > 0x20 && b < 0x7F)
                std::snprintf(shown_char, sizeof shown_char, "'%c'", c);
            else
                std::snprintf(shown_char, sizeof shown_char, "byte 0x%02X", b);
            *why = std::string("the character ") + shown_char +
                   ", which a short name cannot hold (letters, digits and !#$%&'()-@^_`{}~)";
            return false;
        }
    }
    // Only the part before the dot counts, so "con.txt" is refused just as "con" is.
    std::string device = upper.substr(0, base.size());
    static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CLOCK$"};
    bool is_device = std::find_if(std::begin(kDevices), std::end(kDevices),
                                  [&](const char* d) { return device == d; }) != std::end(kDevices);
    // COM1 to COM9 and LPT1 to LPT9 are devices. COM0 and COM10 pass, the first by its digit and
    // the second by its length.
    if (device.size() == 4 && (device.starts_with("COM") || device.starts_with("LPT")) &&
        device[3] >= '1' && device[3] <= '9')
        is_device = true;
    if (is_device) {
        *why = "the name of a device (" + device + ")";
        return false;
    }
    std::memcpy(out, upper.data(), base.size());
    std::memcpy(out + 8, upper.data() + base.size(), ext.size());
    return true;
}

// Packs a host time, taken as local time, into the two words of a directory entry: year since
// 1980, month and day in one, hours, minutes and seconds halved in the other. 5 March 2024,
// 14:30:20 gives 44, 3, 5 = 0x5865 and 14, 30, 10 = 0x73CA. Odd seconds are rounded down.
void directory_time(int64_t seconds, uint16_t* date, uint16_t* time) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    // The year field cannot go below 1980, so an earlier time, or one the host cannot convert,
    // becomes 1 January 1980, 00:00.
    if (localtime_r(&t, &local) == nullptr || local.tm_year < 80) {
        *date = (0 << 9) | (1 << 5) | 1;
        *time = 0;
        return;
    }
    // Seven bits of year end at 1980 + 127 = 2107, so a later time becomes the last one that can
    // be stored, 31 December 2107, 23:59:58.
    if (local.tm_year > 80 + 127) {
        *date = static_cast<uint16_t>(127 << 9 | 12 << 5 | 31);
        *time = static_cast<uint16_t>(23 << 11 | 59 << 5 | 29);
        return;
    }
    *date =
        static_cast<uint16_t>((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
    *time = static_cast<uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
}

// A directory as the volume holds it: the root's fixed entries, or a subdirectory's chain
// of clusters; each entry's place is a byte offset into the volume.
struct FatFiles::Directory {
    std::string path;   // "/" or "/GAMES/SAVES"
    // The same 0 is what a ".." entry holds for the root, so make_directory can store this field
    // unchanged.
    uint16_t first = 0; // 0 for the root
    // Empty for the root, which has a fixed area and no chain. free_slot links a new cluster to
    // the last one here.
    std::vector<uint16_t> clusters;
    std::vector<size_t> entries; // the offset of every entry slot, in order
};

FatFiles::FatFiles(PreparedUnit& unit, std::unique_ptr<UnitView> view,
                   const PartitionRecord& record)
    : unit_(unit), view_(std::move(view)), record_(record) {}

// Puts the drive's path and the partition's number in front of `why`, so callers pass only the
// reason itself.
Failure FatFiles::refused(int status, const std::string& why) const {
    return {status, files::quoted(unit_.drive().path()) + ": partition " +
                        std::to_string(record_.index) + ": " + why};
}

// Returns null with `failure` set when the partition cannot be used. The checks run from the
// record to the place on the unit to the contents, so no block is taken for part of a volume
// before its position is known to be sound.
std::unique_ptr<FatFiles> FatFiles::open(PreparedUnit& unit, int index, Failure* failure) {
    const PartitionRecord* record = unit.usable_record(index, failure);
    if (record == nullptr)
        return nullptr;
    // A partition whose place on the unit is in doubt would show another's blocks.
    std::vector<Problem> faults = validate_unit(unit, index, false).layout_faults(index);
    if (!faults.empty()) {
        *failure = {kExitData, files::quoted(unit.drive().path()) + ": " + faults.front().text};
        return nullptr;
    }
    std::unique_ptr<UnitView> view = UnitView::partition(unit, index, failure);
    if (!view)
        return nullptr;
    std::unique_ptr<FatFiles> files(new FatFiles(unit, std::move(view), *record));
    // The whole partition is read at once. Later lookups use this copy and do not go back to the
    // drive.
    files->volume_.resize(static_cast<size_t>(files->view_->size()));
    std::string error;
    if (!files->view_->read(0, files->volume_.size(), files->volume_.data(), &error)) {
        *failure = {kExitIo, error};
        return nullptr;
    }
    // Its blocks hold what the format left there, no directory.
    if (!volume_made(unit, *record, files->volume_)) {
        *failure = files->refused(kExitData, "not made: it holds no volume");
        return nullptr;
    }
    return files;
}

// The FAT copies lie one behind the other. With fat_start 1, 3 sectors per FAT and 512-byte
// sectors, copy 1 begins at (1 + 3) * 512 = 2048. The pointer is good only while the vector keeps
// its size.
uint8_t* FatFiles::fat(std::vector<uint8_t>& volume, uint32_t copy) const {
    return volume.data() + (size_t{record_.fat_start()} + size_t{copy} * record_.sectors_per_fat) *
                               record_.bytes_per_sector;
}

// Cluster numbers start at 2, so cluster 2 lies at data_start, and with 4 sectors per cluster
// number 5 lies 12 sectors further on. A number below 2 would wrap around in the subtraction;
// callers pass numbers from chain() or allocate(), which start at 2.
size_t FatFiles::cluster_offset(uint16_t cluster) const {
    size_t sector = record_.data_start() + size_t{cluster - 2u} * record_.sectors_per_cluster;
    return sector * record_.bytes_per_sector;
}

uint8_t* FatFiles::cluster_data(std::vector<uint8_t>& volume, uint16_t cluster) const {
    return volume.data() + cluster_offset(cluster);
}

// Counts in volume_, the volume as it was last written, and not in a working copy that is still
// being changed.
uint64_t FatFiles::free_bytes() const {
    const uint8_t* table = volume_.data() + size_t{record_.fat_start()} * record_.bytes_per_sector;
    uint64_t free = 0;
    // The numbers run from 2 to clusters() + 1: a volume of 10 clusters has 2 to 11.
    for (uint32_t c = 2; c <= record_.clusters() + 1; ++c)
        if (fat_entry(table, c) == kFreeCluster)
            ++free;
    return free * cluster_bytes();
}

// Follows the links in the first FAT copy and gives the clusters in file order. A `first` of 0
// counts as broken, so callers deal with empty files and the root before they call.
bool FatFiles::chain(const std::vector<uint8_t>& volume, uint16_t first,
                     std::vector<uint16_t>* clusters, Failure* failure) const {
    const uint8_t* table = volume.data() + size_t{record_.fat_start()} * record_.bytes_per_sector;
    uint32_t last = record_.clusters() + 1;
    uint32_t cluster = first;
    clusters->clear();
    for (;;) {
        // A link to 0, to 1 or past the last cluster breaks the chain. The length test ends a
        // chain that runs in a circle: with 10 clusters `last` is 11, and the walk stops once 12
        // have been collected, more than the volume has.
        if (cluster < 2 || cluster > last || clusters->size() > last) {
            *failure = refused(kExitData, "the chain from cluster " + std::to_string(first) +
                                              " is broken at cluster " + std::to_string(cluster) +
                                              " (see check)");
            return false;
        }
        clusters->push_back(static_cast<uint16_t>(cluster));
        uint16_t next = fat_entry(table, cluster);
        if (next >= kFirstEndValue)
            return true;
        cluster = next;
    }
}

// Collects the offset of each slot, used or free, so that free_slot can search the same list as
// find_entry. The path is left for the caller to set. Offsets rather than pointers let the list
// serve another copy of the volume as well.
bool FatFiles::load_directory(const std::vector<uint8_t>& volume, uint16_t first_cluster,
                              Directory* directory, Failure* failure) const {
    directory->first = first_cluster;
    directory->clusters.clear();
    directory->entries.clear();
    if (first_cluster == 0) {
        size_t root = size_t{record_.root_start()} * record_.bytes_per_sector;
        for (uint32_t i = 0; i < record_.root_entries; ++i)
            directory->entries.push_back(root + size_t{i} * 32);
        return true;
    }
    if (!chain(volume, first_cluster, &directory->clusters, failure))
        return false;
    for (uint16_t c : directory->clusters) {
        size_t at = cluster_offset(c);
        // A cluster holds cluster_bytes() / 32 slots: 1024 bytes give 32.
        for (uint32_t i = 0; i < cluster_bytes() / 32; ++i)
            directory->entries.push_back(at + size_t{i} * 32);
    }
    return true;
}

namespace {

// The slot of the shown entry named `name` (11 bytes), or -1.
long find_entry(const std::vector<uint8_t>& volume, const std::vector<size_t>& entries,
                const uint8_t name[11]) {
    // Compares the padded 11-byte forms. A search for "readme.md" finds README.MD because
    // short_name has already put it in upper case.
    for (size_t i = 0; i < entries.size(); ++i) {
        const uint8_t* entry = volume.data() + entries[i];
        if (entry[0] == 0)
            return -1; // the end of the directory
        if (shown(entry) && std::memcmp(entry, name, 11) == 0)
            return static_cast<long>(i);
    }
    return -1;
}

} // namespace

// Goes down from the root one part at a time and leaves `directory` at the last one reached. With
// `parent` set, the final part is not entered but handed back in `last`, as it was typed, so that
// it may name something that does not exist yet. Without it, `last` is not touched.
bool FatFiles::walk(const std::vector<uint8_t>& volume, const std::string& path, bool parent,
                    Directory* directory, std::string* last, Failure* failure) const {
    std::vector<std::string> parts = components(path);
    if (parent) {
        if (parts.empty()) {
            *failure = refused(kExitUsage, "the root directory has no name to give");
            return false;
        }
        *last = parts.back();
        parts.pop_back();
    }
    if (!load_directory(volume, 0, directory, failure))
        return false;
    directory->path.assign(1, '/');
    for (const std::string& part : parts) {
        // Each part goes through short_name, so "." and ".." are refused in a path: both have
        // nothing before their first dot.
        uint8_t name[11];
        std::string why;
        if (!short_name(part, name, &why)) {
            *failure = refused(kExitUsage, files::quoted_word(part) + ": " + why);
            return false;
        }
        long slot = find_entry(volume, directory->entries, name);
        std::string at = child_path(directory->path, name);
        if (slot < 0) {
            *failure = refused(kExitUsage, "there is no directory " + at);
            return false;
        }
        // The entry is copied out here, because load_directory below replaces the slot list it was
        // found through.
        FileEntry entry = file_entry(volume.data() + directory->entries[static_cast<size_t>(slot)]);
        if (!entry.directory()) {
            *failure = refused(kExitUsage, at + " is a file, not a directory");
            return false;
        }
        if (!load_directory(volume, entry.first_cluster, directory, failure))
            return false;
        directory->path = at;
    }
    return true;
}

bool FatFiles::find(const std::string& path, FileEntry* entry, Failure* failure) const {
    // The root has no entry of its own on the volume, so one is made up for it, with its size and
    // first cluster left at zero.
    if (components(path).empty()) {
        *entry = {};
        entry->name = "/";
        entry->attributes = kAttrSubdirectory;
        return true;
    }
    Directory directory;
    uint8_t name[11];
    if (!walk_to_name(volume_, path, &directory, name, failure))
        return false;
    long slot = find_entry(volume_, directory.entries, name);
    if (slot < 0) {
        *failure = refused(kExitUsage, "there is no " + child_path(directory.path, name));
        return false;
    }
    *entry = file_entry(volume_.data() + directory.entries[static_cast<size_t>(slot)]);
    return true;
}

// `entries` is emptied only after the path has been found, so a failure leaves the caller's list
// as it was.
bool FatFiles::list(const std::string& path, std::vector<FileEntry>* entries,
                    Failure* failure) const {
    Directory directory;
    std::string last;
    if (!walk(volume_, path, false, &directory, &last, failure))
        return false;
    entries->clear();
    for (size_t at : directory.entries) {
        const uint8_t* entry = volume_.data() + at;
        // A first byte of 0 marks the end of the directory: nothing behind it was ever used, and
        // the rest is not looked at.
        if (entry[0] == 0)
            break;
        if (shown(entry) && !dot_entry(entry))
            entries->push_back(file_entry(entry));
    }
    return true;
}

bool FatFiles::read_file(const std::string& path, std::vector<uint8_t>* data,
                         Failure* failure) const {
    FileEntry entry;
    if (!find(path, &entry, failure))
        return false;
    if (entry.directory()) {
        *failure = refused(kExitUsage, entry.name + " is a directory, not a file");
        return false;
    }
    data->clear();
    // An empty file has no chain; write_file stores first cluster 0 for it, which chain() would
    // report as broken.
    if (entry.size == 0)
        return true;
    std::vector<uint16_t> clusters;
    if (!chain(volume_, entry.first_cluster, &clusters, failure))
        return false;
    // Checked before the copy, because resize would otherwise fill the missing end with zeros and
    // pass it off as file contents.
    if (uint64_t{clusters.size()} * cluster_bytes() < entry.size) {
        *failure = refused(kExitData, entry.name + ": " + std::to_string(entry.size) +
                                          " bytes do not fit its chain (see check)");
        return false;
    }
    for (uint16_t c : clusters) {
        const uint8_t* from = volume_.data() + cluster_offset(c);
        data->insert(data->end(), from, from + cluster_bytes());
    }
    // Whole clusters were copied, so the unused end of the last one is cut off: 1025 bytes in two
    // clusters of 1024 are read as 2048 and cut to 1025.
    data->resize(entry.size);
    return true;
}

// Takes the lowest free clusters, links them in order and clears them, all in the working copy
// `volume`. Nothing in it is changed unless `count` clusters were found. A count of 0 succeeds
// with an empty list.
bool FatFiles::allocate(std::vector<uint8_t>& volume, uint32_t count,
                        std::vector<uint16_t>* clusters, Failure* failure) {
    uint8_t* table = fat(volume, 0);
    clusters->clear();
    for (uint32_t c = 2; c <= record_.clusters() + 1 && clusters->size() < count; ++c)
        if (fat_entry(table, c) == kFreeCluster)
            clusters->push_back(static_cast<uint16_t>(c));
    if (clusters->size() < count) {
        *failure = refused(kExitData, "the partition is full: " +
                                          std::to_string(uint64_t{count} * cluster_bytes()) +
                                          " bytes are needed, " + std::to_string(free_bytes()) +
                                          " are free; nothing was written");
        return false;
    }
    // The same links go into each FAT copy so that the copies stay equal. Clusters 5, 6 and 9
    // become 5 to 6, 6 to 9, and 9 to the end mark.
    for (uint32_t copy = 0; copy < record_.fat_count; ++copy)
        for (size_t i = 0; i < clusters->size(); ++i)
            set_fat_entry(fat(volume, copy), (*clusters)[i],
                          i + 1 < clusters->size() ? (*clusters)[i + 1] : kEndOfChain);
    // Clearing matters for both uses: a new directory cluster must read as free entries, and the
    // end of a file's last cluster should not hold an earlier file's bytes.
    for (uint16_t c : *clusters)
        std::memset(cluster_data(volume, c), 0, cluster_bytes());
    return true;
}

// Gives the offset of a slot that may be overwritten, the first one never used or deleted. It can
// change the FAT of `volume` when a subdirectory has to grow, and the slot list in `directory` is
// not extended then, so callers use only the offset.
bool FatFiles::free_slot(std::vector<uint8_t>& volume, Directory* directory, size_t* offset,
                         Failure* failure) {
    for (size_t at : directory->entries) {
        uint8_t first = volume[at];
        if (first == 0 || first == kDeletedEntry) {
            *offset = at;
            return true;
        }
    }
    // The root has a fixed number of entries and no chain to lengthen, so a full root is final.
    if (directory->first == 0) {
        *failure = refused(kExitData, "the root directory is full (" +
                                          std::to_string(record_.root_entries) +
                                          " entries); nothing was written");
        return false;
    }
    // A subdirectory grows by a cluster of free entries.
    std::vector<uint16_t> grown;
    if (!allocate(volume, 1, &grown, failure))
        return false;
    // The old last cluster now points to the new one, which allocate() has already given its end
    // mark. Its other entries are zero and so mark the new end of the directory.
    for (uint32_t copy = 0; copy < record_.fat_count; ++copy)
        set_fat_entry(fat(volume, copy), directory->clusters.back(), grown[0]);
    *offset = static_cast<size_t>(cluster_data(volume, grown[0]) - volume.data());
    return true;
}

// Looks at the whole unit, not just this partition, before a change is written. Read errors come
// first, because findings from a unit that could not be read in full say little.
bool FatFiles::unit_is_sound(Failure* failure) {
    UnitFindings findings = validate_unit(unit_);
    if (findings.io_error()) {
        *failure = {kExitIo, findings.read_errors.front() + "; nothing was written"};
        return false;
    }
    if (!findings.faults.empty()) {
        std::string line = files::quoted(unit_.drive().path()) + ": " + findings.faults[0].text;
        if (findings.faults.size() > 1)
            line += " (and " + std::to_string(findings.faults.size() - 1) + " more, see check)";
        *failure = {kExitData, line + "; nothing was written"};
        return false;
    }
    return true;
}

// Writes the sectors `first` up to but not including `end` in which the two images differ, counted
// from the start of the volume. After a failure the runs already written stay written, and volume_
// shows them.
bool FatFiles::write_changed(const std::vector<uint8_t>& from, const std::vector<uint8_t>& to,
                             uint32_t first, uint32_t end, Failure* failure) {
    uint32_t bps = record_.bytes_per_sector;
    auto differs = [&](uint32_t block) {
        return std::memcmp(from.data() + size_t{block} * bps, to.data() + size_t{block} * bps,
                           bps) != 0;
    };
    for (uint32_t block = first; block < end;) {
        if (!differs(block)) {
            ++block;
            continue;
        }
        // Neighbouring sectors that differ go out in one write: if 7, 8 and 9 differ and 10 does
        // not, one write of three sectors is made.
        uint32_t run = 1;
        while (block + run < end && differs(block + run))
            ++run;
        std::string error;
        size_t at = size_t{block} * bps;
        ViewWrite result = view_->write(at, size_t{run} * bps, to.data() + at, &error);
        if (result != ViewWrite::Kept) {
            *failure = {result == ViewWrite::HostError ? kExitIo : kExitData, error};
            return false;
        }
        // Keeps volume_ equal to what has been written. commit() passes volume_ as `from`, so a
        // later stage sees only what is still to be done.
        std::memcpy(volume_.data() + at, to.data() + at, size_t{run} * bps);
        unflushed_ = true;
        block += run;
    }
    return true;
}

// Takes the volume from its present state through `linked` to `final`. Stopped between the stages,
// it may leave clusters that are taken but belong to nothing, rather than an entry whose clusters
// are marked free.
bool FatFiles::commit(const std::vector<uint8_t>& linked, const std::vector<uint8_t>& final,
                      Failure* failure) {
    if (!unit_is_sound(failure))
        return false;
    // The volume as it will be, examined as check examines it.
    VolumeReport report = examine_volume(final.data(), record_, unit_.bad_clusters(record_));
    if (!report.problems.empty()) {
        std::string line = report.problems.front();
        if (report.problems.size() > 1)
            line += " (and " + std::to_string(report.problems.size() - 1) + " more)";
        *failure = refused(kExitData, "the change would leave " + line + "; nothing was written");
        return false;
    }
    // Each stage must reach the drive before the next one builds on it. A stage that wrote nothing
    // needs no flush and is passed over.
    auto flush = [&]() {
        if (!unflushed_ || unit_.drive().flush()) {
            unflushed_ = false;
            return true;
        }
        *failure = {kExitIo, files::quoted(unit_.drive().path()) + ": cannot be flushed: " +
                                 std::strerror(unit_.drive().last_error())};
        return false;
    };
    // The clusters for the first stage are chosen by the FAT as it was before the change, while
    // write_changed alters volume_ on the way.
    const std::vector<uint8_t> before = volume_;
    const uint8_t* old_fat = before.data() + size_t{record_.fat_start()} * record_.bytes_per_sector;
    // 1. The clusters taken, which were free.
    for (uint32_t c = 2; c <= record_.clusters() + 1; ++c) {
        if (fat_entry(old_fat, c) != kFreeCluster)
            continue;
        uint32_t first = record_.data_start() + (c - 2) * record_.sectors_per_cluster;
        if (!write_changed(volume_, linked, first, first + record_.sectors_per_cluster, failure))
            return false;
    }
    if (!flush())
        return false;
    // 2. and 4. The FAT copies, the last first; 3. the directories between them.
    auto write_fats = [&](const std::vector<uint8_t>& to) {
        // Copy 0 is written last. It is the one chain() follows, so the others already hold the
        // new links when it changes.
        for (uint32_t copy = record_.fat_count; copy-- > 0;) {
            uint32_t first = record_.fat_start() + copy * record_.sectors_per_fat;
            if (!write_changed(volume_, to, first, first + record_.sectors_per_fat, failure))
                return false;
        }
        return flush();
    };
    if (!write_fats(linked))
        return false;
    // The new data is already in volume_ from the first stage, so what still differs in this range
    // is the directory entries.
    if (!write_changed(volume_, linked, record_.root_start(), record_.total_sectors, failure) ||
        !flush())
        return false;
    // Old clusters are freed only now that no entry on the drive leads to them. For a new
    // directory `linked` and `final` are the same, and this stage writes nothing.
    return write_fats(final) &&
           write_changed(volume_, final, record_.root_start(), record_.total_sectors, failure) &&
           flush();
}

// Creates a file or replaces one of the same name. A replaced file keeps its slot but gets a
// wholly new entry: the archive attribute alone, and the given date and time for its creation too.
bool FatFiles::write_file(const std::string& directory_path, const std::string& name,
                          const std::vector<uint8_t>& data, uint16_t date, uint16_t time,
                          Failure* failure) {
    uint8_t short_form[11];
    std::string why;
    if (!short_name(name, short_form, &why)) {
        *failure = refused(kExitUsage, files::quoted_word(name) + ": " + why);
        return false;
    }
    // The work is done on a copy, so each return before commit() leaves volume_ unchanged.
    std::vector<uint8_t> linked = volume_;
    Directory directory;
    std::string unused;
    if (!walk(linked, directory_path, false, &directory, &unused, failure))
        return false;
    std::string shown_path = child_path(directory.path, short_form);
    long slot = find_entry(linked, directory.entries, short_form);
    std::vector<uint16_t> old_clusters;
    if (slot >= 0) {
        FileEntry old = file_entry(linked.data() + directory.entries[static_cast<size_t>(slot)]);
        if (old.directory()) {
            *failure = refused(kExitData, shown_path + " is a directory; nothing was written");
            return false;
        }
        // The old chain is collected here, before any link is changed, for freeing in `final`.
        // Because it stays taken in `linked`, replacing a file needs room for the new contents
        // beside the old.
        if (old.first_cluster != 0 && !chain(linked, old.first_cluster, &old_clusters, failure))
            return false;
    }
    // The old file's clusters stay taken until the new entry is written.
    uint32_t needed = static_cast<uint32_t>((data.size() + cluster_bytes() - 1) / cluster_bytes());
    // A directory entry has 32 bits for the size, and this test also catches data so long that
    // `needed` was cut short by its cast.
    if (data.size() > UINT32_MAX || needed > record_.clusters()) {
        *failure = refused(kExitData, "the partition is full: " + std::to_string(data.size()) +
                                          " bytes are needed, " + std::to_string(free_bytes()) +
                                          " are free; nothing was written");
        return false;
    }
    std::vector<uint16_t> clusters;
    if (!allocate(linked, needed, &clusters, failure))
        return false;
    for (size_t i = 0; i < clusters.size(); ++i) {
        size_t from = i * cluster_bytes();
        // Only the last cluster can be filled in part; allocate() has cleared the rest of it.
        size_t length = std::min<size_t>(cluster_bytes(), data.size() - from);
        std::memcpy(cluster_data(linked, clusters[i]), data.data() + from, length);
    }
    // The slot comes after the data, so a subdirectory that must grow takes its cluster from those
    // the file has left.
    size_t at = 0;
    if (slot >= 0)
        at = directory.entries[static_cast<size_t>(slot)];
    else if (!free_slot(linked, &directory, &at, failure))
        return false;
    fill_entry(linked.data() + at, short_form, kAttrArchive, date, time,
               clusters.empty() ? 0 : clusters[0], static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> final = linked;
    for (uint32_t copy = 0; copy < record_.fat_count; ++copy)
        for (uint16_t c : old_clusters)
            set_fat_entry(fat(final, copy), c, kFreeCluster);
    return commit(linked, final, failure);
}

// Used where the last part of the path names an entry to find, remove or create. `directory` ends
// up as the one that holds it, and `name` as its 11-byte form. The root is refused, as it has no
// name.
bool FatFiles::walk_to_name(const std::vector<uint8_t>& volume, const std::string& path,
                            Directory* directory, uint8_t name[11], Failure* failure) const {
    std::string last;
    if (!walk(volume, path, true, directory, &last, failure))
        return false;
    std::string why;
    if (!short_name(last, name, &why)) {
        *failure = refused(kExitUsage, files::quoted_word(last) + ": " + why);
        return false;
    }
    return true;
}

bool FatFiles::remove(const std::string& path, Failure* failure) {
    std::vector<uint8_t> linked = volume_;
    Directory directory;
    uint8_t name[11];
    if (!walk_to_name(linked, path, &directory, name, failure))
        return false;
    std::string shown_path = child_path(directory.path, name);
    long slot = find_entry(linked, directory.entries, name);
    if (slot < 0) {
        *failure = refused(kExitUsage, "there is no " + shown_path);
        return false;
    }
    size_t at = directory.entries[static_cast<size_t>(slot)];
    FileEntry entry = file_entry(linked.data() + at);
    std::vector<uint16_t> clusters;
    // The chain must be whole before anything is removed, as its clusters are to be freed one by
    // one from this list.
    if (entry.first_cluster != 0 && !chain(linked, entry.first_cluster, &clusters, failure))
        return false;
    // A directory goes only when it holds nothing besides its own "." and "..": freeing its
    // clusters would cut off whatever it still listed.
    if (entry.directory()) {
        Directory inside;
        if (!load_directory(linked, entry.first_cluster, &inside, failure))
            return false;
        for (size_t e : inside.entries) {
            const uint8_t* held = linked.data() + e;
            if (held[0] == 0)
                break;
            if (shown(held) && !dot_entry(held)) {
                *failure = refused(kExitData, shown_path + " is not empty (it holds " +
                                                  entry_name(held) + "); nothing was removed");
                return false;
            }
        }
    }
    // Only the first byte changes. Deleted slots are skipped by find_entry and can be taken again
    // by free_slot, while a 0 here would end the directory and hide the entries behind it.
    linked[at] = kDeletedEntry;
    // `linked` has the entry gone with its clusters still taken, and `final` frees them, so
    // commit() removes the entry from the drive first.
    std::vector<uint8_t> final = linked;
    for (uint32_t copy = 0; copy < record_.fat_count; ++copy)
        for (uint16_t c : clusters)
            set_fat_entry(fat(final, copy), c, kFreeCluster);
    return commit(linked, final, failure);
}

bool FatFiles::make_directory(const std::string& path, uint16_t date, uint16_t time,
                              Failure* failure) {
    std::vector<uint8_t> linked = volume_;
    Directory directory;
    uint8_t name[11];
    if (!walk_to_name(linked, path, &directory, name, failure))
        return false;
    // A file of that name is in the way just as a directory is, since both share one list of
    // entries.
    if (find_entry(linked, directory.entries, name) >= 0) {
        *failure = refused(kExitData, child_path(directory.path, name) + " already exists");
        return false;
    }
    std::vector<uint16_t> cluster;
    // One cluster for the directory itself; free_slot below may take a second one for the parent.
    if (!allocate(linked, 1, &cluster, failure))
        return false;
    // A new directory holds its own entry "." and its parent's "..", 0 for the root.
    uint8_t* inside = cluster_data(linked, cluster[0]);
    uint8_t dot[11], dotdot[11];
    // Names in an entry are padded with blanks, so these become one dot and ten blanks, and two
    // dots and nine blanks.
    std::memset(dot, ' ', 11);
    std::memset(dotdot, ' ', 11);
    dot[0] = dotdot[0] = dotdot[1] = '.';
    // Both entries have size 0, as does the one in the parent: a directory's length is given by
    // its chain.
    fill_entry(inside, dot, kAttrSubdirectory, date, time, cluster[0], 0);
    fill_entry(inside + 32, dotdot, kAttrSubdirectory, date, time, directory.first, 0);
    size_t at = 0;
    if (!free_slot(linked, &directory, &at, failure))
        return false;
    fill_entry(linked.data() + at, name, kAttrSubdirectory, date, time, cluster[0], 0);
    // Nothing is freed by a new directory, so one image serves as both stages.
    return commit(linked, linked, failure);
}

} // namespace img
