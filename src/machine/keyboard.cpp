#include "machine/keyboard.h"

namespace sim {

bool Keyboard::waiting(uint64_t polls) {
    if (keys_.empty())
        return false;
    if (keys_.front().at_poll <= polls)
        return true;
    // Checked twice with no status read between: the program is waiting for a key.
    if (polls == last_check_polls_) {
        if (++idle_checks_ >= 2)
            return true;
    } else {
        last_check_polls_ = polls;
        idle_checks_ = 0;
    }
    return false;
}

uint8_t Keyboard::take(uint64_t polls) {
    if (!waiting(polls))
        return 0;
    uint8_t code = keys_.front().code;
    keys_.pop_front();
    idle_checks_ = 0;
    return code;
}

} // namespace sim
