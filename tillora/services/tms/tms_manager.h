#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "platform/net/http_message.h"
#include "tillora/config/optional_text.h"
#include "tillora/config/tillora_errors.h"
#include "tillora/services/tms/tms_request.h"
#include "tillora/services/tms/tms_response.h"

namespace vendamo {

class TilloraPropertiesImpl;
class TmsUpdateProperty;

// The terminal-management client: each exchange is one synchronous HTTPS POST on the calling thread
// to the root of the live or test host, with a 45-second time-out. Holds nothing but the host
// application's identifier. Request documents carry the transaction key and are never logged.
class TmsManager {
  public:
    using Error = std::optional<vplatform::Error>;
    using Time = std::chrono::system_clock::time_point;

    explicit TmsManager(OptionalText applicationIdentifier = std::nullopt)
        : applicationIdentifier_(std::move(applicationIdentifier)) {}

    const OptionalText& applicationIdentifier() const { return applicationIdentifier_; }
    void setApplicationIdentifier(OptionalText value) { applicationIdentifier_ = std::move(value); }

    // One exchange: what the response's reader answers, or false with the mapped transport error
    // (3001, 3003, 3016) or 3005 for an HTTP status other than 200.
    bool sendRequestRequestResponseError(const std::shared_ptr<TilloraPropertiesImpl>& properties,
                                         const TmsRequest& request, TmsResponse& response,
                                         Error* error) const;
    static vplatform::Error getTlrErrorFromNsUrlError(const vplatform::Error& transportError);
    // The live or test endpoint of the snapshot's mode.
    static std::string endpointFor(const TilloraPropertiesImpl& properties);
    // A POST of the document with exactly the given content type and "Accept-Encoding: gzip".
    static vplatform::HttpRequest postOf(std::string url, const std::string& document,
                                         std::string contentType);

    // The status check. The attempt is saved first; a reply without a valid TerminalState applies
    // nothing further and fails with 6062. The service's time, or nothing.
    std::optional<Time> performStatusUpdateTmsUpdatePropertyError(
        const std::shared_ptr<TilloraPropertiesImpl>& properties, TmsUpdateProperty& tmsUpdateProperty,
        Error* error) const;
    // The full or incremental configuration, applied by TmsConfigResponse.
    std::optional<Time> performConfigUpdateTmsUpdatePropertyFullUpdateError(
        const std::shared_ptr<TilloraPropertiesImpl>& properties, TmsUpdateProperty& tmsUpdateProperty,
        bool fullUpdate, Error* error) const;
    std::optional<IpsekKeyPackage> performRkiRequestFilesError(
        const std::shared_ptr<TilloraPropertiesImpl>& properties, const TmsFiles& files, Error* error) const;
    std::optional<IpsekKeyPackage> performLegacyRkiRequestFilesError(
        const std::shared_ptr<TilloraPropertiesImpl>& properties, const TmsFiles& files, Error* error) const;
    void performRkiConfirmationOutcomesKeyPackageError(
        const std::shared_ptr<TilloraPropertiesImpl>& properties, const std::map<std::string, bool>& outcomes,
        const IpsekKeyPackage& keyPackage, Error* error) const;
    void performLogUploadTmsLogEntriesError(const std::shared_ptr<TilloraPropertiesImpl>& properties,
                                            const TmsLogEntries& entries, Error* error) const;

  private:
    OptionalText applicationIdentifier_;
};

}  // namespace vendamo
