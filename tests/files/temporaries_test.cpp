// The temporaries an ending signal removes: those still there as they were made, however
// many a long run has made and published before; never a file that has taken the name since,
// nor one the program keeps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "files/temporaries.h"
#include "support/test_run.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// The file `name`, made and noted as a temporary.
void make_noted(const std::string& name) {
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name;
    files::note_temporary(name, fd);
    ::close(fd);
}

TEST(Temporaries, OnlyWhatIsStillThereAsItWasMadeIsRemoved) {
    TempDir dir;
    pid_t pid = ::fork();
    if (pid == 0) {
        // A long run: forty temporaries made and published, one at a time.
        for (int i = 0; i < 40; ++i) {
            std::string name = dir.file("d.img.drive.t" + std::to_string(i));
            make_noted(name);
            std::rename(name.c_str(), dir.file("d.img.drive").c_str());
        }
        make_noted(dir.file("current"));
        // Kept by the program.
        make_noted(dir.file("kept"));
        files::forget_temporary(dir.file("kept"));
        // Published, and another file made since at the name it had.
        make_noted(dir.file("published"));
        std::rename(dir.file("published").c_str(), dir.file("kept-as-published").c_str());
        std::ofstream(dir.file("published")) << "another's";
        files::remove_temporaries();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(dir.file("current"))) << "the temporary of the moment";
    for (const char* kept : {"d.img.drive", "published", "kept-as-published", "kept"})
        EXPECT_TRUE(fs::exists(dir.file(kept))) << kept;
}

} // namespace
