// The console and keyboard of the browser edition: an xterm.js terminal on the page, the
// utility in a web worker.
//
// Keys come through a ring of bytes in a SharedArrayBuffer that the page fills from the
// terminal's key events and the worker drains; a read that finds the ring empty blocks the
// worker with Atomics.wait, never the page. Ctrl-C does not go into the ring: the page
// raises the interrupt flag beside it, which the utility sees at its next keyboard look or
// console read, as a terminal's SIGINT. Screen output goes to the page in messages.
//
// The page's terminal has no line discipline of its own, so this console gives it one: at
// a question the typed line is echoed and can be edited with Backspace, and it is handed
// over whole on Enter, as a terminal in canonical mode does.
//
// Shared layout (Int32 words, then bytes):
//   word 0  bytes written by the page (free-running count)
//   word 1  bytes taken by the worker
//   word 2  interrupt flag (Ctrl-C)
//   bytes from offset 16: the ring, kRingSize bytes
#include <emscripten.h>

#include <chrono>
#include <string>

#include "programs/web/web_host.h"
#include "seam/busy_looks.h"
#include "seam/host_console.h"
#include "seam/host_keyboard.h"

// clang-format off
EM_JS(void, web_write, (const char* data, size_t length), {
    postMessage({t: "out", data: HEAPU8.slice(data, data + length)});
});

EM_JS(void, web_report, (const char* text), {
    postMessage({t: "err", text: UTF8ToString(text)});
});

// The map's picture as its bytes (ASCII), handed over rather than copied: the page makes
// them text, off the worker's time.
EM_JS(void, web_post_map, (const char* svg, size_t length), {
    const bytes = HEAPU8.slice(svg, svg + length);
    postMessage({t: "map", svg: bytes}, [bytes.buffer]);
});

// A byte from the ring: waits up to timeout_ms (-1: for ever); -1 when none came, -2 on
// Ctrl-C.
EM_JS(int, web_take_byte, (int timeout_ms), {
    const control = self.vm7400Control, ring = self.vm7400Ring;
    for (;;) {
        if (Atomics.load(control, 2) !== 0)
            return -2;
        const written = Atomics.load(control, 0), taken = Atomics.load(control, 1);
        if (written !== taken) {
            const b = ring[taken % ring.length];
            Atomics.store(control, 1, taken + 1);
            return b;
        }
        if (timeout_ms === 0)
            return -1;
        const r = Atomics.wait(control, 0, written, timeout_ms < 0 ? Infinity : timeout_ms);
        if (r === "timed-out")
            return Atomics.load(control, 2) !== 0 ? -2 : -1;
    }
});

EM_JS(int, web_interrupt_flag, (), { return Atomics.load(self.vm7400Control, 2); });

// Whether a key or Ctrl-C waits, without taking anything: the cheap look of the card's busy
// loop.
EM_JS(int, web_keys_pending, (), {
    const control = self.vm7400Control;
    return Atomics.load(control, 2) !== 0 || Atomics.load(control, 0) !== Atomics.load(control, 1);
});

EM_JS(void, web_clear_interrupt, (), { Atomics.store(self.vm7400Control, 2, 0); });
// clang-format on

namespace {

constexpr int kNoKey = -1;
constexpr int kInterrupt = -2;
constexpr int kBackspace = 0x7F;

std::string typed_line; // the line handed over, byte by byte
size_t typed_pos = 0;
int key_ahead = kNoKey;                       // a key seen by a keyboard look, not yet taken
std::chrono::steady_clock::duration waited{}; // at questions, for the operator
bool interrupt_seen = false;                  // Ctrl-C seen by a look, not yet taken

// A look at the page's ring is a call out of WebAssembly into the worker's JavaScript,
// which costs as much as a track's simulation does: made at every 32nd busy look (still
// thousands of times a second).
platform::EveryNthLook page_looks{32};

} // namespace

namespace platform {

void host_write(const char* data, size_t length) {
    if (length > 0)
        web_write(data, length);
}

void host_report(const std::string& text) {
    web_report(("vm7400init: " + text).c_str());
}

bool host_output_is_terminal() {
    return true;
}

bool host_interrupt_pending() {
    if (!interrupt_seen && page_looks.due(false))
        interrupt_seen = web_interrupt_flag() != 0;
    return interrupt_seen;
}

void host_take_interrupt() {
    interrupt_seen = false;
    web_clear_interrupt();
}

void host_note_interrupt() {}

int host_read_byte() {
    if (typed_pos < typed_line.size())
        return static_cast<uint8_t>(typed_line[typed_pos++]);
    web_refresh_map(true);
    auto asked = std::chrono::steady_clock::now();
    std::string line;
    for (;;) {
        int key = key_ahead != kNoKey ? key_ahead : web_take_byte(-1);
        key_ahead = kNoKey;
        if (key == kInterrupt) {
            waited += std::chrono::steady_clock::now() - asked;
            return kHostInterrupted;
        }
        if (key == '\r' || key == '\n') {
            host_write("\n", 1);
            line += '\n';
            break;
        }
        if (key == kBackspace || key == '\b') {
            if (!line.empty()) {
                line.pop_back();
                host_write("\b \b", 3);
            }
            continue;
        }
        if (key < 0x20)
            continue; // other control keys do nothing at a question
        line += static_cast<char>(key);
        char echo = static_cast<char>(key);
        host_write(&echo, 1);
    }
    waited += std::chrono::steady_clock::now() - asked;
    typed_line = line;
    typed_pos = 1;
    return static_cast<uint8_t>(typed_line[0]);
}

void host_keyboard_line_mode() {}

bool host_key_waiting(bool idle) {
    if (key_ahead != kNoKey)
        return true;
    if (!page_looks.due(idle))
        return false;
    web_refresh_map(false);
    if (web_keys_pending() == 0 && !idle)
        return false;
    // Looked at again with nothing done since: the utility waits for a key (a pause), so
    // the worker sleeps a little instead of spinning.
    int key = web_take_byte(idle ? 20 : 0);
    interrupt_seen = interrupt_seen || key == kInterrupt;
    if (key == kInterrupt || key == kNoKey)
        return false;
    key_ahead = key;
    return true;
}

int host_read_key() {
    int key = key_ahead != kNoKey ? key_ahead : web_take_byte(-1);
    key_ahead = kNoKey;
    return key < 0 ? 0 : key;
}

std::chrono::steady_clock::duration web_time_at_questions() {
    return waited;
}

void web_post_map_svg(const std::string& svg) {
    web_post_map(svg.data(), svg.size());
}

} // namespace platform
