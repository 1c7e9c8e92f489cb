// The write gate of a unit's view: a write, or several taken as one, that would leave the
// drive with a fault check finds is refused whole; a FAT writer's steps between two sound
// volumes pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/drive_cases.h"
#include "support/image_tool.h"
#include "support/process.h"
#include "support/test_run.h"
#include "unit/unit_validator.h"
#include "unit/unit_view.h"

namespace {

using img::PendingWrite;
using img::ViewWrite;
using testing_support::read_file;
using testing_support::TempDir;

// The 40x1 drive whose track 20 (blocks 360-377) has no alternate: clusters 19 and 20 of
// partition 0 (data from block 82, 16 sectors a cluster) are marked bad in both FATs.
class WriteGate : public ::testing::Test {
  protected:
    void SetUp() override {
        const testing_support::DriveCase& c =
            testing_support::drive_case("OneHeadBadTrackWithoutAlternate");
        ASSERT_EQ(testing_support::prepare_drive(dir_.path(), c.options, c.answers).status, 0);
        before_ = image();
        img::Failure failure;
        unit_ =
            img::PreparedUnit::open(dir_.file("vm7400-unit0.img"), sim::Access::Write, &failure);
        ASSERT_TRUE(unit_) << failure.message;
        ASSERT_TRUE(img::unit_faults(*unit_).empty());
        view_ = img::UnitView::partition(*unit_, 0, &failure);
        ASSERT_TRUE(view_) << failure.message;
    }
    std::string image() const { return read_file(dir_.file("vm7400-unit0.img")); }
    // Offsets in the view: the first FAT at block 2, the second at block 34.
    static uint64_t fat_byte(int copy, uint32_t byte) { return (2 + 32 * copy) * 512 + byte; }

    TempDir dir_;
    std::string before_;
    std::unique_ptr<img::PreparedUnit> unit_;
    std::unique_ptr<img::UnitView> view_;
};

TEST_F(WriteGate, AWriteThatWouldLeaveAFaultIsRefusedAndChangesNothing) {
    const uint8_t zeros[4] = {};
    const uint8_t cleared_media[1] = {0x00};
    struct Case {
        const char* what;
        uint64_t offset;
        size_t length;
        const uint8_t* data;
        const char* fault;
    };
    const Case cases[] = {
        // Entries 19 and 20 in bytes 28 to 31, of one FAT and of both.
        {"a bad track's clusters freed in the first FAT", fat_byte(0, 28), 4, zeros,
         "the write would leave partition 0: cluster 19 lies on a bad track without an "
         "alternate but is not marked bad"},
        {"the media entry cleared", fat_byte(0, 0), 1, cleared_media,
         "the write would leave partition 0: FAT entry 0 is 0xF00"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(view_->write(c.offset, c.length, c.data, &error), ViewWrite::Unwritable)
            << c.what;
        EXPECT_NE(error.find(c.fault), std::string::npos) << c.what << ": " << error;
        EXPECT_TRUE(image() == before_) << c.what;
    }
    // The same freeing in both copies as one write set: refused whole.
    std::string error;
    EXPECT_EQ(view_->write_all({{fat_byte(0, 28), 4, zeros}, {fat_byte(1, 28), 4, zeros}}, &error),
              ViewWrite::Unwritable);
    EXPECT_TRUE(image() == before_);
    ASSERT_TRUE(img::unit_faults(*unit_).empty());
}

TEST_F(WriteGate, TheWritesOfOneSetAreDoneAllOrNone) {
    // A sound write (a data cluster far from the bad track) with a refused one: neither.
    std::vector<uint8_t> data(512, 0x5A);
    const uint8_t zeros[4] = {};
    uint64_t cluster40 = (82 + 38 * 16) * 512;
    std::string error;
    EXPECT_EQ(view_->write_all({{cluster40, data.size(), data.data()}, {fat_byte(0, 28), 4, zeros}},
                               &error),
              ViewWrite::Unwritable);
    EXPECT_TRUE(image() == before_);
    // check_all answers as write_all would, and writes nothing.
    EXPECT_EQ(view_->check_all({{cluster40, data.size(), data.data()}}, &error), ViewWrite::Kept)
        << error;
    EXPECT_TRUE(image() == before_);
    EXPECT_EQ(view_->write_all({{cluster40, data.size(), data.data()}}, &error), ViewWrite::Kept)
        << error;
    EXPECT_FALSE(image() == before_);
}

TEST_F(WriteGate, AFatWritersStepsBetweenTwoSoundVolumesPass) {
    // A file of one cluster written as FAT writers do, one request at a time: the FAT
    // entry in the first copy (the copies differ, the cluster belongs to no file), then in
    // the second, then the directory entry; check passes at the end.
    const uint8_t end_of_chain[2] = {0xFF, 0x0F}; // entry 2 (bytes 3 and 4): 0xFFF
    uint8_t entry[32] = {'F', 'I', 'L', 'E', ' ', ' ', ' ', ' ', 'T', 'X', 'T', 0x20};
    entry[26] = 2;  // first cluster
    entry[28] = 10; // 10 bytes
    std::string error;
    EXPECT_EQ(view_->write(fat_byte(0, 3), 2, end_of_chain, &error), ViewWrite::Kept) << error;
    EXPECT_EQ(view_->write(fat_byte(1, 3), 2, end_of_chain, &error), ViewWrite::Kept) << error;
    // The root directory's second entry, after the label.
    EXPECT_EQ(view_->write(66 * 512 + 32, sizeof entry, entry, &error), ViewWrite::Kept) << error;
    EXPECT_TRUE(img::unit_faults(*unit_).empty());
    // The label written again as it reads passes too.
    std::vector<uint8_t> root(512);
    ASSERT_TRUE(view_->read(66 * 512, root.size(), root.data(), &error));
    EXPECT_EQ(view_->write(66 * 512, root.size(), root.data(), &error), ViewWrite::Kept) << error;
}

} // namespace
