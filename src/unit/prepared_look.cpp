/*
 * Decides whether a drive already holds a prepared unit, from block 0 as the card would read it.
 * The path form first finds the drive's files, answers No when neither exists, and otherwise opens
 * the drive through PreparedUnit; the other form reads block 0 of a drive already open. Both end
 * in look_at_block0(), and every failure on the way becomes CannotTell with a status and a reason.
 */
#include "unit/prepared_look.h"

#include <cerrno>
#include <sys/stat.h>

#include "files/file_names.h"
#include "unit/logical_unit.h"
#include "unit/parameter_sector.h"
#include "unit/prepared_unit.h"

namespace img {

namespace {

PreparedLook cannot_tell(int status, const std::string& why) {
    PreparedLook look;
    look.answer = Holds::CannotTell;
    look.status = status;
    look.why = why;
    return look;
}

// What block 0 of the drive, read through its alternate map, says.
PreparedLook look_at_block0(sim::DriveImage& drive, const std::vector<uint8_t>& block0) {
    PreparedLook look;
    // A valid parameter sector settles the answer even when the description is gone; the
    // description matters only for trusting a No.
    UnitLayout layout = decode_parameter_sector(block0.data(), block0.size(), drive.geometry());
    if (layout.valid) {
        look.answer = Holds::Yes;
        look.partitions = layout.last_partition + 1;
        return look;
    }
    struct stat info {};
    if (::stat(drive.files().description.c_str(), &info) != 0)
        return cannot_tell(kExitProblems,
                           files::quoted(drive.path()) + ": no description (" +
                               files::quoted(sim::DriveImage::description_path(drive.path())) +
                               "), so the drive's alternate map is not known and block 0 says "
                               "nothing of a prepared unit");
    look.answer = Holds::No;
    return look;
}

} // namespace

PreparedLook look_for_prepared_unit(const std::string& path, const sim::Geometry* requested,
                                    unsigned given) {
    sim::DriveFiles where;
    std::string error;
    bool host_error = false;
    if (!sim::locate_drive(path, &where, &error, &host_error))
        return cannot_tell(host_error ? kExitIo : kExitUsage, error);
    struct stat info {};
    // Both names must be absent with ENOENT; any other error goes on to the open below, which
    // reports it. lstat() does not follow links, so a dangling link counts as something there.
    if (::lstat(where.image.c_str(), &info) != 0 && errno == ENOENT &&
        ::lstat(where.description.c_str(), &info) != 0 && errno == ENOENT)
        return PreparedLook{Holds::No, 0, "", 0};
    Failure failure;
    auto unit = PreparedUnit::open(path, sim::Access::Read, &failure, requested, given);
    if (!unit)
        return cannot_tell(failure.status, failure.message);
    return look_at_block0(unit->drive(), unit->parameter_sector());
}

PreparedLook look_for_prepared_unit(sim::DriveImage& drive) {
    // No characteristics need setting, since block 0 lies on cylinder 0, head 0 under any head
    // count.
    LogicalUnit unit(drive);
    std::vector<uint8_t> block0(drive.geometry().sector_size);
    std::string error;
    if (!unit.read(0, 1, block0.data(), &error))
        return cannot_tell(kExitIo, error);
    return look_at_block0(drive, block0);
}

} // namespace img
