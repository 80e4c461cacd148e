#pragma once

#include <memory>

#include "platform/net/http_client.h"
#include "tillora/vureduduxml/vure_dudu_gateway_settings.h"

namespace vendamo {

// The HTTPS client of the gateway, made from the current settings and made again when they change.
// Exchanges in flight keep their client alive.
std::shared_ptr<vplatform::HttpClient> vureDuduGatewayClient();

}  // namespace vendamo
