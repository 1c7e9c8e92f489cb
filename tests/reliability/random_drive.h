// Random cases of the unit's properties: a drive prepared by the batch mode with a random
// geometry, sector and cluster size, bad tracks and plan, and a random client write aimed
// where a FAT volume's marks are.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_run.h"

namespace testing_support {

inline int pick(std::mt19937& random, int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
}

// A random drive prepared by the batch mode: its options and the run's status (0 when
// every partition was made).
struct MadeDrive {
    std::string options;
    ProcessResult run;
};

// Prepares `path` (from `dir`) with up to `most_cylinders` cylinders (a quarter of the cases
// from 1000 on, where the unit reaches past block 65535, when the bound allows) and, with
// `with_defects`, up to three bad tracks.
inline MadeDrive make_random_drive(std::mt19937& random, const std::string& dir,
                                   const std::string& path, bool with_defects,
                                   int most_cylinders = 1024) {
    int cylinders = pick(random, 0, 3) == 0
                        ? pick(random, std::min(1000, most_cylinders), most_cylinders)
                        : pick(random, 12, most_cylinders);
    int heads = pick(random, 1, 8);
    int sector_size = pick(random, 0, 1) != 0 ? 512 : 256;
    std::vector<std::string> args = {"--batch",
                                     "--drive",
                                     "0=" + path,
                                     "--geometry",
                                     "0=" + std::to_string(cylinders) + "x" + std::to_string(heads),
                                     "--sector-size",
                                     "0=" + std::to_string(sector_size),
                                     "--parameter",
                                     "0=cluster-size=" + std::to_string(4 * pick(random, 1, 8))};
    for (int d = with_defects ? pick(random, 0, 3) : 0; d > 0; --d) {
        const char* kinds[] = {"", ":read", ":write"};
        args.push_back("--defect");
        args.push_back("0:" + std::to_string(pick(random, 1, cylinders - 1)) + ":" +
                       std::to_string(pick(random, 0, heads - 1)) + kinds[pick(random, 0, 2)]);
    }
    MadeDrive made;
    for (const std::string& a : args)
        made.options += " " + a;
    bool divided = pick(random, 0, 1) != 0;
    std::string list = "0=";
    for (int n = 0; n < 8; ++n) {
        list += (n == 0 ? ":P" : ",:P") + std::to_string(n);
        std::vector<std::string> run = args;
        run.insert(run.end(),
                   {divided ? "--partitions" : "--one-partition", divided ? list : "0=ONE"});
        made.run = run_process(utility_binary(), run, "", dir);
        if (!divided ||
            made.run.err.find("the list ends before the unit is divided") == std::string::npos)
            break;
    }
    made.options += divided ? " --partitions " + list : " --one-partition 0=ONE";
    return made;
}

// Where one random write goes in a view of `size` bytes in blocks of `block` bytes, and its
// bytes: aimed at a FAT's first sectors (where the media entry and most marks are), at the
// root directory, or anywhere (always anywhere in `whole_disk`, the disk of a unit); all
// zeros, all ones or random.
struct RandomWrite {
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
};

inline RandomWrite random_write(std::mt19937& random, uint32_t block, uint64_t size,
                                bool whole_disk) {
    RandomWrite write;
    switch (pick(random, 0, 3)) {
    case 0:
        write.offset = uint64_t{2 + 32 * static_cast<uint32_t>(pick(random, 0, 1))} * block +
                       static_cast<uint64_t>(pick(random, 0, 3 * static_cast<int>(block) - 1));
        break;
    case 1:
        write.offset = uint64_t{66} * block + static_cast<uint64_t>(pick(random, 0, 8191));
        break;
    default:
        write.offset = std::uniform_int_distribution<uint64_t>(0, size - 1)(random);
        break;
    }
    if (whole_disk)
        write.offset = std::uniform_int_distribution<uint64_t>(0, size - 1)(random);
    write.offset = std::min(write.offset, size - 1);
    size_t length =
        std::min<uint64_t>(size - write.offset, static_cast<uint64_t>(pick(random, 1, 3 * block)));
    write.bytes.resize(length);
    int style = pick(random, 0, 2);
    for (uint8_t& b : write.bytes)
        b = style == 0 ? 0 : style == 1 ? 0xFF : static_cast<uint8_t>(pick(random, 0, 255));
    return write;
}

} // namespace testing_support
