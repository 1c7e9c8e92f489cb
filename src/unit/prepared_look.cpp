#include "unit/prepared_look.h"

#include <cerrno>
#include <sys/stat.h>

#include "files/file_names.h"
#include "unit/prepared_unit.h"

namespace img {

PreparedLook look_for_prepared_unit(const std::string& path, const sim::Geometry* requested,
                                    unsigned given) {
    PreparedLook look;
    auto cannot_tell = [&](int status, const std::string& why) {
        look.answer = Holds::CannotTell;
        look.status = status;
        look.why = why;
        return look;
    };
    sim::DriveFiles where;
    std::string error;
    bool host_error = false;
    if (!sim::locate_drive(path, &where, &error, &host_error))
        return cannot_tell(host_error ? kExitIo : kExitUsage, error);
    struct stat info {};
    if (::lstat(where.image.c_str(), &info) != 0 && errno == ENOENT &&
        ::lstat(where.description.c_str(), &info) != 0 && errno == ENOENT) {
        look.answer = Holds::No;
        return look;
    }
    Failure failure;
    auto unit = PreparedUnit::open(path, sim::Access::Read, &failure, requested, given);
    if (!unit)
        return cannot_tell(failure.status, failure.message);
    const UnitLayout& layout = unit->layout();
    if (layout.valid) {
        look.answer = Holds::Yes;
        look.partitions = layout.last_partition + 1;
        return look;
    }
    if (::stat(unit->drive().files().description.c_str(), &info) != 0)
        return cannot_tell(kExitProblems,
                           files::quoted(path) + ": no description (" +
                               files::quoted(sim::DriveImage::description_path(path)) +
                               "), so the drive's alternate map is not known and block 0 says "
                               "nothing of a prepared unit");
    look.answer = Holds::No;
    return look;
}

} // namespace img
