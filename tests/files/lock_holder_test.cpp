// The holder a refusal names: the process that holds a lock on the very file, by its own name,
// never a process that holds another file on the same device, nor this program itself, nor
// one that has no name to give.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "files/lock_holder.h"
#include "support/test_run.h"

namespace {

const std::string kPlain = ": in use by another program";

// A child process named `name` that holds an exclusive lock on `path` until it is ended
// (holders end in the reverse order of their making).
class Holder {
  public:
    Holder(const std::string& path, const char* name) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(end_) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(end_[1]); // its end is the parent's alone
            ::close(ready[0]);
            ::prctl(PR_SET_NAME, name);
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
            char said = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &said, 1);
            char ignored;
            (void)!::read(end_[0], &ignored, 1);
            ::_exit(0);
        }
        char said = 'n';
        held_ = pid_ > 0 && ::read(ready[0], &said, 1) == 1 && said == 'y';
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~Holder() {
        ::close(end_[1]);
        ::close(end_[0]);
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }
    bool held() const { return held_; }
    pid_t pid() const { return pid_; }

  private:
    int end_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool held_ = false;
};

TEST(LockHolder, TheProcessThatHoldsTheVeryFileIsNamed) {
    testing_support::TempDir dir;
    // Holders of other files on the same device, before and after the one asked about,
    // whichever way the host's table lists them.
    Holder before(dir.file("other1"), "decoy");
    Holder holder(dir.file("d.img"), "holder");
    Holder after(dir.file("other2"), "decoy");
    ASSERT_TRUE(before.held() && holder.held() && after.held());
    int fd = ::open(dir.file("d.img").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(files::in_use_by_another(fd),
              kPlain + " (holder, process " + std::to_string(holder.pid()) + ")");
    ::close(fd);
}

TEST(LockHolder, OnlyTheWordsWhenNoOtherProcessCanBeNamed) {
    testing_support::TempDir dir;
    // A holder with an empty name.
    {
        Holder nameless(dir.file("n.img"), "");
        ASSERT_TRUE(nameless.held());
        int fd = ::open(dir.file("n.img").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(files::in_use_by_another(fd), kPlain);
        ::close(fd);
    }
    // This program itself, through another open of the file.
    int mine = ::open(dir.file("m.img").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(mine, LOCK_EX), 0);
    int fd = ::open(dir.file("m.img").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(files::in_use_by_another(fd), kPlain);
    ::close(fd);
    ::close(mine);
    // A descriptor that is no open file.
    EXPECT_EQ(files::in_use_by_another(-1), kPlain);
}

} // namespace
