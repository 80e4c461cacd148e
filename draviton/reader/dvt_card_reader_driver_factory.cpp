/*
 * Turns a reader model into a new driver in two steps: a constant table maps the model to a driver
 * kind, and an array indexed by that kind holds the constructor to call. A mutex guards the array,
 * since constructors may be registered on one thread while a driver is made on another.
 */
#include "draviton/reader/dvt_card_reader_driver_factory.h"

#include <utility>

#include "draviton/common/dvt_reader_enums.h"

namespace draviton {

namespace {

struct ModelRow {
    std::int64_t model;
    DVTCardReaderDriverKind kind;
};

constexpr ModelRow kDriverRows[] = {
    {DVTReaderModelJ420, DVTCardReaderDriverKind::J420},
    {DVTReaderModelJ310, DVTCardReaderDriverKind::J310},
    {DVTReaderModelR620, DVTCardReaderDriverKind::R6XX},
    {DVTReaderModelR650, DVTCardReaderDriverKind::R6XX},
    {DVTReaderModelR820, DVTCardReaderDriverKind::Orvik},
    {DVTReaderModelR850, DVTCardReaderDriverKind::Orvik},
};

}  // namespace

DVTCardReaderDriverKind driverKindForReaderModel(std::int64_t model) {
    for (const auto& row : kDriverRows) {
        if (row.model == model) return row.kind;
    }
    return DVTCardReaderDriverKind::None;
}

DVTCardReaderDriverFactory& DVTCardReaderDriverFactory::shared() {
    // Built on first use and never deleted, so drivers can register from static initialisers in
    // whatever order these run, and no static destructor finds the factory gone.
    static auto* factory = new DVTCardReaderDriverFactory;
    return *factory;
}

void DVTCardReaderDriverFactory::setConstructor(DVTCardReaderDriverKind kind, Constructor constructor) {
    if (kind == DVTCardReaderDriverKind::None) return;
    std::lock_guard lock(mutex_);
    constructors_[static_cast<std::size_t>(kind)] = std::move(constructor);
}

DVTCardReaderDriverFactory::Constructor DVTCardReaderDriverFactory::constructor(
    DVTCardReaderDriverKind kind) const {
    if (kind == DVTCardReaderDriverKind::None) return nullptr;
    std::lock_guard lock(mutex_);
    return constructors_[static_cast<std::size_t>(kind)];
}

std::shared_ptr<DVTBaseCardReader> DVTCardReaderDriverFactory::makeDriver(std::int64_t model) const {
    const auto kind = driverKindForReaderModel(model);
    if (kind == DVTCardReaderDriverKind::None) return nullptr;
    Constructor constructor;
    {
        // The constructor is copied under the lock and called after its release. The mutex is not
        // recursive, so a constructor that came back to the factory would otherwise block on it.
        std::lock_guard lock(mutex_);
        constructor = constructors_[static_cast<std::size_t>(kind)];
    }
    return constructor ? constructor(model) : nullptr;
}

void DVTCardReaderDriverFactory::resetForTesting() {
    std::lock_guard lock(mutex_);
    for (auto& constructor : constructors_) constructor = nullptr;
}

}  // namespace draviton
