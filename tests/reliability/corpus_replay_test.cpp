// Every input of the fuzzer's seed corpus, run again with the fuzzer's checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "drive/drive_image.h"
#include "fuzz/program_harness.h"
#include "support/process.h"

namespace {

// Sends each file of the corpus directory through harness::run_case, whose verdict carries the
// problem text that a failure prints beside the file's name. The second test feeds the same
// function one encoded case twice, once plain and once with damage done to the drive, to prove
// that a bad result can be seen at all.
TEST(CorpusReplay, EverySeedEndsCleanly) {
    int cases = 0;
    for (const auto& entry : std::filesystem::directory_iterator(VM7400_CORPUS_DIR)) {
        std::string bytes = testing_support::read_file(entry.path().string());
        harness::Verdict verdict =
            harness::run_case(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        EXPECT_TRUE(verdict.ok) << entry.path().filename() << ": " << verdict.problem;
        ++cases;
    }
    // Without a lower bound an empty directory would pass, since the loop would have checked
    // nothing.
    EXPECT_GE(cases, 10);
}

TEST(CorpusReplay, TheChecksCatchALostWrite) {
    std::string seed = harness::encode_case(20, 1, "\ny\n\n\n\n\n\n\n\n2\n20\n\n\n\nA\n\n");
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(seed.data());
    harness::Verdict clean = harness::run_case(bytes, seed.size());
    EXPECT_TRUE(clean.ok) << clean.problem;
    EXPECT_EQ(clean.status, 0);
    // The same run, with the root directory's sector overwritten behind the card's back.
    harness::Verdict damaged = harness::run_case(bytes, seed.size(), [](sim::DriveImage& drive) {
        std::vector<uint8_t> zero(drive.geometry().sector_size, 0);
        drive.write_sectors(66, 1, zero.data());
    });
    EXPECT_FALSE(damaged.ok);
    EXPECT_NE(damaged.problem.find("lost what the card reported written"), std::string::npos)
        << damaged.problem;
}

} // namespace
