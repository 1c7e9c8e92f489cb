// The Files panel's calls into the module: the files of a prepared unit's partitions in
// the worker's file system, listed, read and changed through the unit layer's FAT12 file
// module, and the unit's partitions and its MBR disk as export makes them.
//
// Each call opens the drive afresh (under its lock, as vm7400img does) and closes it before
// it returns, so the page may download the drive's bytes between calls. A call answers with
// one JSON object: {"ok":true,...} or {"ok":false,"why":"..."}, the reason the module gives
// (the one line vm7400img prints, without the program's name). File contents go in and out
// through files of the worker's file system that the worker names.
#include <emscripten.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "drive/drive_image.h"
#include "files/file_names.h"
#include "unit/fat_files.h"
#include "unit/fat_volume.h"
#include "unit/prepared_unit.h"
#include "unit/unit_validator.h"
#include "unit/unit_view.h"

namespace {

std::string answer; // the last call's JSON, valid until the next call

std::string json_text(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        uint8_t b = static_cast<uint8_t>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20 || b >= 0x7F) {
            // A name's bytes past ASCII are no text of a known code page: shown as \xNN.
            char escaped[12];
            std::snprintf(escaped, sizeof escaped, b < 0x20 ? "\\u%04x" : "\\\\x%02X", b);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

const char* refused(const img::Failure& failure) {
    answer = "{\"ok\":false,\"status\":" + std::to_string(failure.status) +
             ",\"why\":" + json_text(failure.message) + "}";
    return answer.c_str();
}

const char* done(const std::string& fields = "") {
    answer = "{\"ok\":true" + (fields.empty() ? "" : "," + fields) + "}";
    return answer.c_str();
}

std::unique_ptr<img::PreparedUnit> open_unit(const char* drive, bool writes,
                                             img::Failure* failure) {
    // A brought image without its description has the geometry its parameter sector
    // records.
    sim::DriveImage::set_geometry_finder(img::find_recorded_geometry);
    return img::PreparedUnit::open(drive, writes ? sim::Access::Write : sim::Access::Read, failure);
}

// Partition `index` of the unit at `drive`, for its files.
struct Opened {
    std::unique_ptr<img::PreparedUnit> unit;
    std::unique_ptr<img::FatFiles> files;
};

bool open_files(const char* drive, int index, bool writes, Opened* opened, img::Failure* failure) {
    opened->unit = open_unit(drive, writes, failure);
    if (!opened->unit)
        return false;
    const img::UnitLayout& layout = opened->unit->layout();
    if (layout.valid && index > layout.last_partition) {
        *failure = {img::kExitUsage,
                    files::quoted(drive) + ": partition " + std::to_string(index) +
                        " does not exist: " + img::partitions_held(layout.last_partition)};
        return false;
    }
    opened->files = img::FatFiles::open(*opened->unit, index, failure);
    return opened->files != nullptr;
}

bool read_whole(const char* path, std::vector<uint8_t>* data, img::Failure* failure) {
    std::FILE* in = std::fopen(path, "rb");
    if (in == nullptr) {
        *failure = {img::kExitIo, files::quoted(path) + ": cannot be read"};
        return false;
    }
    data->clear();
    uint8_t buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
        data->insert(data->end(), buffer, buffer + n);
    bool ok = std::ferror(in) == 0;
    std::fclose(in);
    if (!ok)
        *failure = {img::kExitIo, files::quoted(path) + ": cannot be read"};
    return ok;
}

bool write_whole(const char* path, const std::vector<uint8_t>& data, img::Failure* failure) {
    std::FILE* out = std::fopen(path, "wb");
    bool ok = out != nullptr && std::fwrite(data.data(), 1, data.size(), out) == data.size();
    if (out != nullptr && std::fclose(out) != 0)
        ok = false;
    if (!ok)
        *failure = {img::kExitIo, files::quoted(path) + ": cannot be written"};
    return ok;
}

// The tracks that hold the blocks of `clusters`, each once, in the order the file holds
// them: where the card finds them, the alternate of a bad track.
std::string tracks_json(img::PreparedUnit& unit, const img::PartitionRecord& r,
                        const std::vector<uint16_t>& clusters) {
    std::string list;
    std::set<sim::Track> seen;
    for (uint16_t cluster : clusters) {
        uint32_t first = r.start_block + r.data_start() +
                         uint32_t{static_cast<uint16_t>(cluster - 2)} * r.sectors_per_cluster;
        for (uint32_t block = first; block < first + r.sectors_per_cluster; ++block) {
            img::LogicalUnit::Place place;
            if (!unit.unit().locate(block, &place))
                continue;
            const sim::Track& t = place.physical;
            if (!seen.insert(t).second)
                continue;
            list += (list.empty() ? "[" : ",[") + std::to_string(t.cylinder) + "," +
                    std::to_string(t.head) + "]";
        }
    }
    return "[" + list + "]";
}

std::string entry_json(const img::FileEntry& e, const std::string& tracks) {
    return "{\"name\":" + json_text(e.name) +
           ",\"directory\":" + (e.directory() ? "true" : "false") +
           ",\"size\":" + std::to_string(e.size) +
           ",\"date\":" + json_text(img::format_date(e.date)) +
           ",\"time\":" + json_text(img::format_time(e.time)) + ",\"tracks\":" + tracks + "}";
}

} // namespace

// The unit's partitions: {"ok":true,"partitions":[{"index":0,"bytes":N,"cluster_bytes":N,
// "free_bytes":N},...]}, each partition whose files can be read; a partition whose files
// cannot has "why" in place of its sizes.
extern "C" EMSCRIPTEN_KEEPALIVE const char* vm7400_files_partitions(const char* drive) {
    img::Failure failure;
    auto unit = open_unit(drive, false, &failure);
    if (!unit)
        return refused(failure);
    const img::UnitLayout& layout = unit->layout();
    if (!layout.valid)
        return refused({img::kExitData, files::quoted(drive) + ": the unit holds no partitions"});
    std::string list;
    for (int i = 0; i <= layout.last_partition; ++i) {
        std::unique_ptr<img::FatFiles> files = img::FatFiles::open(*unit, i, &failure);
        list += (i > 0 ? ",{" : "{") + std::string("\"index\":") + std::to_string(i);
        if (files) {
            const img::PartitionRecord& r = files->record();
            list += ",\"bytes\":" + std::to_string(uint64_t{r.total_sectors} * r.bytes_per_sector) +
                    ",\"cluster_bytes\":" + std::to_string(files->cluster_bytes()) +
                    ",\"free_bytes\":" + std::to_string(files->free_bytes());
        } else {
            list += ",\"why\":" + json_text(failure.message);
        }
        list += "}";
    }
    return done("\"partitions\":[" + list + "]");
}

// A directory of partition `index`: {"ok":true,"free_bytes":N,"entries":[...]}, each entry
// with the tracks ([cylinder, head]) its clusters lie on.
extern "C" EMSCRIPTEN_KEEPALIVE const char* vm7400_files_list(const char* drive, int index,
                                                              const char* path) {
    img::Failure failure;
    Opened opened;
    std::vector<img::FileEntry> entries;
    if (!open_files(drive, index, false, &opened, &failure) ||
        !opened.files->list(path, &entries, &failure))
        return refused(failure);
    std::string list;
    for (const img::FileEntry& e : entries) {
        std::vector<uint16_t> clusters;
        if (!opened.files->clusters(e, &clusters, &failure))
            return refused(failure);
        list += (list.empty() ? "" : ",") +
                entry_json(e, tracks_json(*opened.unit, opened.files->record(), clusters));
    }
    return done("\"free_bytes\":" + std::to_string(opened.files->free_bytes()) + ",\"entries\":[" +
                list + "]");
}

// A file of partition `index`, copied to `out_path` of the worker's file system.
extern "C" EMSCRIPTEN_KEEPALIVE const char*
vm7400_files_get(const char* drive, int index, const char* path, const char* out_path) {
    img::Failure failure;
    Opened opened;
    std::vector<uint8_t> data;
    if (!open_files(drive, index, false, &opened, &failure) ||
        !opened.files->read_file(path, &data, &failure) || !write_whole(out_path, data, &failure))
        return refused(failure);
    return done("\"size\":" + std::to_string(data.size()));
}

// The file at `in_path` put as `name` into directory `directory`, dated `seconds` (the
// host's time of the file the operator picked).
extern "C" EMSCRIPTEN_KEEPALIVE const char* vm7400_files_put(const char* drive, int index,
                                                             const char* directory,
                                                             const char* name, const char* in_path,
                                                             double seconds) {
    img::Failure failure;
    std::vector<uint8_t> data;
    if (!read_whole(in_path, &data, &failure))
        return refused(failure);
    uint16_t date = 0, time = 0;
    img::directory_time(static_cast<int64_t>(seconds), &date, &time);
    Opened opened;
    if (!open_files(drive, index, true, &opened, &failure) ||
        !opened.files->write_file(directory, name, data, date, time, &failure))
        return refused(failure);
    return done();
}

extern "C" EMSCRIPTEN_KEEPALIVE const char* vm7400_files_remove(const char* drive, int index,
                                                                const char* path) {
    img::Failure failure;
    Opened opened;
    if (!open_files(drive, index, true, &opened, &failure) || !opened.files->remove(path, &failure))
        return refused(failure);
    return done();
}

extern "C" EMSCRIPTEN_KEEPALIVE const char* vm7400_files_mkdir(const char* drive, int index,
                                                               const char* path, double seconds) {
    img::Failure failure;
    uint16_t date = 0, time = 0;
    img::directory_time(static_cast<int64_t>(seconds), &date, &time);
    Opened opened;
    if (!open_files(drive, index, true, &opened, &failure) ||
        !opened.files->make_directory(path, date, time, &failure))
        return refused(failure);
    return done();
}

// Partition `index` as a FAT12 image file, or with -1 the whole unit as an MBR disk image,
// at `out_path`: what vm7400img export makes, refused where the unit's layout is at fault.
extern "C" EMSCRIPTEN_KEEPALIVE const char* vm7400_files_export(const char* drive, int index,
                                                                const char* out_path) {
    img::Failure failure;
    auto unit = open_unit(drive, false, &failure);
    if (!unit)
        return refused(failure);
    const img::UnitLayout& layout = unit->layout();
    int first = index >= 0 ? index : 0;
    int last = index >= 0 ? index : (layout.valid ? layout.last_partition : 0);
    for (int i = first; i <= last; ++i)
        if (unit->usable_record(i, &failure) == nullptr)
            return refused(failure);
    std::vector<img::Problem> faults = img::validate_unit(*unit, index, false).layout_faults(index);
    if (!faults.empty())
        return refused({img::kExitData, files::quoted(drive) + ": " + faults.front().text +
                                            "; nothing was exported"});
    std::unique_ptr<img::UnitView> view = index >= 0
                                              ? img::UnitView::partition(*unit, index, &failure)
                                              : img::UnitView::disk(*unit, &failure);
    if (!view)
        return refused(failure);
    std::vector<uint8_t> bytes(static_cast<size_t>(view->size()));
    std::string error;
    if (!view->read(0, bytes.size(), bytes.data(), &error))
        return refused({img::kExitIo, error});
    if (!write_whole(out_path, bytes, &failure))
        return refused(failure);
    return done("\"size\":" + std::to_string(bytes.size()));
}
