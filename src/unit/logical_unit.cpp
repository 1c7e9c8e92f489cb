#include "unit/logical_unit.h"

#include <algorithm>
#include <cstring>

#include "files/file_names.h"

namespace img {

LogicalUnit::LogicalUnit(sim::DriveImage& drive) : drive_(drive) {
    const sim::Geometry& own = drive.geometry();
    geometry_.heads = own.heads;
    geometry_.cylinders = own.cylinders;
    geometry_.sectors_per_track = own.sectors_per_track();
    geometry_.sector_size = own.sector_size;
}

void LogicalUnit::set_characteristics(uint16_t heads, uint16_t cylinders) {
    // The card counts with the heads it was told of and reaches no cylinder past the
    // drive's own last one.
    geometry_.heads = heads;
    geometry_.cylinders = std::min(cylinders, drive_.geometry().cylinders);
}

bool LogicalUnit::locate(uint32_t block, Place* place) const {
    uint32_t per_track = geometry_.sectors_per_track;
    uint32_t cylinder = block / geometry_.cylinder_blocks();
    uint32_t head = (block / per_track) % geometry_.heads;
    if (cylinder >= geometry_.cylinders || head >= drive_.geometry().heads)
        return false;
    place->track = sim::Track{static_cast<uint16_t>(cylinder), static_cast<uint16_t>(head)};
    place->sector = static_cast<uint16_t>(block % per_track);
    auto alternate = drive_.alternates().find(place->track);
    place->physical = alternate == drive_.alternates().end() ? place->track : alternate->second;
    place->image_sector =
        (uint64_t{place->physical.cylinder} * drive_.geometry().heads + place->physical.head) *
            per_track +
        place->sector;
    return true;
}

template <typename Move>
bool LogicalUnit::for_each_track_run(uint32_t first, uint32_t count, const char* verb,
                                     std::string* error, Move move) {
    // Within a track the sectors lie one after another in the image, on the track or on
    // its alternate.
    for (uint32_t done = 0; done < count;) {
        Place place{};
        uint32_t block = first + done;
        if (!locate(block, &place)) {
            *error = files::quoted(drive_.path()) + ": block " + std::to_string(block) +
                     " lies past the drive";
            return false;
        }
        uint32_t run = std::min<uint32_t>(count - done, geometry_.sectors_per_track - place.sector);
        if (!move(size_t{done} * geometry_.sector_size, place.image_sector, run)) {
            int code = drive_.last_error();
            *error = files::quoted(drive_.path()) + ": block " + std::to_string(block) + " (" +
                     describe_track(place.track) + ") cannot be " + verb +
                     (code != 0 ? std::string(": ") + std::strerror(code) : std::string());
            return false;
        }
        done += run;
    }
    return true;
}

bool LogicalUnit::read(uint32_t first, uint32_t count, uint8_t* out, std::string* error) {
    if (!for_each_track_run(first, count, "read", error,
                            [&](size_t offset, uint64_t sector, uint32_t run) {
                                return drive_.read_sectors(sector, run, out + offset);
                            }))
        return false;
    if (pending_ != nullptr)
        for (auto at = pending_->lower_bound(first);
             at != pending_->end() && at->first - first < count; ++at)
            std::memcpy(out + size_t{at->first - first} * geometry_.sector_size, at->second,
                        geometry_.sector_size);
    return true;
}

bool LogicalUnit::write(uint32_t first, uint32_t count, const uint8_t* data, std::string* error) {
    return for_each_track_run(first, count, "written", error,
                              [&](size_t offset, uint64_t sector, uint32_t run) {
                                  return drive_.write_sectors(sector, run, data + offset);
                              });
}

std::string describe_track(sim::Track track) {
    return "cylinder " + std::to_string(track.cylinder) + ", head " + std::to_string(track.head);
}

} // namespace img
