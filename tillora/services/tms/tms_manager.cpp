/*
 * Carries one terminal-management exchange from a typed request to a typed response. Each
 * operation builds a request from the settings snapshot and the stored application identifier,
 * then passes it with a matching response object to sendRequestRequestResponseError, which writes
 * the XML, posts it and lets the response read the body. The operation then takes its result from
 * the response. The methods keep nothing in the manager between calls: lasting effects go through
 * the snapshot and the update property they are given, and failures come back through the error
 * argument.
 */
#include "tillora/services/tms/tms_manager.h"

#include "platform/net/http_error.h"
#include "tillora/services/tms/terminal_management_clients.h"
#include "tillora/services/tms/terminal_management_settings.h"
#include "tillora/services/tms_update_property.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/sqlite_helper.h"

namespace vendamo {

// Lookup and connection failures share one code, so callers cannot tell them apart. These and the
// malformed address drop the transport's userInfo; the default branch copies it, as its general
// code alone says little about the cause.
vplatform::Error TmsManager::getTlrErrorFromNsUrlError(const vplatform::Error& transportError) {
    switch (transportError.code) {
        case vplatform::NSURLErrorCannotFindHost:
        case vplatform::NSURLErrorCannotConnectToHost:
            return tilloraError(kTmsErrorHostUnreachable);
        case vplatform::NSURLErrorBadURL:
            return tilloraError(kTmsErrorMalformedUrl);
        default: {
            auto error = tilloraError(kTmsErrorTransport);
            error.userInfo = transportError.userInfo;
            return error;
        }
    }
}

std::string TmsManager::endpointFor(const TilloraPropertiesImpl& properties) {
    // Evaluated once per exchange, so a mode changed in the snapshot applies from the next request
    // on.
    const auto settings = TerminalManagementSettings::current();
    return properties.liveMode() ? settings.liveTmsUrl : settings.testTmsUrl;
}

vplatform::HttpRequest TmsManager::postOf(std::string url, const std::string& document,
                                          std::string contentType) {
    vplatform::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.body = vplatform::bytesOf(document);
    request.timeout = TerminalManagementSettings::current().requestTimeout;
    request.setHeader("Content-Type", std::move(contentType));
    request.setHeader("Accept-Encoding", "gzip");
    // The service gets exactly these two fields.
    request.omitHeader("Accept");
    return request;
}

bool TmsManager::sendRequestRequestResponseError(const std::shared_ptr<TilloraPropertiesImpl>& properties,
                                                 const TmsRequest& request, TmsResponse& response,
                                                 Error* error) const {
    // The request is written out in full before the exchange, so what the response later changes
    // in a shared snapshot or working copy cannot alter the document that asked for it.
    CEXXmlWriter writer(CEXXmlEncodingUtf8);
    request.buildRequest(writer);
    const auto result = terminalManagementHttpClient()->exchange(
        postOf(endpointFor(*properties), writer.close(), "text/xml"));
    // A failed transport is handled first because the status check below dereferences the
    // response.
    if (!result.ok()) {
        vplatform::setError(error, getTlrErrorFromNsUrlError(*result.error));
        return false;
    }
    // Exactly 200 counts: a 204 that reaches this point is an error too, and its body is not
    // parsed.
    if (result.response->status != 200) {
        vplatform::setError(error, tilloraError(kTmsErrorHttpStatus));
        return false;
    }
    return response.readResponseXmlError(result.response->body, error);
}

std::optional<TmsManager::Time> TmsManager::performStatusUpdateTmsUpdatePropertyError(
    const std::shared_ptr<TilloraPropertiesImpl>& properties, TmsUpdateProperty& tmsUpdateProperty,
    Error* error) const {
    Error failure;
    tmsUpdateProperty.setStatusUpdateAttempted();
    // If this save fails, no request is sent. The comma form sets the caller's error first and
    // then yields the empty result.
    if (!tmsUpdateProperty.save(&failure)) return vplatform::setError(error, *failure), std::nullopt;

    const TmsStatusRequest request(properties, applicationIdentifier_);
    TmsStatusResponse response;
    if (!sendRequestRequestResponseError(properties, request, response, &failure))
        return vplatform::setError(error, *failure), std::nullopt;

    // Without a valid terminal state the reply is not a status: only the attempt counts.
    if (!tmsUpdateProperty.setTerminalStateConfigurationError(response.terminalState(), &failure))
        return vplatform::setError(error, *failure), std::nullopt;
    // The flag is not checked here: a refused application state does not stop the date, the
    // completion mark and the save. The test after the save looks at failure rather than at a
    // flag, so it covers both steps.
    tmsUpdateProperty.setApplicationStateConfigurationError(response.applicationState(), &failure);
    tmsUpdateProperty.setConfigRequiredUtc(response.configRequiredUtc());
    tmsUpdateProperty.setStatusUpdateComplete();
    tmsUpdateProperty.save(&failure);
    if (failure) return vplatform::setError(error, *failure), std::nullopt;
    return response.utc();
}

std::optional<TmsManager::Time> TmsManager::performConfigUpdateTmsUpdatePropertyFullUpdateError(
    const std::shared_ptr<TilloraPropertiesImpl>& properties, TmsUpdateProperty& tmsUpdateProperty,
    bool fullUpdate, Error* error) const {
    // Request and response share one working copy: the request reads the last update time from it,
    // and the response writes the new one into it.
    const TmsConfigRequest request(properties, applicationIdentifier_, tmsUpdateProperty, fullUpdate);
    TmsConfigResponse response(properties, tmsUpdateProperty);
    if (!sendRequestRequestResponseError(properties, request, response, error)) return std::nullopt;
    return response.utc();
}

std::optional<IpsekKeyPackage> TmsManager::performRkiRequestFilesError(
    const std::shared_ptr<TilloraPropertiesImpl>& properties, const TmsFiles& files, Error* error) const {
    const TmsIpsekRequest request(properties, applicationIdentifier_, files);
    TmsIpsekResponse response;
    if (!sendRequestRequestResponseError(properties, request, response, error)) return std::nullopt;
    return response.keyPackage();
}

std::optional<IpsekKeyPackage> TmsManager::performLegacyRkiRequestFilesError(
    const std::shared_ptr<TilloraPropertiesImpl>& properties, const TmsFiles& files, Error* error) const {
    // Same path as performRkiRequestFilesError with the legacy pair of types. The result has the
    // same shape, so the confirmation below takes either package.
    const TmsIsekRequest request(properties, applicationIdentifier_, files);
    TmsIsekResponse response;
    if (!sendRequestRequestResponseError(properties, request, response, error)) return std::nullopt;
    return response.keyPackage();
}

void TmsManager::performRkiConfirmationOutcomesKeyPackageError(
    const std::shared_ptr<TilloraPropertiesImpl>& properties, const std::map<std::string, bool>& outcomes,
    const IpsekKeyPackage& keyPackage, Error* error) const {
    const TmsIpsekConfirmRequest request(properties, applicationIdentifier_, outcomes, keyPackage);
    TmsUnreadResponse response;
    // The returned flag is dropped because this method returns nothing: a caller learns of a
    // failure through error alone.
    sendRequestRequestResponseError(properties, request, response, error);
}

void TmsManager::performLogUploadTmsLogEntriesError(const std::shared_ptr<TilloraPropertiesImpl>& properties,
                                                    const TmsLogEntries& entries, Error* error) const {
    // The request takes its own copy of the entries, so the caller's collection stays as it was
    // whether the upload succeeds or fails.
    const TmsLogUploadRequest request(properties, applicationIdentifier_, entries);
    TmsUnreadResponse response;
    sendRequestRequestResponseError(properties, request, response, error);
}

}  // namespace vendamo
