#include "files/temporaries.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ};

// A program holds a temporary or two at a time (a drive being made, a description being
// replaced); a slot whose file is gone is taken again.
struct Slot {
    volatile std::sig_atomic_t used;
    dev_t device;
    ino_t inode;
    char name[PATH_MAX];
};
Slot slots[16];

bool still_there(const Slot& slot) {
    struct stat info {};
    return ::lstat(slot.name, &info) == 0 && info.st_dev == slot.device &&
           info.st_ino == slot.inode;
}

extern "C" void on_signal_removing_temporaries(int signal) {
    int saved = errno;
    remove_temporaries();
    raise_by_default(signal);
    errno = saved;
}

} // namespace

void hold_ending_signals(bool hold) {
    static sigset_t before;
    if (hold) {
        sigset_t held;
        sigemptyset(&held);
        for (int signal : kEndingSignals)
            sigaddset(&held, signal);
        ::sigprocmask(SIG_BLOCK, &held, &before);
    } else {
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
    }
}

void note_temporary(const std::string& name, int fd) {
    struct stat info {};
    if (name.size() >= PATH_MAX || ::fstat(fd, &info) != 0)
        return;
    for (Slot& slot : slots) {
        if (slot.used && still_there(slot))
            continue;
        // A handler never sees a slot half written: it looks only at used ones.
        slot.used = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        slot.device = info.st_dev;
        slot.inode = info.st_ino;
        std::memcpy(slot.name, name.c_str(), name.size() + 1);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        slot.used = 1;
        return;
    }
}

void forget_temporary(const std::string& name) {
    for (Slot& slot : slots)
        if (slot.used && name == slot.name)
            slot.used = 0;
}

void remove_temporaries() {
    for (Slot& slot : slots)
        if (slot.used && still_there(slot))
            ::unlink(slot.name);
}

void raise_by_default(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
}

void remove_temporaries_on(std::initializer_list<int> signals) {
    struct sigaction action {};
    action.sa_handler = on_signal_removing_temporaries;
    sigemptyset(&action.sa_mask);
    for (int signal : signals) {
        // A signal the program was started with ignored (nohup, a background job) stays
        // ignored.
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        ::sigaction(signal, &action, nullptr);
    }
}

} // namespace files
