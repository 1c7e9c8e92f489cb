// The look a program takes before it prepares a drive anew: does the drive hold a prepared
// unit? It answers yes, no, or that it cannot tell, and a caller takes "cannot tell" as it
// takes "yes": a refusal, passed only by --force. A look that cannot open or read the drive
// never takes it for an empty one.
#pragma once

#include <string>

#include "drive/drive_image.h"

namespace img {

enum class Holds { No, Yes, CannotTell };

struct PreparedLook {
    Holds answer = Holds::CannotTell;
    int partitions = 0; // Yes: the unit's partitions
    // CannotTell: what could not be decided, one line naming the drive; and the status of
    // the refusal: 1 when --force would go past it, 74 when the drive cannot be read or is
    // in use, 64 when its geometry is not known.
    std::string why;
    int status = 0;
};

// Looks at the drive at `path` under a shared lock, never waiting for it and never
// writing: with the geometry found as vm7400img finds it (the description's, else the
// parameter sector's, else `requested` with the values `given` names). A drive that is not
// there holds nothing; one that cannot be opened (held by another program, its description
// unreadable, its geometry not known, its image unreadable) cannot be told, nor one without
// its description whose block 0 is no parameter sector (its alternate map is lost with the
// description, so what block 0 shows says nothing).
PreparedLook look_for_prepared_unit(const std::string& path, const sim::Geometry* requested,
                                    unsigned given);

// The same look at a drive this program has open (and holds the lock on): the look taken
// again once the drive is this run's, so that nothing another program did since the first
// look is formatted unasked.
PreparedLook look_for_prepared_unit(sim::DriveImage& drive);

} // namespace img
