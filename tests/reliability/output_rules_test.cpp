// The rules every program follows for its outputs, run as processes from a shell, as a user
// would run them: standard output and standard error checked against the drive's files, OUT
// replaced as cp replaces (mode, owner, links followed, streams written through), the end of
// a run proven at its start, a failed start that changes nothing, and a drive in use refused
// as OUT. Every case starts from a prepared drive; afterwards every file that existed is
// compared byte for byte, and only the files the case names may change or appear.
//
// Cases that need root (another file's owner, a small file system, a second user) run in a
// private mount namespace or as the user nobody, and are skipped elsewhere with the reason.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/host_files.h"
#include "support/image_tool.h"
#include "support/process.h"
#include "support/test_run.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;

// What a case needs of the host beyond a shell.
enum Needs : unsigned {
    kNothing = 0,
    kRoot = 1,       // chown to another user, setpriv
    kNamespace = 2,  // unshare -m, to mount a file system of its own
    kAttributes = 4, // chattr +i on the work directory's file system (root and ext4, say)
};

struct Case {
    const char* name;
    unsigned needs;
    std::function<void(const std::string& work)> plant; // may be empty
    // A bash line run in the case's directory; {init} and {img} are the programs. Its
    // status is the case's status.
    std::string line;
    int status;
    const char* stderr_has; // nullptr: nothing at all on standard error
    std::set<std::string> may_change;
    std::set<std::string> may_appear;
    // Further checks on the directory (`work`) and the run's standard output.
    std::function<void(const std::string& work, const std::string& out)> check;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string replaced(std::string line, const std::string& name, const std::string& value) {
    for (size_t at = line.find(name); at != std::string::npos;
         at = line.find(name, at + value.size()))
        line.replace(at, name.size(), value);
    return line;
}

// The programs, where any user may run them (the build tree may be private).
const std::string& programs_dir() {
    // Kept for the test program's life and removed at its end.
    static std::unique_ptr<TempDir> dir = [] {
        auto made = std::make_unique<TempDir>();
        ::chmod(made->path().c_str(), 0755);
        for (const std::string& program :
             {testing_support::utility_binary(), testing_support::image_tool_binary()}) {
            std::string copy = made->file(fs::path(program).filename().string());
            fs::copy_file(program, copy);
            ::chmod(copy.c_str(), 0755);
        }
        return made;
    }();
    return dir->path();
}

// d.img, a prepared 20x2 drive with one partition, its description, and part.img, that
// partition exported.
const std::string& prepared_dir() {
    // Kept for the test program's life and removed at its end.
    static std::unique_ptr<TempDir> dir = [] {
        auto made = std::make_unique<TempDir>();
        auto run = testing_support::run_process(
            testing_support::utility_binary(),
            {"--drive", "0=d.img", "--geometry", "0=20x2", "--clock", "1984-03-03T14:35:42"},
            testing_support::small_drive_answers(), made->path());
        if (run.status != 0)
            throw std::runtime_error("the drive was not prepared: " + run.err);
        auto exported =
            testing_support::image_tool({"export", "d.img", "0", "part.img"}, made->path());
        if (exported.status != 0)
            throw std::runtime_error("the partition was not exported: " + exported.err);
        return made;
    }();
    return dir->path();
}

// The whole preparation of d.img again, with a defect on cylinder 5, head 1, so that the
// run assigns an alternate and replaces the description.
const char kPrepareAgain[] = "printf '\\ny\\n\\n\\n\\n\\n\\n\\n\\n2\\n20\\n\\n\\n\\nLABEL\\n\\n' | "
                             "{init} --drive 0=d.img --defect 0:5:1 >/dev/null";

// `line` run with the drive on a file system of its own, filled to the last byte; the files
// as they are afterwards are copied out to ../after.
std::string on_a_full_file_system(const std::string& line) {
    return "unshare -m bash -c 'mkdir small && mount -t tmpfs -o size=400k tmpfs small && "
           "cp --sparse=never d.img d.img.drive small/ && cd small && "
           "(dd if=/dev/zero of=fill bs=1k 2>/dev/null; true) && " +
           replaced(line, "'", "'\\''") +
           "; s=$?; cp d.img d.img.drive ../../after/; cd .. && umount small && rmdir small; "
           "exit $s'";
}

void expect_unchanged_on_the_full_file_system(const std::string& w, const std::string&) {
    for (const char* name : {"d.img", "d.img.drive"})
        EXPECT_TRUE(read_file(w + "/../after/" + name) == read_file(w + "/" + name))
            << name << " changed on the full file system";
}

// Holds d2.img (a copy of the drive) with a vm7400init run, whose input stays open until
// the case's line ends it (`kRunEnds`), and waits until the run has taken the drive (its
// banner is on the screen; a lock tried to see it would race with the run's own).
const char kRunHoldsD2[] =
    "mkfifo ../hold; {init} --drive 0=d2.img <../hold >../screen 2>&1 & exec 8>../hold; "
    "for i in $(seq 400); do test -s ../screen && break; sleep 0.05; done; ";
const char kRunEnds[] = "; s=$?; exec 8>&-; wait; exit $s";

// `line` (its program started in the background as $p) with d2.img held under flock(2) by
// this shell until the program is asleep between its tries of the lock (the system call it
// is in is a sleep), then let go: a holder of a moment, as a mount's server after the
// unmount. A program that gave up at once has ended, and is waited for all the same.
std::string held_until_it_waits(const std::string& line) {
    return "exec 8<d2.img && flock -x 8 && { " + line +
           " 8<&- & p=$!; }; "
           "until read -r n rest </proc/$p/syscall 2>/dev/null && { [ \"$n\" = " +
           std::to_string(SYS_nanosleep) +
           " ] || [ \"$n\" = " + std::to_string(SYS_clock_nanosleep) +
           " ]; } || ! kill -0 $p 2>/dev/null; do :; done; exec 8<&-; wait $p";
}

void plant_d2(const std::string& work) {
    fs::copy_file(work + "/d.img", work + "/d2.img");
    fs::copy_file(work + "/d.img.drive", work + "/d2.img.drive");
}

void expect_mode(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << path;
    EXPECT_EQ(info.st_mode & 07777, mode) << path;
    EXPECT_EQ(info.st_uid, owner) << path;
    EXPECT_EQ(info.st_gid, group) << path;
}

bool is_svg(const std::string& text) {
    return text.rfind("<svg ", 0) == 0 && text.find("</svg>") != std::string::npos;
}

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// A pipe no program reads, as fd 5: a FIFO opened for reading and writing, then for writing,
// and the first closed, so every write to 5 fails with EPIPE.
const char kReaderless5[] = "mkfifo ../gone && exec 4<>../gone 5>../gone 4<&-; ";

// The trace on a FIFO whose reader goes away once the run has it open (the banner is out)
// and before the card's first command; the answers of kPrepareAgain are typed after that.
const char kTraceReaderGoes[] =
    "mkfifo ../tf ../in ../out && exec 3<>../tf; "
    "{init} --drive 0=d.img --defect 0:5:1 --trace ../tf <../in >../out 3<&- & exec 4>../in "
    "5<../out; "
    "head -c 1 <&5 >/dev/null; exec 3<&-; "
    "printf '\\ny\\n\\n\\n\\n\\n\\n\\n\\n2\\n20\\n\\n\\n\\nLABEL\\n\\n' >&4; "
    "exec 4>&-; cat <&5 >/dev/null; wait $!";

// A batch preparation of d.img like kPrepareAgain's, for --dry-run and its real run alike.
const char kBatchAgain[] =
    "{init} --batch --force --drive 0=d.img --defect 0:5:1 --one-partition 0=LABEL";

// `line` run with the directory's own time kept: a line that changes it ends with 98.
std::string directory_kept(const std::string& line) {
    return "t=$(stat -c %y .); " + line +
           "; s=$?; [ \"$(stat -c %y .)\" = \"$t\" ] || s=98; exit $s";
}

// The drive was prepared again whole: the new alternate is in its description, and check
// passes it.
void expect_prepared_again(const std::string& w, const std::string&) {
    EXPECT_NE(read_file(w + "/d.img.drive").find("\nalternate 5 1 "), std::string::npos);
    auto checked = testing_support::image_tool({"check", "d.img"}, w);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

void plant_map_fault(const std::string& w) {
    std::ofstream(w + "/d.img.drive", std::ios::app) << "alternate 1 0 19 1\nbad 19 1\n";
}

void plant_immutable(const std::string& w) {
    EXPECT_EQ(testing_support::shell("chattr +i d.img.drive", w).status, 0);
}

std::vector<Case> cases() {
    const std::set<std::string> drive = {"d.img", "d.img.drive"};
    return {
        // Standard output and standard error are never a drive's file.
        {"ImgInfoStdoutReadWriteOnTheImage",
         kNothing,
         {},
         "{img} info d.img 1<>d.img",
         64,
         "vm7400img: standard output is d.img, the drive itself; nothing was written",
         {},
         {},
         {}},
        {"ImgInfoStdoutAppendedToTheImage",
         kNothing,
         {},
         "{img} info d.img >>d.img",
         64,
         "standard output is d.img, the drive itself",
         {},
         {},
         {}},
        {"ImgCheckStderrAppendedToTheDescriptionSaysNothing",
         kNothing,
         {},
         "{img} check d.img 2>>d.img.drive",
         64,
         nullptr,
         {},
         {},
         {}},
        {"ImgExportStdoutOnTheDescription",
         kNothing,
         {},
         "{img} export d.img 0 o.img 1<>d.img.drive",
         64,
         "standard output is d.img.drive, the drive's description",
         {},
         {},
         {}},
        {"ImgMapStdoutThroughALinkToTheImage",
         kNothing,
         [](const std::string& w) { fs::create_symlink("d.img", w + "/l"); },
         "{img} map d.img o.svg >>l",
         64,
         "standard output is d.img",
         {},
         {},
         {}},
        {"ImgImportStdoutOnTheImageItReads",
         kNothing,
         {},
         "{img} import d.img 0 part.img >>part.img",
         64,
         "standard output is part.img, the image to import",
         {},
         {},
         {}},
        {"ImgHelpOnTheImage",
         kNothing,
         {},
         "{img} --help info d.img 1<>d.img",
         64,
         "standard output is d.img",
         {},
         {},
         {}},
        {"ImgBadLineStderrOnTheImageSaysNothing",
         kNothing,
         {},
         "{img} info d.img --bogus 2>>d.img",
         64,
         nullptr,
         {},
         {},
         {}},
        {"ImgImportStderrClosedTheErrorDoesNotLandInTheDrive",
         kNothing,
         [](const std::string& w) {
             write(w + "/short.img", read_file(w + "/part.img").substr(0, 1000));
         },
         "{img} import d.img 0 short.img 2>&-",
         65,
         nullptr,
         {},
         {},
         {}},
        {"ImgExportStdoutClosedTheDriveIsNotTheScreen",
         kNothing,
         {},
         "{img} export d.img 0 - >&-",
         0,
         nullptr,
         {},
         {},
         {}},
        {"InitStdoutReadWriteOnTheImage",
         kNothing,
         {},
         "{init} --drive 0=d.img 1<>d.img </dev/null",
         64,
         "vm7400init: standard output is d.img, the image of unit 0; nothing was written",
         {},
         {},
         {}},
        {"InitStdoutAppendedToTheImage",
         kNothing,
         {},
         kPrepareAgain + std::string(" >>d.img"),
         64,
         "standard output is d.img",
         {},
         {},
         {}},
        {"InitStderrAppendedToTheDescriptionSaysNothing",
         kNothing,
         {},
         "printf 'n\\n\\n' | {init} --drive 0=d.img 2>>d.img.drive",
         64,
         nullptr,
         {},
         {},
         {}},
        {"InitStdoutOnTheDescriptionOfUnit1",
         kNothing,
         {},
         "{init} --drive 0=n.img --drive 1=d.img >>d.img.drive </dev/null",
         64,
         "standard output is d.img.drive, the description of unit 1",
         {},
         {},
         {}},
        {"InitBadOptionStderrOnTheImageSaysNothing",
         kNothing,
         {},
         "{init} --drive 0=d.img --bogus 2>>d.img",
         64,
         nullptr,
         {},
         {},
         {}},
        {"InitHelpOnTheImage",
         kNothing,
         {},
         "{init} --drive 0=d.img --help 1<>d.img",
         64,
         "standard output is d.img",
         {},
         {},
         {}},
        {"InitHelpOnTheImageNamedInOneWord",
         kNothing,
         {},
         "{init} --help --drive=0=d.img 1<>d.img",
         64,
         "standard output is d.img",
         {},
         {},
         {}},

        // OUT is replaced as cp replaces a file; streams are written through.
        {"ExportKeepsTheModeAndOwnerOfTheFileItReplaces",
         kRoot,
         [](const std::string& w) {
             write(w + "/o.img", "old");
             ::chmod((w + "/o.img").c_str(), 0600);
             EXPECT_EQ(::chown((w + "/o.img").c_str(), kNobody, kNogroup), 0);
         },
         "{img} export d.img 0 o.img",
         0,
         nullptr,
         {"o.img"},
         {},
         [](const std::string& w, const std::string&) {
             expect_mode(w + "/o.img", 0600, kNobody, kNogroup);
             EXPECT_EQ(read_file(w + "/o.img"), read_file(w + "/part.img"));
         }},
        {"AnUnprivilegedExportKeepsTheModeButCannotGiveAwayTheFile",
         kRoot,
         [](const std::string& w) {
             // Root's file in a directory anyone may write: nobody replaces it, keeps its
             // mode, but may not make the new file root's.
             ::chmod(w.c_str(), 0777);
             write(w + "/o.img", "old");
             ::chmod((w + "/o.img").c_str(), 0640);
         },
         "setpriv --reuid=nobody --regid=nogroup --clear-groups {img} export d.img 0 o.img",
         0,
         nullptr,
         {"o.img"},
         {},
         [](const std::string& w, const std::string&) {
             expect_mode(w + "/o.img", 0640, kNobody, kNogroup);
             EXPECT_EQ(read_file(w + "/o.img"), read_file(w + "/part.img"));
         }},
        {"MapKeepsTheModeOfTheFileItReplaces",
         kNothing,
         [](const std::string& w) {
             write(w + "/o.svg", "old");
             ::chmod((w + "/o.svg").c_str(), 0640);
         },
         "{img} map d.img o.svg",
         0,
         nullptr,
         {"o.svg"},
         {},
         [](const std::string& w, const std::string&) {
             expect_mode(w + "/o.svg", 0640, ::geteuid(), ::getegid());
             EXPECT_TRUE(is_svg(read_file(w + "/o.svg")));
         }},
        {"DashIsStandardOutput",
         kNothing,
         {},
         "{img} map d.img - >s.svg",
         0,
         nullptr,
         {},
         {"s.svg"},
         [](const std::string& w, const std::string&) {
             EXPECT_TRUE(is_svg(read_file(w + "/s.svg")));
         }},
        {"DevStdoutToAPipeIsWrittenThroughAndStaysALink",
         kRoot | kNamespace,
         {},
         // /dev of its own, so that a fault cannot replace the host's /dev/stdout.
         "unshare -m bash -c 'mount -t tmpfs tmpfs /dev && ln -s /proc/self/fd/1 /dev/stdout && "
         "{img} map d.img /dev/stdout | cat && test -L /dev/stdout'",
         0,
         nullptr,
         {},
         {},
         [](const std::string&, const std::string& out) { EXPECT_TRUE(is_svg(out)); }},
        {"ALinkToStandardOutputAppendsToItsFile",
         kNothing,
         [](const std::string& w) {
             // Beside the case's directory: the snapshot cannot follow this link.
             fs::create_symlink("/proc/self/fd/1", w + "/../out");
             write(w + "/log", "kept\n");
         },
         "{img} map d.img ../out >>log",
         0,
         nullptr,
         {"log"},
         {},
         [](const std::string& w, const std::string&) {
             std::string log = read_file(w + "/log");
             EXPECT_EQ(log.rfind("kept\n", 0), 0u);
             EXPECT_TRUE(is_svg(log.substr(5)));
             EXPECT_TRUE(fs::is_symlink(w + "/../out"));
         }},
        {"ACharacterDeviceIsWrittenThrough",
         kNothing,
         {},
         "{img} export d.img --all /dev/null",
         0,
         nullptr,
         {},
         {},
         [](const std::string&, const std::string&) {
             EXPECT_TRUE(fs::is_character_file("/dev/null"));
         }},
        {"AFifoWithAReaderIsWrittenThrough",
         kNothing,
         [](const std::string& w) { ::mkfifo((w + "/f").c_str(), 0644); },
         "cat f >got & {img} map d.img f; s=$?; wait; exit $s",
         0,
         nullptr,
         {},
         {"got"},
         [](const std::string& w, const std::string&) {
             EXPECT_TRUE(is_svg(read_file(w + "/got")));
         }},
        // A stream is no drive, whoever holds a lock on it: standard output and error on
        // a FIFO another program locks are written through.
        {"StandardStreamsOnAFifoAnotherProgramLocksAreWrittenThrough",
         kNothing,
         [](const std::string& w) { ::mkfifo((w + "/f").c_str(), 0644); },
         "exec 8<>f && flock -x 8 && {img} info d.img 1<>f 2>&1 && read -r -u 8 line && "
         "test -n \"$line\"",
         0,
         nullptr,
         {},
         {},
         {}},
        {"AFifoThatNobodyReadsIsRefused",
         kNothing,
         [](const std::string& w) { ::mkfifo((w + "/f").c_str(), 0644); },
         "{img} map d.img f",
         74,
         "vm7400img: f: no program reads it",
         {},
         {},
         {}},
        {"ASocketIsWrittenThrough",
         kNothing,
         {},
         "python3 -c 'import socket,os\n"
         "s=socket.socket(socket.AF_UNIX); s.bind(\"sock\"); s.listen(1); os.mkdir(\"ready\")\n"
         "c,_=s.accept(); d=b\"\"\n"
         "while True:\n b=c.recv(65536)\n if not b: break\n d+=b\n"
         "open(\"got\",\"wb\").write(d)' & "
         "for i in $(seq 100); do test -d ready && break; sleep 0.05; done; "
         "{img} map d.img sock; s=$?; wait; exit $s",
         0,
         nullptr,
         {},
         {"sock", "ready", "got"},
         [](const std::string& w, const std::string&) {
             EXPECT_TRUE(is_svg(read_file(w + "/got")));
         }},
        {"ALinkIsFollowedToTheFileItNames",
         kNothing,
         [](const std::string& w) {
             fs::create_directory(w + "/sub");
             write(w + "/sub/t.img", "old");
             ::chmod((w + "/sub/t.img").c_str(), 0604);
             fs::create_symlink("sub/t.img", w + "/o.img");
         },
         "{img} export d.img 0 o.img",
         0,
         nullptr,
         {"sub/t.img"},
         {},
         [](const std::string& w, const std::string&) {
             EXPECT_EQ(fs::read_symlink(w + "/o.img"), "sub/t.img");
             expect_mode(w + "/sub/t.img", 0604, ::geteuid(), ::getegid());
             EXPECT_EQ(read_file(w + "/sub/t.img"), read_file(w + "/part.img"));
         }},
        {"ADanglingLinkIsRefused",
         kNothing,
         [](const std::string& w) { fs::create_symlink("nowhere/t.img", w + "/o.img"); },
         "{img} export d.img 0 o.img",
         64,
         "vm7400img: o.img is a symbolic link to nowhere/t.img, which does not exist",
         {},
         {},
         {}},
        {"ALinkToTheDescriptionIsRefused",
         kNothing,
         [](const std::string& w) { fs::create_symlink("d.img.drive", w + "/o.svg"); },
         "{img} map d.img o.svg",
         64,
         "vm7400img: o.svg: is the drive's description",
         {},
         {},
         {}},
        {"ADirectoryIsRefused",
         kNothing,
         [](const std::string& w) { fs::create_directory(w + "/o.img"); },
         "{img} export d.img 0 o.img",
         64,
         "o.img: is a directory",
         {},
         {},
         {}},
        // A block device is no stream and no file to replace: nothing is written to it.
        {"ABlockDeviceIsRefused",
         kRoot,
         [](const std::string& w) {
             EXPECT_EQ(::mknod((w + "/o.img").c_str(), S_IFBLK | 0600, makedev(7, 250)), 0);
         },
         "{img} export d.img 0 o.img",
         64,
         "o.img: is a block device, not a file or a stream",
         {},
         {},
         {}},
        // A socket's file that no program listens on any more.
        {"ASocketNobodyListensOnIsRefused",
         kNothing,
         [](const std::string& w) {
             int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::string name = w + "/sock";
             ASSERT_LT(name.size(), sizeof address.sun_path);
             std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
             EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(s);
         },
         "{img} map d.img sock",
         74,
         "vm7400img: sock: Connection refused",
         {},
         {},
         {}},
        {"TheDescriptionKeepsItsModeAndOwner",
         kRoot,
         [](const std::string& w) {
             ::chmod((w + "/d.img.drive").c_str(), 0640);
             EXPECT_EQ(::chown((w + "/d.img.drive").c_str(), kNobody, kNogroup), 0);
         },
         kPrepareAgain,
         0,
         nullptr,
         drive,
         {},
         [](const std::string& w, const std::string&) {
             expect_mode(w + "/d.img.drive", 0640, kNobody, kNogroup);
             EXPECT_NE(read_file(w + "/d.img.drive").find("\nalternate 5 1 "), std::string::npos);
         }},

        // What the end of a run needs is proven at its start.
        {"AFullFileSystemIsFoundAtTheStart",
         kRoot | kNamespace,
         {},
         on_a_full_file_system(kPrepareAgain),
         74,
         "vm7400init: --drive 0=d.img: d.img.drive cannot be replaced: No space left on device",
         {},
         {},
         expect_unchanged_on_the_full_file_system},
        // As above, on a file system that cannot reserve blocks (the refusal injected by
        // strace): the proof writes its bytes instead.
        {"AFullFileSystemThatCannotReserveIsFoundAtTheStart",
         kRoot | kNamespace,
         {},
         on_a_full_file_system(
             replaced(kPrepareAgain, "{init}",
                      "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
                      "strace -f -o /dev/null -e inject=fallocate:error=EOPNOTSUPP {init}")),
         74,
         "vm7400init: --drive 0=d.img: d.img.drive cannot be replaced: No space left on device",
         {},
         {},
         expect_unchanged_on_the_full_file_system},
        {"AStickyDirectoryWithAnotherUsersDescriptionIsFoundAtTheStart",
         kRoot,
         [](const std::string& w) {
             // Root's drive, which nobody may write but whose description nobody may not
             // replace: /tmp's rule.
             ::chmod(w.c_str(), 01777);
             ::chmod((w + "/d.img").c_str(), 0666);
             ::chmod((w + "/d.img.drive").c_str(), 0666);
         },
         replaced(kPrepareAgain, "{init}",
                  "setpriv --reuid=nobody --regid=nogroup --clear-groups "
                  "{init}"),
         74,
         "d.img.drive cannot be replaced: it belongs to another user",
         {},
         {},
         {}},

        // A failed start changes nothing.
        {"ADanglingImageLinkBesideItsDescription",
         kNothing,
         [](const std::string& w) {
             fs::create_symlink("missing/drive.img", w + "/x.img");
             fs::copy_file(w + "/d.img.drive", w + "/x.img.drive");
             write(w + "/x.img.drive", read_file(w + "/x.img.drive") + "alternate 1 0 19 1\n");
         },
         replaced(kPrepareAgain, "0=d.img", "0=x.img"),
         64,
         "vm7400init: --drive 0=x.img: x.img is a symbolic link to missing/drive.img, which does "
         "not exist",
         {},
         {},
         {}},
        {"ADescriptionWithoutItsImage",
         kNothing,
         [](const std::string& w) { fs::copy_file(w + "/d.img.drive", w + "/y.img.drive"); },
         replaced(kPrepareAgain, "0=d.img", "0=y.img"),
         64,
         "y.img does not exist, but its description y.img.drive does",
         {},
         {},
         {}},
        {"ImgOnADanglingLink",
         kNothing,
         [](const std::string& w) { fs::create_symlink("missing/drive.img", w + "/x.img"); },
         "{img} info x.img",
         64,
         "x.img is a symbolic link to missing/drive.img, which does not exist",
         {},
         {},
         {}},

        // A drive in use is refused as OUT.
        {"ExportOverADriveARunHolds",
         kNothing,
         plant_d2,
         kRunHoldsD2 + std::string("{img} export d.img 0 d2.img") + kRunEnds,
         74,
         "vm7400img: d2.img: in use by another program",
         {},
         {},
         {}},
        // The look at an output's lock interrupted by a signal asks again: an EINTR is no
        // answer, and taken for one it would let the export write over the held drive.
        {"AnInterruptedLookAtAnOutputARunHoldsAsksAgain",
         kNothing,
         plant_d2,
         kRunHoldsD2 +
             std::string("ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
                         "strace -f -o /dev/null -P \"$PWD/d2.img\" -e trace=flock "
                         "-e inject=flock:error=EINTR:when=1 {img} export d.img 0 d2.img") +
             kRunEnds,
         74,
         "vm7400img: d2.img: in use by another program",
         {},
         {},
         {}},
        // A kernel or file system without the rename that will not replace (ENOSYS, EINVAL):
        // a new drive is published by a hard link instead, which fails on an existing name.
        {"ANewDriveWithoutTheNoReplaceRenameIsMadeByALink",
         kNothing,
         {},
         "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
         "strace -f -o /dev/null -e inject=renameat2:error=ENOSYS {init} --batch -q "
         "--drive n.img --geometry 20x2 --one-partition A && {img} check n.img >/dev/null",
         0,
         nullptr,
         {},
         {"n.img", "n.img.drive"},
         {}},
        {"ANewDriveOnAFileSystemWithoutTheNoReplaceRenameIsMadeByALink",
         kNothing,
         {},
         "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
         "strace -f -o /dev/null -e inject=renameat2:error=EINVAL {init} --batch -q "
         "--drive n.img --geometry 20x2 --one-partition A && {img} check n.img >/dev/null",
         0,
         nullptr,
         {},
         {"n.img", "n.img.drive"},
         {}},
        // A read or a write of the drive that the host interrupts (a signal's EINTR) is made
        // again.
        {"AnInterruptedReadOfTheDriveIsTriedAgain",
         kNothing,
         {},
         "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
         "strace -f -o /dev/null -P \"$PWD/d.img\" -e inject=pread64:error=EINTR:when=1 "
         "{img} export d.img 0 o.img",
         0,
         nullptr,
         {},
         {"o.img"},
         [](const std::string& w, const std::string&) {
             EXPECT_TRUE(read_file(w + "/o.img") == read_file(w + "/part.img"));
         }},
        {"AnInterruptedWriteOfTheDriveIsTriedAgain",
         kNothing,
         {},
         "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
         "strace -f -o /dev/null -P \"$PWD/d.img\" -e inject=pwrite64:error=EINTR:when=1 "
         "{img} import d.img 0 part.img && {img} check d.img >/dev/null",
         0,
         nullptr,
         {"d.img"},
         {},
         [](const std::string& w, const std::string&) {
             EXPECT_TRUE(read_file(w + "/d.img") == read_file(prepared_dir() + "/d.img"))
                 << "every sector of the partition written back";
         }},
        // Held only a moment (a mount's server after the unmount): waited for, then written.
        {"ExportOverADriveHeldAMomentIsWrittenOnceLetGo",
         kNothing,
         plant_d2,
         held_until_it_waits("{img} export d.img 0 d2.img"),
         0,
         nullptr,
         {"d2.img"},
         {},
         [](const std::string& w, const std::string&) {
             EXPECT_TRUE(read_file(w + "/d2.img") == read_file(w + "/part.img"));
         }},
        // A file one may write but not read is looked at all the same: its lock is asked
        // for through a write-only open.
        {"AnUnprivilegedExportOverAWriteOnlyDriveARunHolds",
         kRoot,
         [](const std::string& w) {
             plant_d2(w);
             ::chmod(w.c_str(), 0777);
             ::chmod((w + "/d2.img").c_str(), 0222);
         },
         kRunHoldsD2 +
             std::string("setpriv --reuid=nobody --regid=nogroup --clear-groups "
                         "{img} export d.img 0 d2.img") +
             kRunEnds,
         74,
         "vm7400img: d2.img: in use by another program",
         {},
         {},
         {}},
        {"ExportOverTheDescriptionOfADriveARunHolds",
         kNothing,
         plant_d2,
         kRunHoldsD2 + std::string("{img} export d.img --all d2.img.drive") + kRunEnds,
         74,
         "d2.img.drive: the description of",
         {},
         {},
         {}},
        {"ExportOverTheDescriptionOfADriveARunHoldsNamesTheRun",
         kNothing,
         plant_d2,
         kRunHoldsD2 + std::string("{img} export d.img --all d2.img.drive") + kRunEnds,
         74,
         "vm7400img: d2.img.drive: the description of d2.img, in use by another program "
         "(vm7400init, process ",
         {},
         {},
         {}},
        {"MapThroughALinkToADriveARunHolds",
         kNothing,
         [](const std::string& w) {
             plant_d2(w);
             fs::create_symlink("d2.img", w + "/o.svg");
         },
         kRunHoldsD2 + std::string("{img} map d.img o.svg") + kRunEnds,
         74,
         "o.svg: in use by another program",
         {},
         {},
         {}},
        // Standard output or error on the files of a drive another run holds: refused at
        // the start, the drive and its description as they were.
        {"ImgStdoutOnADriveARunHolds",
         kNothing,
         plant_d2,
         kRunHoldsD2 + std::string("{img} info d.img 1<>d2.img") + kRunEnds,
         74,
         "vm7400img: standard output is",
         {},
         {},
         {}},
        {"ImgStdoutAppendedToTheDescriptionOfADriveARunHolds",
         kNothing,
         plant_d2,
         kRunHoldsD2 + std::string("{img} export d.img 0 p.img >>d2.img.drive") + kRunEnds,
         74,
         "d2.img.drive: the description of",
         {},
         {},
         {}},
        {"ImgStderrOnTheDescriptionOfADriveARunHolds",
         kNothing,
         plant_d2,
         kRunHoldsD2 + std::string("{img} info d.img 2>>d2.img.drive >/dev/null") + kRunEnds,
         74,
         nullptr,
         {},
         {},
         {}},
        // A file removed since it was opened has no name a run holds, though /proc names it
        // as "NAME (deleted)" and a drive another run holds may have that very name.
        {"ImgStdoutOnARemovedFileIsWrittenBesideADriveOfItsShownName",
         kNothing,
         [](const std::string& w) {
             fs::copy_file(w + "/d.img", w + "/x (deleted)");
             fs::copy_file(w + "/d.img.drive", w + "/x (deleted).drive");
         },
         "mkfifo ../hold; {init} --drive '0=x (deleted)' <../hold >../screen 2>&1 & exec "
         "8>../hold; "
         "for i in $(seq 400); do test -s ../screen && break; sleep 0.05; done; "
         "exec 3>x && rm x && {img} info d.img >&3" +
             std::string(kRunEnds),
         0,
         nullptr,
         {},
         {},
         {}},
        // Without /proc/self/fd (here a file system of its own over the directory, which
        // the program keeps as the shell's exec gives it the same process) the name behind
        // standard output cannot be found, so its lock cannot be asked for: the run
        // refuses, as every look that cannot tell does.
        {"ImgStdoutWhoseNameCannotBeFoundIsRefused",
         kRoot | kNamespace,
         {},
         "set -o pipefail; "
         "unshare -m sh -c 'mount -t tmpfs none /proc/$$/fd && exec {img} info d.img' "
         "2>&1 >o.txt | cat >&2",
         74,
         "vm7400img: standard output is a file whose name cannot be found "
         "(/proc/self/fd/1: No such file or directory), so whether another program holds it "
         "cannot be told; nothing was written\n",
         {},
         {"o.txt"},
         [](const std::string& w, const std::string&) { EXPECT_EQ(read_file(w + "/o.txt"), ""); }},
        {"ImgStderrWhoseNameCannotBeFoundEndsWithNothingWritten",
         kRoot | kNamespace,
         {},
         "unshare -m sh -c 'mount -t tmpfs none /proc/$$/fd && exec {img} info d.img' 2>e.txt",
         74,
         nullptr,
         {},
         {"e.txt"},
         [](const std::string& w, const std::string&) { EXPECT_EQ(read_file(w + "/e.txt"), ""); }},
        {"InitStdoutOnADriveARunHolds",
         kNothing,
         plant_d2,
         kRunHoldsD2 + std::string("{init} --drive 0=d.img </dev/null 1<>d2.img") + kRunEnds,
         74,
         "vm7400init: standard output is",
         {},
         {},
         {}},
        // No output's failure ends a run between two commands of the card: a pipe or a
        // FIFO whose reader has gone fails its writes (said at the end), and the run goes
        // on to its end, the description settled.
        {"ATraceWhoseReaderGoesAwayEndsWith74AndTheDriveWhole",
         kNothing,
         {},
         kTraceReaderGoes,
         74,
         "vm7400init: ../tf: the trace could not be written: Broken pipe",
         drive,
         {},
         expect_prepared_again},
        {"AScreenNobodyReadsEndsWith74AndTheDriveWhole",
         kNothing,
         {},
         kReaderless5 + std::string(kPrepareAgain) + " >&5",
         74,
         "vm7400init: standard output: Broken pipe",
         drive,
         {},
         expect_prepared_again},
        {"StandardErrorNobodyReadsLeavesTheDriveWhole",
         kNothing,
         {},
         kReaderless5 + std::string(kPrepareAgain) + " 2>&5",
         0,
         nullptr,
         drive,
         {},
         expect_prepared_again},
        {"ABatchReportNobodyReadsEndsWith74AndTheDescriptionSettled",
         kNothing,
         {},
         kReaderless5 + std::string(kBatchAgain) + " >&5",
         74,
         "vm7400init: standard output: Broken pipe",
         drive,
         {},
         expect_prepared_again},

        // The start tries what the run will do to the description: an append and a
        // replacement of that very file. One made immutable is refused before the format.
        {"AnImmutableDescriptionIsRefusedAtTheStart",
         kAttributes,
         plant_immutable,
         kPrepareAgain,
         74,
         "vm7400init: --drive 0=d.img: d.img.drive cannot be replaced: it is marked immutable",
         {},
         {},
         {}},
        {"AnAppendOnlyDescriptionIsRefusedAtTheStart",
         kAttributes,
         [](const std::string& w) {
             EXPECT_EQ(testing_support::shell("chattr +a d.img.drive", w).status, 0);
         },
         kPrepareAgain,
         74,
         "vm7400init: --drive 0=d.img: d.img.drive cannot be replaced: it is marked append-only",
         {},
         {},
         {}},
        {"AnImmutableDescriptionIsRefusedByADryRun",
         kAttributes,
         plant_immutable,
         directory_kept(kBatchAgain + std::string(" --dry-run")),
         74,
         "vm7400init: --drive 0=d.img: d.img.drive cannot be replaced: it is marked immutable",
         {},
         {},
         {}},

        // A dry run meets every refusal of the real run, with its status and line, and
        // changes nothing: not a file, not the directory's time.
        {"AFaultInTheMapOfBadTracksIsRefused",
         kNothing,
         plant_map_fault,
         kBatchAgain,
         64,
         "d.img.drive: the alternate of cylinder 1, head 0 (alternate cylinder 19, head 1) is "
         "itself a bad track",
         {},
         {},
         {}},
        {"AFaultInTheMapOfBadTracksIsRefusedByADryRun",
         kNothing,
         plant_map_fault,
         directory_kept(kBatchAgain + std::string(" --dry-run")),
         64,
         "d.img.drive: the alternate of cylinder 1, head 0 (alternate cylinder 19, head 1) is "
         "itself a bad track",
         {},
         {},
         {}},
        {"ADriveARunHoldsIsRefusedByADryRun",
         kNothing,
         plant_d2,
         kRunHoldsD2 +
             std::string("{init} --batch --dry-run --force --drive 0=d2.img --one-partition "
                         "0=LABEL") +
             kRunEnds,
         74,
         "vm7400init: --drive 0=d2.img: in use by another program",
         {},
         {},
         {}},
        {"AScreenThatCannotBeOpenedIs74",
         kNothing,
         {},
         kBatchAgain + std::string(" --screen missing/s.txt"),
         74,
         "vm7400init: --screen missing/s.txt: cannot be written: No such file or directory",
         {},
         {},
         {}},
        {"AScreenThatCannotBeOpenedIs74InADryRun",
         kNothing,
         {},
         directory_kept(kBatchAgain + std::string(" --dry-run --screen missing/s.txt")),
         74,
         "vm7400init: --screen missing/s.txt: cannot be written: No such file or directory",
         {},
         {},
         {}},
        {"ADriveThatCannotBeMadeIsRefusedByADryRunAsByTheRun",
         kNothing,
         {},
         directory_kept("{init} --batch --dry-run --drive 0=missing/n.img --geometry 0=20x2 "
                        "--one-partition 0=X"),
         74,
         "vm7400init: --drive 0=missing/n.img: cannot be created: No such file or directory",
         {},
         {},
         {}},
        {"ADryRunMakesNoDriveTraceOrScreen",
         kNothing,
         {},
         directory_kept("{init} --batch --dry-run --drive 0=new.img --geometry 0=20x2 "
                        "--one-partition 0=X --trace t.txt --screen s.txt >/dev/null"),
         0,
         nullptr,
         {},
         {},
         {}},

        // A replaced export keeps what cp keeps: the file's extended attributes, and every
        // name of a file of several (cp writes into it).
        {"ExportKeepsTheExtendedAttributesOfTheFileItReplaces",
         kNothing,
         [](const std::string& w) {
             write(w + "/o.img", "old");
             EXPECT_EQ(::setxattr((w + "/o.img").c_str(), "user.origin", "kept", 4, 0), 0);
         },
         "{img} export d.img 0 o.img",
         0,
         nullptr,
         {"o.img"},
         {},
         [](const std::string& w, const std::string&) {
             char value[16] = {};
             EXPECT_EQ(::getxattr((w + "/o.img").c_str(), "user.origin", value, sizeof value), 4);
             EXPECT_EQ(std::string(value), "kept");
             EXPECT_EQ(read_file(w + "/o.img"), read_file(w + "/part.img"));
         }},
        {"ExportKeepsTheHardLinksOfTheFileItReplaces",
         kNothing,
         [](const std::string& w) {
             write(w + "/o.img", "old and longer than nothing");
             fs::create_hard_link(w + "/o.img", w + "/o2.img");
         },
         "{img} export d.img 0 o.img",
         0,
         nullptr,
         {"o.img", "o2.img"},
         {},
         [](const std::string& w, const std::string&) {
             EXPECT_TRUE(fs::equivalent(w + "/o.img", w + "/o2.img"));
             EXPECT_EQ(fs::hard_link_count(w + "/o.img"), 2u);
             EXPECT_EQ(read_file(w + "/o2.img"), read_file(w + "/part.img"));
         }},
        {"TraceOverADriveARunHolds",
         kNothing,
         plant_d2,
         kRunHoldsD2 + std::string("{init} --drive 0=d.img --trace d2.img </dev/null") + kRunEnds,
         74,
         "--trace d2.img: in use by another program",
         {},
         {},
         {}},
    };
}

class OutputRules : public ::testing::TestWithParam<Case> {};

TEST_P(OutputRules, StatusLineAndNoFileChangedThatMustNot) {
    const Case& c = GetParam();
    if ((c.needs & kRoot) && ::geteuid() != 0)
        GTEST_SKIP() << "needs root: another user's files, a second user";
    if ((c.needs & kNamespace) && testing_support::shell("unshare -m true", "/").status != 0)
        GTEST_SKIP() << "no private mount namespace here (unshare -m)";
    TempDir root;
    if ((c.needs & kAttributes) &&
        testing_support::shell("touch probe && chattr +i probe && chattr -i probe", root.path())
                .status != 0)
        GTEST_SKIP() << "chattr +i does not work here (needs root and a file system with it)";
    ::chmod(root.path().c_str(), 0755);
    std::string work = root.file("work");
    fs::create_directory(work);
    fs::create_directory(root.file("after"));
    for (const char* name : {"d.img", "d.img.drive", "part.img"})
        fs::copy_file(prepared_dir() + "/" + name, work + "/" + name);
    if (c.plant)
        c.plant(work);
    auto before = testing_support::snapshot(work);

    std::string line = replaced(replaced(c.line, "{init}", programs_dir() + "/vm7400init"), "{img}",
                                programs_dir() + "/vm7400img");
    testing_support::ProcessSetup setup;
    setup.kill_after_ms = 30000;
    auto result = testing_support::run_process("/bin/bash", {"-c", "set -o pipefail; " + line}, "",
                                               work, setup);
    EXPECT_EQ(result.status, c.status) << result.err;
    // The prepared drive is 20x2: a run that reaches the dialogue names it first.
    std::string err = testing_support::without_drive_note(result.err);
    if (c.stderr_has == nullptr) {
        EXPECT_EQ(err, "");
    } else {
        EXPECT_NE(err.find(c.stderr_has), std::string::npos) << result.err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << result.err;
    }
    if (c.status != 0 && c.check == nullptr) {
        EXPECT_EQ(result.out, "");
    }
    std::set<std::string> appear = c.may_appear;
    EXPECT_EQ(testing_support::compare_snapshots(before, testing_support::snapshot(work),
                                                 c.may_change, appear),
              std::vector<std::string>{});
    if (c.check)
        c.check(work, result.out);
    if (c.needs & kAttributes)
        testing_support::shell("chattr -R -i -a .", work); // for the directory to be removed
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputRules, ::testing::ValuesIn(cases()),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
