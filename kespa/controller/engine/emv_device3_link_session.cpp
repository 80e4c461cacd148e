#include "kespa/controller/engine/emv_device3_link_session.h"

#include <utility>

namespace draviton {

namespace {
thread_local std::optional<std::uint64_t> tRunningLinkSession;
}  // namespace

bool EmvDevice3_LinkSession::runIn(std::uint64_t session, const Work& work) const {
    if (!isCurrent(session)) return false;
    struct Scope {
        std::optional<std::uint64_t> saved = tRunningLinkSession;
        ~Scope() { tRunningLinkSession = saved; }
    } scope;
    tRunningLinkSession = session;
    work();
    return true;
}

std::optional<std::uint64_t> EmvDevice3_LinkSession::running() { return tRunningLinkSession; }

bool EmvDevice3_LinkSession::connectAsked(bool linkUp) {
    std::lock_guard lock(mutex_);
    if (linkUp && !closing_) return true;
    begin();
    if (!linkUp) return true;
    return false;
}

void EmvDevice3_LinkSession::closeAsked() {
    std::lock_guard lock(mutex_);
    if (!closing_) closing_ = current();
}

bool EmvDevice3_LinkSession::isClosing(std::uint64_t session) const {
    std::lock_guard lock(mutex_);
    return closing_ && *closing_ == session;
}

EmvDevice3_LinkSession::Loss EmvDevice3_LinkSession::linkLost() {
    std::lock_guard lock(mutex_);
    Loss loss{closing_.value_or(current()), std::move(heldConnect_)};
    closing_.reset();
    heldConnect_ = nullptr;
    return loss;
}

void EmvDevice3_LinkSession::hold(Work connect) {
    std::lock_guard lock(mutex_);
    heldConnect_ = std::move(connect);
}

}  // namespace draviton
