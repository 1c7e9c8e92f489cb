// The browser edition's host: what its console and its entry point share.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace platform {

// Sends the current unit's surface map to the page: at once when `now`, otherwise at most
// a few times a second.
void web_refresh_map(bool now);

// The time the console has spent at questions, waiting for the operator's lines.
std::chrono::steady_clock::duration web_time_at_questions();

// Posts an SVG picture of the map to the page.
void web_post_map_svg(const std::string& svg);

// memcmp's order of two byte ranges (negative, 0, positive by their first bytes that
// differ, taken unsigned), some times faster than the C library's in WebAssembly; the
// module's memcmp.
int web_compare_bytes(const void* first, const void* second, size_t n);

} // namespace platform
