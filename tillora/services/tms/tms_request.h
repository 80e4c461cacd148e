#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/bytes.h"
#include "tillora/config/optional_text.h"
#include "tillora/vureduduxml/cex_records.h"
#include "tillora/vureduduxml/cex_xml_writer.h"

namespace vendamo {

class TilloraPropertiesImpl;
class TmsUpdateProperty;

// A terminal's request files or the key files the service returns, by file name.
using TmsFiles = std::map<std::string, vplatform::Bytes>;

// The key files of one key-injection reply and the service's reference of each, where it gave one.
struct IpsekKeyPackage {
    TmsFiles keyFiles;
    std::map<std::string, std::string> guids;
};

// One log line of an upload: 1 info, 2 warn, 3 fatal, anything else debug; its time in UTC.
struct TmsLogEntry {
    std::string logEntry;
    std::int32_t logLevel = 0;
    std::string dateAndTime;  // "yyyyMMddHHmmss.SSS"
};

// Collects log lines for one upload, cutting each into pieces of at most 250 UTF-16 code units.
class TmsLogEntries {
  public:
    static constexpr std::size_t TMS_LOG_MAX_LINE_LENGTH = 250;

    void addLogEntryLogLevel(const std::string& line, std::int32_t level);
    void addProcessedLogEntryLogLevel(std::string piece, std::int32_t level);
    const std::vector<TmsLogEntry>& getLogEntries() const { return entries_; }

  private:
    std::vector<TmsLogEntry> entries_;
};

// The elements every terminal-management document opens with: Application, Platform, Manufacturer,
// Device and Terminal, from the snapshot and the device's facts.
void writeTmsClientElements(CEXXmlWriter& writer, const TilloraPropertiesImpl& properties,
                            const OptionalText& applicationIdentifier);
// The PinPad text of a BluePad 50: its name behind the prefix of its kind.
std::string bluePad50PinPadText(const std::string& pinpadName);

// A terminal-management request: the envelope of version "2.0.0" around the body of its type.
class TmsRequest {
  public:
    TmsRequest(std::shared_ptr<TilloraPropertiesImpl> properties, OptionalText applicationIdentifier);
    virtual ~TmsRequest() = default;

    // openRequest, buildRequestBody and closeRequest with the same writer.
    void buildRequest(CEXXmlWriter& writer) const;
    virtual void openRequest(CEXXmlWriter& writer) const;
    virtual void closeRequest(CEXXmlWriter& writer) const;
    virtual void buildRequestBody(CEXXmlWriter& writer) const = 0;
    virtual std::string getRequestType() const = 0;

    const std::shared_ptr<TilloraPropertiesImpl>& properties() const { return properties_; }
    const OptionalText& applicationIdentifier() const { return applicationIdentifier_; }
    const std::shared_ptr<CEXPointOfInteraction>& poiInformation() const { return poiInformation_; }

  private:
    std::shared_ptr<TilloraPropertiesImpl> properties_;
    OptionalText applicationIdentifier_;
    std::shared_ptr<CEXPointOfInteraction> poiInformation_;
};

class TmsStatusRequest final : public TmsRequest {
  public:
    using TmsRequest::TmsRequest;
    void buildRequestBody(CEXXmlWriter&) const override {}
    std::string getRequestType() const override { return "status"; }
};

// Asks for the whole configuration, or for the changes since the last one the working copy names. The
// working copy is kept, not copied: it belongs to the calling operation, which outlives the request, and
// the body is written from what it holds then.
class TmsConfigRequest final : public TmsRequest {
  public:
    TmsConfigRequest(std::shared_ptr<TilloraPropertiesImpl> properties, OptionalText applicationIdentifier,
                     TmsUpdateProperty& tmsUpdateProperty, bool fullUpdate);
    void buildRequestBody(CEXXmlWriter& writer) const override;
    std::string getRequestType() const override { return "config"; }

    TmsUpdateProperty& tmsUpdateProperty() const { return *tmsUpdateProperty_; }
    void setTmsUpdateProperty(TmsUpdateProperty& tmsUpdateProperty) {
        tmsUpdateProperty_ = &tmsUpdateProperty;
    }
    // The caller's flag; a full update the working copy requires is asked for whatever it says.
    bool full() const { return full_; }
    void setFull(bool full) { full_ = full; }

  private:
    TmsUpdateProperty* tmsUpdateProperty_;
    bool full_;
};

class TmsIpsekRequest : public TmsRequest {
  public:
    TmsIpsekRequest(std::shared_ptr<TilloraPropertiesImpl> properties, OptionalText applicationIdentifier,
                    TmsFiles files);
    void buildRequestBody(CEXXmlWriter& writer) const override;
    std::string getRequestType() const override { return "ipsek"; }
    const TmsFiles& files() const { return files_; }

  protected:
    void writeFiles(CEXXmlWriter& writer) const;

  private:
    TmsFiles files_;
};

// The legacy key request writes its whole document itself, in an envelope of version "1.0.0".
class TmsIsekRequest final : public TmsIpsekRequest {
  public:
    using TmsIpsekRequest::TmsIpsekRequest;
    void openRequest(CEXXmlWriter&) const override {}
    void closeRequest(CEXXmlWriter&) const override {}
    void buildRequestBody(CEXXmlWriter& writer) const override;
    std::string getRequestType() const override { return "isek"; }
};

class TmsIpsekConfirmRequest final : public TmsRequest {
  public:
    TmsIpsekConfirmRequest(std::shared_ptr<TilloraPropertiesImpl> properties,
                           OptionalText applicationIdentifier, std::map<std::string, bool> outcomes,
                           IpsekKeyPackage keyPackage);
    void buildRequestBody(CEXXmlWriter& writer) const override;
    std::string getRequestType() const override { return "ipsek-result"; }

  private:
    std::map<std::string, bool> outcomes_;
    IpsekKeyPackage keyPackage_;
};

class TmsLogUploadRequest final : public TmsRequest {
  public:
    TmsLogUploadRequest(std::shared_ptr<TilloraPropertiesImpl> properties, OptionalText applicationIdentifier,
                        TmsLogEntries entries);
    void buildRequestBody(CEXXmlWriter& writer) const override;
    std::string getRequestType() const override { return "log"; }

  private:
    TmsLogEntries entries_;
};

}  // namespace vendamo
