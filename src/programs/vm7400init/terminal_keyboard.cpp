#include "seam/host_keyboard.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "files/temporaries.h"
#include "seam/busy_looks.h"
#include "seam/host_console.h"

namespace platform {

namespace {

bool is_terminal = false;
struct termios line_mode {};
struct termios key_mode {};
volatile std::sig_atomic_t keys_on = 0; // the terminal is in key mode
int waiting_key = -1;

// Only a look every so many: a system call for every status read would cost more than the
// card's work. A pause (nothing but keyboard looks) waits in poll() instead.
platform::EveryNthLook terminal_looks{32};

void set_mode(const struct termios& mode) {
    while (::tcsetattr(0, TCSANOW, &mode) != 0 && errno == EINTR) {
    }
}

extern "C" void on_ending_signal(int signal) {
    int saved = errno;
    if (keys_on)
        ::tcsetattr(0, TCSANOW, &line_mode);
    files::remove_temporaries();
    host_raise_by_default(signal);
    errno = saved;
}

extern "C" void on_stop(int) {
    int saved = errno;
    bool was_on = keys_on != 0;
    if (was_on)
        ::tcsetattr(0, TCSANOW, &line_mode);
    host_raise_by_default(SIGTSTP);
    // Continued: the handler again, and the key mode if the card is still at work.
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_stop;
    ::sigaction(SIGTSTP, &action, nullptr);
    if (was_on)
        ::tcsetattr(0, TCSANOW, &key_mode);
    errno = saved;
}

void keys_mode() {
    if (!is_terminal || keys_on)
        return;
    set_mode(key_mode);
    keys_on = 1;
}

} // namespace

void host_keyboard_install() {
    // Every run: a signal that ends it removes the temporaries it holds (a drive being made,
    // a description being replaced), a file grown past the size limit included.
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_ending_signal;
    for (int signal : {SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ}) {
        // One the program was started with ignored (nohup, a background job) stays so.
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        ::sigaction(signal, &action, nullptr);
    }
    is_terminal = ::isatty(0) == 1 && ::tcgetattr(0, &line_mode) == 0;
    if (!is_terminal)
        return;
    key_mode = line_mode;
    key_mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    key_mode.c_iflag &= static_cast<tcflag_t>(~(IXON | IXOFF));
    key_mode.c_cc[VMIN] = 1;
    key_mode.c_cc[VTIME] = 0;
    action.sa_handler = on_stop;
    ::sigaction(SIGTSTP, &action, nullptr);
}

bool host_key_waiting(bool idle) {
    if (!is_terminal)
        return false;
    keys_mode();
    if (waiting_key >= 0)
        return true;
    if (!terminal_looks.due(idle))
        return false;
    struct pollfd in = {0, POLLIN, 0};
    // In a pause, a Ctrl-C must end the wait: SIGINT interrupts poll() (no SA_RESTART).
    int rc = ::poll(&in, 1, idle ? 100 : 0);
    if (rc <= 0 || !(in.revents & POLLIN))
        return false;
    unsigned char key = 0;
    if (::read(0, &key, 1) != 1)
        return false;
    waiting_key = key;
    return true;
}

int host_read_key() {
    int key = waiting_key;
    waiting_key = -1;
    return key < 0 ? 0 : key;
}

void host_keyboard_line_mode() {
    if (is_terminal && keys_on) {
        set_mode(line_mode);
        keys_on = 0;
    }
}

} // namespace platform
