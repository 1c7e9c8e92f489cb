// Which file a name reaches: the same device and inode for a file that exists, by any name
// (a link, a hard link, a path through `..`); the same place, resolved, for one not made yet.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "files/file_identity.h"
#include "support/test_run.h"

namespace {

namespace fs = std::filesystem;

// Each row pairs two names under one temporary directory with the answer same_file must give for
// their identities; open descriptors are then held to the same comparison.
TEST(FileIdentity, OneFileByEveryNameAndNoOther) {
    testing_support::TempDir dir;
    fs::create_directory(dir.file("sub"));
    std::ofstream(dir.file("sub/a")) << "a";
    std::ofstream(dir.file("sub/b")) << "b";
    fs::create_hard_link(dir.file("sub/a"), dir.file("hard"));
    // A relative link target is resolved from the link's own directory, so this reaches sub/a
    // whatever the working directory is.
    fs::create_symlink("sub/a", dir.file("soft"));
    fs::create_directory_symlink("sub", dir.file("via"));
    struct Row {
        const char* a;
        const char* b;
        bool same;
    };
    // Nothing makes "new", so sub/new and via/new can agree only as places, once via is followed
    // to sub; missing/new lacks even its parent directory.
    const Row rows[] = {
        {"sub/a", "sub/../sub/a", true},
        {"sub/a", "hard", true},
        {"sub/a", "soft", true},
        {"sub/a", "sub/b", false},
        {"sub/a", "sub/new", false},
        {"sub/new", "via/new", true},
        {"sub/new", "sub/./new", true},
        {"sub/new", "sub/other", false},
        {"missing/new", "sub/../missing/new", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.a) + " and " + row.b);
        EXPECT_EQ(
            files::same_file(files::identify(dir.file(row.a)), files::identify(dir.file(row.b))),
            row.same);
        // The answer must not depend on the order, notably where sub/a exists and sub/new does
        // not.
        EXPECT_EQ(
            files::same_file(files::identify(dir.file(row.b)), files::identify(dir.file(row.a))),
            row.same);
    }
    int fd = ::open(dir.file("hard").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(files::same_file(files::identify(fd), files::identify(dir.file("sub/a"))));
    EXPECT_FALSE(files::same_file(files::identify(fd), files::identify(dir.file("sub/b"))));
    ::close(fd);
    EXPECT_FALSE(files::identify(-1).exists);
    // Neither side exists here, yet a bad descriptor must not pass for a file still to be made.
    EXPECT_FALSE(files::same_file(files::identify(-1), files::identify(dir.file("sub/new"))));
}

} // namespace
