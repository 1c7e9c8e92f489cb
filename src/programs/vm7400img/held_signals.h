// The signals that end a program from its terminal or its session, and the one for a file
// grown past the size limit, held while a drive or an output is written: they take effect
// once the writing is done or has failed, so an interrupt never leaves a temporary behind
// or a change between its steps, and a write past the limit fails (EFBIG) and is cleaned
// up first.
#pragma once

#include <csignal>

namespace img {

class SignalsHeld {
  public:
    SignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ})
            sigaddset(&held, signal);
        sigprocmask(SIG_BLOCK, &held, &before_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

  private:
    sigset_t before_;
};

} // namespace img
