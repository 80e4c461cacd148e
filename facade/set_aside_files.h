#pragma once

#include <mutex>
#include <vector>

#include "facade/main_queue_delegate.h"
#include "platform/core/value.h"
#include "platform/store/durable_list.h"

namespace vendamo {

// The list files of the app data folder that could not be read and were set aside (DurableList), told to
// the app once each (VendamoDelegate::fileSetAside): they may hold operations in flight and records the
// maker's server never had, for a person to look at. One for the process; it observes every list from
// its first use. One set aside while no app is there to tell (none yet, a null delegate, one gone) waits,
// in memory, for the next (tellTo). Thread-safe; the app hears it on the main queue, after the list has
// let go of its lock.
class SetAsideFiles {
  public:
    static SetAsideFiles& shared();
    // As a new process: no app, nothing waiting (the lists stay observed).
    static void resetForTesting();

    // From now on set-aside files are told to `app`; those waiting go to it now.
    void tellTo(const MainQueueDelegate& app);
    // What the app is told of one: "File", "MovedTo" and "Why".
    static vplatform::Value detailsOf(const vplatform::DurableList::SetAside& setAside);

  private:
    SetAsideFiles();
    void setAside(const vplatform::DurableList::SetAside& setAside);
    static void tell(const MainQueueDelegate& app, const vplatform::Value& details);

    std::mutex mutex_;  // guards the fields below
    MainQueueDelegate app_;
    std::vector<vplatform::Value> waiting_;
};

}  // namespace vendamo
