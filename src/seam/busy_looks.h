// The utility looks at the keyboard some ten to twenty times a track. A host call made at
// a look that costs more than the card's work between two looks (a system call, a read of
// the clock, a call out of WebAssembly) is made only at every n-th busy look, and at every
// look of a utility that has done nothing since its last one (it waits for a key, and must
// see it at once); the other looks pass at the price of a count.
#pragma once

namespace platform {

class EveryNthLook {
  public:
    explicit constexpr EveryNthLook(unsigned n) : n_(n) {}
    // Whether this look makes the call: `idle`, or the n-th busy look since the last call.
    bool due(bool idle) {
        if (!idle && ++busy_ < n_)
            return false;
        busy_ = 0;
        return true;
    }

  private:
    unsigned n_;
    unsigned busy_ = 0; // busy looks since the last call
};

} // namespace platform
