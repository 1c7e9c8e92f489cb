// nbdkit-vm7400-plugin: a drive prepared for the VM7400 card served live as a network
// block device, one partition as the FAT12 volume that `vm7400img export` writes or the
// whole unit as the MBR disk of `export --all`. Every request goes through the unit's
// view (unit/unit_view.h), which places each block as the card would.
//
//   nbdkit vm7400 DRIVE [partition=N | disk=mbr] [readonly=true]
//
// The drive is opened, locked and checked once, before nbdkit serves anyone; it stays
// locked until nbdkit ends (the lock is on the open file, which the forked server keeps).
// nbdkit's own messages go to its standard error: neither that nor its standard output may
// be one of the drive's files, or a log line would land in the image or the description.
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "drive/drive_image.h"
#include "files/file_names.h"
#include "files/output_policy.h"
#include "unit/unit_validator.h"
#include "unit/unit_view.h"

#define THREAD_MODEL NBDKIT_THREAD_MODEL_SERIALIZE_ALL_REQUESTS

namespace {

// What the command line asked for, and what is served.
struct Served {
    std::string drive;     // drive=PATH (the bare parameter), made absolute
    int partition = -1;    // partition=N
    bool disk = false;     // disk=mbr
    bool readonly = false; // readonly=true: a shared lock and no writes
    std::unique_ptr<img::PreparedUnit> unit;
    std::unique_ptr<img::UnitView> view;
    // The host's error of a flush that failed, 0 while none has. After a failed fsync the
    // host may have dropped the pages it could not write and call the next fsync a success;
    // so every later flush fails too, and nothing written before is ever reported as kept.
    int flush_error = 0;
};
Served served;

int vm7400_config(const char* key, const char* value) {
    std::string k = key;
    if (k == "drive") {
        if (!served.drive.empty()) {
            nbdkit_error("%s and %s: serve one drive", files::quoted(served.drive).c_str(),
                         files::quoted(value).c_str());
            return -1;
        }
        char* path = nbdkit_absolute_path(value);
        if (path == nullptr)
            return -1;
        served.drive = path;
        std::free(path);
        return 0;
    }
    if (k == "partition") {
        unsigned n = 0;
        if (nbdkit_parse_unsigned("partition", value, &n) == -1)
            return -1;
        if (n > 7) {
            nbdkit_error("partition=%s: a unit has partitions 0 to 7", value);
            return -1;
        }
        served.partition = static_cast<int>(n);
        return 0;
    }
    if (k == "disk") {
        if (std::strcmp(value, "mbr") != 0) {
            nbdkit_error("disk=%s: the only disk is disk=mbr", value);
            return -1;
        }
        served.disk = true;
        return 0;
    }
    if (k == "readonly") {
        int r = nbdkit_parse_bool(value);
        if (r == -1)
            return -1;
        served.readonly = r == 1;
        return 0;
    }
    nbdkit_error("unknown parameter '%s' (see nbdkit vm7400 --help)", key);
    return -1;
}

int vm7400_config_complete() {
    if (served.drive.empty()) {
        nbdkit_error("no drive given: nbdkit vm7400 DRIVE [partition=N | disk=mbr]");
        return -1;
    }
    if (served.disk && served.partition >= 0) {
        nbdkit_error("partition=%d and disk=mbr: serve one or the other", served.partition);
        return -1;
    }
    if (!served.disk && served.partition < 0)
        served.partition = 0;
    // Before nbdkit prints a line: its standard streams against the drive's files, by
    // identity (2<>DRIVE, 2>>DRIVE.drive, a link to either). When standard error is one of
    // them even the refusal goes unsaid.
    files::GuardedFiles guarded;
    guarded.add(served.drive, "the drive itself");
    guarded.add(sim::DriveImage::description_path(served.drive), "the drive's description");
    // A drive named through a link keeps its description beside its real name.
    std::error_code failed;
    std::filesystem::path real = std::filesystem::canonical(served.drive, failed);
    if (!failed)
        guarded.add(sim::DriveImage::description_path(real.string()), "the drive's description");
    std::string refused;
    if (files::standard_streams_clear(guarded, &refused) != files::Refusal::None) {
        if (!refused.empty())
            nbdkit_error("%s", refused.c_str());
        return -1;
    }
    return 0;
}

// Opens the drive as the toolkit does (readonly=true: the shared lock of a reader;
// otherwise the exclusive lock of vm7400init and import), checks it as `vm7400img check`
// does, and makes the view: everything that decides whether the drive may be served, in
// one place. A check that cannot read the drive refuses it as a fault would.
bool open_served_drive() {
    img::Failure failure;
    served.unit = img::PreparedUnit::open(
        served.drive, served.readonly ? sim::Access::Read : sim::Access::Write, &failure);
    if (!served.unit) {
        nbdkit_error("%s", failure.message.c_str());
        return false;
    }
    std::vector<std::string> faults;
    std::string error;
    if (!img::unit_faults(*served.unit, &faults, &error)) {
        nbdkit_error("%s", error.c_str());
        return false;
    }
    if (!faults.empty()) {
        for (const std::string& line : faults)
            nbdkit_error("%s: %s", files::quoted(served.drive).c_str(), line.c_str());
        nbdkit_error("%s: not served: vm7400img check finds %zu problem%s",
                     files::quoted(served.drive).c_str(), faults.size(),
                     faults.size() == 1 ? "" : "s");
        return false;
    }
    served.view = served.disk ? img::UnitView::disk(*served.unit, &failure)
                              : img::UnitView::partition(*served.unit, served.partition, &failure);
    if (!served.view) {
        nbdkit_error("%s", failure.message.c_str());
        return false;
    }
    nbdkit_debug("serving %s of %s, %llu bytes", served.view->name().c_str(), served.drive.c_str(),
                 static_cast<unsigned long long>(served.view->size()));
    return true;
}

// Before nbdkit forks and serves: every refusal is said here, where the user sees it, and
// nbdkit does not start.
int vm7400_get_ready() {
    return open_served_drive() ? 0 : -1;
}

void vm7400_cleanup() {
    served.view.reset();
    served.unit.reset(); // closes the image: the lock goes with it
}

void* vm7400_open(int) {
    return NBDKIT_HANDLE_NOT_NEEDED;
}

int64_t vm7400_get_size(void*) {
    return static_cast<int64_t>(served.view->size());
}

const char* vm7400_export_description(void*) {
    return nbdkit_strdup_intern((served.view->name() + " of " + served.drive).c_str());
}

int vm7400_block_size(void*, uint32_t* minimum, uint32_t* preferred, uint32_t* maximum) {
    *minimum = served.view->block_size();
    *preferred = 4096;
    *maximum = 0xFFFFFFFF;
    return 0;
}

int vm7400_can_write(void*) {
    return served.readonly ? 0 : 1;
}

int vm7400_can_flush(void*) {
    return 1;
}

int vm7400_can_fua(void*) {
    return NBDKIT_FUA_EMULATE; // a write with FUA is followed by a flush
}

// No connection keeps anything of its own: every request reaches the image file at once.
int vm7400_can_multi_conn(void*) {
    return 1;
}

int vm7400_pread(void*, void* buf, uint32_t count, uint64_t offset, uint32_t) {
    std::string error;
    if (served.view->read(offset, count, static_cast<uint8_t*>(buf), &error))
        return 0;
    nbdkit_error("%s", error.c_str());
    nbdkit_set_error(served.unit->drive().last_error() != 0 ? served.unit->drive().last_error()
                                                            : EIO);
    return -1;
}

int vm7400_pwrite(void*, const void* buf, uint32_t count, uint64_t offset, uint32_t) {
    std::string error;
    img::ViewWrite result =
        served.view->write(offset, count, static_cast<const uint8_t*>(buf), &error);
    switch (result) {
    case img::ViewWrite::Kept:
        return 0;
    case img::ViewWrite::Refused:
        nbdkit_set_error(EPERM);
        break;
    case img::ViewWrite::Unwritable:
        nbdkit_set_error(EIO);
        break;
    case img::ViewWrite::HostError: {
        int code = served.unit->drive().last_error();
        nbdkit_set_error(code != 0 ? code : EIO);
        break;
    }
    }
    nbdkit_error("%s", error.c_str());
    return -1;
}

int vm7400_flush(void*, uint32_t) {
    if (served.flush_error != 0) {
        nbdkit_error("%s: cannot be flushed: an earlier flush failed (%s), and what it held may "
                     "be lost",
                     files::quoted(served.drive).c_str(), std::strerror(served.flush_error));
        nbdkit_set_error(served.flush_error);
        return -1;
    }
    if (served.unit->drive().flush())
        return 0;
    int code = served.unit->drive().last_error();
    served.flush_error = code != 0 ? code : EIO;
    nbdkit_error("%s: cannot be flushed: %s", files::quoted(served.drive).c_str(),
                 std::strerror(served.flush_error));
    nbdkit_set_error(served.flush_error);
    return -1;
}

nbdkit_plugin make_plugin() {
    nbdkit_plugin plugin = nbdkit_plugin();
    plugin.name = "vm7400";
    plugin.longname = "nbdkit VM7400 prepared drive plugin";
    plugin.version = VM7400_VERSION;
    plugin.description =
        "Serves a drive prepared for the VM7400 card: one partition as a FAT12 volume,\n"
        "or the whole unit as an MBR disk, each block placed as the card places it.";
    plugin.config = vm7400_config;
    plugin.config_complete = vm7400_config_complete;
    plugin.config_help = "[drive=]DRIVE      The drive image (with DRIVE.drive beside it).\n"
                         "partition=0-7      The partition to serve (0 by default).\n"
                         "disk=mbr           The whole unit as an MBR disk instead.\n"
                         "readonly=true      Serve read-only, under a reader's shared lock.";
    plugin.magic_config_key = "drive";
    plugin.get_ready = vm7400_get_ready;
    plugin.cleanup = vm7400_cleanup;
    plugin.open = vm7400_open;
    plugin.get_size = vm7400_get_size;
    plugin.export_description = vm7400_export_description;
    plugin.block_size = vm7400_block_size;
    plugin.can_write = vm7400_can_write;
    plugin.can_flush = vm7400_can_flush;
    plugin.can_fua = vm7400_can_fua;
    plugin.can_multi_conn = vm7400_can_multi_conn;
    plugin.pread = vm7400_pread;
    plugin.pwrite = vm7400_pwrite;
    plugin.flush = vm7400_flush;
    return plugin;
}

nbdkit_plugin plugin = make_plugin();

} // namespace

NBDKIT_REGISTER_PLUGIN(plugin)
