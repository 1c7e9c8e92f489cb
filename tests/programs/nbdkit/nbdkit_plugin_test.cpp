// nbdkit-vm7400-plugin served by nbdkit itself and judged by real NBD clients: nbdcopy,
// nbdinfo, qemu-img, qemu-io, and nbdfuse with mtools; every view against the file that
// vm7400img export writes, every write against the bytes of the image file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/case_names.h"
#include "support/drive_cases.h"
#include "support/image_tool.h"
#include "support/process.h"
#include "support/test_run.h"

namespace {

using nlohmann::json;
using testing_support::drive_info;
using testing_support::DriveCase;
using testing_support::image_tool;
using testing_support::kDrives;
using testing_support::missing_program;
using testing_support::patch_file;
using testing_support::ProcessResult;
using testing_support::read_file;
using testing_support::shell;
using testing_support::TempDir;

const std::string kDrive = "vm7400-unit0.img";

// nbdkit's Unix socket: a name of its own in the test's folder for every start. (nbdkit's
// own -U - makes a folder in /tmp for it, which stays there when the plugin refuses the
// start or the server is killed.)
const std::string kSocket = "-U \"$(mktemp -u \"$PWD/nbdkit.XXXXXX\")\" ";

// nbdkit with the plugin of this build, on a socket of its own, as a command of the
// shell; in a sanitized build nbdkit loads the sanitizers' runtime first.
std::string nbdkit() {
    return std::string(VM7400_NBDKIT_ENV) + " nbdkit " + kSocket + VM7400_NBDKIT_PLUGIN + " ";
}

// What a command that nbdkit runs begins with: the clients run without the sanitizers'
// runtime that nbdkit was started with.
const std::string kClient = "unset LD_PRELOAD ASAN_OPTIONS; ";

// `nbdkit ... DRIVE ARGS --run 'RUN'` in `dir`: RUN sees the server's $uri.
ProcessResult serve(const std::string& dir, const std::string& args, const std::string& run) {
    std::string quoted;
    for (char c : run)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return shell(nbdkit() + kDrive + " " + args + " --run '" + kClient + quoted + "'", dir);
}

// Why the plugin cannot be tried here, empty if it can.
std::string plugin_unavailable() {
    if (std::string(VM7400_NBDKIT_PLUGIN).empty())
        return "nbdkit-vm7400-plugin is not built (no nbdkit plugin header: nbdkit-plugin-dev)";
    for (const char* tool : {"nbdkit", "nbdcopy", "nbdinfo", "qemu-img", "qemu-io"})
        if (std::string missing = missing_program(tool); !missing.empty())
            return missing;
    return "";
}

#define SKIP_WITHOUT_PLUGIN()                                                                      \
    if (std::string why = plugin_unavailable(); !why.empty())                                      \
    GTEST_SKIP() << why

// nbdsh, the client of the NBD library's own calls, run by the system's python that has
// the library's bindings: `script` is its Python, with h the connection to $uri.
std::string nbdsh(const std::string& script) {
    return "PATH=/usr/bin:$PATH nbdsh -u \"$uri\" -c '" + script + "'";
}

std::string qemu_io(const std::string& commands) {
    return "qemu-io -f raw " + commands + " \"$uri\"";
}

// Every partition of every drive of the toolkit's tests, and the MBR disk of those of
// 512-byte sectors, copied out by nbdcopy: byte for byte what export writes.
class EveryView : public ::testing::TestWithParam<DriveCase> {};

TEST_P(EveryView, IsWhatExportWrites) {
    SKIP_WITHOUT_PLUGIN();
    const DriveCase& c = GetParam();
    TempDir dir;
    ASSERT_EQ(testing_support::prepare_drive(dir.path(), c.options, c.answers).status, 0);
    std::vector<std::pair<std::string, std::vector<std::string>>> views;
    for (size_t i = 0; i < c.labels.size(); ++i)
        views.push_back({"partition=" + std::to_string(i), {"export", kDrive, std::to_string(i)}});
    if (c.sector_size == 512)
        views.push_back({"disk=mbr", {"export", kDrive, "--all"}});
    for (auto& [args, export_args] : views) {
        export_args.push_back("exported.img");
        ASSERT_EQ(image_tool(export_args, dir.path()).status, 0) << args;
        auto copy = serve(dir.path(), args, "nbdcopy \"$uri\" served.img");
        ASSERT_EQ(copy.status, 0) << args << ": " << copy.err;
        std::string exported = read_file(dir.file("exported.img"));
        ASSERT_FALSE(exported.empty());
        EXPECT_TRUE(read_file(dir.file("served.img")) == exported) << args << " differs";
    }
}

INSTANTIATE_TEST_SUITE_P(Drives, EveryView, ::testing::ValuesIn(kDrives),
                         testing_support::CaseName());

// The default drive in three partitions (blocks 0, 14400 and 28800), with alternates for
// the tracks of blocks 54-71 (partition 0's FATs) and 21636-21653 (partition 1's data).
class ServedDrive : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_PLUGIN();
        ASSERT_EQ(testing_support::prepare_drive(dir_.path(),
                                                 {"--defect", "0:0:3", "--defect", "0:150:2"},
                                                 testing_support::kThreePartitionAnswers)
                      .status,
                  0);
        before_ = image();
        description_ = read_file(dir_.file(kDrive + ".drive"));
    }
    std::string image() const { return read_file(dir_.file(kDrive)); }
    // The image's sector where the drive keeps track (cylinder, head), sector `sector`.
    static size_t image_offset(unsigned cylinder, unsigned head, unsigned sector) {
        return ((size_t{cylinder} * 8 + head) * 18 + sector) * 512;
    }
    void expect_unchanged() const {
        EXPECT_TRUE(image() == before_) << "the image changed";
        EXPECT_EQ(read_file(dir_.file(kDrive + ".drive")), description_);
    }
    std::string file(const std::string& name) const { return dir_.file(name); }

    TempDir dir_;
    std::string before_, description_;
};

TEST_F(ServedDrive, AWriteIntoABadTracksBlocksLandsOnItsAlternate) {
    json info = drive_info(dir_.path());
    json alternate;
    for (const json& a : info["bad_tracks"]["recovered"])
        if (a["cylinder"] == 150 && a["head"] == 2)
            alternate = a["alternate"];
    ASSERT_TRUE(alternate.is_object()) << info.dump();
    // Block 21636 of the unit is block 7236 of partition 1: the whole track.
    std::string offset = std::to_string(7236 * 512);
    auto write = serve(dir_.path(), "partition=1",
                       qemu_io("-c \"write -P 0xa5 " + offset + " 9216\" -c flush"));
    ASSERT_EQ(write.status, 0) << write.out << write.err;

    std::string after = image();
    size_t on_alternate = image_offset(alternate["cylinder"], alternate["head"], 0);
    EXPECT_EQ(after.substr(on_alternate, 9216), std::string(9216, '\xa5'));
    // Nothing else of the image changed, the bad track's own sectors least of all.
    after.replace(on_alternate, 9216, before_.substr(on_alternate, 9216));
    EXPECT_TRUE(after == before_);

    // Read back through the view, and by export: from the alternate.
    auto read =
        serve(dir_.path(), "partition=1", qemu_io("-c \"read -P 0xa5 " + offset + " 9216\""));
    EXPECT_EQ(read.status, 0) << read.out << read.err;
    EXPECT_EQ(read.out.find("Pattern verification failed"), std::string::npos) << read.out;
    ASSERT_EQ(image_tool({"export", kDrive, "1", "p1.img"}, dir_.path()).status, 0);
    EXPECT_EQ(read_file(file("p1.img")).substr(7236 * 512, 9216), std::string(9216, '\xa5'));
    EXPECT_EQ(image_tool({"check", kDrive}, dir_.path()).status, 0);
}

// Writes the view refuses, each in a server of its own: the client gets the error and the
// drive keeps every byte, including the writable blocks of a refused request.
struct RefusedWrite {
    const char* name;
    const char* view;
    const char* command; // qemu-io's
    const char* error;   // in its output
};

std::string case_name(const RefusedWrite& c) {
    return c.name;
}
void PrintTo(const RefusedWrite& c, std::ostream* out) {
    *out << case_name(c);
}

const RefusedWrite kRefusedWrites[] = {
    {"PastTheEnd", "partition=1", "write -P 1 7372800 512", "Input/output error"},
    {"EndingPastTheEnd", "partition=1", "write -P 1 7372288 1024", "Input/output error"},
    {"BootSector", "partition=0", "write -P 0x11 0 512", "Operation not permitted"},
    // The state byte at 37 that some FAT drivers set at mount has no home on the drive.
    {"BootSectorStateByte", "partition=1", "write -P 0x01 37 1", "Operation not permitted"},
    {"BootSectorWithTheFatsReservedSector", "partition=1", "write -P 0x22 0 1024",
     "Operation not permitted"},
    {"MasterBootRecord", "disk=mbr", "write -P 0 446 16", "Operation not permitted"},
    {"TheTrackBeforeAPartition", "disk=mbr", "write -P 0x33 512 512", "Operation not permitted"},
    {"TheDiskPastItsEnd", "disk=mbr", "write -P 0 22708224 512", "Input/output error"},
};

class RefusedWrites : public ServedDrive, public ::testing::WithParamInterface<RefusedWrite> {};

TEST_P(RefusedWrites, GetAnErrorAndChangeNothing) {
    const RefusedWrite& c = GetParam();
    auto result = serve(dir_.path(), c.view, qemu_io("-c \"" + std::string(c.command) + "\""));
    EXPECT_NE(result.out.find(c.error), std::string::npos) << result.out << result.err;
    expect_unchanged();
}

INSTANTIATE_TEST_SUITE_P(Writes, RefusedWrites, ::testing::ValuesIn(kRefusedWrites),
                         testing_support::CaseName());

TEST_F(ServedDrive, MadeBlocksWrittenAsTheyReadAreKept) {
    // A whole view copied back onto itself: the boot sector and the records as they are
    // made, the rest as the drive holds it.
    for (std::string args : {"partition=2", "disk=mbr"}) {
        auto copy = serve(dir_.path(), args,
                          "nbdcopy \"$uri\" view.img && nbdcopy view.img \"$uri\" && "
                          "nbdcopy \"$uri\" again.img");
        ASSERT_EQ(copy.status, 0) << args << ": " << copy.err;
        EXPECT_TRUE(read_file(file("view.img")) == read_file(file("again.img"))) << args;
    }
    expect_unchanged();
}

TEST_F(ServedDrive, QemuImgSeesTheMbrDisk) {
    ASSERT_EQ(image_tool({"export", kDrive, "--all", "disk.img"}, dir_.path()).status, 0);
    std::string exported = read_file(file("disk.img"));
    auto info = serve(dir_.path(), "disk=mbr", "qemu-img info --output=json \"$uri\"");
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(json::parse(info.out)["virtual-size"], exported.size()) << info.out;
    auto convert = serve(dir_.path(), "disk=mbr",
                         "qemu-img convert -f raw -O qcow2 \"$uri\" disk.qcow2 && "
                         "qemu-img convert -f qcow2 -O raw disk.qcow2 back.img && "
                         "sfdisk --dump back.img");
    ASSERT_EQ(convert.status, 0) << convert.err;
    EXPECT_TRUE(read_file(file("back.img")) == exported);
    EXPECT_NE(convert.out.find("back.img1 : start=         144, size=       14400, type=1"),
              std::string::npos)
        << convert.out;
}

// What nbdinfo is told of each view: its name and drive, its size, the unit's sector as
// the least request, and flushes, FUA and several connections at once, each kept.
TEST_F(ServedDrive, NbdinfoSeesTheViewAsItIs) {
    struct View {
        const char* args;
        const char* description;
        size_t size;
    };
    for (const View& v : {View{"partition=1", "partition 1 of ", 14400 * 512},
                          View{"disk=mbr", "the disk of ", 44208 * 512}}) {
        auto info = serve(dir_.path(), v.args, "nbdinfo --json \"$uri\"");
        ASSERT_EQ(info.status, 0) << info.err;
        json e = json::parse(info.out)["exports"][0];
        EXPECT_EQ(e["description"], v.description + file(kDrive)) << info.out;
        EXPECT_EQ(e["export-size"], v.size) << v.args;
        EXPECT_EQ(e["block_size_minimum"], 512) << v.args;
        EXPECT_EQ(e["is_read_only"], false) << v.args;
        for (const char* can : {"can_flush", "can_fua", "can_multi_conn"})
            EXPECT_EQ(e[can], true) << v.args << ": " << can;
    }
    expect_unchanged();
}

TEST_F(ServedDrive, ReadOnlyServesNoWrite) {
    for (std::string how : {"-r ", "readonly=true "}) {
        bool option = how[0] == '-';
        std::string command = nbdkit() + (option ? how : "") + kDrive + " partition=1 " +
                              (option ? "" : how) + "--run '" + kClient +
                              "nbdinfo --json \"$uri\" && " +
                              qemu_io("-c \"write -P 7 4096 512\"") + "'";
        auto result = shell(command, dir_.path());
        EXPECT_NE(result.out.find("\"is_read_only\": true"), std::string::npos) << result.out;
        // qemu-io opens a read-only export for writing not at all.
        EXPECT_NE(result.err.find("Could not open image: Permission denied"), std::string::npos)
            << how << result.err;
    }
    expect_unchanged();
}

// The drive is served under the lock that vm7400init and import take: none of them gets
// it while nbdkit has it, and nbdkit does not start while one of them has it.
TEST_F(ServedDrive, TheDriveIsLockedWhileServed) {
    auto start = [](const char* readonly) {
        return "rm -f nbdkit.pid; " + nbdkit() + "-f -P nbdkit.pid " + kDrive +
               " partition=1 readonly=" + readonly +
               " >nbdkit.log 2>&1 & "
               "for i in $(seq 600); do [ -s nbdkit.pid ] && break; sleep 0.05; done; ";
    };
    std::string stop = "kill $(cat nbdkit.pid); wait; ";
    std::string tools = "IMG='" + testing_support::image_tool_binary() + "'; INIT='" +
                        testing_support::utility_binary() + "'; ";
    auto writer = shell(tools + start("false") + "\"$IMG\" import " + kDrive +
                            " 1 p.img; echo import=$?; "
                            "\"$IMG\" export " +
                            kDrive +
                            " 1 p.img; echo export=$?; "
                            "\"$INIT\" --drive 0=" +
                            kDrive + " </dev/null; echo init=$?; " + stop,
                        dir_.path());
    EXPECT_NE(writer.out.find("import=74"), std::string::npos) << writer.out << writer.err;
    EXPECT_NE(writer.out.find("export=74"), std::string::npos) << writer.out;
    EXPECT_NE(writer.out.find("init=74"), std::string::npos) << writer.out;
    EXPECT_NE(writer.err.find("in use"), std::string::npos) << writer.err;

    // A reader's lock: other readers go on, writers still wait.
    auto reader = shell(tools + start("true") + "\"$IMG\" export " + kDrive +
                            " 1 p.img; echo export=$?; "
                            "\"$IMG\" import " +
                            kDrive + " 1 p.img; echo import=$?; " + stop,
                        dir_.path());
    EXPECT_NE(reader.out.find("export=0"), std::string::npos) << reader.out << reader.err;
    EXPECT_NE(reader.out.find("import=74"), std::string::npos) << reader.out;

    // vm7400init waiting at its first question holds the drive: nbdkit is refused. Looked
    // at once the question is on its screen: a look while it starts would take the lock
    // from under it.
    auto refused = shell(tools + "mkfifo answers; \"$INIT\" --drive 0=" + kDrive +
                             " <answers >screen 2>&1 & exec 3>answers; "
                             "for i in $(seq 600); do grep -q 'Format hard disk' screen && break; "
                             "sleep 0.05; done; flock -n " +
                             kDrive + " true || echo init-holds-it; " + nbdkit() + kDrive +
                             " --run true; echo nbdkit=$?; exec 3>&-; wait",
                         dir_.path());
    ASSERT_NE(refused.out.find("init-holds-it"), std::string::npos) << "vm7400init took no lock";
    EXPECT_NE(refused.out.find("nbdkit=1"), std::string::npos) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("in use"), std::string::npos) << refused.err;
    expect_unchanged();
}

TEST_F(ServedDrive, WhatWasFlushedSurvivesSigkill) {
    // Partition 1 begins at block 14400 on a track without an alternate: block 100 of the
    // view is in the image at sector 14500. The server listens on a socket named here.
    auto killed =
        shell(std::string(VM7400_NBDKIT_ENV) + " nbdkit -f -U nbdkit.sock -P nbdkit.pid " +
                  VM7400_NBDKIT_PLUGIN + " " + kDrive +
                  " partition=1 >nbdkit.log 2>&1 & "
                  "for i in $(seq 600); do [ -s nbdkit.pid ] && break; sleep 0.05; "
                  "done; uri=\"nbd+unix:///?socket=$PWD/nbdkit.sock\"; " +
                  qemu_io("-c \"write -P 0x3c 51200 4096\" -c flush") +
                  " && kill -KILL $(cat nbdkit.pid); wait",
              dir_.path());
    ASSERT_NE(killed.out.find("wrote 4096/4096 bytes"), std::string::npos)
        << killed.out << killed.err;
    EXPECT_EQ(image().substr(14500 * 512, 4096), std::string(4096, '\x3c'));
    EXPECT_EQ(image_tool({"check", kDrive}, dir_.path()).status, 0);
}

// What the plugin refuses before nbdkit serves anyone, with the reason in nbdkit's log.
struct RefusedStart {
    const char* name;
    const char* args;
    const char* reason;
    const char* first = "vm7400-unit0.img"; // the parameter before `args`
};

std::string case_name(const RefusedStart& c) {
    return c.name;
}
void PrintTo(const RefusedStart& c, std::ostream* out) {
    *out << case_name(c);
}

const RefusedStart kRefusedStarts[] = {
    {"NoSuchPartition", "partition=5", "partition 5 does not exist"},
    {"PartitionOutOfRange", "partition=8", "partitions 0 to 7"},
    {"PartitionAndDisk", "partition=1 disk=mbr", "serve one or the other"},
    {"OtherDisk", "disk=gpt", "the only disk is disk=mbr"},
    {"UnknownParameter", "size=1M", "unknown parameter 'size'"},
    // Each of these served the drive writable, or partition 0 in place of the disk.
    {"ReadonlyNeitherYesNorNo", "readonly=maybe", "could not decipher boolean (maybe)"},
    {"PartitionNotANumber", "partition=x", "expected a number"},
    {"NegativePartition", "partition=-1", "negative numbers are not allowed"},
    {"PartitionZeroAndDisk", "partition=0 disk=mbr", "serve one or the other"},
    {"TwoDrives", "other.img", "serve one drive"},
    // A drive's name nbdkit cannot make absolute is refused, not passed over for the next.
    {"EmptyDriveName", "drive=vm7400-unit0.img", "cannot convert null or empty path", "drive="},
};

class RefusedStarts : public ServedDrive, public ::testing::WithParamInterface<RefusedStart> {};

TEST_P(RefusedStarts, SayWhyAndServeNothing) {
    const RefusedStart& c = GetParam();
    auto result = shell(nbdkit() + c.first + " " + c.args + " --run 'echo served'", dir_.path());
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.out.find("served"), std::string::npos);
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Starts, RefusedStarts, ::testing::ValuesIn(kRefusedStarts),
                         testing_support::CaseName());

// nbdkit's standard streams as one of the drive's files, by any name, or closed (where the
// image could take the number): nbdkit does not start, so its log of a refused write (the
// client writes the boot sector) lands nowhere, and every byte of both files is kept. Where
// standard error is clear it says why.
struct StreamOnTheDrive {
    const char* name;
    const char* redirection; // after nbdkit's arguments
    const char* said;        // on standard error; null where that is the drive's file
    const char* drive = "vm7400-unit0.img"; // as nbdkit is given it
};

std::string case_name(const StreamOnTheDrive& c) {
    return c.name;
}
void PrintTo(const StreamOnTheDrive& c, std::ostream* out) {
    *out << case_name(c);
}

const StreamOnTheDrive kStreamsOnTheDrive[] = {
    {"ErrorIntoTheImage", "2<>vm7400-unit0.img", nullptr},
    {"ErrorAppendedToTheDescription", "2>>vm7400-unit0.img.drive", nullptr},
    {"ErrorIntoALinkToTheImage", "2<>alias.img", nullptr},
    {"ErrorIntoAHardLinkOfTheDescription", "2>>hard.drive", nullptr},
    // The drive named through a link: its description is the one beside its real name.
    {"ErrorIntoTheDescriptionOfALinkedDrive", "2>>vm7400-unit0.img.drive", nullptr, "alias.img"},
    {"ErrorClosed", "2>&-", nullptr},
    {"InputClosed", "0<&-", nullptr},
    {"OutputIntoTheImage", "1<>vm7400-unit0.img",
     "standard output is /DIR/vm7400-unit0.img, the drive itself; nothing was written"},
    {"OutputAppendedToTheDescription", "1>>hard.drive",
     "standard output is /DIR/vm7400-unit0.img.drive, the drive's description; nothing was "
     "written"},
};

class StreamsOnTheDrive : public ServedDrive,
                          public ::testing::WithParamInterface<StreamOnTheDrive> {};

TEST_P(StreamsOnTheDrive, AreRefusedBeforeALineIsWritten) {
    const StreamOnTheDrive& c = GetParam();
    ASSERT_EQ(
        shell("ln -s " + kDrive + " alias.img && ln " + kDrive + ".drive hard.drive", dir_.path())
            .status,
        0);
    auto result = shell(nbdkit() + c.drive + " partition=0 --run '" + kClient + "touch served; " +
                            qemu_io("-c \"write -P 0x11 0 512\"") + "' " + c.redirection,
                        dir_.path());
    EXPECT_NE(result.status, 0);
    EXPECT_FALSE(std::filesystem::exists(file("served"))) << "served";
    if (c.said != nullptr) {
        std::string said = c.said;
        said.replace(said.find("/DIR"), 4, dir_.path());
        EXPECT_NE(result.err.find(said), std::string::npos) << result.err;
    }
    expect_unchanged();
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamsOnTheDrive, ::testing::ValuesIn(kStreamsOnTheDrive),
                         testing_support::CaseName());

// Why strace cannot put host errors under nbdkit here, empty if it can.
std::string strace_unavailable() {
    if (std::string missing = missing_program("strace"); !missing.empty())
        return missing;
    if (shell("strace -o /dev/null true", "/").status != 0)
        return "strace cannot trace here (no ptrace)";
    return "";
}

#define SKIP_WITHOUT_STRACE()                                                                      \
    if (std::string why = strace_unavailable(); !why.empty())                                      \
    GTEST_SKIP() << why

// strace's options that make the image's own calls fail as `inject` says (its -e inject
// syntax), every other file's calls left alone.
std::string strace_injecting(const std::string& inject) {
    return "strace -f -o /dev/null -P " + kDrive +
           " -e trace=pread64,pwrite64,fsync,fdatasync -e inject=" + inject + " ";
}

// The reads nbdkit makes of the image before it serves (opening the drive and checking
// it), each failing in a start of its own: the first, the first of the check, one in the
// middle and the last. Every one refuses the start with the host's error, and the drive
// is served to nobody.
TEST_F(ServedDrive, AStartThatCannotReadTheDriveServesNothing) {
    SKIP_WITHOUT_STRACE();
    auto counted =
        shell("strace -f -o reads.txt -P " + kDrive + " -e trace=pread64 " +
                  std::string(VM7400_NBDKIT_ENV) + " nbdkit " + kSocket + VM7400_NBDKIT_PLUGIN +
                  " " + kDrive + " partition=1 --run true && grep -c pread64 reads.txt",
              dir_.path());
    ASSERT_EQ(counted.status, 0) << counted.err;
    int reads = std::stoi(counted.out);
    ASSERT_GT(reads, 4) << "the check reads the drive";
    for (int when : {1, 2, reads / 2, reads}) {
        std::string at = std::to_string(when);
        auto result =
            shell(strace_injecting("pread64:error=EIO:when=" + at) +
                      std::string(VM7400_NBDKIT_ENV) + " nbdkit " + kSocket + VM7400_NBDKIT_PLUGIN +
                      " " + kDrive + " partition=1 --run 'echo served'",
                  dir_.path());
        EXPECT_NE(result.status, 0) << "read " << at;
        EXPECT_EQ(result.out.find("served"), std::string::npos) << "read " << at;
        EXPECT_NE(result.err.find("cannot be read: Input/output error"), std::string::npos)
            << "read " << at << ": " << result.err;
    }
    expect_unchanged();
}

// Host errors under a serving nbdkit: strace is attached once nbdkit serves (the start's
// own reads are not touched) and fails the image's calls as `inject` says.
class HostErrorServer : public ServedDrive {
  protected:
    void SetUp() override {
        ServedDrive::SetUp();
        if (IsSkipped())
            return;
        SKIP_WITHOUT_STRACE();
        if (std::string missing = missing_program("nbdsh"); !missing.empty())
            GTEST_SKIP() << missing;
    }
    // nbdkit serving partition 1, the host's calls failing as `inject` says, and `client`
    // (a shell command on $uri) against it; nbdkit's log is left in nbdkit.log.
    ProcessResult serve_failing(const std::string& inject, const std::string& client) {
        return shell(std::string(VM7400_NBDKIT_ENV) + " nbdkit -f -t 1 -U nbdkit.sock " +
                         "-P nbdkit.pid " + VM7400_NBDKIT_PLUGIN + " " + kDrive +
                         " partition=1 >nbdkit.log 2>&1 & "
                         "for i in $(seq 600); do [ -s nbdkit.pid ] && break; sleep 0.05; "
                         "done; " +
                         strace_injecting(inject) +
                         "-p $(cat nbdkit.pid) 2>strace.log & "
                         "for i in $(seq 600); do grep -q attached strace.log && break; "
                         "sleep 0.05; done; " +
                         kClient + "uri=\"nbd+unix:///?socket=$PWD/nbdkit.sock\"; " + client +
                         "; echo client=$?; kill $(cat nbdkit.pid); wait",
                     dir_.path());
    }
};

// Each request that meets a host error fails at the client with the host's errno, and
// nbdkit's log names the drive and the cause. qemu-io runs in writeback mode: its writes
// are not flushed unless it says so.
struct HostError {
    const char* name;
    const char* inject; // strace's -e inject
    const char* client; // a command on partition 1
    const char* said;   // in the client's output
    const char* log;    // in nbdkit's
    bool kept;          // the bytes written (0x5a) are in the image: the host's page cache
};

std::string case_name(const HostError& c) {
    return c.name;
}
void PrintTo(const HostError& c, std::ostream* out) {
    *out << case_name(c);
}

// Block 128 of partition 1 (byte 65536) is block 14528 of the unit, on a track without an
// alternate; block 0 of it is made from the parameter sector, which is read to make it.
const HostError kHostErrors[] = {
    {"ReadFails", "pread64:error=EIO", "qemu-io -f raw -c \"read 65536 4096\" \"$uri\"",
     "read failed: Input/output error",
     "block 14528 (cylinder 100, head 7) cannot be read: Input/output error", false},
    {"ReadIsNotPermitted", "pread64:error=EPERM", "qemu-io -f raw -c \"read 65536 512\" \"$uri\"",
     "read failed: Operation not permitted", "cannot be read: Operation not permitted", false},
    {"ReadOfAMadeBlockFails", "pread64:error=ENOMEM", "qemu-io -f raw -c \"read 0 512\" \"$uri\"",
     "read failed: Cannot allocate memory", "cannot be read: Cannot allocate memory", false},
    {"PartialBlockReadFails", "pread64:error=EIO",
     "PATH=/usr/bin:$PATH nbdsh -u \"$uri\" -c \"h.set_strict_mode(0)\" "
     "-c 'h.pread(3, 65636)' 2>&1",
     "nbd_pread: read: command failed: Input/output error", "cannot be read: Input/output error",
     false},
    {"WriteFindsTheDiskFull", "pwrite64:error=ENOSPC",
     "qemu-io -t writeback -f raw -c \"write -P 0x5a 65536 4096\" \"$uri\"",
     "write failed: No space left on device",
     "block 14528 (cylinder 100, head 7) cannot be written: No space left on device", false},
    {"WriteIsNotPermitted", "pwrite64:error=EPERM",
     "qemu-io -t writeback -f raw -c \"write -P 0x5a 65536 512\" \"$uri\"",
     "write failed: Operation not permitted", "cannot be written: Operation not permitted", false},
    {"WriteFails", "pwrite64:error=EIO",
     "qemu-io -t writeback -f raw -c \"write -P 0x5a 65536 512\" \"$uri\"",
     "write failed: Input/output error", "cannot be written: Input/output error", false},
    // What a write must read first: the FAT entry of its cluster (a cluster marked bad takes
    // no write), the rest of a block it writes part of (that read alone failing), what a
    // made block is made from.
    {"WriteCannotReadTheFat", "pread64:error=EIO",
     "qemu-io -t writeback -f raw -c \"write -P 0x5a 65536 512\" \"$uri\"",
     "write failed: Input/output error", "cannot be read: Input/output error", false},
    {"PartialBlockWriteCannotReadTheRest", "pread64:error=EIO:when=1",
     "PATH=/usr/bin:$PATH nbdsh -u \"$uri\" -c \"h.set_strict_mode(0)\" "
     "-c 'h.pwrite(b\"Z\" * 3, 65636)' 2>&1",
     "nbd_pwrite: write: command failed: Input/output error", "cannot be read: Input/output error",
     false},
    {"WriteOfAMadeBlockCannotMakeIt", "pread64:error=EIO",
     "qemu-io -t writeback -f raw -c \"write -P 0 0 512\" \"$uri\"",
     "write failed: Input/output error", "cannot be read: Input/output error", false},
    // The write is in the page cache; only the flush that would make it durable fails.
    {"FlushFails", "fsync:error=EIO", "", "nbd_flush: flush: command failed: Input/output error",
     "cannot be flushed: Input/output error", true},
    {"FlushFindsTheDiskFull", "fsync:error=ENOSPC", "",
     "nbd_flush: flush: command failed: No space left on device",
     "cannot be flushed: No space left on device", true},
    {"FlushIsNotPermitted", "fsync:error=EPERM", "",
     "nbd_flush: flush: command failed: Operation not permitted",
     "cannot be flushed: Operation not permitted", true},
    // A write with FUA is a write and a flush: it is not acknowledged when the flush fails.
    {"ForcedUnitAccessWriteFails", "fsync:error=EIO",
     "qemu-io -t writeback -f raw -c \"write -f -P 0x5a 65536 512\" \"$uri\"",
     "write failed: Input/output error", "cannot be flushed: Input/output error", true},
};

class HostErrors : public HostErrorServer, public ::testing::WithParamInterface<HostError> {};

TEST_P(HostErrors, ReachTheClientWithTheHostsErrno) {
    const HostError& c = GetParam();
    // A flush's failure is said by nbdsh alone (qemu-io's flush says nothing).
    std::string client =
        *c.client != 0 ? c.client : nbdsh("h.pwrite(b\"Z\" * 512, 65536)") + " -c 'h.flush()' 2>&1";
    auto result = serve_failing(c.inject, client);
    EXPECT_NE(result.out.find(c.said), std::string::npos) << result.out << result.err;
    EXPECT_NE(result.out.find("client=1"), std::string::npos) << result.out;
    std::string log = read_file(file("nbdkit.log"));
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    std::string written = image().substr(14528 * 512, 512);
    if (c.kept) {
        EXPECT_EQ(written, std::string(512, '\x5a'));
        before_.replace(14528 * 512, 512, written);
    }
    expect_unchanged();
}

INSTANTIATE_TEST_SUITE_P(Injected, HostErrors, ::testing::ValuesIn(kHostErrors),
                         testing_support::CaseName());

// Requests of part of a block, which qemu-io never makes (it aligns them to the view's
// block size) but the NBD library does once it is not strict: a write changes its own
// bytes and no other of the blocks it touches, a read gives them back.
TEST_F(ServedDrive, PartsOfBlocksAreWrittenAndReadByteForByte) {
    if (std::string missing = missing_program("nbdsh"); !missing.empty())
        GTEST_SKIP() << missing;
    auto result = serve(dir_.path(), "partition=1",
                        nbdsh("h.set_strict_mode(0)\n"
                              "h.pwrite(b\"abc\", 65636)\n"
                              "h.pwrite(b\"x\" * 600, 66536)\n"
                              "print(h.pread(3, 65636) == b\"abc\", "
                              "h.pread(600, 66536) == b\"x\" * 600)"));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "True True\n");
    // In the image: block 14528 of the unit is block 128 of the partition.
    before_.replace(14528 * 512 + 100, 3, "abc");
    before_.replace(14528 * 512 + 1000, 600, std::string(600, 'x'));
    expect_unchanged();
}

// Once a flush has failed, the host may have dropped the pages it could not write and
// call the next fsync a success: every later flush fails too, with the first cause, so that
// no write before it is ever reported as kept. Only the first fsync fails here, with a
// cause the later ones must give again (nbdkit's own is EIO).
TEST_F(HostErrorServer, AFailedFlushIsNeverFollowedByOneThatSucceeds) {
    auto result =
        serve_failing("fsync:error=ENOSPC:when=1", nbdsh("h.pwrite(b\"Z\" * 512, 65536)\n"
                                                         "try:\n"
                                                         "    h.flush()\n"
                                                         "except nbd.Error as e:\n"
                                                         "    print(\"first flush:\", e)\n"
                                                         "h.pwrite(b\"[\" * 512, 69632)\n"
                                                         "h.flush()\n"
                                                         "print(\"second flush kept\")"));
    EXPECT_NE(
        result.out.find("first flush: nbd_flush: flush: command failed: No space left on device"),
        std::string::npos)
        << result.out << result.err;
    EXPECT_EQ(result.out.find("second flush kept"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("nbd_flush: flush: command failed: No space left on device"),
              std::string::npos)
        << result.err;
    std::string log = read_file(file("nbdkit.log"));
    EXPECT_NE(log.find("an earlier flush failed (No space left on device)"), std::string::npos)
        << log;
}

// Drives that check finds faults in, each planted in a copy of its own (block N of the
// unit at byte N * 512 of the image: none of these lies on a track with an alternate).
struct PlantedFault {
    const char* name;
    size_t offset;
    std::string bytes;
    std::vector<size_t> copies; // further offsets that get the same bytes
};

std::string case_name(const PlantedFault& c) {
    return c.name;
}
void PrintTo(const PlantedFault& c, std::ostream* out) {
    *out << case_name(c);
}

const PlantedFault kPlantedFaults[] = {
    // Entry 100 of partition 2's second FAT differs from the first's.
    {"FatCopiesDiffer", (28800 + 2 + 32) * 512 + 150, "\x12", {}},
    {"ParameterSectorCopyDiffers", 14400 * 512 + 215, "\x01", {}},
    // Partition 1 starts a cylinder early in every copy of the parameter sector.
    {"OverlappingRecords", 197, std::string("\xC0\x37", 2), {14400 * 512 + 197, 28800 * 512 + 197}},
};

class FaultyDrives : public ServedDrive, public ::testing::WithParamInterface<PlantedFault> {};

// Neither the plugin nor mount serves a drive that check faults, whichever view is asked
// for: they say every line that check says, and the drive is left as it was.
TEST_P(FaultyDrives, AreNotServed) {
    const PlantedFault& c = GetParam();
    patch_file(file(kDrive), c.offset, c.bytes);
    for (size_t at : c.copies)
        patch_file(file(kDrive), at, c.bytes);
    before_ = image();
    auto check = image_tool({"check", kDrive}, dir_.path());
    ASSERT_EQ(check.status, 1) << check.out;
    std::vector<std::string> found = testing_support::lines_of(check.out);
    ASSERT_FALSE(found.empty());
    for (std::string args : {"partition=0", "disk=mbr"}) {
        auto result = serve(dir_.path(), args, "echo served");
        EXPECT_NE(result.status, 0) << args;
        EXPECT_EQ(result.out.find("served"), std::string::npos) << args;
        for (const std::string& line : found)
            EXPECT_NE(result.err.find(line), std::string::npos) << args << ": " << line << "\n"
                                                                << result.err;
        EXPECT_NE(result.err.find("not served"), std::string::npos) << result.err;
    }
    std::filesystem::create_directory(file("m"));
    auto mounted = image_tool({"mount", kDrive, "m"}, dir_.path());
    EXPECT_EQ(mounted.status, 65) << mounted.err;
    for (const std::string& line : found)
        EXPECT_NE(mounted.err.find(line), std::string::npos) << line << "\n" << mounted.err;
    EXPECT_NE(shell("mountpoint -q m", dir_.path()).status, 0) << "mounted";
    expect_unchanged();
}

INSTANTIATE_TEST_SUITE_P(Planted, FaultyDrives, ::testing::ValuesIn(kPlantedFaults),
                         testing_support::CaseName());

TEST(ServedDiskOf256ByteSectors, IsRefused) {
    SKIP_WITHOUT_PLUGIN();
    TempDir dir;
    const DriveCase& c = testing_support::drive_case("FivePartitions256ByteSectors");
    ASSERT_EQ(c.sector_size, 256);
    ASSERT_EQ(testing_support::prepare_drive(dir.path(), c.options, c.answers).status, 0);
    auto result = serve(dir.path(), "disk=mbr", "echo served");
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find("an MBR disk image has 512-byte sectors"), std::string::npos)
        << result.err;
}

// A drive with a bad track that got no alternate (track 20 of a 40x1 drive, blocks
// 360-377, its clusters marked bad): its blocks and every cluster the FAT marks bad take
// no write.
TEST(ServedBadClusters, TakeNoWrite) {
    SKIP_WITHOUT_PLUGIN();
    TempDir dir;
    const DriveCase& c = testing_support::drive_case("OneHeadBadTrackWithoutAlternate");
    ASSERT_TRUE(c.bad_clusters);
    ASSERT_EQ(testing_support::prepare_drive(dir.path(), c.options, c.answers).status, 0);
    std::string before = read_file(dir.file(kDrive));
    auto track = serve(dir.path(), "", qemu_io("-c \"write -P 0x44 184320 512\""));
    EXPECT_NE(track.out.find("Input/output error"), std::string::npos) << track.out;
    EXPECT_NE(track.err.find("has no alternate"), std::string::npos) << track.err;

    // The bad track's clusters 19 and 20 (bytes 28-31 of the first FAT) freed: check
    // would then fault the drive, so the write is refused whole.
    auto freed = serve(dir.path(), "", qemu_io("-c \"write -P 0 1052 4\""));
    EXPECT_NE(freed.out.find("Input/output error"), std::string::npos) << freed.out;
    EXPECT_NE(freed.err.find("the write would leave partition 0: cluster 19 lies on a bad track"),
              std::string::npos)
        << freed.err;
    EXPECT_TRUE(read_file(dir.file(kDrive)) == before) << "the FAT changed";

    // Clusters 10 and 11 marked bad through the view itself (their FAT entries: bytes 15 to
    // 17 of the first FAT, at block 2; 11's is the odd one, in the high half of byte 16 and
    // in byte 17), then written.
    json partition = drive_info(dir.path())["partitions"][0];
    unsigned data_start = partition["data_start"], per_cluster = partition["sectors_per_cluster"];
    std::string cluster10 = std::to_string((data_start + 8 * per_cluster) * 512);
    std::string cluster11 = std::to_string((data_start + 9 * per_cluster) * 512);
    auto marked = serve(dir.path(), "",
                        qemu_io("-c \"write -P 0xf7 1039 1\" -c \"write -P 0x7f 1040 1\" "
                                "-c \"write -P 0xff 1041 1\" -c \"write -P 0x55 " +
                                cluster10 + " 512\" -c \"write -P 0x55 " + cluster11 + " 512\""));
    EXPECT_NE(marked.out.find("Input/output error"), std::string::npos) << marked.out;
    EXPECT_NE(marked.err.find("cluster 10, which the FAT marks bad"), std::string::npos)
        << marked.err;
    EXPECT_NE(marked.err.find("cluster 11, which the FAT marks bad"), std::string::npos)
        << marked.err;
    std::string after = read_file(dir.file(kDrive));
    EXPECT_EQ(after.substr(1024, 15), before.substr(1024, 15));
    EXPECT_EQ(after.substr(1039, 3), "\xf7\x7f\xff");
    EXPECT_TRUE(after.substr(1042) == before.substr(1042)) << "a cluster was written";
}

// nbdfuse turns a served partition into a file that mtools writes a file into.
TEST_F(ServedDrive, MtoolsWriteThroughNbdfuse) {
    if (std::string why = testing_support::fuse_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    if (std::string why = missing_program("nbdfuse"); !why.empty())
        GTEST_SKIP() << why;
    std::filesystem::create_directory(file("m"));
    std::string served = std::string("[ ") + VM7400_NBDKIT_ENV + " nbdkit " + VM7400_NBDKIT_PLUGIN +
                         " " + file(kDrive) + " partition=1 ]";
    auto result =
        shell("echo 'written live' >notes.txt; "
              "nbdfuse -P nbdfuse.pid m/p1.img " +
                  served +
                  " >nbdfuse.log 2>&1 & "
                  "for i in $(seq 600); do [ -s nbdfuse.pid ] && break; sleep 0.05; done; "
                  "mcopy -i m/p1.img notes.txt ::NOTES.TXT && mdir -i m/p1.img ::; "
                  "echo mcopy=$?; fusermount3 -u m; wait",
              dir_.path());
    ASSERT_NE(result.out.find("mcopy=0"), std::string::npos) << result.out << result.err;
    // nbdkit ends with nbdfuse; the drive is free once it has.
    auto exported = shell("IMG='" + testing_support::image_tool_binary() +
                              "'; for i in $(seq 600); do \"$IMG\" export " + kDrive +
                              " 1 p1.img 2>/dev/null && break; sleep 0.05; done; "
                              "mtype -i p1.img ::NOTES.TXT",
                          dir_.path());
    EXPECT_EQ(exported.out, "written live\n") << exported.err;
    EXPECT_EQ(image_tool({"check", kDrive}, dir_.path()).status, 0);
}

} // namespace
