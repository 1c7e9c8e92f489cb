#include "utility/surface/bad_tracks.h"

#include <new>

#include "utility/controller/command_execution.h"
#include "utility/controller/controller_ports.h"
#include "utility/flow/data_segment.h"
#include "utility/params/param_table.h"
#include "utility/platform.h"
#include "utility/surface/track_verification.h"
#include "utility/surface/work_buffers.h"

namespace vm7400 {

BadTrack* bad_track_list;
BadTrack* unrecovered_list;
int16_t unrecovered_count;
int16_t recovered_count;
AlternateRequest alternate_request;

namespace {

constexpr int32_t PAUSE_OUTER = 10000;
constexpr int32_t PAUSE_INNER = 10;

uint16_t link_to(const BadTrack* b) {
    return b == nullptr ? 0 : segment_offset(b);
}

BadTrack* new_bad_track(int16_t cylinder, int16_t head, BadTrack* next) {
    return new (zalloc(sizeof(BadTrack))) BadTrack{cylinder, head, link_to(next)};
}

bool listed(const BadTrack* list, int16_t cylinder, int16_t head) {
    for (; list != nullptr; list = next_bad_track(list))
        if (list->cylinder == cylinder && list->head == head)
            return true;
    return false;
}

void release_list(BadTrack* list) {
    while (list != nullptr) {
        BadTrack* next = next_bad_track(list);
        zfree(reinterpret_cast<uint8_t*>(list));
        list = next;
    }
}

// Keeps the message on the screen a moment: a counting loop the compiler must keep.
void pause() {
    volatile int32_t spin = 0;
    for (int32_t i = 0; i < PAUSE_OUTER; ++i)
        for (int32_t j = 0; j < PAUSE_INNER; ++j)
            spin = spin + 1;
}

} // namespace

BadTrack* next_bad_track(const BadTrack* b) {
    return b->next == 0 ? nullptr : reinterpret_cast<BadTrack*>(segment_pointer(b->next));
}

void verify_and_recover() {
    release_list(unrecovered_list);
    unrecovered_list = nullptr;
    unrecovered_count = 0;
    recovered_count = 0;
    verify_progress_width = 15;
    con_printf("\033[u\033[KVerifying.....................");
    for (int16_t c = 0; c < param_table[CYLINDERS].value; ++c)
        for (int16_t h = 0; h < param_table[HEADS].value; ++h)
            if (verify_track(c, h) != 0)
                bad_track_list = new_bad_track(c, h, bad_track_list);

    // Candidates from the top of the unit down, each offered to the first bad track on the
    // list. A candidate on the bad track's own cylinder or head is passed over, and so is
    // one that verification found bad itself: `served` keeps the bad tracks already given
    // an alternate, so that none of them becomes an alternate later.
    int16_t assigned = 0;
    BadTrack* served = nullptr;
    int16_t top = param_table[CYLINDERS].value;
    for (int16_t k = static_cast<int16_t>(top - 1); k >= 0 && bad_track_list != nullptr; --k) {
        for (int16_t j = static_cast<int16_t>(param_table[HEADS].value - 1); j >= 0; --j) {
            BadTrack* b = bad_track_list;
            if (b == nullptr)
                break;
            if (k == b->cylinder || j == b->head || listed(bad_track_list, k, j) ||
                listed(served, k, j))
                continue;
            alternate_request = AlternateRequest{b->head, b->cylinder, j, k};
            assign_alternate();
            ++assigned;
            param_table[CYLINDERS].value = k;
            bad_track_list = next_bad_track(b);
            b->next = link_to(served);
            served = b;
        }
    }
    // Bad tracks no candidate could serve stay bad: they are kept apart for the volumes
    // and reported, and nothing of this unit's list reaches the next unit.
    // In the order verification found them (the list has the newest first).
    while (bad_track_list != nullptr) {
        BadTrack* b = bad_track_list;
        bad_track_list = next_bad_track(b);
        b->next = link_to(unrecovered_list);
        unrecovered_list = b;
    }
    release_list(served);
    for (BadTrack* b = unrecovered_list; b != nullptr; b = next_bad_track(b)) {
        ++unrecovered_count;
        note_unrecovered_track(unit_number, b->cylinder, b->head);
    }

    recovered_count = assigned;
    con_printf("\033[u\033[K%d bad tracks are recovered...", assigned);
    pause();
    if (unrecovered_count != 0) {
        con_printf("\033[u\033[K%d bad tracks are not recovered...", unrecovered_count);
        pause();
    }
}

int16_t assign_alternate() {
    int32_t bad = track_block_address(alternate_request.bad_cylinder, alternate_request.bad_head);
    int32_t alternate =
        track_block_address(alternate_request.alt_cylinder, alternate_request.alt_head);
    fill_command_block(OP_ASSIGN_ALTERNATE, bad,
                       static_cast<uint8_t>(param_table[INTERLEAVE].value), 0);
    sector_out_buf[0] = static_cast<uint8_t>((alternate >> 16) & 0x1F);
    sector_out_buf[1] = static_cast<uint8_t>(alternate >> 8);
    sector_out_buf[2] = static_cast<uint8_t>(alternate);
    sector_out_buf[3] = 0;
    return run_command(sector_in_buf, sector_out_buf, -1);
}

void reset_bad_track_state() {
    bad_track_list = nullptr;
    unrecovered_list = nullptr;
    unrecovered_count = 0;
    recovered_count = 0;
    alternate_request = AlternateRequest{};
}

} // namespace vm7400
