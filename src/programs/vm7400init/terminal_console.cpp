#include "seam/host_console.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <climits>

#include "files/standard_output.h"
#include "files/temporaries.h"

namespace platform {

namespace {

volatile std::sig_atomic_t interrupted = 0;
volatile std::sig_atomic_t interrupt_seen = 0;
bool output_dropped = false;
int wake_pipe[2] = {-1, -1};

// Standard input is read in blocks; a line typed at the terminal arrives as one block.
unsigned char input_block[4096];
ssize_t input_length = 0;
ssize_t input_pos = 0;
bool input_ended = false;

extern "C" void on_sigint(int) {
    int saved = errno;
    interrupted = 1;
    interrupt_seen = 1;
    if (wake_pipe[1] >= 0) {
        char byte = 3;
        [[maybe_unused]] ssize_t n = ::write(wake_pipe[1], &byte, 1);
    }
    errno = saved;
}

} // namespace

void host_note_interrupt() {
    interrupt_seen = 1;
    // From a terminal it is the operator's Ctrl-C; in answers from a file or a pipe it is a
    // byte of the script, which stops the run as Ctrl-C does: said, so it is not a mystery.
    if (::isatty(0) != 1)
        host_report("interrupted by byte 3 in the input");
}

bool host_interrupt_seen() {
    return interrupt_seen != 0;
}

void host_raise_by_default(int signal) {
    files::raise_by_default(signal);
}

void host_die_by_interrupt() {
    host_raise_by_default(SIGINT);
    ::_exit(1); // not reached
}

bool host_output_is_terminal() {
    static const bool terminal = ::isatty(1) == 1;
    return terminal;
}

void host_report(const std::string& text) {
    std::string line = "vm7400init: " + text + "\n";
    const char* data = line.data();
    size_t length = line.size();
    while (length > 0) {
        ssize_t n = ::write(2, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        length -= static_cast<size_t>(n);
    }
}

void host_console_install() {
    if (wake_pipe[0] < 0 && ::pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
        wake_pipe[0] = wake_pipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocked read returns and sees the interrupt
    ::sigaction(SIGINT, &action, nullptr);
    // An output whose reader has gone (a trace on a FIFO, a screen piped to a pager that
    // was quit) fails its writes with EPIPE, said at the end; it never ends the run
    // between two commands of the card.
    ::signal(SIGPIPE, SIG_IGN);
}

bool host_interrupt_pending() {
    return interrupted != 0;
}

void host_take_interrupt() {
    interrupted = 0;
    char drain[64];
    if (wake_pipe[0] >= 0)
        while (::read(wake_pipe[0], drain, sizeof drain) > 0) {
        }
}

int host_read_byte() {
    for (;;) {
        if (interrupted)
            return kHostInterrupted;
        if (input_pos < input_length)
            return input_block[input_pos++];
        if (input_ended)
            return -1;
        struct pollfd fds[2] = {{0, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
        int rc = ::poll(fds, wake_pipe[0] >= 0 ? 2 : 1, -1);
        if (rc < 0 && errno != EINTR)
            return -1;
        if (rc <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        ssize_t n = ::read(0, input_block, sizeof input_block);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            input_ended = true;
            return -1;
        }
        input_length = n;
        input_pos = 0;
    }
}

void host_write(const char* data, size_t length) {
    while (length > 0 && !output_dropped) {
        if (interrupt_seen) {
            // Wait for the output only while the operator does not want to stop.
            struct pollfd out = {1, POLLOUT, 0};
            if (::poll(&out, 1, 0) <= 0 || !(out.revents & POLLOUT)) {
                output_dropped = true;
                return;
            }
        } else {
            struct pollfd fds[2] = {{1, POLLOUT, 0}, {wake_pipe[0], POLLIN, 0}};
            int rc = ::poll(fds, wake_pipe[0] >= 0 ? 2 : 1, -1);
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc > 0 && !(fds[0].revents & (POLLOUT | POLLERR | POLLHUP)))
                continue; // woken by Ctrl-C: look again with the interrupt noted
        }
        // At most what a pipe that reports room takes without waiting.
        size_t chunk = length < PIPE_BUF ? length : PIPE_BUF;
        ssize_t n = ::write(1, data, chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            files::note_output_error(n < 0 ? errno : EIO);
            return;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
}

} // namespace platform
