#include "drive/drive_image.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/refused_calls.h"
#include "support/test_run.h"

namespace sim {
namespace {

using testing_support::TempDir;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An inode flag (immutable, append-only) set on a file or directory for a while: what
// even root cannot change there.
class InodeFlag {
  public:
    InodeFlag(const std::string& path, int flag) : path_(path), flag_(flag) { change(true); }
    ~InodeFlag() { change(false); }
    InodeFlag(const InodeFlag&) = delete;
    InodeFlag& operator=(const InodeFlag&) = delete;
    bool set() const { return set_; }
    void clear() { change(false); }

  private:
    void change(bool on) {
        int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? flags | flag_ : flags & ~flag_;
            if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0)
                set_ = on;
        }
        if (fd >= 0)
            ::close(fd);
    }
    std::string path_;
    int flag_;
    bool set_ = false;
};

TEST(DriveImage, NewDriveGetsItsWholeSizeAndADescription) {
    TempDir dir;
    std::string path = dir.file("d.img");
    Geometry geometry{20, 4, 256};
    std::string error;
    {
        auto drive = DriveImage::open(path, &geometry, &error);
        ASSERT_TRUE(drive) << error;
        EXPECT_EQ(std::filesystem::file_size(path), 20u * 4 * 33 * 256);
        EXPECT_TRUE(drive->assign_alternate({3, 1}, {19, 2}));
        uint8_t sector[256];
        std::fill(std::begin(sector), std::end(sector), 0x42);
        EXPECT_TRUE(drive->write_sectors(5, 1, sector));
    }
    std::string description = slurp(DriveImage::description_path(path));
    EXPECT_NE(description.find("cylinders 20\nheads 4\nsector-size 256\nalternate 3 1 19 2\n"),
              std::string::npos)
        << description;
    // A later run sees the same drive, with its map and its data.
    auto again = DriveImage::open(path, nullptr, &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->geometry(), geometry);
    ASSERT_EQ(again->alternates().size(), 1u);
    EXPECT_EQ(again->alternates().at(Track{3, 1}), (Track{19, 2}));
    uint8_t back[256] = {};
    EXPECT_TRUE(again->read_sectors(5, 1, back));
    EXPECT_EQ(back[255], 0x42);
    EXPECT_FALSE(again->read_sectors(20 * 4 * 33, 1, back)) << "nothing past the drive";
    EXPECT_FALSE(again->write_sectors(20 * 4 * 33 - 1, 2, back)) << "nor into it";
    EXPECT_EQ(std::filesystem::file_size(path), 20u * 4 * 33 * 256);
    EXPECT_EQ(testing_support::directory_listing(dir.path()),
              (std::vector<std::string>{"d.img", "d.img.drive"}))
        << "no temporary is left";
}

// The host refuses the description's replacement in the middle of a run (here its
// directory is taken away): the change is taken back, so the drive goes on as its
// description says, and the description is as it was.
TEST(DriveImage, AChangeTheDescriptionCannotTakeIsTakenBack) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("sub"));
    std::string path = dir.file("sub/d.img");
    Geometry geometry{20, 2, 512};
    std::string error;
    auto drive = DriveImage::open(path, &geometry, &error);
    ASSERT_TRUE(drive) << error;
    ASSERT_TRUE(drive->assign_alternate({3, 1}, {19, 1}));
    std::string before = slurp(DriveImage::description_path(path));
    std::filesystem::rename(dir.file("sub"), dir.file("away"));
    EXPECT_FALSE(drive->assign_alternate({4, 0}, {19, 0}));
    EXPECT_FALSE(drive->assign_alternate({3, 1}, {18, 1}));
    EXPECT_FALSE(drive->record_unrecovered({5, 0}));
    EXPECT_FALSE(drive->clear_alternates());
    EXPECT_EQ(drive->alternates(), (std::map<Track, Track>{{{3, 1}, {19, 1}}}));
    EXPECT_TRUE(drive->unrecovered().empty());
    EXPECT_EQ(slurp(dir.file("away/d.img.drive")), before);
    // Once the host takes it again, the description says what the drive holds.
    std::filesystem::rename(dir.file("away"), dir.file("sub"));
    ASSERT_TRUE(drive->assign_alternate({4, 0}, {19, 0}));
    std::string after = slurp(DriveImage::description_path(path));
    EXPECT_NE(after.find("\nalternate 3 1 19 1\nalternate 4 0 19 0\n"), std::string::npos) << after;
}

TEST(DriveImage, ADriveThatDoesNotFitItsDescriptionIsRefusedUntouched) {
    TempDir dir;
    std::string path = dir.file("d.img");
    std::string error;
    Geometry small{10, 2, 512};
    { ASSERT_TRUE(DriveImage::open(path, &small, &error)); }
    std::string description = slurp(DriveImage::description_path(path));

    struct Case {
        const char* what;
        std::string description; // empty: leave it
        uintmax_t size;          // 0: leave it
        const Geometry* requested;
    };
    Geometry other{11, 2, 512};
    const Case cases[] = {
        {"another geometry asked for", "", 0, &other},
        {"image of the wrong size", "", 1000, nullptr},
        {"unreadable line", "format 1\ncylinders ten\nheads 2\nsector-size 512\n", 0, nullptr},
        {"missing heads", "format 1\ncylinders 10\nsector-size 512\n", 0, nullptr},
        {"alternate outside", description + "alternate 10 0 1 1\n", 0, nullptr},
        {"unknown format", "format 2\ncylinders 10\nheads 2\nsector-size 512\n", 0, nullptr},
    };
    for (const Case& c : cases) {
        if (!c.description.empty())
            std::ofstream(DriveImage::description_path(path)) << c.description;
        if (c.size != 0)
            std::filesystem::resize_file(path, c.size);
        auto before = std::filesystem::last_write_time(path);
        uintmax_t size = std::filesystem::file_size(path);
        EXPECT_FALSE(DriveImage::open(path, c.requested, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.what;
        EXPECT_EQ(std::filesystem::file_size(path), size) << c.what;
        EXPECT_EQ(std::filesystem::last_write_time(path), before) << c.what;
        // Put things back for the next case.
        std::ofstream(DriveImage::description_path(path)) << description;
        std::filesystem::resize_file(path, small.bytes());
    }
}

// `text` after a comment line that makes the whole `size` bytes long.
std::string padded(const std::string& text, size_t size) {
    std::string comment(size - text.size(), 'x');
    comment.front() = '#';
    comment.back() = '\n';
    return comment + text;
}

TEST(DriveImage, ADescriptionIsReadWholeAndRefusedWithTheLineAtFault) {
    TempDir dir;
    std::string path = dir.file("d.img");
    const std::string head = "format 1\ncylinders 10\nheads 2\nsector-size 512\n";
    struct Case {
        std::string text;
        const char* error; // nullptr: read
    };
    const Case cases[] = {
        {"# " + std::string(5000, 'x') + " cylinders 3\n" + head, nullptr},
        {"   # indented comment\n" + head + "\n\t\n", nullptr},
        {head + "alternate 1 0 9 1\nalternate 2 0 9 0\nbad 3 1\n", nullptr},
        {head + "cylinders 10\n", ":5: cylinders given twice"},
        {head + "format 1\n", ":5: format given twice"},
        {head + "heads 2\n", ":5: heads given twice"},
        {head + "sector-size 512\n", ":5: sector-size given twice"},
        // Lines ended as another system ends them.
        {"format 1\r\ncylinders 10\r\nheads 2\r\nsector-size 512\r\nbad 3 1\r\n", nullptr},
        // At most a mebibyte: a few lines and one a bad track.
        {padded(head, 1 << 20), nullptr},
        {padded(head, (1 << 20) + 1), "too large for a drive's description"},
        {head + "alternate 1 0 1 0\n", ":5: an alternate equal to its bad track"},
        {head + "alternate 1 0 9 1\nalternate 1 0 9 0\n", ":6: a bad track with two alternates"},
        {head + "alternate 1 0 9 1\nalternate 2 0 9 1\n", ":6: an alternate that serves two"},
        {head + "bad 3 1\nbad 3 1\n", ":6: a bad track given twice"},
        {head + "bad 10 0\n", "a bad track lies outside the drive"},
        {head + "cylinders 10 # comment\n", ":5: cannot read this line"},
        // The limits of each value: what is read is then measured against the image.
        {"format 1\ncylinders 1024\nheads 8\nsector-size 512\nalternate 1023 7 0 0\nbad 1023 6\n",
         "does not fit a 1024x8 with 512-byte sectors"},
        {"format 1\ncylinders 1\nheads 1\nsector-size 256\n", "does not fit a 1x1 with 256-byte"},
        {"format 1\ncylinders 1025\n", ":2: cannot read this line"},
        {"format 1\ncylinders 0\n", ":2: cannot read this line"},
        {"format 1\nheads 9\n", ":2: cannot read this line"},
        {"format 1\nheads 0\n", ":2: cannot read this line"},
        {"format 1\nsector-size 1024\n", ":2: cannot read this line"},
        {head + "alternate 1024 0 1 0\n", ":5: cannot read this line"},
        {head + "alternate 1 8 1 0\n", ":5: cannot read this line"},
        {head + "alternate 1 0 1024 0\n", ":5: cannot read this line"},
        {head + "alternate 1 0 1 8\n", ":5: cannot read this line"},
        {head + "bad 1024 0\n", ":5: cannot read this line"},
        {head + "bad 1 8\n", ":5: cannot read this line"},
        {"cylinders 10\nheads 2\nsector-size 512\n", ":1: no format line before this one"},
        {"# made by hand\n\ncylinders 10\nheads 2\nsector-size 512\nformat 1\n",
         ":3: no format line before this one"},
        {"# only a comment\n", ":1: no format line"},
        {"", ":1: no format line"},
    };
    std::ofstream(path).close();
    std::filesystem::resize_file(path, 10u * 2 * 18 * 512);
    for (const Case& c : cases) {
        std::ofstream(DriveImage::description_path(path), std::ios::trunc) << c.text;
        std::string error;
        auto drive = DriveImage::open(path, nullptr, &error);
        if (c.error == nullptr) {
            EXPECT_TRUE(drive) << error;
        } else {
            EXPECT_FALSE(drive);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

TEST(DriveImage, AnAppendCutShortIsLeftOutAndTheNextAppendTakesItsPlace) {
    TempDir dir;
    std::string path = dir.file("d.img");
    const std::string head = "format 1\ncylinders 10\nheads 2\nsector-size 512\n";
    const std::string kept = head + "alternate 1 0 9 1\n";
    struct Case {
        std::string text;
        size_t alternates; // as read
        const char* error; // nullptr: read
    };
    const Case cases[] = {
        {kept + "alte", 1, nullptr},
        {kept + "alternate 2 0 9", 1, nullptr},
        {kept + "bad 3", 1, nullptr},
        {kept + "b", 1, nullptr},
        {kept + "alternate 2 ", 1, nullptr},
        {kept + "bad 3 ", 1, nullptr},
        {kept + "alternate 1023 7 1023", 1, nullptr},
        {kept + "alternate 1024", 0, ":6: cannot read this line"},
        {kept + "bad 3 8", 0, ":6: cannot read this line"},
        {kept + "alternate 2 8", 0, ":6: cannot read this line"},
        // Whole but for its newline: a line, not a torn one.
        {head + "alternate 1 0 9 1", 1, nullptr},
        {kept + "alternate 3 1 8 1", 2, nullptr},
        // Only the last line, and only the lines appends make, can be torn.
        {kept + "alte\n", 0, ":6: cannot read this line"},
        {head + "alte\nalternate 1 0 9 1\n", 0, ":5: cannot read this line"},
        {kept + "heads", 0, ":6: cannot read this line"},
        {kept + "alternate 2 0 9 9", 0, ":6: cannot read this line"},
        // A field that is not plain decimal is no start of one.
        {kept + "alternate 2 x", 0, ":6: cannot read this line"},
        {kept + "bad 03", 0, ":6: cannot read this line"},
    };
    std::ofstream(path).close();
    std::filesystem::resize_file(path, 10u * 2 * 18 * 512);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(DriveImage::description_path(path), std::ios::trunc) << c.text;
        std::string error;
        auto drive = DriveImage::open(path, nullptr, &error);
        if (c.error != nullptr) {
            EXPECT_FALSE(drive);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(drive) << error;
        EXPECT_EQ(drive->alternates().size(), c.alternates);
        std::string before = slurp(DriveImage::description_path(path));
        ASSERT_TRUE(drive->assign_alternate({4, 1}, {9, 0}));
        std::string after = slurp(DriveImage::description_path(path));
        // The torn line is cut off, a missing newline given, and the new line follows.
        std::string expected =
            c.alternates == 2 ? before + "\nalternate 4 1 9 0\n" : kept + "alternate 4 1 9 0\n";
        EXPECT_EQ(after, expected);
        drive.reset();
        auto again = DriveImage::open(path, nullptr, &error);
        ASSERT_TRUE(again) << error;
        EXPECT_EQ(again->alternates().size(), c.alternates + 1);
    }
}

// A new 10x2 drive of 512-byte sectors at `path`.
std::unique_ptr<DriveImage> new_drive(const std::string& path) {
    Geometry geometry{10, 2, 512};
    std::string error;
    auto drive = DriveImage::open(path, &geometry, &error);
    EXPECT_TRUE(drive) << error;
    return drive;
}

// A line the file system takes only in part (here the file size limit, a few bytes or one
// past the description's end) is cut off again: the change is refused and taken back, the
// file is as it was, and the next append, once there is room, reads as if nothing had
// happened. A description the host keeps from being cut (append-only) keeps the part until
// the next append can cut it off.
TEST(DriveImage, AnAppendWrittenInPartIsTakenBack) {
    struct Case {
        size_t room; // bytes the description may grow by
        bool append_only;
    };
    for (const Case& c : {Case{5, false}, Case{1, false}, Case{5, true}}) {
        SCOPED_TRACE(std::to_string(c.room) + (c.append_only ? " append-only" : ""));
        TempDir dir;
        std::string path = dir.file("d.img");
        std::string described = DriveImage::description_path(path);
        auto drive = new_drive(path);
        ASSERT_TRUE(drive);
        const std::string before = slurp(described);
        std::optional<InodeFlag> append_only;
        if (c.append_only) {
            append_only.emplace(described, FS_APPEND_FL);
            if (!append_only->set())
                GTEST_SKIP() << "no append-only files on this file system";
        }
        // In a child: the limit is the process's own.
        auto limited = [&] {
            auto fail = [](const char* why) {
                std::fprintf(stderr, "%s\n", why);
                std::_Exit(1);
            };
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            rlimit low{static_cast<rlim_t>(before.size() + c.room), limit.rlim_max};
            if (::setrlimit(RLIMIT_FSIZE, &low) != 0)
                fail("no file size limit");
            if (drive->assign_alternate({4, 1}, {9, 0}))
                fail("a line written in part was reported written");
            std::string left = slurp(described);
            if (c.append_only ? left != before + std::string("alternate 4 1 9 0\n", c.room)
                              : left != before)
                fail("the description is not as it was, or holds another part");
            if (!drive->alternates().empty())
                fail("the refused alternate was kept");
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                fail("the limit could not be lifted");
            if (append_only) {
                // The part cannot be cut off yet: the next change is refused too.
                if (drive->assign_alternate({4, 1}, {9, 0}))
                    fail("an append after a part that cannot be cut off was reported written");
                if (slurp(described) != left)
                    fail("a description that cannot be cut off was changed");
                append_only->clear();
            }
            if (!drive->assign_alternate({4, 1}, {9, 0}))
                fail("the next append was refused");
            if (slurp(described) != before + "alternate 4 1 9 0\n")
                fail("the next append does not follow the description");
            std::_Exit(0);
        };
        EXPECT_EXIT(limited(), testing::ExitedWithCode(0), "");
    }
}

TEST(DriveImage, TheMapIsAppendedLineByLineAndEndsInTheOrderOfAWholeDescription) {
    TempDir dir;
    std::string path = dir.file("d.img");
    std::string described = DriveImage::description_path(path);
    auto drive = new_drive(path);
    ASSERT_TRUE(drive);
    const std::string head = slurp(described);
    // Each line is in the file when the call returns: a program killed after it has it.
    ASSERT_TRUE(drive->assign_alternate({5, 0}, {9, 1}));
    EXPECT_EQ(slurp(described), head + "alternate 5 0 9 1\n");
    ASSERT_TRUE(drive->assign_alternate({2, 1}, {9, 0}));
    ASSERT_TRUE(drive->record_unrecovered({7, 1}));
    ASSERT_TRUE(drive->assign_alternate({1, 1}, {8, 1}));
    EXPECT_EQ(slurp(described), head + "alternate 5 0 9 1\nalternate 2 1 9 0\nbad 7 1\n"
                                       "alternate 1 1 8 1\n");
    // With the description open for these appends, a flush takes it and the image to the disk.
    EXPECT_TRUE(drive->flush());
    // A track given another alternate: the description stays one that can be read.
    ASSERT_TRUE(drive->assign_alternate({2, 1}, {8, 0}));
    std::string error_again;
    Description read{};
    bool present = false;
    EXPECT_TRUE(DriveImage::read_description(described, &present, &read, &error_again))
        << error_again;
    EXPECT_EQ(read.alternates, drive->alternates());
    // The end of the unit's work leaves the bytes a whole description has.
    ASSERT_TRUE(drive->settle_description());
    EXPECT_EQ(slurp(described), head + "alternate 1 1 8 1\nalternate 2 1 8 0\n"
                                       "alternate 5 0 9 1\nbad 7 1\n");
    ASSERT_TRUE(drive->assign_alternate({6, 0}, {7, 0}));
    drive.reset();
    EXPECT_EQ(slurp(described), head + "alternate 1 1 8 1\nalternate 2 1 8 0\n"
                                       "alternate 5 0 9 1\nalternate 6 0 7 0\nbad 7 1\n")
        << "a drive closed in any order of its calls leaves the same";
}

TEST(DriveImage, ARawImageWithoutDescriptionIsTakenWhenItsSizeFits) {
    TempDir dir;
    std::string path = dir.file("raw.img");
    Geometry geometry{10, 2, 512};
    std::ofstream(path).close();
    std::filesystem::resize_file(path, geometry.bytes());
    std::string error;
    Geometry wrong{12, 2, 512};
    EXPECT_FALSE(DriveImage::open(path, &wrong, &error));
    auto drive = DriveImage::open(path, &geometry, &error);
    ASSERT_TRUE(drive) << error;
    EXPECT_EQ(drive->geometry(), geometry);
}

// What a stand-in for the parameter sector says: the geometry named in the image's first
// bytes ("CxH" and a blank), as a program that knows the unit's format would find it.
bool geometry_in_first_bytes(const std::string& path, uint64_t bytes, Geometry* found) {
    std::ifstream in(path, std::ios::binary);
    unsigned cylinders = 0, heads = 0;
    char x = 0;
    if (!(in >> cylinders >> x >> heads) || x != 'x')
        return false;
    Geometry g{uint16_t(cylinders), uint16_t(heads), 512};
    if (g.bytes() != bytes)
        return false;
    *found = g;
    return true;
}

TEST(DriveImage, WithoutItsDescriptionTheImagesOwnRecordComesBeforeTheGeometryAsked) {
    TempDir dir;
    DriveImage::set_geometry_finder(geometry_in_first_bytes);
    Geometry g20x2{20, 2, 512}, g10x4{10, 4, 512}; // the same size
    auto raw = [&](const std::string& name, const std::string& head) {
        std::string path = dir.file(name);
        std::ofstream(path, std::ios::binary) << head;
        std::filesystem::resize_file(path, g20x2.bytes());
        return path;
    };
    struct Case {
        const char* what;
        std::string head; // the image's first bytes
        const Geometry* requested;
        unsigned given;
        bool opens;
        Geometry found;
    };
    const Case cases[] = {
        {"recorded, nothing asked", "10x4 ", nullptr, 0, true, g10x4},
        {"recorded wins over the asked", "10x4 ", &g20x2, kGivenShape, true, g10x4},
        {"a record that does not fit the size", "30x4 ", &g20x2, kGivenShape, true, g20x2},
        {"no record, the asked", "", &g20x2, kGivenShape, true, g20x2},
        {"no record, only a sector size asked", "", &g20x2, kGivenSectorSize, false, {}},
        {"no record, nothing asked", "", nullptr, 0, false, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string path = raw("raw" + std::to_string(n++) + ".img", c.head);
        std::string error;
        OpenFailure why = OpenFailure::None;
        auto drive =
            DriveImage::open_existing(path, Access::Read, &error, &why, c.requested, c.given);
        EXPECT_EQ(drive != nullptr, c.opens) << c.what << ": " << error;
        if (drive) {
            EXPECT_EQ(drive->geometry(), c.found) << c.what;
        } else {
            EXPECT_EQ(why, OpenFailure::Usage) << c.what;
            EXPECT_NE(error.find("give the drive's geometry (--geometry"), std::string::npos)
                << c.what << ": " << error;
        }
    }
    // A description always comes first.
    std::string described = raw("described.img", "10x4 ");
    std::ofstream(DriveImage::description_path(described))
        << "format 1\ncylinders 20\nheads 2\nsector-size 512\n";
    std::string error;
    auto drive = DriveImage::open_existing(described, Access::Read, &error);
    ASSERT_TRUE(drive) << error;
    EXPECT_EQ(drive->geometry(), g20x2);
    // A drive that is not there cannot be read (74), whatever is asked.
    OpenFailure why = OpenFailure::None;
    EXPECT_FALSE(DriveImage::open_existing(dir.file("none.img"), Access::Read, &error, &why));
    EXPECT_EQ(why, OpenFailure::Io);
    DriveImage::set_geometry_finder(nullptr);
}

// A drive is its image file, by whatever name it is reached: through a link, a link to a
// link, a relative link into another directory or a link in a directory's name, a program
// finds the description beside the real image, appends and replaces it there, and no
// LINK.drive appears. A link that leads nowhere is refused, and nothing is made at its
// target.
TEST(DriveImage, ADriveReachedThroughALinkIsTheRealOne) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        const char* name;                 // the name the drive is opened by
        void (*make)(const std::string&); // makes the links, in the work directory
    };
    const Case cases[] = {
        {"a link", "l.img",
         [](const std::string& w) { fs::create_symlink("real/d.img", w + "/l.img"); }},
        {"a link to a link", "ll.img",
         [](const std::string& w) {
             fs::create_symlink("real/d.img", w + "/l.img");
             fs::create_symlink("l.img", w + "/ll.img");
         }},
        {"a relative link from another directory", "other/l.img",
         [](const std::string& w) {
             fs::create_directory(w + "/other");
             fs::create_symlink("../real/d.img", w + "/other/l.img");
         }},
        {"a link in the directory's name", "dir/d.img",
         [](const std::string& w) { fs::create_directory_symlink("real", w + "/dir"); }},
        {"an absolute link", "abs.img",
         [](const std::string& w) { fs::create_symlink(w + "/real/d.img", w + "/abs.img"); }},
    };
    Geometry geometry{20, 2, 512};
    for (const Case& c : cases) {
        TempDir dir;
        std::string work = dir.path(), real = work + "/real/d.img";
        fs::create_directory(work + "/real");
        std::string error;
        {
            auto drive = DriveImage::open(real, &geometry, &error);
            ASSERT_TRUE(drive) << error;
            ASSERT_TRUE(drive->assign_alternate({3, 1}, {19, 1}));
        }
        c.make(work);
        std::string name = work + "/" + c.name;
        std::vector<std::string> before = testing_support::directory_listing(work);
        {
            auto drive = DriveImage::open_existing(name, Access::Read, &error);
            ASSERT_TRUE(drive) << c.what << ": " << error;
            EXPECT_EQ(drive->alternates().size(), 1u) << c.what << ": the real description";
        }
        {
            // An append, then a replacement (a track given another alternate).
            auto drive = DriveImage::open(name, nullptr, &error);
            ASSERT_TRUE(drive) << c.what << ": " << error;
            EXPECT_TRUE(drive->record_unrecovered({7, 0})) << c.what;
            EXPECT_TRUE(drive->assign_alternate({3, 1}, {18, 1})) << c.what;
        }
        std::string text = slurp(real + ".drive");
        EXPECT_NE(text.find("alternate 3 1 18 1\nbad 7 0\n"), std::string::npos)
            << c.what << ": " << text;
        EXPECT_EQ(testing_support::directory_listing(work), before)
            << c.what << ": nothing made beside the link";
        EXPECT_FALSE(fs::exists(name + ".drive") &&
                     !fs::equivalent(name + ".drive", real + ".drive"))
            << c.what;
        EXPECT_EQ(testing_support::directory_listing(work + "/real"),
                  (std::vector<std::string>{"d.img", "d.img.drive"}))
            << c.what << ": no temporary left";
    }
    // A new drive made through a link to a directory is made in the real directory.
    TempDir dir;
    fs::create_directory(dir.file("real"));
    fs::create_directory_symlink("real", dir.file("dir"));
    std::string error;
    { ASSERT_TRUE(DriveImage::open(dir.file("dir/n.img"), &geometry, &error)) << error; }
    EXPECT_EQ(testing_support::directory_listing(dir.file("real")),
              (std::vector<std::string>{"n.img", "n.img.drive"}));
    // A link that leads nowhere, or round in a loop, is refused by every way in, and
    // nothing is made.
    fs::create_symlink("gone/x.img", dir.file("dangling.img"));
    fs::create_symlink("loop.img", dir.file("loop.img"));
    for (const char* name : {"dangling.img", "loop.img"}) {
        std::vector<std::string> before = testing_support::directory_listing(dir.path());
        OpenFailure why = OpenFailure::None;
        EXPECT_FALSE(DriveImage::open(dir.file(name), &geometry, &error, kGivenAll, &why)) << name;
        EXPECT_EQ(why, OpenFailure::Usage) << name << ": " << error;
        EXPECT_FALSE(DriveImage::open_existing(dir.file(name), Access::Read, &error)) << name;
        EXPECT_EQ(testing_support::directory_listing(dir.path()), before) << name;
    }
    EXPECT_NE(error.find("loop.img"), std::string::npos) << error;
}

TEST(DriveImage, OneImageIsOpenedByOneProgramAtATime) {
    TempDir dir;
    std::string path = dir.file("d.img");
    Geometry g{2, 1, 512};
    std::string error;
    auto first = DriveImage::open(path, &g, &error);
    ASSERT_TRUE(first);
    EXPECT_FALSE(DriveImage::open(path, &g, &error));
    EXPECT_NE(error.find("in use"), std::string::npos);
}

// Until the thread `tid` is asleep between its tries of a lock, or `done`.
void wait_until_asleep(const std::atomic<pid_t>& tid, const std::atomic<bool>& done) {
    for (;;) {
        if (done)
            return;
        if (tid != 0) {
            std::istringstream call(
                slurp("/proc/self/task/" + std::to_string(tid.load()) + "/syscall"));
            long number = -1;
            call >> number;
            if (number == SYS_nanosleep || number == SYS_clock_nanosleep)
                return;
        }
        std::this_thread::yield();
    }
}

// A holder that lets the drive go a moment later (a mount's server after the unmount) is
// waited for: the opener, found asleep between its tries of the lock, gets the drive once
// the holder's descriptor is closed. Every way in: to write, to read, and a new run's open.
TEST(DriveImage, ADriveLetGoAMomentLaterIsOpened) {
    TempDir dir;
    std::string path = dir.file("d.img");
    Geometry g{2, 1, 512};
    std::string error;
    ASSERT_TRUE(DriveImage::open(path, &g, &error)) << error;
    for (const char* way : {"write", "read", "open"}) {
        int holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        std::unique_ptr<DriveImage> drive;
        std::string why;
        std::thread opener([&] {
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            std::string way_name = way;
            if (way_name == "open")
                drive = DriveImage::open(path, &g, &why);
            else
                drive = DriveImage::open_existing(
                    path, way_name == "write" ? Access::Write : Access::Read, &why);
            done = true;
        });
        wait_until_asleep(tid, done);
        ::close(holder);
        opener.join();
        EXPECT_TRUE(drive) << way << ": " << why;
    }
}

// The copy a batch run checks its answers on: a whole drive that keeps what is written to
// it, its alternates and bad tracks included, and makes no file, not even at its name.
TEST(DriveImage, ADriveInMemoryKeepsItsSectorsAndMakesNoFile) {
    TempDir dir;
    std::string error;
    sim::Geometry geometry{612, 4, 256};
    auto drive = sim::DriveImage::in_memory(dir.file("d.img"), geometry, &error);
    ASSERT_TRUE(drive) << error;
    EXPECT_EQ(drive->geometry(), geometry);
    EXPECT_EQ(drive->path(), dir.file("d.img"));
    uint64_t last = geometry.sectors() - 1;
    std::vector<uint8_t> sector(256, 0x5A), back(256);
    ASSERT_TRUE(drive->read_sectors(last, 1, back.data()));
    EXPECT_EQ(back, std::vector<uint8_t>(256, 0)); // a new drive reads as zeros
    ASSERT_TRUE(drive->write_sectors(last, 1, sector.data()));
    ASSERT_TRUE(drive->fill_sectors(0, 33, 0xE5));
    ASSERT_TRUE(drive->read_sectors(last, 1, back.data()));
    EXPECT_EQ(back, sector);
    ASSERT_TRUE(drive->read_sectors(32, 1, back.data()));
    EXPECT_EQ(back, std::vector<uint8_t>(256, 0xE5));            // the fill is kept
    EXPECT_FALSE(drive->fill_sectors(last, 2, 0xE5));            // not past the drive
    EXPECT_FALSE(drive->read_sectors(last + 1, 1, back.data())); // past the drive
    EXPECT_FALSE(drive->write_sectors(last, 2, back.data()));    // nor into it
    EXPECT_TRUE(drive->assign_alternate({10, 2}, {611, 3}));
    EXPECT_TRUE(drive->record_unrecovered({20, 1}));
    EXPECT_EQ(drive->alternates().at(sim::Track{10, 2}), (sim::Track{611, 3}));
    EXPECT_EQ(drive->unrecovered().size(), 1u);
    // A track given another alternate, and the map cleared for a new format: what a file's
    // description would be written anew for is kept in memory alone.
    EXPECT_TRUE(drive->assign_alternate({10, 2}, {611, 2}));
    EXPECT_EQ(drive->alternates().at(sim::Track{10, 2}), (sim::Track{611, 2}));
    EXPECT_TRUE(drive->clear_alternates());
    EXPECT_TRUE(drive->alternates().empty());
    EXPECT_TRUE(drive->unrecovered().empty());
    // The new format's verify finds the same track bad again: it is noted anew.
    EXPECT_TRUE(drive->record_unrecovered({20, 1}));
    EXPECT_EQ(drive->unrecovered(), (std::vector<sim::Track>{{20, 1}}));
    EXPECT_TRUE(drive->flush());
    drive->remove_created();
    drive.reset();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    EXPECT_FALSE(sim::DriveImage::in_memory("x.img", sim::Geometry{0, 4, 512}, &error));
    EXPECT_NE(error.find("x.img"), std::string::npos) << error;
}

// A host without the memory for the next distinct track (the address space limited in a
// child): that write fails as a host write does (ENOMEM), and every write reported done
// before or after it still reads back as written.
TEST(DriveImage, ADriveInMemoryOutOfHostMemoryFailsTheWriteAndKeepsTheRest) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not run under an address-space limit";
#else
    pid_t pid = ::fork();
    if (pid == 0) {
        std::string error;
        sim::Geometry geometry{1023, 8, 512};
        auto drive = sim::DriveImage::in_memory("m.img", geometry, &error);
        if (!drive)
            ::_exit(3);
        uint32_t tracks = uint32_t{geometry.cylinders} * geometry.heads;
        uint32_t per_track = geometry.sectors_per_track();
        std::vector<uint8_t> track(size_t{per_track} * 512), back(track.size());
        std::vector<char> done(tracks, 0);
        auto content = [&](uint32_t t) {
            for (size_t i = 0; i < track.size(); i += 4)
                std::memcpy(&track[i], &t, 4);
        };
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit unlimited{}, limited{};
        ::getrlimit(RLIMIT_AS, &unlimited);
        limited = unlimited;
        limited.rlim_cur = static_cast<rlim_t>(pages) * 4096 + (4u << 20);
        if (::setrlimit(RLIMIT_AS, &limited) != 0)
            ::_exit(3);
        int refused = 0;
        for (uint32_t t = 0; t < tracks && refused < 8; ++t) {
            content(t);
            done[t] = drive->write_sectors(uint64_t{t} * per_track, per_track, track.data());
            if (!done[t]) {
                if (drive->last_error() != ENOMEM)
                    ::_exit(4);
                ++refused;
            }
        }
        ::setrlimit(RLIMIT_AS, &unlimited);
        if (refused == 0)
            ::_exit(2);
        for (uint32_t t = 0; t < tracks; ++t) {
            if (!done[t])
                continue;
            content(t);
            if (!drive->read_sectors(uint64_t{t} * per_track, per_track, back.data()) ||
                back != track)
                ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_NE(WEXITSTATUS(status), 2) << "the limit was never reached";
    EXPECT_NE(WEXITSTATUS(status), 4) << "a refused write named another cause than ENOMEM";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a write reported done does not read back";
#endif
}

// The geometries a drive may have, at their edges: 1 to 1024 cylinders, 1 to 8 heads,
// sectors of 256 or 512 bytes.
TEST(Geometry, ADriveIsMadeOfEveryGeometryWithinTheLimitsAndNoOther) {
    struct Row {
        sim::Geometry geometry;
        bool drive;
    };
    const Row rows[] = {
        {{1, 1, 512}, true},     {{1024, 8, 256}, true}, {{0, 1, 512}, false},
        {{1025, 1, 512}, false}, {{1, 0, 512}, false},   {{1, 9, 512}, false},
        {{1, 1, 1024}, false},
    };
    for (const Row& row : rows) {
        std::string error;
        EXPECT_EQ(sim::DriveImage::in_memory("g.img", row.geometry, &error) != nullptr, row.drive)
            << row.geometry.cylinders << "x" << row.geometry.heads << " of "
            << row.geometry.sector_size << ": " << error;
    }
}

TEST(Geometry, ParsesCylindersByHeadsWithinTheLimits) {
    Geometry g{};
    std::string error;
    EXPECT_TRUE(parse_geometry("1024x8", &g, &error));
    EXPECT_EQ(g.cylinders, 1024);
    EXPECT_EQ(g.heads, 8);
    for (const char* bad : {"0x8", "1025x8", "306x0", "306x9", "306", "x8", "306x", "306X8", "-1x8",
                            "306x8x2", " 306x8"})
        EXPECT_FALSE(parse_geometry(bad, &g, &error)) << bad;
}

// A bad track past the drive (the utility was told of more cylinders or heads than it has)
// is not noted: the description would name a track the drive lacks, and be refused.
TEST(DriveImage, ABadTrackPastTheDriveIsNotNoted) {
    TempDir dir;
    std::string path = dir.file("d.img");
    Geometry geometry{20, 2, 512};
    std::string error;
    {
        auto drive = DriveImage::open(path, &geometry, &error);
        ASSERT_TRUE(drive) << error;
        // Past the drive, by far and by one; the last cylinder and head are on it.
        for (Track past : {Track{25, 0}, Track{5, 3}, Track{20, 0}, Track{5, 2}})
            EXPECT_TRUE(drive->record_unrecovered(past));
        EXPECT_TRUE(drive->record_unrecovered({5, 1}));
        EXPECT_TRUE(drive->record_unrecovered({19, 1}));
    }
    std::string description = slurp(DriveImage::description_path(path));
    EXPECT_NE(description.find("\nbad 5 1\nbad 19 1\n"), std::string::npos) << description;
    for (const char* past : {"bad 25", "bad 5 3", "bad 20", "bad 5 2"})
        EXPECT_EQ(description.find(past), std::string::npos) << description;
    EXPECT_TRUE(DriveImage::open(path, nullptr, &error)) << error;
}

// A creator of drives waits its turn for the directory a while, then gives up with the
// cause instead of waiting without end.
TEST(DriveImage, ACreatorGivesUpOnADirectoryLockedForGood) {
    TempDir dir;
    int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::string error;
    Geometry geometry{20, 2, 512};
    EXPECT_FALSE(DriveImage::open(dir.file("d.img"), &geometry, &error));
    EXPECT_NE(error.find("d.img: cannot be created: Device or resource busy"), std::string::npos)
        << error;
    EXPECT_FALSE(std::filesystem::exists(dir.file("d.img")));
    ::close(held);
}

// The host refuses a call on the way to a drive (the refusal given by a seccomp filter in a
// child): a new drive is made whole or not at all, with nothing left in its directory, and
// the refusal names the file and the host's cause; a file system that cannot reserve room
// gets the drive written as zeros instead.
TEST(DriveImage, TheHostsRefusalsOnTheWayToADriveAreNamedAndLeaveNothing) {
    using testing_support::RefusedCall;
    struct Case {
        const char* what;
        bool existing; // an existing drive is opened, not a new one made
        std::vector<RefusedCall> refused;
        const char* error; // nullptr: the drive opens
    };
    const Case cases[] = {
        {"no room for the drive",
         false,
         {{SYS_fallocate, ENOSPC}},
         "d.img: cannot reserve 1105920 bytes: No space left on device"},
        {"no reserving: written as zeros", false, {{SYS_fallocate, ENOSYS}}, nullptr},
        {"no reserving, nor its stand-in: written as zeros",
         false,
         {{SYS_fallocate, EOPNOTSUPP}, {SYS_fstatfs, EOPNOTSUPP}},
         nullptr},
        {"no reserving, and the zeros refused",
         false,
         {{SYS_fallocate, ENOSYS}, {SYS_pwrite64, EIO}},
         "d.img: cannot reserve 1105920 bytes: Input/output error"},
        {"the description refused", false, {{SYS_rename, EIO}}, "d.img.drive: Input/output error"},
        {"the image's publishing refused",
         false,
         {{SYS_renameat2, EIO}},
         "d.img: Input/output error"},
        {"a file at the name meanwhile",
         false,
         {{SYS_renameat2, EEXIST}},
         "d.img: appeared while the drive was being made"},
        {"the description cannot be opened",
         true,
         {{SYS_openat, EMFILE}},
         "d.img.drive: Too many open files"},
        {"the description cannot be read",
         true,
         {{SYS_pread64, EIO}},
         "d.img.drive: cannot be read: Input/output error"},
    };
    Geometry geometry{120, 1, 512}; // more than one piece of zeros to write
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.file("d.img");
        if (c.existing) {
            std::string error;
            ASSERT_TRUE(DriveImage::open(path, &geometry, &error)) << error;
        }
        std::vector<std::string> before = testing_support::directory_listing(dir.path());
        int message[2];
        ASSERT_EQ(::pipe(message), 0);
        int status = testing_support::run_with_calls_refused(c.refused, [&] {
            std::string error;
            OpenFailure why = OpenFailure::None;
            auto drive = DriveImage::open(path, &geometry, &error, kGivenAll, &why);
            if (::write(message[1], error.data(), error.size()) < 0)
                return 9;
            return drive ? 0 : why == OpenFailure::Io ? 1 : 2;
        });
        ::close(message[1]);
        char text[4096];
        ssize_t n = ::read(message[0], text, sizeof text);
        ::close(message[0]);
        std::string error(text, static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (status < 0)
            GTEST_SKIP() << "this host sets no seccomp filter";
        if (c.error == nullptr) {
            ASSERT_EQ(status, 0) << error;
            // The whole drive, every byte of it zero, and its description.
            EXPECT_EQ(slurp(path), std::string(geometry.bytes(), '\0'));
            std::string again;
            EXPECT_TRUE(DriveImage::open(path, &geometry, &again)) << again;
            EXPECT_EQ(testing_support::directory_listing(dir.path()),
                      (std::vector<std::string>{"d.img", "d.img.drive"}));
            continue;
        }
        EXPECT_EQ(status, 1) << "refused as the host's fault (74): " << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_EQ(testing_support::directory_listing(dir.path()), before)
            << "nothing made, nothing left";
    }
}

// A drive changed by its holder while this program waited for it (a mount's server that
// rewrote the description, or a tool that grew the image) is read again once it is this
// program's: the drive as it is now, never as it was before the wait.
TEST(DriveImage, ADriveChangedWhileItsOpenerWaitedIsTakenAsItIsNow) {
    struct Case {
        const char* what;
        const char* description; // nullptr: left as it is
        uintmax_t size;          // 0: left as it is
        const char* error;
    };
    const Case cases[] = {
        {"a description that cannot be read", "format 1\ncylinders two\n", 0,
         ":2: cannot read this line"},
        {"another geometry", "format 1\ncylinders 1\nheads 2\nsector-size 512\n", 0,
         "d.img: changed while it was being opened"},
        {"another size", nullptr, 3u * 18 * 512, "d.img: changed while it was being opened"},
    };
    Geometry g{2, 1, 512};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.file("d.img");
        std::string error;
        ASSERT_TRUE(DriveImage::open(path, &g, &error)) << error;
        int holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        std::unique_ptr<DriveImage> drive;
        OpenFailure why = OpenFailure::None;
        std::thread opener([&] {
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            drive = DriveImage::open(path, nullptr, &error, kGivenAll, &why);
            done = true;
        });
        wait_until_asleep(tid, done);
        if (c.description != nullptr)
            std::ofstream(DriveImage::description_path(path), std::ios::trunc) << c.description;
        if (c.size != 0)
            std::filesystem::resize_file(path, c.size);
        ::close(holder);
        opener.join();
        EXPECT_FALSE(drive);
        EXPECT_EQ(why, OpenFailure::Usage);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// What an image or its directory that the host will not let change (immutable) allows: the
// drive is read, but not opened to be written, nor made there; each refusal is the host's
// (74) and names its cause, and nothing is made.
TEST(DriveImage, AnImageTheHostKeepsFromChangeIsReadButNotWritten) {
    TempDir dir;
    std::string path = dir.file("d.img");
    Geometry g{2, 1, 512};
    std::string error;
    ASSERT_TRUE(DriveImage::open(path, &g, &error)) << error;
    {
        InodeFlag immutable(path, FS_IMMUTABLE_FL);
        if (!immutable.set())
            GTEST_SKIP() << "no immutable files on this file system";
        OpenFailure why = OpenFailure::None;
        EXPECT_TRUE(DriveImage::open_existing(path, Access::Read, &error, &why)) << error;
        EXPECT_FALSE(DriveImage::open(path, nullptr, &error, kGivenAll, &why));
        EXPECT_EQ(why, OpenFailure::Io);
        EXPECT_EQ(error, path + ": Operation not permitted");
        why = OpenFailure::None;
        EXPECT_FALSE(DriveImage::open_existing(path, Access::Write, &error, &why));
        EXPECT_EQ(why, OpenFailure::Io);
        EXPECT_EQ(error, path + ": Operation not permitted");
    }
    std::vector<std::string> before = testing_support::directory_listing(dir.path());
    InodeFlag immutable(dir.path(), FS_IMMUTABLE_FL);
    ASSERT_TRUE(immutable.set());
    OpenFailure why = OpenFailure::None;
    EXPECT_FALSE(DriveImage::open(dir.file("n.img"), &g, &error, kGivenAll, &why));
    EXPECT_EQ(why, OpenFailure::Io);
    EXPECT_EQ(error, dir.file("n.img") + ": cannot be created: Operation not permitted");
    EXPECT_EQ(testing_support::directory_listing(dir.path()), before);
}

// A description that has a second name (a hard link: a copy kept by hand, say) is written
// anew under the drive's name, never appended to through the other name.
TEST(DriveImage, ADescriptionWithASecondNameIsWrittenAnewNotAppendedTo) {
    TempDir dir;
    std::string path = dir.file("d.img");
    std::string described = DriveImage::description_path(path);
    auto drive = new_drive(path);
    ASSERT_TRUE(drive);
    const std::string before = slurp(described);
    std::filesystem::create_hard_link(described, dir.file("kept.drive"));
    ASSERT_TRUE(drive->assign_alternate({4, 1}, {9, 0}));
    EXPECT_EQ(slurp(described), before + "alternate 4 1 9 0\n");
    EXPECT_EQ(slurp(dir.file("kept.drive")), before);
}

// Names and geometries no drive can have, and a description that leads nowhere beside an
// image that is not there, are the command line's (64), and nothing is made.
TEST(DriveImage, ANameOrGeometryNoDriveCanHaveIsRefusedAndNothingMade) {
    TempDir dir;
    std::filesystem::create_symlink("gone/x.drive", dir.file("lost.img.drive"));
    Geometry good{2, 1, 512}, none{0, 1, 512}, too_many{2, 9, 512};
    struct Case {
        std::string name;
        const Geometry* geometry;
        std::string error;
    };
    const Case cases[] = {
        {"", &good, "the drive's name is empty"},
        {dir.file("missing/"), &good, "missing/: not a name a drive's image can have"},
        {dir.file("missing/.."), &good, "missing/..: not a name a drive's image can have"},
        {dir.file("d.img"), &none, "d.img: geometry outside the drive's limits"},
        {dir.file("d.img"), &too_many, "d.img: geometry outside the drive's limits"},
        {dir.file("lost.img"), &good,
         "lost.img.drive is a symbolic link to gone/x.drive, which does not exist"},
    };
    std::vector<std::string> before = testing_support::directory_listing(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        OpenFailure why = OpenFailure::None;
        EXPECT_FALSE(DriveImage::open(c.name, c.geometry, &error, kGivenAll, &why));
        EXPECT_EQ(why, OpenFailure::Usage);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(testing_support::directory_listing(dir.path()), before);
    }
}

} // namespace
} // namespace sim
