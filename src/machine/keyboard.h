// A scripted keyboard: keystrokes that arrive at chosen moments of the machine's time.
//
// The machine's time is counted in reads of the card's status port. A key scheduled for
// poll N is waiting once N status reads have happened. A program that is paused on the
// keyboard alone (asking key_waiting() again and again with no status read in between)
// is an operator's pause: the next scripted key then arrives at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace sim {

class Keyboard {
  public:
    struct Key {
        uint64_t at_poll;
        uint8_t code;
    };

    void schedule(uint64_t at_poll, uint8_t code) { keys_.push_back({at_poll, code}); }

    bool waiting(uint64_t polls);
    // The waiting key's code; 0 when none is waiting.
    uint8_t take(uint64_t polls);
    size_t pending() const { return keys_.size(); }

  private:
    std::deque<Key> keys_;
    uint64_t last_check_polls_ = UINT64_MAX;
    int idle_checks_ = 0;
};

} // namespace sim
