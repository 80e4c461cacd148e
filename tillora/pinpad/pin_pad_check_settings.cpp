#include "tillora/pinpad/pin_pad_check_settings.h"

#include <mutex>

namespace vendamo {

namespace {

struct Held {
    std::mutex mutex;
    PinPadCheckSettings settings;
};

Held& held() {
    // Never destroyed: a check's timer may still read it while the process exits.
    static auto* h = new Held();
    return *h;
}

}  // namespace

PinPadCheckSettings PinPadCheckSettings::current() {
    std::lock_guard lock(held().mutex);
    return held().settings;
}

void PinPadCheckSettings::set(PinPadCheckSettings settings) {
    std::lock_guard lock(held().mutex);
    held().settings = settings;
}

void PinPadCheckSettings::resetForTesting() { set(PinPadCheckSettings{}); }

}  // namespace vendamo
