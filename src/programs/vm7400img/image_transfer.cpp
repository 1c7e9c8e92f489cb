#include "programs/vm7400img/image_transfer.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "files/file_identity.h"
#include "files/file_names.h"
#include "files/file_rules.h"
#include "files/size_limit.h"
#include "programs/vm7400img/held_signals.h"
#include "unit/surface_map.h"
#include "unit/unit_validator.h"
#include "unit/unit_view.h"

namespace img {

namespace {

int fail(const Failure& failure) {
    std::fprintf(stderr, "vm7400img: %s\n", failure.message.c_str());
    return failure.status;
}

int fail(int status, const std::string& message) {
    return fail(Failure{status, message});
}

// The whole of `bytes` at OUT, or nothing changed there.
int write_output(files::OutputFile& out, const std::vector<uint8_t>& bytes) {
    SignalsHeld held;
    std::string error;
    if (!out.write(bytes.data(), bytes.size(), &error))
        return fail(kExitIo, error);
    return 0;
}

// The first of `faults` as the one line a refusal gives, with how many more there are.
Failure refusal(PreparedUnit& unit, const std::vector<Problem>& faults, const std::string& what) {
    std::string line = files::quoted(unit.drive().path()) + ": " + faults.front().text;
    if (faults.size() > 1)
        line += " (and " + std::to_string(faults.size() - 1) + " more, see check)";
    return {kExitData, line + "; " + what};
}

void note_cluster_size(const PartitionRecord& record) {
    unsigned n = record.sectors_per_cluster;
    if ((n & (n - 1)) != 0)
        std::fprintf(stderr,
                     "vm7400img: note: partition %d has %u sectors a cluster, not a power of "
                     "two; the Linux kernel and other FAT readers may refuse it\n",
                     record.index, n);
}

// The whole of a view, as its reader would see it at this moment.
int write_view(std::unique_ptr<UnitView> view, const Failure& failure, files::OutputFile& out) {
    if (!view)
        return fail(failure);
    std::vector<uint8_t> bytes(view->size());
    std::string error;
    if (!view->read(0, bytes.size(), bytes.data(), &error))
        return fail(kExitIo, error);
    return write_output(out, bytes);
}

} // namespace

int export_partition(PreparedUnit& unit, int partition, files::OutputFile& out) {
    Failure failure;
    if (unit.usable_record(partition, &failure) == nullptr)
        return fail(failure);
    // A volume whose place on the unit is in doubt would carry another's blocks; an
    // unsound volume is exported as it is, for a FAT checker to mend. A partition never
    // made holds no volume at all, only what the format left there. Its system area tells
    // that; the export's own read below meets any sector the host cannot read.
    UnitFindings findings = validate_unit(unit, partition, true, false);
    std::vector<Problem> faults = findings.layout_faults(partition);
    if (!faults.empty())
        return fail(refusal(unit, faults, "nothing was exported"));
    if (findings.io_error())
        return fail(kExitIo, findings.read_errors.front());
    if (!findings.views.empty() && !findings.views.front().made)
        return fail({kExitData, files::quoted(unit.drive().path()) + ": partition " +
                                    std::to_string(partition) +
                                    ": not made: it holds no volume; nothing was exported"});
    std::unique_ptr<UnitView> view = UnitView::partition(unit, partition, &failure);
    if (view)
        note_cluster_size(unit.layout().partitions[static_cast<size_t>(partition)]);
    return write_view(std::move(view), failure, out);
}

int map_unit(PreparedUnit& unit, files::OutputFile& out) {
    SurfaceMap map =
        map_of_drive(unit.drive(), readable_layout(unit.layout(), unit.unit().geometry()));
    std::string svg = render_svg(map, unit.drive().path());
    return write_output(out, std::vector<uint8_t>(svg.begin(), svg.end()));
}

int export_unit(PreparedUnit& unit, files::OutputFile& out, int active) {
    Failure failure;
    const UnitLayout& layout = unit.layout();
    for (int i = 0; i <= (layout.valid ? layout.last_partition : 0); ++i)
        if (unit.usable_record(i, &failure) == nullptr)
            return fail(failure);
    std::vector<Problem> faults = validate_unit(unit, -1, false).layout_faults(-1);
    if (!faults.empty())
        return fail(refusal(unit, faults, "nothing was exported"));
    std::unique_ptr<UnitView> view = UnitView::disk(unit, &failure, active);
    if (view)
        for (const PartitionRecord& record : unit.layout().partitions)
            note_cluster_size(record);
    return write_view(std::move(view), failure, out);
}

namespace {

uint16_t word(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

// The first difference between the image's parameter block and the partition's record,
// empty when they agree.
std::string geometry_difference(const uint8_t* boot, const PartitionRecord& r) {
    uint32_t total = word(boot + 19);
    if (total == 0)
        total = static_cast<uint32_t>(word(boot + 32) | uint32_t{word(boot + 34)} << 16);
    struct Field {
        const char* what;
        uint32_t image, partition;
    } fields[] = {
        {"bytes per sector", word(boot + 11), r.bytes_per_sector},
        {"total sectors", total, r.total_sectors},
        {"sectors per cluster", boot[13], r.sectors_per_cluster},
        {"reserved sectors", word(boot + 14), r.reserved_sectors},
        {"FATs", boot[16], r.fat_count},
        {"root directory entries", word(boot + 17), r.root_entries},
        {"sectors per FAT", word(boot + 22), r.sectors_per_fat},
        {"as the media descriptor", boot[21], r.media},
    };
    for (const Field& f : fields)
        if (f.image != f.partition)
            return std::to_string(f.image) + " " + f.what + ", the partition has " +
                   std::to_string(f.partition);
    return "";
}

} // namespace

bool read_input(const std::string& path, size_t expected, std::vector<uint8_t>* bytes,
                Failure* failure, const char* holder) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *failure = {kExitIo, files::quoted(path) + ": " + std::strerror(errno)};
        return false;
    }
    struct stat info {};
    bool ok = false;
    if (::fstat(fd, &info) != 0) {
        *failure = {kExitIo, files::quoted(path) + ": " + std::strerror(errno)};
    } else if (!S_ISREG(info.st_mode)) {
        *failure = {kExitUsage, files::quoted(path) + ": not a regular file"};
    } else if (static_cast<uint64_t>(info.st_size) != expected) {
        *failure = {kExitData, files::quoted(path) + ": " + std::to_string(info.st_size) +
                                   " bytes, " + holder + " holds " + std::to_string(expected) +
                                   "; nothing was written"};
    } else {
        bytes->resize(expected);
        errno = 0;
        ok = files::read_all(fd, bytes->data(), expected, 0);
        if (!ok)
            *failure = {kExitIo, files::quoted(path) + ": cannot be read: " +
                                     std::strerror(errno != 0 ? errno : EIO)};
    }
    ::close(fd);
    return ok;
}

bool import_may_write(PreparedUnit& unit, const std::vector<int>& replaced,
                      const std::string& in_path, Failure* failure) {
    // The drive is written through only when it passes every check that `check` makes,
    // but for what the import replaces: the volumes of the partitions written, as a killed
    // import or a FAT writer stopped halfway leaves them.
    UnitFindings findings = validate_unit(unit);
    if (findings.io_error()) {
        *failure = {kExitIo, findings.read_errors.front() + "; nothing was written"};
        return false;
    }
    std::vector<Problem> faults;
    for (const Problem& p : findings.faults)
        if (!(p.volume &&
              std::find(replaced.begin(), replaced.end(), p.partition) != replaced.end()))
            faults.push_back(p);
    if (!faults.empty()) {
        *failure = refusal(unit, faults, "nothing was written");
        return false;
    }
    return input_is_no_drive_file(unit, in_path, failure);
}

bool input_is_no_drive_file(PreparedUnit& unit, const std::string& path, Failure* failure) {
    files::GuardedFiles drive_files;
    drive_files.add(unit.drive().path(), "the drive itself");
    drive_files.add(sim::DriveImage::description_path(unit.drive().path()),
                    "the drive's description");
    if (const files::GuardedFile* file = drive_files.match(files::identify(path))) {
        *failure = {kExitUsage, files::quoted(path) + ": is " + file->what};
        return false;
    }
    return true;
}

bool check_partition_image(PreparedUnit& unit, const PartitionRecord& record,
                           const std::string& shown, ImportPlan* plan, Failure* failure) {
    auto refuse = [&](int status, const std::string& message) {
        *failure = {status, message};
        return false;
    };
    uint32_t bps = record.bytes_per_sector;
    std::vector<uint8_t>& image = plan->image;
    std::string difference = geometry_difference(image.data(), record);
    if (!difference.empty())
        return refuse(kExitData, shown + ": " + difference + "; nothing was written");
    // The drive's bad clusters stay bad: marked in its FAT, or on a track without an
    // alternate. The image may leave them free (they are marked) but not use them.
    std::vector<uint8_t> current;
    if (!unit.read_volume(record, &current, failure))
        return false;
    const uint8_t* drive_fat = current.data() + size_t{record.fat_start()} * bps;
    std::vector<uint16_t> bad = unit.bad_clusters(record);
    for (uint32_t c = 2; c <= record.clusters() + 1; ++c)
        if (fat_entry(drive_fat, c) == kBadCluster)
            bad.push_back(static_cast<uint16_t>(c));
    size_t fat_bytes = size_t{record.sectors_per_fat} * bps;
    for (uint16_t c : bad) {
        uint8_t* first_fat = image.data() + size_t{record.fat_start()} * bps;
        uint16_t value = fat_entry(first_fat, c);
        if (value == kBadCluster)
            continue;
        if (value != kFreeCluster)
            return refuse(kExitData, shown + ": cluster " + std::to_string(c) +
                                         " holds data, but it is bad on the drive; nothing was "
                                         "written");
        for (uint32_t copy = 0; copy < record.fat_count; ++copy)
            set_fat_entry(first_fat + copy * fat_bytes, c, kBadCluster);
    }
    VolumeReport report = examine_volume(image.data(), record, bad);
    if (!report.problems.empty()) {
        for (const std::string& line : report.problems)
            std::fprintf(stderr, "vm7400img: %s: %s\n", shown.c_str(), line.c_str());
        return refuse(kExitData, shown + ": the volume is not sound; nothing was written");
    }
    // The drive as the import leaves it: the unit's parameter sector in the partition's
    // first block, every other block from the image; checked as `check` checks it.
    PendingBlocks pending;
    pending[record.start_block] = unit.parameter_sector().data();
    for (uint32_t b = 1; b < record.total_sectors; ++b)
        pending[record.start_block + b] = image.data() + size_t{b} * bps;
    UnitFindings after;
    {
        PendingState state(unit.unit(), pending);
        after = validate_unit(unit, record.index);
    }
    if (after.io_error())
        return refuse(kExitIo, after.read_errors.front() + "; nothing was written");
    if (!after.faults.empty()) {
        *failure = refusal(unit, after.faults, "the import would leave it; nothing was written");
        return false;
    }
    plan->record = &record;
    return true;
}

bool check_import(PreparedUnit& unit, int partition, const std::string& in_path, ImportPlan* plan,
                  Failure* failure) {
    const PartitionRecord* found = unit.usable_record(partition, failure);
    if (found == nullptr || !import_may_write(unit, {partition}, in_path, failure) ||
        !read_input(in_path, size_t{found->total_sectors} * found->bytes_per_sector, &plan->image,
                    failure))
        return false;
    return check_partition_image(unit, *found, files::quoted(in_path), plan, failure);
}

int import_partition(PreparedUnit& unit, int partition, const std::string& in_path) {
    ImportPlan plan;
    Failure failure;
    if (!check_import(unit, partition, in_path, &plan, &failure))
        return fail(failure);
    // A size limit that cuts the drive short would stop the import between its steps.
    std::string beyond;
    if (!files::within_size_limit(unit.drive().geometry().bytes(), &beyond))
        return fail(kExitIo,
                    files::quoted(unit.drive().path()) + ": " + beyond + "; nothing was written");
    std::string error;
    if (!write_imports(unit, {&plan}, &error))
        return fail(kExitIo, error);
    return 0;
}

namespace {

// One partition's checked volume to the drive, every block through the alternate map, in
// the order that keeps a half-written partition from looking sound.
bool write_import(PreparedUnit& unit, const ImportPlan& plan, std::string* why) {
    const PartitionRecord& record = *plan.record;
    uint32_t bps = record.bytes_per_sector;
    const std::vector<uint8_t>& image = plan.image;
    LogicalUnit& drive = unit.unit();
    std::string error;
    uint32_t start = record.start_block;
    uint32_t fat_starts[2] = {record.fat_start(), record.fat_start() + record.sectors_per_fat};
    std::vector<uint8_t> zero(bps, 0);
    auto put = [&](uint32_t block, uint32_t count, const uint8_t* data) {
        return drive.write(start + block, count, data, &error);
    };
    auto flush = [&]() {
        if (unit.drive().flush())
            return true;
        error = files::quoted(unit.drive().path()) +
                ": cannot be flushed: " + std::strerror(unit.drive().last_error());
        return false;
    };
    bool ok = put(fat_starts[0], 1, zero.data()) && put(fat_starts[1], 1, zero.data()) && flush();
    // Runs between the parameter sector and the two FATs' first sectors.
    uint32_t bounds[] = {1,
                         fat_starts[0],
                         fat_starts[0] + 1,
                         fat_starts[1],
                         fat_starts[1] + 1,
                         record.total_sectors};
    for (int i = 0; ok && i < 6; i += 2) {
        uint32_t from = bounds[i], to = bounds[i + 1];
        if (to > from)
            ok = put(from, to - from, image.data() + size_t{from} * bps);
    }
    ok = ok && flush() && put(fat_starts[1], 1, image.data() + size_t{fat_starts[1]} * bps) &&
         put(fat_starts[0], 1, image.data() + size_t{fat_starts[0]} * bps) && flush() &&
         put(0, 1, unit.parameter_sector().data()) && flush();
    if (!ok)
        *why = error + "; partition " + std::to_string(record.index) +
               " is incomplete: import it again";
    return ok;
}

} // namespace

bool write_imports(PreparedUnit& unit, const std::vector<const ImportPlan*>& plans,
                   std::string* error) {
    SignalsHeld held;
    for (const ImportPlan* plan : plans)
        if (!write_import(unit, *plan, error))
            return false;
    return true;
}

} // namespace img
