#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/bytes.h"
#include "platform/core/error.h"
#include "platform/xml/xml_event_parser.h"
#include "tillora/config/optional_text.h"
#include "tillora/services/tms/tms_request.h"

namespace vendamo {

class TilloraPropertiesImpl;
class TmsUpdateProperty;

// The base of the reply readers. Values come from leaf elements wherever they stand: at an element's
// end `currentValue` holds the text since the latest start tag and `currentAttributes` that tag's
// attributes.
class TmsResponse : protected vplatform::XmlEventHandler {
  public:
    using Error = std::optional<vplatform::Error>;
    using Time = std::chrono::system_clock::time_point;

    virtual ~TmsResponse() = default;
    // The whole reply body; false with the parser's (or the reader's own) error.
    virtual bool readResponseXmlError(const vplatform::Bytes& body, Error* error) = 0;

  protected:
    // Parses the body with this object as the handler; false with the parser's error.
    bool parse(const vplatform::Bytes& body, Error* error);
    // From an element's end: stops the parse with this error.
    void abortParse(vplatform::Error error);

    void startElement(std::string_view name, const vplatform::XmlAttributes& attributes) override;
    void characters(std::string_view text) override;

    OptionalText attribute(std::string_view name) const;

    std::string currentValue_;
    std::map<std::string, std::string, std::less<>> currentAttributes_;

  private:
    vplatform::XmlEventParser* parser_ = nullptr;
};

// A reply whose body is never read: any HTTP 200 reply is success.
class TmsUnreadResponse final : public TmsResponse {
  public:
    bool readResponseXmlError(const vplatform::Bytes&, Error*) override { return true; }
};

class TmsStatusResponse final : public TmsResponse {
  public:
    bool readResponseXmlError(const vplatform::Bytes& body, Error* error) override {
        return parse(body, error);
    }
    const OptionalText& applicationState() const { return applicationState_; }
    const OptionalText& configRequiredUtc() const { return configRequiredUtc_; }
    const OptionalText& terminalState() const { return terminalState_; }
    const std::optional<Time>& utc() const { return utc_; }

  protected:
    void endElement(std::string_view name) override;

  private:
    OptionalText applicationState_;
    OptionalText configRequiredUtc_;
    OptionalText terminalState_;
    std::optional<Time> utc_;
};

// Applies a configuration reply to a snapshot, the file store and a working copy of the scheduling
// state. A refused setting or file stops the parse; settings reach the store only when the whole
// reply was accepted.
class TmsConfigResponse final : public TmsResponse {
  public:
    static constexpr std::string_view PropertyNameAttribute = "name";
    static constexpr std::string_view PropertyVersionAttribute = "version";
    static constexpr std::string_view PropertyTypeAttribute = "type";
    static constexpr std::string_view FileCategoryConfiguration = "configuration";
    static constexpr std::string_view FileCategoryContactlessConfiguration = "configuration_contactless";
    static constexpr std::string_view FileCategorySoftware = "software";

    TmsConfigResponse(std::shared_ptr<TilloraPropertiesImpl> properties,
                      TmsUpdateProperty& tmsUpdateProperty);

    bool readResponseXmlError(const vplatform::Bytes& body, Error* error) override;

    bool pinpadName() const { return pinpadName_; }
    bool pinpadVersion() const { return pinpadVersion_; }
    const std::optional<Time>& utc() const { return utc_; }
    const Error& configurationError() const { return configurationError_; }

    // One setting of the reply: its target's flag, with the target's error.
    struct Context;

  protected:
    void endElement(std::string_view name) override;

  private:
    bool applyFile(const std::string& name, const OptionalText& version, Error* error);
    bool saveOrvikFile(const std::string& name, std::string_view category, const OptionalText& version,
                       Error* error);
    bool saveDatecsFile(const std::string& name, std::string_view category, const OptionalText& version,
                        Error* error);
    bool storeFile(std::string_view identifier, std::string_view category, const OptionalText& version,
                   const OptionalText& filename, std::string_view pinPadType, Error* error);
    bool applySetting(const std::string& name, Error* error);

    bool pinpadName_ = false;
    bool pinpadVersion_ = false;
    bool sawTerminalState_ = false;
    std::optional<Time> utc_;
    Error configurationError_;
    std::shared_ptr<TilloraPropertiesImpl> properties_;
    TmsUpdateProperty& tmsUpdateProperty_;
};

class TmsIpsekResponse : public TmsResponse {
  public:
    bool readResponseXmlError(const vplatform::Bytes& body, Error* error) override;
    const IpsekKeyPackage& keyPackage() const { return keyPackage_; }

  protected:
    void endElement(std::string_view name) override;
    virtual bool keepsReferences() const { return true; }

  private:
    IpsekKeyPackage collected_;
    IpsekKeyPackage keyPackage_;
};

// The legacy reply carries no references.
class TmsIsekResponse final : public TmsIpsekResponse {
  protected:
    bool keepsReferences() const override { return false; }
};

}  // namespace vendamo
