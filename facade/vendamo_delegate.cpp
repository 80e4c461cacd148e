#include "facade/vendamo_delegate.h"

namespace vendamo {

namespace {

// The probe of the optional call running on this thread, if any; each call has its own, so that a
// call the app makes from inside its handler is judged on its own.
thread_local bool* tLeftOut = nullptr;

class OptionalCallProbe {
  public:
    OptionalCallProbe() : outer_(tLeftOut) { tLeftOut = &leftOut_; }
    ~OptionalCallProbe() { tLeftOut = outer_; }
    OptionalCallProbe(const OptionalCallProbe&) = delete;
    OptionalCallProbe& operator=(const OptionalCallProbe&) = delete;

    bool leftOut() const { return leftOut_; }

  private:
    bool* outer_;
    bool leftOut_ = false;
};

}  // namespace

bool VendamoDelegate::takesOptionalCall(const std::function<void()>& call) {
    OptionalCallProbe probe;
    call();
    return !probe.leftOut();
}

void VendamoDelegate::optionalCallLeftOut() {
    if (tLeftOut) *tLeftOut = true;
}

}  // namespace vendamo
