#include "unit/prepared_unit.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include "files/file_names.h"

namespace img {

bool find_recorded_geometry(const std::string& image_path, uint64_t bytes, sim::Geometry* found) {
    // The parameter sector's fields all lie in its first 216 bytes, inside a sector of
    // either size.
    uint8_t sector[256];
    int fd = ::open(image_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = ::pread(fd, sector, sizeof sector, 0);
    ::close(fd);
    return n == static_cast<ssize_t>(sizeof sector) &&
           recorded_geometry(sector, sizeof sector, bytes, found);
}

PreparedUnit::PreparedUnit(std::unique_ptr<sim::DriveImage> owned, sim::DriveImage& drive)
    : owned_(std::move(owned)), drive_(&drive), unit_(drive) {}

std::string partitions_held(int last_partition) {
    return last_partition == 0 ? "the unit has only partition 0"
                               : "the unit has partitions 0 to " + std::to_string(last_partition);
}

std::unique_ptr<PreparedUnit> PreparedUnit::open(const std::string& path, sim::Access access,
                                                 Failure* failure, const sim::Geometry* requested,
                                                 unsigned given) {
    std::string error;
    sim::OpenFailure why = sim::OpenFailure::None;
    auto drive = sim::DriveImage::open_existing(path, access, &error, &why, requested, given);
    if (!drive) {
        *failure = {why == sim::OpenFailure::Io ? kExitIo : kExitUsage, error};
        return nullptr;
    }
    sim::DriveImage& image = *drive;
    std::unique_ptr<PreparedUnit> unit(new PreparedUnit(std::move(drive), image));
    if (!unit->read_layout(failure))
        return nullptr;
    return unit;
}

std::unique_ptr<PreparedUnit> PreparedUnit::over(sim::DriveImage& drive, Failure* failure) {
    std::unique_ptr<PreparedUnit> unit(new PreparedUnit(nullptr, drive));
    if (!unit->read_layout(failure))
        return nullptr;
    return unit;
}

bool PreparedUnit::read_layout(Failure* failure) {
    std::string error;
    // Block 0 is on track 0, head 0 (or its alternate) whatever heads the card counts.
    block0_.resize(drive().geometry().sector_size);
    if (!unit_.read(0, 1, block0_.data(), &error)) {
        *failure = {kExitIo, error};
        return false;
    }
    UnitLayout& layout = layout_;
    layout = decode_parameter_sector(block0_.data(), block0_.size(), drive().geometry());
    if (layout.setup_valid)
        unit_.set_characteristics(layout.setup_heads, layout.setup_cylinders);
    const LogicalGeometry& g = unit_.geometry();
    if (layout.valid)
        check_records(&layout, g.sector_size, g.cylinder_blocks(), g.blocks());
    return true;
}

bool PreparedUnit::read_volume(const PartitionRecord& record, std::vector<uint8_t>* out,
                               Failure* failure) {
    out->assign(size_t{record.total_sectors} * unit_.geometry().sector_size, 0);
    std::string error;
    if (!unit_.read(record.start_block, record.total_sectors, out->data(), &error)) {
        *failure = {kExitIo, error};
        return false;
    }
    return true;
}

bool PreparedUnit::read_system_area(const PartitionRecord& record, std::vector<uint8_t>* out,
                                    bool every_sector, Failure* failure) {
    size_t sector_size = unit_.geometry().sector_size;
    uint32_t system = std::min<uint32_t>(record.data_start(), record.total_sectors);
    out->assign(size_t{system} * sector_size, 0);
    // 64 KiB a read: the same sectors in the same order as one read of the whole volume.
    const uint32_t piece = static_cast<uint32_t>(65536 / sector_size);
    std::vector<uint8_t> buffer(size_t{piece} * sector_size);
    std::string error;
    uint32_t end = every_sector ? record.total_sectors : system;
    for (uint32_t done = 0; done < end;) {
        uint32_t n = std::min(piece, end - done);
        uint8_t* to = done + n <= system ? out->data() + size_t{done} * sector_size : buffer.data();
        if (!unit_.read(record.start_block + done, n, to, &error)) {
            *failure = {kExitIo, error};
            return false;
        }
        if (to == buffer.data() && done < system)
            std::copy_n(buffer.data(), size_t{system - done} * sector_size,
                        out->data() + size_t{done} * sector_size);
        done += n;
    }
    return true;
}

bool PreparedUnit::read_cluster(const PartitionRecord& record, uint16_t cluster, uint8_t* out,
                                Failure* failure) {
    std::string error;
    uint32_t first = record.start_block + record.data_start() +
                     uint32_t{cluster - 2u} * record.sectors_per_cluster;
    if (!unit_.read(first, record.sectors_per_cluster, out, &error)) {
        *failure = {kExitIo, error};
        return false;
    }
    return true;
}

std::vector<uint16_t> PreparedUnit::bad_clusters(const PartitionRecord& record) const {
    std::vector<uint16_t> clusters;
    const LogicalGeometry& g = unit_.geometry();
    uint32_t data_start = record.start_block + record.data_start();
    uint32_t last = record.clusters() + 1;
    for (sim::Track track : drive_->unrecovered()) {
        if (track.head >= g.heads)
            continue; // a head the card does not count with holds no block
        uint32_t first = (uint32_t{track.cylinder} * g.heads + track.head) * g.sectors_per_track;
        for (uint32_t b = first; b < first + g.sectors_per_track; ++b) {
            if (b < data_start)
                continue;
            uint32_t cluster = 2 + (b - data_start) / record.sectors_per_cluster;
            if (cluster <= last && (clusters.empty() || clusters.back() != cluster))
                clusters.push_back(static_cast<uint16_t>(cluster));
        }
    }
    return clusters;
}

const PartitionRecord* PreparedUnit::usable_record(int index, Failure* failure) const {
    if (!layout_.valid) {
        *failure = {kExitData, files::quoted(drive_->path()) + ": " + layout_.not_valid};
        return nullptr;
    }
    if (index > layout_.last_partition) {
        *failure = {kExitUsage, files::quoted(drive_->path()) + ": partition " +
                                    std::to_string(index) +
                                    " does not exist: " + partitions_held(layout_.last_partition)};
        return nullptr;
    }
    const PartitionRecord& record = layout_.partitions[static_cast<size_t>(index)];
    const LogicalGeometry& g = unit_.geometry();
    std::vector<std::string> faults = record_faults(record, g.sector_size, g.blocks());
    if (!faults.empty()) {
        *failure = {kExitData, files::quoted(drive_->path()) + ": " + faults.front()};
        return nullptr;
    }
    return &record;
}

} // namespace img
