// The files of one partition's FAT12 volume, read and changed through the unit's view of
// the partition (unit_view.h): the blocks the card finds, through the alternate tracks,
// with 512- or 256-byte sectors alike.
//
// Names are the volume's own short names, 8.3: a base of 1-8 characters and an extension
// of 0-3, of letters, digits and ! # $ % & ' ( ) - @ ^ _ ` { } ~. Letters are stored in
// capitals, as every FAT reader looks them up; any other name (too long, a second dot, a
// blank, a character such as + , ; = [ ] or one past ASCII, whose meaning depends on a
// code page, a device name such as CON or LPT1) is refused, never shortened or replaced.
//
// A change is made whole in memory first and the volume it would leave is examined as
// `check` examines it (fat_volume.h, with the clusters on bad tracks without an
// alternate); a change after which anything would be found is refused and nothing is
// written. Then it goes to the drive in the order that keeps what the volume's
// directories show sound at every step:
//   1. the contents of the clusters it takes, which were free (no directory shows them);
//   2. the FAT, the second copy first, then the first;
//   3. the directory entries;
//   4. the clusters it gives back (a file replaced or deleted), in the FAT, last.
// The drive is flushed between the steps. A run cut short between them leaves the old
// file or the new one whole; what it can leave besides are clusters taken or not yet
// given back that no file holds, or a FAT copy of one step ahead, which `check` reports.
// Clusters the FAT marks bad are never taken.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "unit/prepared_unit.h"
#include "unit/unit_view.h"

namespace img {

// Directory attributes.
constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrHidden = 0x02;
constexpr uint8_t kAttrSystem = 0x04;
constexpr uint8_t kAttrLabel = 0x08;
constexpr uint8_t kAttrSubdirectory = 0x10;
constexpr uint8_t kAttrArchive = 0x20;

struct FileEntry {
    std::string name; // "README.TXT"
    uint32_t size = 0;
    uint16_t date = 0; // directory date and time words
    uint16_t time = 0;
    uint8_t attributes = 0;
    uint16_t first_cluster = 0;
    bool directory() const { return (attributes & kAttrSubdirectory) != 0; }
};

// The 11 bytes of a directory entry's name for `name`, or false with why the name is
// not a short name the volume can hold.
bool short_name(const std::string& name, uint8_t out[11], std::string* why);

// "1984-03-03" and "14:35:42" as directory date and time words, of a host time (local
// time; before 1980 it is 1980-01-01 00:00:00).
void directory_time(int64_t seconds, uint16_t* date, uint16_t* time);

class FatFiles {
  public:
    // Partition `index` of `unit`, read whole. Fails (65) when the unit's layout is at
    // fault where the partition lies, as export does; a change also needs a unit with no
    // fault at all (checked by each change).
    static std::unique_ptr<FatFiles> open(PreparedUnit& unit, int index, Failure* failure);

    const PartitionRecord& record() const { return record_; }
    uint32_t cluster_bytes() const {
        return uint32_t{record_.sectors_per_cluster} * record_.bytes_per_sector;
    }
    uint64_t free_bytes() const;

    // `path` ("/GAMES/README.TXT", the leading slash optional, "" or "/" the root).
    bool find(const std::string& path, FileEntry* entry, Failure* failure) const;
    bool list(const std::string& path, std::vector<FileEntry>* entries, Failure* failure) const;
    bool read_file(const std::string& path, std::vector<uint8_t>* data, Failure* failure) const;
    // The clusters an entry holds, in order (an empty file holds none).
    bool clusters(const FileEntry& e, std::vector<uint16_t>* out, Failure* failure) const {
        return e.first_cluster == 0 ? (out->clear(), true)
                                    : chain(volume_, e.first_cluster, out, failure);
    }
    // Puts `data` as file `name` into directory `directory`, replacing a file of that name.
    bool write_file(const std::string& directory, const std::string& name,
                    const std::vector<uint8_t>& data, uint16_t date, uint16_t time,
                    Failure* failure);
    // Deletes a file, or a directory that holds nothing.
    bool remove(const std::string& path, Failure* failure);
    bool make_directory(const std::string& path, uint16_t date, uint16_t time, Failure* failure);

  private:
    struct Directory; // a directory's entries and where they lie
    FatFiles(PreparedUnit& unit, std::unique_ptr<UnitView> view, const PartitionRecord& record);

    uint8_t* fat(std::vector<uint8_t>& volume, uint32_t copy) const;
    bool load_directory(const std::vector<uint8_t>& volume, uint16_t first_cluster,
                        Directory* directory, Failure* failure) const;
    bool walk(const std::vector<uint8_t>& volume, const std::string& path, bool parent,
              Directory* directory, std::string* last, Failure* failure) const;
    // walk to the directory that holds the last name of `path`, and that name as an 8.3
    // name (refused as the FAT rules refuse it).
    bool walk_to_name(const std::vector<uint8_t>& volume, const std::string& path,
                      Directory* directory, uint8_t name[11], Failure* failure) const;
    bool chain(const std::vector<uint8_t>& volume, uint16_t first, std::vector<uint16_t>* clusters,
               Failure* failure) const;
    size_t cluster_offset(uint16_t cluster) const; // of its first byte in the volume
    uint8_t* cluster_data(std::vector<uint8_t>& volume, uint16_t cluster) const;
    // An entry slot of `directory` for a new entry, growing a subdirectory by a cluster.
    bool free_slot(std::vector<uint8_t>& volume, Directory* directory, size_t* offset,
                   Failure* failure);
    bool allocate(std::vector<uint8_t>& volume, uint32_t count, std::vector<uint16_t>* clusters,
                  Failure* failure);
    // Validates `final` and writes the steps to it (see the top of this file).
    bool commit(const std::vector<uint8_t>& linked, const std::vector<uint8_t>& final,
                Failure* failure);
    bool write_changed(const std::vector<uint8_t>& from, const std::vector<uint8_t>& to,
                       uint32_t first, uint32_t end, Failure* failure);
    bool unit_is_sound(Failure* failure);
    Failure refused(int status, const std::string& why) const;

    PreparedUnit& unit_;
    std::unique_ptr<UnitView> view_;
    PartitionRecord record_;
    std::vector<uint8_t> volume_; // the volume as the view reads it
    bool unflushed_ = false;      // blocks written since the drive was last flushed
};

} // namespace img
