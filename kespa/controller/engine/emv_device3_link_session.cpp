/*
 * Counts link sessions and tracks one asked-for close as two separate signs, the link's loss and
 * the controller's own finish, which may come in either order. linkLost() and closeFinished() each
 * record their sign and call endCloseIfOver(); the second of them ends the close and gets the held
 * connect. Both signs count only while closing_ holds a session.
 */
#include "kespa/controller/engine/emv_device3_link_session.h"

#include <utility>

namespace draviton {

namespace {
thread_local std::optional<std::uint64_t> tRunningLinkSession;
}  // namespace

bool EmvDevice3_LinkSession::runIn(std::uint64_t session, const Work& work) const {
    if (!isCurrent(session)) return false;
    // The destructor puts the outer value back even when work() throws, so nested runs keep their
    // own session.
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
    if (linkUp) return true;
    begin();
    return !closing_;
}

void EmvDevice3_LinkSession::closeAsked() {
    std::lock_guard lock(mutex_);
    // A repeated request keeps the first one's session and any sign already seen.
    if (closing_) return;
    closing_ = current();
    lossSeen_ = false;
    closeFinished_ = false;
}

bool EmvDevice3_LinkSession::isClosing(std::uint64_t session) const {
    std::lock_guard lock(mutex_);
    return closing_ && *closing_ == session && !closeFinished_ && !lossSeen_ &&
           (isCurrent(session) || heldConnect_);
}

EmvDevice3_LinkSession::Work EmvDevice3_LinkSession::endCloseIfOver() {
    if (!lossSeen_ || !closeFinished_) return nullptr;
    closing_.reset();
    Work held = std::move(heldConnect_);
    // A moved-from std::function may still test as filled, which isClosing() would take for a
    // waiting connect.
    heldConnect_ = nullptr;
    return held;
}

EmvDevice3_LinkSession::Work EmvDevice3_LinkSession::closeFinished(std::optional<std::uint64_t> session) {
    std::lock_guard lock(mutex_);
    if (!closing_ || (session && *session != *closing_)) return nullptr;
    closeFinished_ = true;
    return endCloseIfOver();
}

EmvDevice3_LinkSession::Loss EmvDevice3_LinkSession::linkLost() {
    std::lock_guard lock(mutex_);
    Loss loss{closing_.value_or(current()), nullptr};
    if (!closing_) return loss;
    lossSeen_ = true;
    loss.heldConnect = endCloseIfOver();
    return loss;
}

void EmvDevice3_LinkSession::hold(Work connect) {
    std::lock_guard lock(mutex_);
    heldConnect_ = std::move(connect);
}

}  // namespace draviton
