// The look for a prepared unit: yes, no, or cannot tell, and never "no" for a drive it
// could not read.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "drive/drive_image.h"
#include "support/image_tool.h"
#include "support/process.h"
#include "support/test_run.h"
#include "unit/prepared_look.h"
#include "unit/prepared_unit.h"

namespace {

namespace fs = std::filesystem;
using img::Holds;
using testing_support::TempDir;

// One drive is prepared by the utility, and each case changes a fresh copy of it before looking.
// The second half repeats the look on a drive that is already open.
TEST(PreparedLook, AnswersYesNoOrCannotTell) {
    TempDir prepared;
    auto made = testing_support::run_process(testing_support::utility_binary(),
                                             {"--batch", "--drive", "0=d.img", "--geometry",
                                              "0=40x2", "--partitions", "0=10:A,:B", "--clock",
                                              "2026-01-02T03:04:05"},
                                             "", prepared.path());
    ASSERT_EQ(made.status, 0) << made.err;
    // The finder is a static hook shared by the whole process, so it is cleared again at the end
    // of the test.
    sim::DriveImage::set_geometry_finder(img::find_recorded_geometry);
    // The geometry the drive was prepared with above. The two have to agree, as this one is handed
    // to each look by name.
    const sim::Geometry g40x2{40, 2, 512};
    // Overwrites the first 512 bytes with zeros and leaves the rest of the image, partitions
    // included, as it was.
    auto blank_block0 = [](const std::string& d) {
        testing_support::patch_file(d + "/d.img", 0, std::string(512, '\0'));
    };
    auto lose_description = [](const std::string& d) { fs::remove(d + "/d.img.drive"); };
    struct Case {
        const char* what;
        // Left empty when the copy is to be looked at unchanged.
        std::function<void(const std::string&)> setup;
        const char* name;
        Holds answer;
        int status; // of a CannotTell
        const char* why;
    };
    // The two cases with block 0 cleared differ in the description alone: with it the answer is
    // No, without it nothing vouches for the drive and the look cannot tell.
    const Case cases[] = {
        {"prepared", {}, "d.img", Holds::Yes, 0, ""},
        {"prepared, its description lost", lose_description, "d.img", Holds::Yes, 0, ""},
        {"through a link", [](const std::string& d) { fs::create_symlink("d.img", d + "/l.img"); },
         "l.img", Holds::Yes, 0, ""},
        {"not there", {}, "new.img", Holds::No, 0, ""},
        {"block 0 no parameter sector", blank_block0, "d.img", Holds::No, 0, ""},
        {"block 0 no parameter sector, the description lost",
         [&](const std::string& d) {
             blank_block0(d);
             lose_description(d);
         },
         "d.img", Holds::CannotTell, img::kExitProblems, "no description"},
        {"a dangling link",
         [](const std::string& d) { fs::create_symlink("gone/d.img", d + "/l.img"); }, "l.img",
         Holds::CannotTell, img::kExitUsage, "which does not exist"},
        {"an unreadable description",
         [](const std::string& d) { testing_support::patch_file(d + "/d.img.drive", 0, "x"); },
         "d.img", Holds::CannotTell, img::kExitUsage, "d.img.drive:1"},
        {"a description without its image", [](const std::string& d) { fs::remove(d + "/d.img"); },
         "d.img", Holds::CannotTell, img::kExitUsage, "does not exist, but its description"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // Both files are copied for every case, also for "not there", which asks for another name
        // in the same directory.
        for (const char* name : {"d.img", "d.img.drive"})
            fs::copy_file(prepared.file(name), dir.file(name));
        // An empty std::function is false here, and calling it would throw.
        if (c.setup)
            c.setup(dir.path());
        img::PreparedLook look =
            img::look_for_prepared_unit(dir.file(c.name), &g40x2, sim::kGivenAll);
        EXPECT_EQ(look.answer, c.answer) << look.why;
        // The partition count is checked for a Yes alone: the two given to --partitions above.
        if (c.answer == Holds::Yes) {
            EXPECT_EQ(look.partitions, 2);
        }
        // The expected text may stand anywhere in the message, which can also carry the temporary
        // directory's path.
        if (c.answer == Holds::CannotTell) {
            EXPECT_EQ(look.status, c.status) << look.why;
            EXPECT_NE(look.why.find(c.why), std::string::npos) << look.why;
        }
    }

    // Held by another program (here this one, by another open): cannot tell, 74. Taken
    // again on the drive this program holds: the same answers as by its name.
    TempDir dir;
    for (const char* name : {"d.img", "d.img.drive"})
        fs::copy_file(prepared.file(name), dir.file(name));
    std::string error;
    {
        // Stays open to the end of the scope, and that is what makes the look by name fail.
        auto held = sim::DriveImage::open(dir.file("d.img"), nullptr, &error);
        ASSERT_TRUE(held) << error;
        img::PreparedLook look =
            img::look_for_prepared_unit(dir.file("d.img"), &g40x2, sim::kGivenAll);
        EXPECT_EQ(look.answer, Holds::CannotTell);
        EXPECT_EQ(look.status, img::kExitIo);
        EXPECT_NE(look.why.find("in use by another program"), std::string::npos) << look.why;
        // This overload takes the open drive and does not open the file a second time, so the hold
        // does not stand in its way.
        look = img::look_for_prepared_unit(*held);
        EXPECT_EQ(look.answer, Holds::Yes);
        EXPECT_EQ(look.partitions, 2);
    }
    // The drive was closed at the end of the scope above, so the next open finds block 0 already
    // cleared.
    blank_block0(dir.path());
    {
        auto held = sim::DriveImage::open(dir.file("d.img"), nullptr, &error);
        ASSERT_TRUE(held) << error;
        EXPECT_EQ(img::look_for_prepared_unit(*held).answer, Holds::No);
        // Removed while the drive is still open: the answer turns from No to CannotTell, so the
        // look goes by the description present at that moment, not by its presence when the drive
        // was opened.
        lose_description(dir.path());
        img::PreparedLook look = img::look_for_prepared_unit(*held);
        EXPECT_EQ(look.answer, Holds::CannotTell);
        EXPECT_EQ(look.status, img::kExitProblems);
    }
    // Takes the hook out again so that later tests in this process start without it.
    sim::DriveImage::set_geometry_finder(nullptr);
}

} // namespace
