// A replacement that fails names the call that failed, never an errno left over from
// before, and leaves the old file as it was and no temporary beside it.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "files/file_names.h"
#include "files/replace_file.h"
#include "support/image_tool.h"
#include "support/process.h"
#include "support/refused_calls.h"
#include "support/test_run.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;

size_t entries(const std::string& dir) {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

// replace_file of `size` bytes at `path` in a child whose file size limit is 16 bytes (the
// signal for it ignored, so a write past it fails with EFBIG), with errno set to EPERM
// before the call: the errno it ended with, or 0 when it succeeded.
int replaced_under_a_size_limit(const std::string& path, size_t size, bool keep_links) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string data(size, 'n');
        errno = EPERM;
        bool ok = files::replace_file(path, data.data(), data.size(), false, keep_links);
        ::_exit(ok ? 0 : errno);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ReplaceFile, AFailedReplacementNamesTheCallThatFailed) {
    for (bool linked : {false, true}) {
        TempDir dir;
        std::ofstream(dir.file("o.img")) << "old";
        if (linked)
            fs::create_hard_link(dir.file("o.img"), dir.file("o2.img"));
        EXPECT_EQ(replaced_under_a_size_limit(dir.file("o.img"), 100, true), EFBIG) << linked;
        EXPECT_EQ(read_file(dir.file("o.img")), linked ? read_file(dir.file("o2.img")) : "old");
        EXPECT_EQ(fs::file_size(dir.file("o.img")), 3u) << "the old bytes' length";
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}),
                  linked ? 2 : 1)
            << "no temporary left";
        // Within the limit the same call succeeds: the cause above was the limit.
        EXPECT_EQ(replaced_under_a_size_limit(dir.file("o.img"), 10, true), 0) << linked;
        EXPECT_EQ(read_file(dir.file("o.img")), std::string(10, 'n'));
    }
    // The rename is what fails over a directory.
    TempDir dir;
    fs::create_directory(dir.file("d"));
    std::ofstream(dir.file("d/inside")) << "kept";
    errno = EPERM;
    EXPECT_FALSE(files::replace_file(dir.file("d"), "new", 3, false));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(read_file(dir.file("d/inside")), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

// The proof of a replacement when fallocate is refused (by a seccomp filter in a child):
// a file system that cannot reserve blocks (EOPNOTSUPP) but has the room is proven by
// writing the bytes instead; any other refusal is the answer, with its own cause. Either
// way the old file stays as it was and nothing is left beside it.
TEST(ReplaceFile, TheProofOfRoomTakesARefusedReservationForWhatItSays) {
    struct Row {
        int refusal;
        bool proven;
        int flush = 0; // the refusal of the flush after the bytes written instead
    };
    const Row rows[] = {{EOPNOTSUPP, true},
                        {ENOSYS, true},
                        {EDQUOT, false},
                        {EIO, false},
                        {EOPNOTSUPP, false, EIO}};
    for (Row row : rows) {
        SCOPED_TRACE(std::strerror(row.refusal));
        TempDir dir;
        std::ofstream(dir.file("o.drive")) << "old";
        int cause[2];
        ASSERT_EQ(::pipe(cause), 0);
        std::vector<testing_support::RefusedCall> refused = {{SYS_fallocate, row.refusal}};
        if (row.flush != 0)
            refused.push_back({SYS_fsync, row.flush});
        int status = testing_support::run_with_calls_refused(refused, [&] {
            std::string error;
            bool proven = files::prove_replaceable(dir.file("o.drive"), 64 * 1024, &error);
            (void)!::write(cause[1], error.data(), error.size());
            return proven ? 0 : 1;
        });
        ::close(cause[1]);
        std::string error;
        char buffer[256];
        for (ssize_t n; (n = ::read(cause[0], buffer, sizeof buffer)) > 0;)
            error.append(buffer, static_cast<size_t>(n));
        ::close(cause[0]);
        ASSERT_NE(status, -1) << "no seccomp filter here";
        EXPECT_EQ(status, row.proven ? 0 : 1) << error;
        if (!row.proven) {
            EXPECT_NE(error.find(std::strerror(row.flush != 0 ? row.flush : row.refusal)),
                      std::string::npos)
                << error;
        }
        EXPECT_EQ(read_file(dir.file("o.drive")), "old");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
    }
}

// A host that refuses one call of a replacement (by a seccomp filter in a child), with a
// stale errno before it: the replacement fails with that call's cause, the old file stays as
// it was and nothing is left beside it; a reservation the file system cannot make is no
// failure. A file of two names is written in place, its room taken first.
TEST(ReplaceFile, ARefusedCallFailsTheReplacementWithItsOwnCause) {
    struct Row {
        const char* name;
        long call;
        int refusal;
        bool linked;
        int cause; // 0: replaced
    };
    const Row rows[] = {
        {"a flush that fails", SYS_fsync, EIO, false, EIO},
        {"a flush that fails, in place", SYS_fsync, EIO, true, EIO},
        {"a close that fails (a network file system)", SYS_close, ENOSPC, false, ENOSPC},
        {"a close that fails, in place", SYS_close, ENOSPC, true, ENOSPC},
        {"a mode that cannot be given", SYS_fchmod, EPERM, false, EPERM},
        {"no room for the bytes, in place", SYS_fallocate, ENOSPC, true, ENOSPC},
        {"a file system that cannot reserve, in place", SYS_fallocate, EOPNOTSUPP, true, 0},
        {"a kernel without the reservation, in place", SYS_fallocate, ENOSYS, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        std::ofstream(dir.file("o.img")) << "old";
        if (row.linked)
            fs::create_hard_link(dir.file("o.img"), dir.file("o2.img"));
        int status = testing_support::run_with_calls_refused({{row.call, row.refusal}}, [&] {
            errno = EXDEV;
            return files::replace_file(dir.file("o.img"), "new bytes", 9, true, true) ? 0 : errno;
        });
        ASSERT_NE(status, -1) << "no seccomp filter here";
        EXPECT_EQ(status, row.cause) << std::strerror(status);
        if (row.linked) { // written where it is: both names are still one file
            EXPECT_TRUE(fs::equivalent(dir.file("o.img"), dir.file("o2.img")));
        }
        if (row.cause == 0) {
            EXPECT_EQ(read_file(dir.file("o.img")), "new bytes");
        } else if (!row.linked || row.call == SYS_fallocate) {
            EXPECT_EQ(read_file(dir.file("o.img")), "old");
        }
        EXPECT_EQ(entries(dir.path()), row.linked ? 2u : 1u) << "no temporary left";
    }
}

// What a replacement keeps, and what it does not share: a program that has the old file
// open still reads the old bytes (a file of one name is never written in place, an export's
// or a description's); the other name of a description keeps its old bytes (only an export
// is written where it is); every extended attribute, an empty one too; the set-id bits of a
// file this program may give its owner.
TEST(ReplaceFile, TheNewFileKeepsWhatCpKeepsAndSharesNothingWithTheOld) {
    for (bool keep_links : {false, true}) {
        TempDir dir;
        std::ofstream(dir.file("o.img")) << "old";
        std::ifstream reader(dir.file("o.img"));
        ASSERT_TRUE(files::replace_file(dir.file("o.img"), "new", 3, false, keep_links));
        std::string seen;
        std::getline(reader, seen);
        EXPECT_EQ(seen, "old") << "keep_links " << keep_links;
        EXPECT_EQ(read_file(dir.file("o.img")), "new");
    }
    {
        TempDir dir;
        std::ofstream(dir.file("d.img.drive")) << "old";
        fs::create_hard_link(dir.file("d.img.drive"), dir.file("other"));
        ASSERT_TRUE(files::replace_file(dir.file("d.img.drive"), "new", 3, true));
        EXPECT_EQ(read_file(dir.file("d.img.drive")), "new");
        EXPECT_EQ(read_file(dir.file("other")), "old") << "a description is replaced whole";
    }
    TempDir dir;
    const std::string file = dir.file("o.img");
    std::ofstream(file) << "old";
    ASSERT_EQ(::chmod(file.c_str(), 06751), 0);
    ASSERT_EQ(::setxattr(file.c_str(), "user.first", "1", 1, 0), 0);
    if (::setxattr(file.c_str(), "user.empty", "", 0, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here";
    ASSERT_EQ(::setxattr(file.c_str(), "user.last", "three", 5, 0), 0);
    ASSERT_TRUE(files::replace_file(file, "new", 3, false));
    for (auto [name, value] : {std::pair<const char*, std::string>{"user.first", "1"},
                               {"user.empty", ""},
                               {"user.last", "three"}}) {
        char got[16] = {};
        EXPECT_EQ(::getxattr(file.c_str(), name, got, sizeof got),
                  static_cast<ssize_t>(value.size()))
            << name;
        EXPECT_EQ(std::string(got), value) << name;
    }
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    if (::geteuid() == 0) {
        EXPECT_EQ(info.st_mode & 07777, 06751u) << "the owner is kept, and so the set-id bits";
    }
}

// `body` in a child, as the user nobody with the group nogroup and, besides it, the group
// `also`; the child's status.
int as_nobody(gid_t also, const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(1, &also) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(125);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A directory's sticky bit lets only a file's owner, the directory's owner and a privileged
// program rename over the file (/tmp's rule): the proof and an output's open refuse what the
// rename would refuse, and nothing else. The user nobody replaces another's file; the new
// file keeps the group where nobody is in it, and the set-id bits go with the owner.
TEST(ReplaceFile, AStickyDirectoryRefusesOnlyWhatItsRenameWould) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: files of another user";
    constexpr uid_t kNobody = 65534;
    constexpr gid_t kUsers = 100;
    struct Row {
        const char* name;
        uid_t directory_owner, file_owner;
        bool nobody, refused;
    };
    const Row rows[] = {
        {"root's file in root's directory", 0, 0, true, true},
        {"root's file in nobody's directory", kNobody, 0, true, false},
        {"nobody's file in root's directory", 0, kNobody, true, false},
        {"nobody's file, replaced by root", kNobody, kNobody, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir top;
        ::chmod(top.path().c_str(), 0755);
        const std::string dir = top.file("sticky"), file = dir + "/o.img";
        fs::create_directory(dir);
        ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
        ASSERT_EQ(::chown(dir.c_str(), row.directory_owner, 0), 0);
        std::ofstream(file) << "old";
        ASSERT_EQ(::chown(file.c_str(), row.file_owner, 0), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
        const std::string said =
            files::quoted(file) + " cannot be replaced: it belongs to another user, in " +
            files::quoted(dir) + ", whose sticky bit lets only its owner replace it";
        auto attempt = [&] {
            std::string error;
            bool proven = files::prove_replaceable(file, 4096, &error);
            if (proven != !row.refused || (row.refused && error != said))
                return 1;
            files::OutputFile out;
            files::Refusal why = files::Refusal::None;
            bool opened = out.open(file, files::GuardedFiles{}, &error, &why);
            if (opened != !row.refused ||
                (row.refused && (error != said || why != files::Refusal::Io)))
                return 2;
            return opened && !out.write("new", 3, &error) ? 3 : 0;
        };
        EXPECT_EQ(row.nobody ? as_nobody(kUsers, attempt) : attempt(), 0);
        EXPECT_EQ(read_file(file), row.refused ? "old" : "new");
        EXPECT_EQ(entries(dir), 1u);
    }
    // nobody's own file that nobody may not write, or not even read, is replaced whole (its
    // directory is nobody's); in a directory nobody may not write, the proof says so.
    struct Own {
        mode_t mode;
        uid_t directory_owner;
        const char* said; // empty: proven
    };
    for (Own own : {Own{0444, kNobody, ""}, Own{0200, kNobody, ""}, Own{0000, kNobody, ""},
                    Own{0644, 0, "Permission denied"}, Own{0444, 0, "Permission denied"}}) {
        SCOPED_TRACE(std::to_string(own.mode) + " " + std::to_string(own.directory_owner));
        TempDir top;
        ::chmod(top.path().c_str(), 0755);
        const std::string dir = top.file("d"), file = dir + "/o.drive";
        fs::create_directory(dir);
        ASSERT_EQ(::chown(dir.c_str(), own.directory_owner, 0), 0);
        std::ofstream(file) << "old";
        ASSERT_EQ(::chown(file.c_str(), kNobody, 65534), 0);
        ASSERT_EQ(::chmod(file.c_str(), own.mode), 0);
        EXPECT_EQ(as_nobody(kUsers,
                            [&] {
                                std::string error;
                                bool proven = files::prove_replaceable(file, 4096, &error);
                                if (*own.said == 0)
                                    return proven ? 0 : 1;
                                return !proven && error == files::quoted(file) +
                                                               " cannot be replaced: " + own.said
                                           ? 0
                                           : 2;
                            }),
                  0);
        EXPECT_EQ(entries(dir), 1u);
    }
    // Root's set-id file of the group users in a directory anyone may write, replaced by
    // nobody (in users): nobody's file now, of the group users, without the set-id bits.
    TempDir top;
    ::chmod(top.path().c_str(), 0777);
    const std::string file = top.file("o.img");
    std::ofstream(file) << "old";
    ASSERT_EQ(::chown(file.c_str(), 0, kUsers), 0);
    ASSERT_EQ(::chmod(file.c_str(), 06755), 0);
    EXPECT_EQ(
        as_nobody(kUsers, [&] { return files::replace_file(file, "new", 3, false) ? 0 : errno; }),
        0);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kNobody);
    EXPECT_EQ(info.st_gid, kUsers);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(read_file(file), "new");
}

// A directory marked immutable or append-only takes no new name: a replacement in it is
// refused by the proof, which names the directory and the mark, and the old file stays.
TEST(ReplaceFile, TheProofRefusesADirectoryThatTakesNoNewName) {
    for (const char* mark : {"i", "a"}) {
        TempDir top;
        const std::string dir = top.file("kept"), file = dir + "/o.drive";
        fs::create_directory(dir);
        std::ofstream(file) << "old";
        if (testing_support::shell(std::string("chattr +") + mark + " kept", top.path()).status !=
            0)
            GTEST_SKIP() << "chattr does not work here (needs root and a file system with it)";
        std::string error;
        EXPECT_FALSE(files::prove_replaceable(file, 4096, &error));
        EXPECT_EQ(error, files::quoted(file) + " cannot be replaced: " + files::quoted(dir) +
                             " is marked " + (*mark == 'i' ? "immutable" : "append-only"));
        testing_support::shell("chattr -i -a kept", top.path());
        EXPECT_EQ(read_file(file), "old");
        EXPECT_EQ(entries(dir), 1u);
    }
    // Past the proof (an export, which has none), the replacement itself fails with the
    // host's cause and changes nothing: in an immutable directory, and in place into an
    // immutable file of two names.
    for (bool linked : {false, true}) {
        TempDir top;
        const std::string dir = top.file("kept"), file = dir + "/o.img";
        fs::create_directory(dir);
        std::ofstream(file) << "old";
        if (linked)
            fs::create_hard_link(file, dir + "/o2.img");
        ASSERT_EQ(
            testing_support::shell(linked ? "chattr +i kept/o.img" : "chattr +i kept", top.path())
                .status,
            0);
        errno = EXDEV;
        EXPECT_FALSE(files::replace_file(file, "new", 3, true, true)) << linked;
        EXPECT_EQ(errno, EPERM) << linked << ": " << std::strerror(errno);
        testing_support::shell("chattr -i kept kept/o.img", top.path());
        EXPECT_EQ(read_file(file), "old");
        EXPECT_EQ(entries(dir), linked ? 2u : 1u);
    }
}

// What a named output finds before anything is written: a loop of links is no file to make
// (the host's cause, as any name that cannot be looked up); a name not made yet that is one
// of the run's own files (a drive it will make) is refused as that file; a socket is reached
// by its real name, which the address has room for up to 107 bytes. dangling_link says a
// link leads nowhere only when its target is missing, not when it leads round in a loop.
TEST(ReplaceFile, ANamedOutputIsLookedUpBeforeAByteIsWritten) {
    TempDir dir;
    fs::create_symlink("l2", dir.file("l1"));
    fs::create_symlink("l1", dir.file("l2"));
    fs::create_symlink("missing", dir.file("dangling"));
    std::ofstream(dir.file("there")) << "x";
    fs::create_symlink("there", dir.file("to-there"));
    EXPECT_EQ(files::dangling_link(dir.file("l1")), "");
    EXPECT_EQ(files::dangling_link(dir.file("to-there")), "");
    EXPECT_EQ(files::dangling_link(dir.file("there")), "");
    EXPECT_EQ(files::dangling_link(dir.file("dangling")),
              files::quoted(dir.file("dangling")) +
                  " is a symbolic link to missing, which does not exist");

    files::GuardedFiles guarded;
    guarded.add(dir.file("new.img"), "the image of unit 0");
    struct Row {
        std::string path;
        files::Refusal why;
        std::string said;
    };
    const Row rows[] = {
        {dir.file("l1"), files::Refusal::Io,
         files::quoted(dir.file("l1")) + ": " + std::strerror(ELOOP)},
        {dir.file("new.img"), files::Refusal::Usage,
         files::quoted(dir.file("new.img")) + ": is the image of unit 0"},
        {dir.file("dangling"), files::Refusal::Usage, files::dangling_link(dir.file("dangling"))},
    };
    for (const Row& row : rows) {
        files::OutputFile out;
        std::string error;
        files::Refusal why = files::Refusal::None;
        EXPECT_FALSE(out.open(row.path, guarded, &error, &why)) << row.path;
        EXPECT_EQ(why, row.why) << row.path;
        EXPECT_EQ(error, row.said);
    }
    EXPECT_TRUE(fs::is_symlink(dir.file("l1")));
    EXPECT_FALSE(fs::exists(dir.file("new.img")));

    // A listening socket whose real name is 107 bytes long is written to; one of 108 is not.
    for (size_t length : {107u, 108u}) {
        SCOPED_TRACE(length);
        std::string deep = dir.file(std::string(length - dir.path().size() - 3, 'd'));
        fs::create_directory(deep);
        const std::string name = deep + "/s";
        ASSERT_EQ(name.size(), length);
        int status = testing_support::run_with_calls_refused({}, [&] {
            // Bound by a name relative to its directory, as the address cannot hold it all.
            if (::chdir(deep.c_str()) != 0)
                return 10;
            int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, "s", 2);
            if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(listener, 1) != 0)
                return 11;
            files::OutputFile out;
            std::string error;
            files::Refusal why = files::Refusal::None;
            if (out.open(name, files::GuardedFiles{}, &error, &why))
                return out.write("x", 1, &error) ? 0 : 12;
            return why == files::Refusal::Usage &&
                           error == files::quoted(name) + ": the socket's name is too long"
                       ? 1
                       : 13;
        });
        EXPECT_EQ(status, length < 108 ? 0 : 1);
    }
}

} // namespace
