#pragma once

#include <memory>

#include "corvanta/uesoap/pavora_gateway_settings.h"
#include "platform/net/http_client.h"

namespace vendamo {

// The HTTPS client of the Pavora gateway, made from the current settings and made again when they
// change. Requests in flight keep their client alive.
std::shared_ptr<vplatform::HttpClient> pavoraGatewayClient();

}  // namespace vendamo
