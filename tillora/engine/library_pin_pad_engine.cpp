/*
 * Passes a driver's requests on to whichever Tillora instance exists at the moment of the call.
 * currentInstance() turns the InitialisationException raised without an instance into null, so
 * most requests then do nothing or answer empty. Starting location updates bypasses that helper
 * and lets the exception reach the driver.
 */
#include "tillora/engine/library_pin_pad_engine.h"

#include <utility>

#include "tillora/config/initialisation_exception.h"
#include "tillora/engine/tillora.h"
#include "tillora/engine/tillora_impl.h"

namespace vendamo {

namespace {

std::shared_ptr<Tillora> currentInstance() {
    try {
        return Tillora::sharedInstance();
    } catch (const InitialisationException&) {
        return nullptr;
    }
}

}  // namespace

std::shared_ptr<PinPadEngine> LibraryPinPadEngine::shared() {
    // The pointer is allocated once and never deleted, so drivers that are still alive during
    // static destruction keep a usable link.
    static const auto* link = new std::shared_ptr<PinPadEngine>(std::make_shared<LibraryPinPadEngine>());
    return *link;
}

void LibraryPinPadEngine::addCallback(std::shared_ptr<DelegateCallback> callback) {
    if (const auto instance = currentInstance()) instance->addCallback(std::move(callback));
}

std::string LibraryPinPadEngine::applicationIdentifier() const {
    const auto instance = currentInstance();
    return instance ? instance->tilloraImpl()->applicationIdentifier() : std::string();
}

void LibraryPinPadEngine::startUpdatingLocation() { Tillora::sharedInstance()->startUpdatingLocation(); }

void LibraryPinPadEngine::stopUpdatingLocation() {
    if (const auto instance = currentInstance()) instance->stopUpdatingLocation();
}

std::optional<vplatform::location::Location> LibraryPinPadEngine::latestLocation() const {
    const auto instance = currentInstance();
    return instance ? instance->getLatestLocation() : std::nullopt;
}

}  // namespace vendamo
