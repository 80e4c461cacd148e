#include "tillora/services/terminal_management_services.h"

#include "tillora/config/store_services.h"
#include "tillora/services/merchant_account/tms_merchant_accounts_impl.h"
#include "tillora/services/p2pe_configuration_impl.h"
#include "tillora/services/terminal_configuration_impl.h"
#include "tillora/services/tms_update_property.h"

namespace vendamo {

void installTerminalManagementServices() {
    auto hooks = StoreServices::hooks();
    hooks.buildMerchantAccounts = [](const std::string& text) -> std::shared_ptr<TmsMerchantAccounts> {
        return TmsMerchantAccountsImpl::buildInstance(text);
    };
    hooks.buildTerminalConfiguration = [](const std::string& text) -> std::shared_ptr<TerminalConfiguration> {
        return TerminalConfigurationImpl::buildInstance(text);
    };
    hooks.buildP2PEConfiguration = [](const std::string& text) -> std::shared_ptr<P2PEConfiguration> {
        return P2PEConfigurationImpl::buildInstance(text);
    };
    hooks.saveTmsUpdateProperty = [](bool requireFullConfigUpdate, std::optional<vplatform::Error>* error) {
        auto copy = TmsUpdateProperty::init();
        if (requireFullConfigUpdate) copy.setRequireFullConfigUpdate();
        return copy.save(error);
    };
    hooks.isApplicationUpdateRequired = [] {
        return TmsUpdateProperty::init().isApplicationUpdateRequired();
    };
    hooks.isTerminalEnabled = [] { return TmsUpdateProperty::init().isTerminalEnabled(); };
    StoreServices::setHooks(std::move(hooks));
}

}  // namespace vendamo
