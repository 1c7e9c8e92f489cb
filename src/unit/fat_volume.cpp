/*
 * Packs and unpacks 12-bit FAT entries, formats directory dates and times, and examines a volume
 * without changing it. An examination compares the FAT copies, walks the directories from the root
 * while claiming each chain's clusters in owner_, then sweeps the FAT for clusters nobody claimed.
 * The sweep is meaningful only after the walk has finished. Chains are followed in the first FAT
 * copy alone, and what is found collects in one VolumeReport.
 */
#include "unit/fat_volume.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace img {

// Both bytes of the pair are read whichever half is wanted, so they must lie inside the FAT. Bytes
// 03 40 00 give entry 0 = 0x003 (pair 0x4003, low 12 bits) and entry 1 = 0x004 (pair 0x0040 from
// byte 1, shifted down by 4).
uint16_t fat_entry(const uint8_t* fat, uint32_t n) {
    // Two entries in three bytes: an even entry is a byte and the low half of the next, an
    // odd one the high half of a byte and the next byte.
    const uint8_t* at = fat + n * 3 / 2;
    uint16_t pair = static_cast<uint16_t>(at[0] | at[1] << 8);
    return (n & 1) != 0 ? static_cast<uint16_t>(pair >> 4) : static_cast<uint16_t>(pair & 0xFFF);
}

// One of the two bytes is shared with a neighbouring entry, so its other half is kept. Storing
// 0xABC in entry 3 leaves the low half of byte 4 alone, puts 0xC in its high half and 0xAB in byte
// 5.
void set_fat_entry(uint8_t* fat, uint32_t n, uint16_t value) {
    uint8_t* at = fat + n * 3 / 2;
    // Without the mask, bits above the twelfth would spill into the neighbour's half when an even
    // entry is stored.
    value &= 0xFFF;
    if ((n & 1) != 0) {
        at[0] = static_cast<uint8_t>((at[0] & 0x0F) | (value << 4));
        at[1] = static_cast<uint8_t>(value >> 4);
    } else {
        at[0] = static_cast<uint8_t>(value);
        at[1] = static_cast<uint8_t>((at[1] & 0xF0) | (value >> 8));
    }
}

// Seven bits of years since 1980, four of month, five of day: 0x0863 is 4, 3, 3, or 1984-03-03.
// Nothing is range-checked, so a zero word shows as 1980-00-00.
std::string format_date(uint16_t date) {
    char text[16];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", 1980u + (date >> 9), (date >> 5) & 15u,
                  date & 31u);
    return text;
}

// Five bits of hours, six of minutes, five of two-second steps: 0x7475 is 14, 35, 21, or 14:35:42.
// Odd seconds cannot be expressed.
std::string format_time(uint16_t time) {
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", time >> 11, (time >> 5) & 63u,
                  (time & 31u) * 2);
    return text;
}

namespace {

constexpr uint8_t kAttrVolumeLabel = 0x08;
constexpr uint8_t kAttrDirectory = 0x10;
// This value contains the label bit 0x08, so it has to be ruled out before that bit is taken to
// mean a label.
constexpr uint8_t kAttrLongName = 0x0F;
constexpr uint8_t kDeleted = 0xE5;
// Bounds the recursion of walk_directory, which holds a directory's contents in memory at each
// level.
constexpr int kDeepestDirectory = 32;

bool is_label(const uint8_t* entry) {
    return entry[0] != kDeleted && entry[11] != kAttrLongName &&
           (entry[11] & kAttrVolumeLabel) != 0;
}

// Good for one run: owner_ and the report accumulate and are not reset. The volume, layout and
// report are held by pointer or reference and must outlive it.
class Examiner {
  public:
    // Data clusters are numbered from 2, so 100 clusters are 2-101. owner_ then has 102 slots and
    // is indexed by cluster number directly; it is sized from last_cluster_, which must stay
    // declared before it.
    Examiner(const uint8_t* volume, const PartitionRecord& layout, VolumeReport* report,
             const ClusterReader* read_cluster = nullptr)
        : volume_(volume), read_cluster_(read_cluster), layout_(layout), report_(*report),
          fat_(volume + size_t{layout.fat_start()} * layout.bytes_per_sector),
          cluster_bytes_(uint32_t{layout.sectors_per_cluster} * layout.bytes_per_sector),
          last_cluster_(layout.clusters() + 1), owner_(last_cluster_ + 1, 0) {}

    void run(const std::vector<uint16_t>& bad_clusters) {
        report_.clusters = layout_.clusters();
        check_fat_copies();
        check_first_entries();
        const uint8_t* root = volume_ + size_t{layout_.root_start()} * layout_.bytes_per_sector;
        report_.label = find_volume_label(root, layout_.root_entries);
        walk_directory(root, layout_.root_entries, "", 0);
        // A cluster is lost when its entry is neither free nor bad and no walked chain claimed it;
        // end-of-chain values count as in use.
        uint32_t lost = 0;
        for (uint32_t c = 2; c <= last_cluster_; ++c) {
            uint16_t value = fat_entry(fat_, c);
            if (value == kFreeCluster)
                ++report_.free_clusters;
            else if (value == kBadCluster)
                ++report_.bad_clusters;
            else if (owner_[c] == 0)
                ++lost;
        }
        if (lost != 0)
            problem(std::to_string(lost) + " clusters are in use but belong to no file");
        // Numbers outside the data area are passed over, which also keeps the FAT lookup in range.
        for (uint16_t c : bad_clusters)
            if (c >= 2 && c <= last_cluster_ && fat_entry(fat_, c) != kBadCluster)
                problem("cluster " + std::to_string(c) +
                            " lies on a bad track without an alternate but is not marked bad",
                        false);
    }

  private:
    // The two vectors grow together, so index i in one describes index i in the other.
    void problem(const std::string& line, bool unfinished = true) {
        report_.problems.push_back(line);
        report_.unfinished.push_back(unfinished);
    }

    // Each later copy is compared with the first, and only its first difference is reported, so a
    // copy adds at most one problem.
    void check_fat_copies() {
        size_t fat_bytes = size_t{layout_.sectors_per_fat} * layout_.bytes_per_sector;
        for (uint32_t copy = 1; copy < layout_.fat_count; ++copy) {
            const uint8_t* other = fat_ + copy * fat_bytes;
            auto differ = std::mismatch(fat_, fat_ + fat_bytes, other);
            if (differ.first != fat_ + fat_bytes) {
                size_t at = static_cast<size_t>(differ.first - fat_);
                // Three bytes hold two entries, so byte 5 belongs to entry 3; byte 4, shared by
                // entries 2 and 3, is named as entry 2.
                problem("the FAT copies differ, first at byte " + std::to_string(at) + " (entry " +
                        std::to_string(at * 2 / 3) + ")");
            }
        }
    }

    void check_first_entries() {
        uint16_t media = fat_entry(fat_, 0), reserved = fat_entry(fat_, 1);
        // Entry 0 repeats the media byte under four set bits: media 0xF8 requires 0xFF8.
        if (media != (0xF00 | layout_.media))
            problem("FAT entry 0 is " + hex(media) + ", not " + hex(0xF00 | layout_.media) +
                        " (the media descriptor)",
                    false);
        if (reserved != 0xFFF)
            problem("FAT entry 1 is " + hex(reserved) + ", not 0xFFF", false);
    }

    static std::string hex(unsigned value) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%03X", value);
        return text;
    }

    // Drops the blank padding of both fields and adds the dot only when an extension remains:
    // "README  TXT" becomes README.TXT.
    static std::string entry_name(const uint8_t* entry) {
        std::string base(reinterpret_cast<const char*>(entry), 8);
        std::string ext(reinterpret_cast<const char*>(entry) + 8, 3);
        auto trim = [](std::string s) {
            while (!s.empty() && s.back() == ' ')
                s.pop_back();
            return s;
        };
        std::string name = trim(base);
        // 0xE5 as a first byte marks a deleted entry, so a name that really begins with it is
        // stored with 0x05.
        if (!name.empty() && static_cast<uint8_t>(name[0]) == 0x05)
            name[0] = static_cast<char>(0xE5);
        std::string e = trim(ext);
        std::string printable;
        for (char c : e.empty() ? name : name + "." + e) {
            uint8_t b = static_cast<uint8_t>(c);
            if (b < 0x20 || b >= 0x7F) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\x%02X", b);
                printable += esc;
            } else {
                printable += c;
            }
        }
        return printable;
    }

    // Follows the chain from `first`; returns its length in clusters (those walked before
    // a fault), and with `directory_clusters` the clusters of a directory in order.
    uint32_t walk_chain(uint16_t first, const std::string& name,
                        std::vector<uint16_t>* directory_clusters) {
        // The name goes in first so that ids start at 1, leaving 0 in owner_ for unclaimed; chain
        // id's name is at id - 1.
        owner_names_.push_back(name);
        uint32_t id = static_cast<uint32_t>(owner_names_.size());
        uint32_t length = 0;
        uint32_t cluster = first;
        // Must precede the loop, which indexes owner_ with the cluster.
        if (cluster < 2 || cluster > last_cluster_) {
            problem(name + " starts at cluster " + std::to_string(cluster) +
                    ", outside the data area (clusters 2-" + std::to_string(last_cluster_) + ")");
            return 0;
        }
        // Every turn claims an unclaimed cluster or returns, so even a looping chain ends. A
        // cluster met twice stays with its first owner.
        for (;;) {
            if (owner_[cluster] != 0) {
                if (owner_[cluster] == id)
                    problem(name + ": its chain loops back to cluster " + std::to_string(cluster));
                else
                    problem("cluster " + std::to_string(cluster) + " is in two chains (" +
                            owner_names_[owner_[cluster] - 1] + " and " + name + ")");
                return length;
            }
            owner_[cluster] = id;
            ++length;
            if (directory_clusters != nullptr)
                directory_clusters->push_back(static_cast<uint16_t>(cluster));
            uint16_t next = fat_entry(fat_, cluster);
            if (next >= kFirstEndValue)
                return length;
            std::string at = name + ": cluster " + std::to_string(cluster);
            if (next == kFreeCluster) {
                problem(at + " of its chain is marked free");
                return length;
            }
            if (next == kBadCluster) {
                problem(at + " of its chain is marked bad");
                return length;
            }
            // End values and 0xFF7 have already returned, so this catches just 0xFF0-0xFF6 and 1.
            if (next >= kFirstReservedValue || next == 1) {
                problem(at + " holds " + hex(next) + ", a reserved value, not a link");
                return length;
            }
            // Keeps the next turn's owner_ and FAT lookups in range.
            if (next > last_cluster_) {
                problem(at + " leads to cluster " + std::to_string(next) +
                        ", past the last cluster " + std::to_string(last_cluster_));
                return length;
            }
            cluster = next;
        }
    }

    // Depth is 0 for the root's entries. A directory's chain is claimed before its contents are
    // walked, so an entry pointing back at an ancestor yields no clusters and the recursion stops
    // there.
    void walk_directory(const uint8_t* entries, uint32_t count, const std::string& path,
                        int depth) {
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* entry = entries + size_t{i} * 32;
            if (entry[0] == 0)
                return; // the end of the directory
            uint8_t attribute = entry[11];
            if (entry[0] == kDeleted || attribute == kAttrLongName)
                continue;
            if ((attribute & kAttrVolumeLabel) != 0)
                continue;
            std::string name = entry_name(entry);
            // These point to the directory itself and its parent; following them would report
            // clusters as shared between chains.
            if (depth > 0 && (name == "." || name == ".."))
                continue;
            std::string full = path + "/" + name;
            uint16_t first = static_cast<uint16_t>(entry[26] | entry[27] << 8);
            uint32_t size = static_cast<uint32_t>(entry[28] | entry[29] << 8 | entry[30] << 16 |
                                                  uint32_t{entry[31]} << 24);
            if ((attribute & kAttrDirectory) != 0) {
                ++report_.directories;
                // Entries at depth 31 are still entered, those at 32 are not. The skipped
                // directory's chain stays unclaimed, so its clusters are counted as lost as well.
                if (depth + 1 > kDeepestDirectory) {
                    problem(full + ": directories nested deeper than " +
                            std::to_string(kDeepestDirectory));
                    continue;
                }
                std::vector<uint16_t> clusters;
                walk_chain(first, full, &clusters);
                // Clusters may be scattered, so they are joined in chain order to be read as one
                // array of 32-byte entries. After a broken chain, the part before the fault is
                // still examined.
                std::vector<uint8_t> contents(clusters.size() * size_t{cluster_bytes_});
                for (size_t k = 0; k < clusters.size(); ++k)
                    copy_cluster(clusters[k], contents.data() + k * cluster_bytes_);
                walk_directory(contents.data(), static_cast<uint32_t>(contents.size() / 32), full,
                               depth + 1);
                continue;
            }
            ++report_.files;
            // An empty file owns no cluster. One of size 0 that does have a chain goes on and
            // fails the length comparison.
            if (size == 0 && first == 0)
                continue;
            if (first == 0) {
                problem(full + ": " + std::to_string(size) + " bytes but no cluster");
                continue;
            }
            uint32_t length = walk_chain(first, full, nullptr);
            // Rounds up: 2049 bytes in clusters of 2048 need (2049 + 2047) / 2048 = 2. The 64-bit
            // sum keeps sizes near 4 GB from wrapping. A length of 0 is not compared, since
            // walk_chain has then already reported why.
            uint64_t needed = (uint64_t{size} + cluster_bytes_ - 1) / cluster_bytes_;
            if (length != 0 && needed != length)
                problem(full + ": " + std::to_string(size) + " bytes do not fit its chain of " +
                        std::to_string(length) + " clusters of " + std::to_string(cluster_bytes_) +
                        " bytes");
        }
    }

    // Cluster 2 is the first of the data area: with data at sector 41 and 4 sectors per cluster,
    // cluster 5 starts at 41 + 3 * 4 = 53.
    void copy_cluster(uint16_t cluster, uint8_t* out) const {
        if (read_cluster_ != nullptr) {
            (*read_cluster_)(cluster, out);
            return;
        }
        size_t sector = layout_.data_start() + size_t{cluster - 2u} * layout_.sectors_per_cluster;
        std::memcpy(out, volume_ + sector * layout_.bytes_per_sector, cluster_bytes_);
    }

    const uint8_t* volume_; // the whole volume, or only its system area with read_cluster_
    const ClusterReader* read_cluster_;
    const PartitionRecord& layout_;
    VolumeReport& report_;
    const uint8_t* fat_;
    uint32_t cluster_bytes_;
    // The highest valid cluster number, itself included.
    uint32_t last_cluster_;
    std::vector<uint32_t> owner_;          // the chain (1, 2, ...) of each cluster, 0 for none
    std::vector<std::string> owner_names_; // the file or directory of chain n at n - 1
};

} // namespace

VolumeLabel find_volume_label(const uint8_t* root, uint32_t entries) {
    VolumeLabel label;
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* entry = root + size_t{i} * 32;
        if (entry[0] == 0)
            break; // the end of the directory
        if (!is_label(entry))
            continue;
        label.present = true;
        // Kept as the 11 raw bytes, blank padding included and without a terminator.
        std::memcpy(label.name, entry, 11);
        label.time = static_cast<uint16_t>(entry[22] | entry[23] << 8);
        label.date = static_cast<uint16_t>(entry[24] | entry[25] << 8);
        break;
    }
    return label;
}

VolumeReport examine_volume(const uint8_t* volume, const PartitionRecord& layout,
                            const std::vector<uint16_t>& bad_clusters) {
    VolumeReport report;
    Examiner(volume, layout, &report).run(bad_clusters);
    return report;
}

VolumeReport examine_volume(const uint8_t* system, const PartitionRecord& layout,
                            const std::vector<uint16_t>& bad_clusters,
                            const ClusterReader& read_cluster) {
    VolumeReport report;
    Examiner(system, layout, &report, &read_cluster).run(bad_clusters);
    return report;
}

} // namespace img
