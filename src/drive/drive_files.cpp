/*
 * Turns the name a drive is reached by into its image's real path, then adds a suffix to that for
 * the description's path. A name that exists is resolved whole; for one that does not, only the
 * directory is resolved and the last part is put back. Failures give one line of text, and a flag
 * tells host errors from faults of the name.
 */
#include "drive/drive_files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "files/file_names.h"
#include "files/file_rules.h"
#include "files/replace_file.h"

namespace sim {

namespace {

constexpr const char* kDescriptionSuffix = ".drive";

// On failure errno stays as realpath left it, and the caller chooses its message by it.
bool real_path(const std::string& path, std::string* real) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
        return false;
    *real = resolved;
    return true;
}

} // namespace

bool locate_drive(const std::string& path, DriveFiles* found, std::string* error,
                  bool* host_error) {
    bool ignored = false;
    bool& host = host_error != nullptr ? *host_error : ignored;
    host = false;
    auto refuse = [&](const std::string& why) {
        *error = files::quoted(path) + ": " + why;
        return false;
    };
    if (path.empty()) {
        *error = "the drive's name is empty";
        return false;
    }
    struct stat info {};
    bool named = ::lstat(path.c_str(), &info) == 0;
    if (!named && errno != ENOENT) // a loop on the way to the name is the name's fault
        return (host = errno != ELOOP, refuse(std::strerror(errno)));
    bool link = named && S_ISLNK(info.st_mode);
    if (named) {
        if (!real_path(path, &found->image)) {
            // lstat saw the name itself, so ENOENT here means a link's target is missing, or the
            // file went in between.
            if (errno == ENOENT) {
                std::string dangling = files::dangling_link(path);
                *error = !dangling.empty() ? dangling
                                           : files::quoted(path) + ": " + std::strerror(ENOENT);
                return false;
            }
            host = errno != ELOOP;
            return refuse(std::strerror(errno));
        }
    } else {
        // Not made yet: it will be made in its directory's real place, under its name.
        size_t slash = path.rfind('/');
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        std::string directory;
        // A path ending in a slash, such as "new/", leaves an empty name.
        if (name.empty() || name == "." || name == "..")
            return refuse("not a name a drive's image can have");
        if (real_path(files::directory_of(path), &directory)) {
            // The root is dropped before joining, giving "/a.img" and not "//a.img".
            found->image = (directory == "/" ? "" : directory) + "/" + name;
        } else if (errno == ENOENT || errno == ENOTDIR) {
            found->image = path;
        } else {
            host = errno != ELOOP;
            return refuse("its directory " + files::quoted(files::directory_of(path)) + ": " +
                          std::strerror(errno));
        }
    }
    found->description = found->image + kDescriptionSuffix;
    // Only a link in the last part counts: through a linked directory the message keeps the name
    // given.
    found->description_shown = link ? found->description : path + kDescriptionSuffix;
    return true;
}

} // namespace sim
