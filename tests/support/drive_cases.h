// The drives of the toolkit's tests: each prepared by vm7400init from these options and
// console answers (see prepare_drive), with what the preparation must have made.
#pragma once

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

struct DriveCase {
    const char* name;
    std::vector<std::string> options;
    const char* answers;
    std::vector<std::string> labels; // as typed
    int sector_size;
    bool bad_clusters; // a bad track without an alternate lies in partition 0's data area
};

inline std::string case_name(const DriveCase& c) {
    return c.name;
}
inline void PrintTo(const DriveCase& c, std::ostream* out) {
    *out << case_name(c);
}

inline const DriveCase kDrives[] = {
    // Alternates for two tracks of partition 0's first cylinder, block 0's among them.
    {"OnePartitionAlternatesInside",
     {"--defect", "0:0:0", "--defect", "0:0:3"},
     "\n\n\nn\nDATA\n\n",
     {"DATA"},
     512,
     false},
    {"ThreePartitions",
     {},
     "\n\n\n\n100\nFIRST\n100\nSECOND\n\nthird part\n\n",
     {"FIRST", "SECOND", "third part"},
     512,
     false},
    {"FivePartitions256ByteSectors",
     {"--sector-size", "0=256", "--geometry", "0=60x8", "--defect", "0:12:1"},
     "\ny\n\n\n1\n\n\n\n\n\n60\n\ny\n10\nA\n10\nB\n10\nC\n10\nD\n\nE\n\n",
     {"A", "B", "C", "D", "E"},
     256,
     false},
    // 32-sector clusters on a large drive: one partition up to the 16-bit block limit.
    {"LargestClustersAtTheSixteenBitLimit",
     {"--geometry", "0=1023x8", "--defect", "0:3:2"},
     "\ny\n\n32\n\n\n\n\n\n\n1023\n\nn\nBIG\n\n",
     {"BIG"},
     512,
     false},
    // A cluster size that is no power of two, which the card's system makes.
    {"TwentyFourSectorClusters", {}, "\ny\n\n24\n\n\n\n\n\n\n\n\nn\nODD\n\n", {"ODD"}, 512, false},
    {"EightPartitions",
     {},
     "\n\n\ny\n10\nA\n10\nB\n10\nC\n10\nD\n10\nE\n10\nF\n10\nG\n\nH\n\n",
     {"A", "B", "C", "D", "E", "F", "G", "H"},
     512,
     false},
    // Another geometry than the card's defaults, typed in: 612x4 has as many blocks as
    // 306x8, so only the drive's own record tells them apart.
    {"AnotherGeometry612x4",
     {"--geometry", "0=612x4"},
     "\ny\n\n\n\n\n\n\n\n4\n612\n\n\n100\nA\n\nB\n\n",
     {"A", "B"},
     512,
     false},
    // One head: no track can serve as an alternate, so the bad one stays and its clusters
    // are marked bad.
    {"OneHeadBadTrackWithoutAlternate",
     {"--geometry", "0=40x1", "--defect", "0:20:0"},
     "\ny\n\n\n\n\n\n\n\n1\n40\n\nn\nONE\n\n",
     {"ONE"},
     512,
     true},
    // The same past the first FAT block: cylinder 390's clusters have their entries in FAT
    // block 1, which both copies must carry.
    {"OneHeadBadTrackDeepInThePartition",
     {"--geometry", "0=400x1", "--defect", "0:390:0"},
     "\ny\n\n\n\n\n\n\n\n1\n400\n\nn\nDEEP\n\n",
     {"DEEP"},
     512,
     true},
};

// The case of that name.
inline const DriveCase& drive_case(const std::string& name) {
    for (const DriveCase& c : kDrives)
        if (name == c.name)
            return c;
    throw std::invalid_argument("no drive case " + name);
}

} // namespace testing_support
