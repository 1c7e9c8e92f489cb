// Where a drive's files are. A drive is its image file, by whatever name it is reached: its
// description (IMAGE.drive), the lock on its directory and the temporaries made beside it
// are all found from the image's real path, every symbolic link on the way followed (a link
// to a link, a relative link, a link in a directory's name). A drive reached through a link
// is the same drive, with the same description and alternate map, and never gets a
// LINK.drive of its own.
//
// A link that leads nowhere is refused, not followed to make a drive at its target: it is a
// drive that is missing (on a disk not mounted, say), and a drive made anew there would
// stand in for it.
#pragma once

#include <string>

namespace sim {

struct DriveFiles {
    // The image's real path; for an image not made yet, its directory's real path and its
    // name.
    std::string image;
    // The description beside the real image.
    std::string description;
    // The description by the name messages give it: NAME.drive for an image named as it
    // is, the real description for one reached through a link, so that a message never
    // names a LINK.drive that is not there.
    std::string description_shown;
};

// The files of the drive whose image is reached by `path`. False with a one-line reason
// when they cannot be found: a link that leads nowhere or round in a loop, a name that is no
// file's, or a host error (`host_error`, when not null, tells this last one from the rest).
// An image whose directory is not there either is found at the name given, where opening
// it fails as for any missing file.
bool locate_drive(const std::string& path, DriveFiles* found, std::string* error,
                  bool* host_error = nullptr);

} // namespace sim
