#include "facade/set_aside_files.h"

#include <utility>

#include "platform/runtime/main_queue.h"

namespace vendamo {

using vplatform::Value;

SetAsideFiles& SetAsideFiles::shared() {
    // Never destroyed: a list may be read on a library thread while the process exits.
    static SetAsideFiles* files = new SetAsideFiles();
    return *files;
}

SetAsideFiles::SetAsideFiles() {
    vplatform::DurableList::setSetAsideObserver(
        [](const vplatform::DurableList::SetAside& setAside) { SetAsideFiles::shared().setAside(setAside); });
}

void SetAsideFiles::resetForTesting() {
    SetAsideFiles& files = shared();
    std::lock_guard lock(files.mutex_);
    files.app_ = MainQueueDelegate();
    files.waiting_.clear();
}

Value SetAsideFiles::detailsOf(const vplatform::DurableList::SetAside& setAside) {
    return Value{
        {"File", setAside.file.string()}, {"MovedTo", setAside.movedTo.string()}, {"Why", setAside.why}};
}

void SetAsideFiles::tellTo(const MainQueueDelegate& app) {
    std::vector<Value> waiting;
    {
        std::lock_guard lock(mutex_);
        app_ = app;
        if (!app_) return;
        waiting.swap(waiting_);
    }
    for (const auto& details : waiting) tell(app, details);
}

void SetAsideFiles::setAside(const vplatform::DurableList::SetAside& setAside) {
    const Value details = detailsOf(setAside);
    MainQueueDelegate app;
    {
        std::lock_guard lock(mutex_);
        if (!app_) {
            waiting_.push_back(details);
            return;
        }
        app = app_;
    }
    tell(app, details);
}

void SetAsideFiles::tell(const MainQueueDelegate& app, const Value& details) {
    // Posted even from the main queue: the reader of the list may be one of the app's own calls, which the
    // app does not expect to be called back from.
    vplatform::MainQueue::shared()->post([app, details] { app.fileSetAside(details); });
}

}  // namespace vendamo
