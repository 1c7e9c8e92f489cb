// Verification of a whole unit, the list of bad tracks it finds, and their alternates,
// taken from the top of the unit downwards.
#pragma once

#include <cstdint>

namespace vm7400 {

// One bad track: three 16-bit words in the data segment's heap, the link a near pointer
// (the next node's offset in the segment; 0, which no node can have, ends the list). Six
// bytes a node, so that a badly damaged drive costs little of the 64 KiB segment.
struct __attribute__((packed)) BadTrack {
    int16_t cylinder;
    int16_t head;
    uint16_t next;
};
static_assert(sizeof(BadTrack) == 6, "three words");

// The node after b, or nullptr at the end.
BadTrack* next_bad_track(const BadTrack* b);

// Four words, head before cylinder in both pairs.
struct AlternateRequest {
    int16_t bad_head;
    int16_t bad_cylinder;
    int16_t alt_head;
    int16_t alt_cylinder;
};

// Newest first: after verification the track found last heads the list.
extern BadTrack* bad_track_list;
// The bad tracks of this unit that no candidate could serve: they stay bad on the disk,
// and the volumes keep their data off them. Kept until the next unit's verification.
extern BadTrack* unrecovered_list;
extern int16_t unrecovered_count;
// The bad tracks of this unit that got an alternate, until the next unit's verification.
extern int16_t recovered_count;
extern AlternateRequest alternate_request;

void verify_and_recover();
int16_t assign_alternate();

void reset_bad_track_state();

} // namespace vm7400
