#pragma once

#include <memory>

#include "platform/net/http_client.h"
#include "tillora/services/tms/terminal_management_settings.h"

namespace vendamo {

// The HTTPS client of terminal management, made again when the settings change.
std::shared_ptr<vplatform::HttpClient> terminalManagementHttpClient();
// The HTTPS client of the transaction history; its session cookie lives in the process-wide store.
std::shared_ptr<vplatform::HttpClient> transactionHistoryHttpClient();

}  // namespace vendamo
