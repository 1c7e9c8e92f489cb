// Writes through the drive's real servers, as their clients see them: random, seeded
// sessions on random drives (as many as VM7400_CAMPAIGN_CLIENT_CASES says, four when it says
// nothing), each one server and one view of the drive:
//   - nbdkit with the plugin, written by the NBD library's own client (its Python
//     bindings): random blocks, FAT sectors, directory sectors, a bad track's FAT entries
//     cleared;
//   - vm7400img mount through the kernel's FUSE: the same written by dd into a partition's
//     file or the disk's, or mtools copying, deleting and making directories in a
//     partition's volume.
// Each session ends as a user ends it (the client's disconnect; fusermount3 -u and the
// server's letting go), and then:
//   - vm7400img check finds no fault that is not a FAT writer's work in progress (none at
//     all after a session of mtools commands that were all kept, on a drive check passed);
//   - every write the client was told is kept is on the drive, read back through the
//     image (export), and a refused write changed nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "reliability/random_drive.h"
#include "support/campaign_report.h"
#include "support/image_tool.h"
#include "support/process.h"
#include "support/test_run.h"
#include "unit/prepared_unit.h"
#include "unit/unit_validator.h"

namespace {

using testing_support::image_tool;
using testing_support::make_random_drive;
using testing_support::missing_program;
using testing_support::pick;
using testing_support::RandomWrite;
using testing_support::read_file;
using testing_support::shell;
using testing_support::TempDir;

long client_cases(long otherwise) {
    const char* text = std::getenv("VM7400_CAMPAIGN_CLIENT_CASES");
    return text != nullptr ? std::strtol(text, nullptr, 10) : otherwise;
}

enum class Server { Nbd, Mount };

// Why a server and its clients cannot be tried here, empty if they can.
std::string unavailable(Server server) {
    if (server == Server::Nbd) {
        if (std::string(VM7400_NBDKIT_PLUGIN).empty())
            return "nbdkit-vm7400-plugin is not built";
        if (std::string why = missing_program("nbdkit"); !why.empty())
            return why;
        if (shell("/usr/bin/python3 -c 'import nbd'", "/").status != 0)
            return "the NBD library's Python bindings are not installed (python3-libnbd)";
        return "";
    }
    if (std::string why = testing_support::fuse_unavailable(); !why.empty())
        return why;
    for (const char* tool : {"mcopy", "mdel", "mmd", "mdir", "dd", "flock", "mountpoint"})
        if (std::string why = missing_program(tool); !why.empty())
            return why;
    return "";
}

// The client of the NBD library, as a block device's user writes: each line of the list
// ("OFFSET FILE") is one write of the file's bytes, sent as a block device's client sends
// it, the blocks it touches read, changed and written whole in one request (in the server's
// smallest block size). It prints "kept" or "refused" for each as the server answered, then
// flushes.
const char kNbdClient[] = R"(import nbd, sys
h = nbd.NBD()
h.connect_uri(sys.argv[1])
block = max(1, h.get_block_size(nbd.SIZE_MINIMUM))
for line in open(sys.argv[2]):
    offset, name = line.split()
    offset = int(offset)
    data = open(name, "rb").read()
    first = offset // block * block
    end = -(-(offset + len(data)) // block) * block
    try:
        whole = bytearray(h.pread(end - first, first))
        whole[offset - first:offset - first + len(data)] = data
        h.pwrite(bytes(whole), first)
        print("kept", flush=True)
    except nbd.Error as e:
        print("refused", e, flush=True)
h.flush()
h.shutdown()
print("flushed")
)";

// What a session knows of the drive before it starts.
struct DriveState {
    uint32_t sector_size = 512;
    int last_partition = 0;
    std::vector<img::PartitionRecord> records;
    std::map<int, std::vector<uint16_t>> bad_clusters; // by partition
    bool clean = false;                                // check passes
};

// The drive's layout, and whether it has faults: those of check, and of them the ones that
// are not a FAT writer's work in progress (in *real). The drive is let go at the end.
bool look_at(const std::string& dir, DriveState* state, std::vector<std::string>* real,
             std::string* error) {
    img::Failure failure;
    auto unit = img::PreparedUnit::open(dir + "/d.img", sim::Access::Read, &failure);
    if (!unit) {
        *error = failure.message;
        return false;
    }
    state->sector_size = unit->drive().geometry().sector_size;
    state->last_partition = unit->layout().last_partition;
    state->records = unit->layout().partitions;
    state->bad_clusters.clear();
    for (const img::PartitionRecord& record : state->records)
        state->bad_clusters[record.index] = unit->bad_clusters(record);
    img::UnitFindings findings = img::validate_unit(*unit);
    state->clean = findings.faults.empty() && !findings.io_error();
    real->clear();
    for (const std::string& e : findings.read_errors)
        real->push_back("cannot read: " + e);
    for (const img::Problem& p : findings.faults)
        if (!p.unfinished)
            real->push_back(p.text);
    return true;
}

const img::PartitionRecord* record_of(const DriveState& state, int index) {
    for (const img::PartitionRecord& record : state.records)
        if (record.index == index)
            return &record;
    return nullptr;
}

std::string mount_file(int index) {
    return index < 0 ? "disk.img" : "p" + std::to_string(index) + ".img";
}

// What the image holds of the view, read back by export.
bool read_back(const std::string& dir, int index, std::string* bytes, std::string* error) {
    std::vector<std::string> args = {"export", "d.img"};
    if (index < 0)
        args.push_back("--all");
    else
        args.push_back(std::to_string(index));
    args.push_back("back.img");
    auto exported = image_tool(args, dir);
    if (exported.status != 0) {
        *error = "export: " + exported.err;
        return false;
    }
    *bytes = read_file(dir + "/back.img");
    std::filesystem::remove(dir + "/back.img");
    return true;
}

// One random write into the view: anywhere, or (in a partition) a FAT sector, a
// directory sector, or the FAT entry of a bad track's cluster cleared.
RandomWrite random_client_write(std::mt19937& random, const DriveState& state, int index,
                                uint64_t size) {
    const img::PartitionRecord* record = index < 0 ? nullptr : record_of(state, index);
    uint32_t block = state.sector_size;
    int kind = record == nullptr ? 0 : pick(random, 0, 5);
    RandomWrite write;
    auto fill = [&](size_t length) {
        write.bytes.resize(length);
        int style = pick(random, 0, 2);
        for (uint8_t& b : write.bytes)
            b = style == 0 ? 0 : style == 1 ? 0xFF : static_cast<uint8_t>(pick(random, 0, 255));
    };
    uint32_t copy =
        record == nullptr ? 0 : static_cast<uint32_t>(pick(random, 0, record->fat_count - 1));
    uint64_t fat = record == nullptr
                       ? 0
                       : uint64_t{record->fat_start() + copy * record->sectors_per_fat} * block;
    if (kind == 1 && record->sectors_per_fat > 0) { // a whole sector of a FAT copy
        write.offset = fat + uint64_t{block} * static_cast<uint32_t>(
                                                   pick(random, 0, record->sectors_per_fat - 1));
        fill(block);
    } else if (kind == 2) { // a FAT copy's entries 0 and 1, the media descriptor's marks
        write.offset = fat + static_cast<uint64_t>(pick(random, 0, 2));
        fill(static_cast<size_t>(pick(random, 1, 3)));
    } else if (kind == 3 && record->root_sectors() > 0) { // a directory sector
        uint32_t sector = record->root_start() +
                          static_cast<uint32_t>(pick(random, 0, record->root_sectors() - 1));
        write.offset = uint64_t{sector} * block;
        fill(block);
    } else if (kind == 4 && !state.bad_clusters.at(index).empty()) {
        // A bad track's cluster made free in one FAT copy: its 12-bit entry and the next.
        const std::vector<uint16_t>& bad = state.bad_clusters.at(index);
        uint16_t cluster = bad[static_cast<size_t>(pick(random, 0, int(bad.size()) - 1))];
        write.offset = fat + cluster * 3u / 2;
        write.bytes.assign(2, 0);
    } else {
        return testing_support::random_write(random, block, size, index < 0);
    }
    if (write.offset + write.bytes.size() > size)
        return testing_support::random_write(random, block, size, index < 0);
    return write;
}

// A block of the view that the server makes rather than keeps: a partition's boot sector
// (its label and serial number follow the root directory's label entry) or, on the disk,
// the MBR and the blocks that end as a boot sector does.
bool made_block(const std::string& before, int index, uint32_t block, uint64_t number) {
    if (number == 0)
        return true;
    uint64_t end = (number + 1) * block;
    return index < 0 && end <= before.size() && static_cast<uint8_t>(before[end - 2]) == 0x55 &&
           static_cast<uint8_t>(before[end - 1]) == 0xAA;
}

// Bytes of [offset, offset + length) that differ between a and b, made blocks aside.
bool differs(const std::string& a, const std::string& b, const std::string& before, int index,
             uint32_t block, uint64_t offset, uint64_t length) {
    for (uint64_t at = offset; at < offset + length; ++at)
        if (a[at] != b[at] && !made_block(before, index, block, at / block))
            return true;
    return false;
}

// The mount at m/ taken down as a user does (fusermount3 -u); the server lets the drive go
// a moment later, which the next look at the drive is sure of once flock(1) gets the
// image's lock.
bool unmount(const std::string& dir, const std::string& what) {
    auto down = shell("fusermount3 -u m && for i in $(seq 1500); do flock -n d.img true && "
                      "exit 0; sleep 0.02; done; exit 1",
                      dir);
    if (down.status != 0)
        ADD_FAILURE() << what << ": the drive is still held: " << down.err;
    return down.status == 0;
}

struct Figures {
    long writes = 0, faulty = 0, kept = 0, lost = 0;
};

// A session of raw writes: each write kept is in the image afterwards, each refused one
// changed nothing that no kept write covers.
void raw_session(std::mt19937& random, const std::string& dir, const DriveState& state,
                 Server server, int index, const std::string& what, Figures* figures) {
    std::string before, error;
    ASSERT_TRUE(read_back(dir, index, &before, &error)) << what << ": " << error;
    ASSERT_FALSE(before.empty()) << what;
    std::vector<RandomWrite> writes(static_cast<size_t>(pick(random, 4, 16)));
    std::ostringstream list, script;
    for (size_t i = 0; i < writes.size(); ++i) {
        writes[i] = random_client_write(random, state, index, before.size());
        std::string name = "w" + std::to_string(i) + ".bin";
        std::ofstream(dir + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(writes[i].bytes.data()),
                   static_cast<std::streamsize>(writes[i].bytes.size()));
        list << writes[i].offset << " " << name << "\n";
        script << "if dd if=" << name << " of=m/" << mount_file(index)
               << " bs=" << writes[i].bytes.size()
               << " count=1 iflag=fullblock oflag=seek_bytes conv=notrunc,fsync status=none seek="
               << writes[i].offset << " 2>/dev/null; then echo kept; else echo refused; fi\n";
    }
    std::string answers;
    if (server == Server::Nbd) {
        std::ofstream(dir + "/writes.txt") << list.str();
        std::ofstream(dir + "/client.py") << kNbdClient;
        std::string view = index < 0 ? "disk=mbr" : "partition=" + std::to_string(index);
        auto run = shell(std::string(VM7400_NBDKIT_ENV) + " nbdkit -U - " + VM7400_NBDKIT_PLUGIN +
                             " drive=d.img " + view +
                             " --run 'unset LD_PRELOAD ASAN_OPTIONS; /usr/bin/python3 client.py "
                             "\"$uri\" writes.txt'",
                         dir);
        answers = run.out;
        if (answers.find("flushed\n") == std::string::npos) {
            ADD_FAILURE() << what << ": the session did not end with its flush (status "
                          << run.status << ")\n"
                          << run.out << run.err;
            ++figures->faulty;
            return;
        }
    } else {
        auto mounted = image_tool({"mount", "d.img", "m"}, dir);
        ASSERT_EQ(mounted.status, 0) << what << ": " << mounted.err;
        auto run = shell(script.str(), dir);
        answers = run.out;
        ASSERT_TRUE(unmount(dir, what));
    }
    std::vector<std::string> told = testing_support::lines_of(answers);
    std::string after;
    ASSERT_TRUE(read_back(dir, index, &after, &error)) << what << ": " << error;
    ASSERT_EQ(after.size(), before.size()) << what;
    std::string model = before;
    std::vector<bool> kept(writes.size(), false);
    for (size_t i = 0; i < writes.size(); ++i) {
        ++figures->writes;
        kept[i] = i < told.size() && told[i] == "kept";
        if (kept[i]) {
            ++figures->kept;
            model.replace(writes[i].offset, writes[i].bytes.size(),
                          reinterpret_cast<const char*>(writes[i].bytes.data()),
                          writes[i].bytes.size());
        }
    }
    for (size_t i = 0; i < writes.size(); ++i) {
        const RandomWrite& w = writes[i];
        if (!differs(after, model, before, index, state.sector_size, w.offset, w.bytes.size()))
            continue;
        ++figures->lost;
        ADD_FAILURE() << what << ": write " << i << " of " << w.bytes.size() << " bytes at "
                      << w.offset
                      << (kept[i] ? ", kept, is not on the drive"
                                  : ", refused, "
                                    "changed the drive");
    }
}

// A session of mtools commands on a partition's file of the mount: each command kept is in
// the image afterwards (a file copied in reads back as it was, one deleted is gone, a
// directory made is there). The session stops at the first command refused: a FAT writer
// cut short leaves its work unfinished, and what it does next is its own affair.
void file_session(std::mt19937& random, const std::string& dir, int index, const std::string& what,
                  Figures* figures, bool* all_kept) {
    const std::string image = "m/" + mount_file(index);
    std::map<std::string, std::string> files; // name on the volume: contents
    std::set<std::string> gone, directories;
    auto mounted = image_tool({"mount", "d.img", "m"}, dir);
    ASSERT_EQ(mounted.status, 0) << what << ": " << mounted.err;
    *all_kept = true;
    int commands = pick(random, 3, 10);
    const char* names[] = {"A.TXT", "B.BIN", "C", "D1/E.TXT", "D1/F"};
    for (int c = 0; c < commands && *all_kept; ++c) {
        std::string command, name = names[pick(random, 0, 4)];
        int kind = pick(random, 0, 3);
        bool in_d1 = name.rfind("D1/", 0) == 0;
        if (kind == 3 && directories.count("D1") == 0) {
            // Made unless an earlier session made it.
            command = "mdir -i " + image + " ::D1 >/dev/null 2>&1 || mmd -i " + image + " ::D1";
            name = "D1";
        } else if (kind == 2 && !files.empty()) {
            name = files.begin()->first;
            command = "mdel -i " + image + " ::" + name;
        } else {
            if (in_d1 && directories.count("D1") == 0)
                name = name.substr(3);
            std::string contents(static_cast<size_t>(pick(random, 0, 20000)), '\0');
            for (char& b : contents)
                b = static_cast<char>(pick(random, 0, 255));
            std::ofstream(dir + "/f.bin", std::ios::binary) << contents;
            command = "mcopy -o -i " + image + " f.bin ::" + name;
            kind = 0;
            files[name] = contents; // taken back below when refused
        }
        ++figures->writes;
        auto run = shell(command + " </dev/null", dir);
        if (run.status != 0) {
            *all_kept = false;
            files.erase(name);
            gone.erase(name);
            directories.erase(name);
            break;
        }
        ++figures->kept;
        if (kind == 3) {
            directories.insert(name);
        } else if (kind == 2) {
            files.erase(name);
            gone.insert(name);
        } else {
            gone.erase(name);
        }
    }
    ASSERT_TRUE(unmount(dir, what));
    std::string back, error;
    ASSERT_TRUE(read_back(dir, index, &back, &error)) << what << ": " << error;
    std::ofstream(dir + "/back.img", std::ios::binary) << back;
    for (const auto& [name, contents] : files) {
        auto copied = shell("mcopy -n -i back.img ::" + name + " out.bin", dir);
        if (copied.status == 0 && read_file(dir + "/out.bin") == contents)
            continue;
        ++figures->lost;
        ADD_FAILURE() << what << ": " << name << ", copied in, does not read back: " << copied.err;
    }
    for (const std::string& name : gone)
        if (shell("mdir -i back.img ::" + name, dir).status == 0) {
            ++figures->lost;
            ADD_FAILURE() << what << ": " << name << ", deleted, is still there";
        }
    for (const std::string& name : directories)
        if (shell("mdir -i back.img ::" + name, dir).status != 0) {
            ++figures->lost;
            ADD_FAILURE() << what << ": the directory " << name << ", made, is not there";
        }
    std::filesystem::remove(dir + "/back.img");
}

TEST(ClientWrites, NoWriteThroughARealServerLeavesAFaultOrIsLost) {
    std::vector<Server> servers;
    std::string why;
    for (Server server : {Server::Nbd, Server::Mount}) {
        std::string missing = unavailable(server);
        if (missing.empty())
            servers.push_back(server);
        else
            why += (why.empty() ? "" : "; ") + missing;
    }
    if (servers.empty())
        GTEST_SKIP() << why;
    long count = client_cases(4);
    std::mt19937 random(static_cast<unsigned>(testing_support::campaign_cases() + 7434));
    Figures figures;
    for (long i = 0; i < count; ++i) {
        TempDir dir;
        std::filesystem::create_directory(dir.file("m"));
        testing_support::MadeDrive m =
            make_random_drive(random, dir.path(), dir.file("d.img"), true, 160);
        if (m.run.status != 0)
            continue; // a drive the batch mode could not make whole (said elsewhere)
        DriveState state;
        std::vector<std::string> real;
        std::string error;
        ASSERT_TRUE(look_at(dir.path(), &state, &real, &error)) << m.options << ": " << error;
        if (!state.clean)
            continue; // a fresh drive check faults: the property of fresh drives says so
        int sessions = pick(random, 2, 4);
        for (int s = 0; s < sessions; ++s) {
            // The servers in turn, from one drive to the next and one session to the next.
            Server server = servers[static_cast<size_t>(i + s) % servers.size()];
            // Half the sessions of the mount on a drive of 512-byte sectors that check passes
            // are mtools commands in a partition; the others write a view raw, the disk
            // among them where the drive has one (512-byte sectors).
            bool files = server == Server::Mount && state.sector_size == 512 && state.clean &&
                         pick(random, 0, 1) == 0;
            int index =
                pick(random, state.sector_size == 512 && !files ? -1 : 0, state.last_partition);
            std::string what =
                "case " + std::to_string(i) + ":" + m.options + ", session " + std::to_string(s) +
                (server == Server::Nbd ? " (nbdkit, " : " (mount, ") +
                (index < 0 ? std::string("the disk") : "partition " + std::to_string(index)) +
                (files ? ", mtools)" : ")");
            bool strict = false;
            long lost = figures.lost, faulty = figures.faulty;
            if (files) {
                bool all_kept = false;
                file_session(random, dir.path(), index, what, &figures, &all_kept);
                strict = all_kept;
            } else {
                raw_session(random, dir.path(), state, server, index, what, &figures);
            }
            if (testing::Test::HasFatalFailure())
                return;
            // The judge: check, as a user runs it; of its faults, those a FAT writer leaves
            // between two of its writes are let pass after raw writes.
            auto checked = image_tool({"check", "d.img"}, dir.path());
            ASSERT_TRUE(look_at(dir.path(), &state, &real, &error)) << what << ": " << error;
            EXPECT_EQ(checked.status == 0, state.clean)
                << what << ": " << checked.out << checked.err;
            if (checked.status != 0 && (strict || !real.empty())) {
                ++figures.faulty;
                ADD_FAILURE() << what << ": check says\n" << checked.out << checked.err;
            }
            if (figures.faulty != faulty || figures.lost != lost)
                break; // the later sessions would find the same
            // A FAT writer's work left unfinished: the servers serve no drive check faults.
            if (!state.clean)
                break;
        }
    }
    testing_support::report_figure("client-writes", figures.writes, figures.faulty);
    testing_support::report_figure("client-lost", figures.kept, figures.lost);
}

} // namespace
