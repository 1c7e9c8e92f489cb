#include "drive/track_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sim {
namespace {

// A small drive: 6 tracks of 4 sectors of 16 bytes; the last track stands for the
// alternates' cylinder at the drive's end.
constexpr uint32_t kTracks = 6;
constexpr size_t kTrackBytes = 64;
constexpr size_t kSector = 16;

struct Step {
    enum Kind { Fill, Write } kind;
    uint64_t offset;
    size_t bytes;
    uint8_t value; // the fill byte, or the first byte of a write (then value+1, ...)
};

struct Case {
    std::string name;
    std::vector<Step> steps;
    size_t contents; // distinct track contents held at the end
};

std::vector<uint8_t> data_for(const Step& step) {
    std::vector<uint8_t> data(step.bytes);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(step.value + i);
    return data;
}

// Every case is played on the store and on a plain array of the drive's bytes, and the
// whole drive must read back the same, track by track and in one read across all of them.
TEST(TrackStore, ReadsBackExactlyWhatWasWritten) {
    const uint64_t drive = uint64_t{kTracks} * kTrackBytes;
    const std::vector<Case> cases = {
        {"never written: zeros, no content", {}, 0},
        {"a sector on a never-written track: the rest stays zeros",
         {{Step::Write, 2 * kTrackBytes + kSector, kSector, 0x40}},
         1},
        {"a sector on each of two never-written tracks: the second keeps none of the first's",
         {{Step::Write, kTrackBytes + kSector, kSector, 0x40},
          {Step::Write, 3 * kTrackBytes + 2 * kSector, kSector, 0x80}},
         2},
        {"the format's fill on every track is one content", {{Step::Fill, 0, drive, 0xE5}}, 1},
        {"one sector overwritten on a shared track: the others keep the fill",
         {{Step::Fill, 0, drive, 0xE5}, {Step::Write, 3 * kTrackBytes + 2 * kSector, kSector, 1}},
         2},
        {"a write across two tracks, starting mid-track",
         {{Step::Fill, 0, drive, 0xE5}, {Step::Write, kTrackBytes - kSector, 3 * kSector, 9}},
         3},
        {"a partial fill of one track among written ones",
         {{Step::Fill, 0, drive, 0xE5}, {Step::Fill, 4 * kTrackBytes + kSector, kSector, 0}},
         2},
        {"the same pattern a track a write is one content",
         {{Step::Fill, 0, drive, 0xE5},
          {Step::Write, 0, kTrackBytes, 0x6D},
          {Step::Write, kTrackBytes, kTrackBytes, 0x6D},
          {Step::Write, 5 * kTrackBytes, kTrackBytes, 0x6D}},
         2},
        {"a track written back to the shared content gives its own up",
         {{Step::Fill, 0, drive, 0xE5},
          {Step::Write, kTrackBytes, kSector, 7},
          {Step::Fill, kTrackBytes, kSector, 0xE5}},
         1},
        {"a freed content reused by another: no track still refers to the old bytes",
         {{Step::Fill, 0, drive, 0xE5},
          {Step::Write, kTrackBytes, kSector, 7},
          {Step::Fill, kTrackBytes, kTrackBytes, 0xE5},
          {Step::Write, 2 * kTrackBytes, kSector, 0x70},
          {Step::Write, kTrackBytes, kSector, 0x30}},
         3},
        {"the alternates' track at the drive's end, its last sector",
         {{Step::Fill, 0, drive, 0xE5},
          {Step::Write, drive - kSector, kSector, 0xA0},
          {Step::Write, 0, kSector, 0xA0}},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackStore store(kTracks, kTrackBytes);
        std::vector<uint8_t> expected(drive, 0);
        for (const Step& step : c.steps) {
            if (step.kind == Step::Fill) {
                ASSERT_TRUE(store.fill(step.offset, step.bytes, step.value));
                std::fill_n(expected.begin() + static_cast<long>(step.offset), step.bytes,
                            step.value);
            } else {
                std::vector<uint8_t> data = data_for(step);
                ASSERT_TRUE(store.write(step.offset, step.bytes, data.data()));
                std::copy(data.begin(), data.end(),
                          expected.begin() + static_cast<long>(step.offset));
            }
        }
        std::vector<uint8_t> back(drive, 0x55);
        ASSERT_TRUE(store.read(0, drive, back.data()));
        EXPECT_EQ(back, expected);
        for (uint32_t track = 0; track < kTracks; ++track) {
            std::vector<uint8_t> one(kTrackBytes, 0x55);
            ASSERT_TRUE(store.read(track * kTrackBytes, kTrackBytes, one.data()));
            EXPECT_TRUE(std::equal(one.begin(), one.end(), expected.begin() + track * kTrackBytes))
                << "track " << track;
        }
        EXPECT_EQ(store.contents(), c.contents);
    }
}

TEST(TrackStore, RefusesWhatIsPastTheDrive) {
    TrackStore store(kTracks, kTrackBytes);
    const uint64_t drive = uint64_t{kTracks} * kTrackBytes;
    std::vector<uint8_t> sector(kSector, 1);
    EXPECT_FALSE(store.write(drive - kSector + 1, kSector, sector.data()));
    EXPECT_FALSE(store.fill(drive, 1, 0));
    EXPECT_FALSE(store.read(drive - 1, 2, sector.data()));
    EXPECT_EQ(sector, std::vector<uint8_t>(kSector, 1)); // nothing read
    EXPECT_EQ(store.contents(), 0u);
}

// What a preparation of the largest drive leaves the rehearsal holding: the fill, the
// pattern a track a write, and the tracks a partition's start writes; all of it counted,
// well under the bound the batch is held to.
TEST(TrackStore, TheLargestDrivePreparedHoldsLittle) {
    const uint32_t tracks = 1023 * 8;
    const size_t track_bytes = 18 * 512;
    TrackStore store(tracks, track_bytes);
    ASSERT_TRUE(store.fill(0, uint64_t{tracks} * track_bytes, 0xE5));
    std::vector<uint8_t> pattern(track_bytes);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = i % 2 ? 0xB6 : 0xD9;
    for (uint32_t track = 0; track < tracks; ++track)
        ASSERT_TRUE(store.write(uint64_t{track} * track_bytes, track_bytes, pattern.data()));
    std::vector<uint8_t> sector(512);
    for (uint32_t track = 0; track < 40; ++track) { // a boot sector and tables, all different
        sector[0] = static_cast<uint8_t>(track);
        ASSERT_TRUE(store.write(uint64_t{track} * track_bytes, 512, sector.data()));
    }
    EXPECT_EQ(store.contents(), 41u);
    EXPECT_LT(store.bytes_held(), size_t{1} << 20);
    EXPECT_GT(store.bytes_held(), 41 * track_bytes + tracks * sizeof(uint32_t));
}

} // namespace
} // namespace sim
