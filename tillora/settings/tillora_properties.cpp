/*
 * Takes a fresh private copy of the shared configuration and wraps it in a facade.
 */
#include "tillora/settings/tillora_properties.h"

namespace vendamo {

std::shared_ptr<TilloraProperties> TilloraProperties::init() {
    auto snapshot = TilloraPropertiesImpl::init();
    if (!snapshot) return nullptr;
    return std::make_shared<TilloraProperties>(std::move(snapshot));
}

}  // namespace vendamo
