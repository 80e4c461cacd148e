/*
 * Turns the settings snapshot, the device's facts and an operation's own data into the XML
 * documents sent to the terminal-management service. buildRequest runs three stages on one writer:
 * openRequest leaves the Request element open, the subclass adds its body, and closeRequest ends
 * what was opened. The legacy key request instead empties the first and last stage and writes its
 * whole document as its body. Start and end calls must therefore balance across methods, and an
 * element's attributes go before its text. Log lines are cut and stamped when they are collected,
 * not when the upload is written.
 */
#include "tillora/services/tms/tms_request.h"

#include "platform/runtime/clock.h"
#include "platform/store/device_info.h"
#include "tillora/codec/cc_base64.h"
#include "tillora/codec/utf8_text.h"
#include "tillora/config/pin_pad_utils.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/services/tms/tms_time.h"
#include "tillora/services/tms_update_property.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo {

namespace {

// Absent and empty count the same here, unlike in writeAttributeIfPresent, which writes an empty
// attribute for text that is present but empty.
bool filled(const OptionalText& text) { return text && !text->empty(); }

void writeAttributeIfPresent(CEXXmlWriter& writer, std::string_view name, const OptionalText& value) {
    if (value) writer.writeAttributeValue(name, *value);
}

std::string partOrEmpty(const OptionalText& text) { return text.value_or(""); }

std::string levelText(std::int32_t level) {
    switch (level) {
        case 1:
            return "info";
        case 2:
            return "warn";
        case 3:
            return "fatal";
        default:
            return "debug";
    }
}

}  // namespace

// Shared by openRequest and the legacy key request, so a change here alters the documents of both
// envelope versions.
void writeTmsClientElements(CEXXmlWriter& writer, const TilloraPropertiesImpl& properties,
                            const OptionalText& applicationIdentifier) {
    const auto& device = vplatform::DeviceInfo::sharedInstance();
    writer.writeStartElement("Application");
    writer.writeAttributeValue("version", TilloraPropertiesImpl::softwareVersion());
    // Without an identifier the attribute is left out rather than written empty.
    if (filled(applicationIdentifier)) writer.writeAttributeValue("revision", *applicationIdentifier);
    writer.writeString(TilloraPropertiesImpl::softwareName());
    writer.writeEndElement();
    writer.writeStartElement("Platform");
    writer.writeAttributeValue("version", device.systemVersion());
    writer.writeString("iOS");
    writer.writeEndElement();
    writer.writeElementText("Manufacturer", "Apple");
    writer.writeStartElement("Device");
    writer.writeAttributeValue("id", device.name());
    writer.writeString(device.model());
    writer.writeEndElement();
    writer.writeStartElement("Terminal");
    writer.writeAttributeValue("format", "vuredudu");
    // An unset terminal id or key still gets its element, with empty text, so Terminal keeps the
    // same two children.
    writer.writeElementText("TerminalId", properties.vureDuduTerminalId().value_or(""));
    writer.writeElementText("TransactionKey", properties.vureDuduTransactionKey().value_or(""));
    writer.writeEndElement();
}

std::string bluePad50PinPadText(const std::string& pinpadName) {
    // A name "1234" ends the text either way; the flag decides whether "Ctls-" stands before it.
    // The flag comes from the local properties, not from the snapshot the request is built on.
    const bool contactless = TilloraLocalProperties::sharedInstance().contactlessDevice();
    return (contactless ? "Datecs-BluePad-50-Ctls-" : "Datecs-BluePad-50-") + pinpadName;
}

// --- TmsLogEntries ---

void TmsLogEntries::addLogEntryLogLevel(const std::string& line, std::int32_t level) {
    // Pieces are counted in UTF-16 code units, as the service counts them; a character is never cut.
    std::size_t start = 0, pos = 0, units = 0;
    // start is the first byte of the open piece and units its length so far. Offsets count bytes
    // while the limit counts UTF-16 units, so the two must not be mixed. A line of 600 ASCII
    // characters gives pieces of 250, 250 and 100.
    while (pos < line.size()) {
        const std::size_t before = pos;
        // nextCodePoint moves pos past the character. A code point above 0xFFFF needs a surrogate
        // pair in UTF-16, hence two units.
        const std::size_t width = nextCodePoint(line, pos) > 0xFFFF ? 2 : 1;
        // The test comes before the character is counted. With 249 units in the open piece, a
        // character of two units would make 251, so the piece ends at 249 and the character opens
        // the next one.
        if (units + width > TMS_LOG_MAX_LINE_LENGTH) {
            addProcessedLogEntryLogLevel(line.substr(start, before - start), level);
            start = before;
            units = 0;
        }
        units += width;
    }
    // The loop stores a piece only when the next character does not fit, so the last one is still
    // open here. An empty line is kept as one entry with empty text.
    if (start < line.size() || line.empty()) addProcessedLogEntryLogLevel(line.substr(start), level);
}

void TmsLogEntries::addProcessedLogEntryLogLevel(std::string piece, std::int32_t level) {
    // The time is taken as the piece is added, so pieces of one line can carry slightly different
    // stamps.
    entries_.push_back({std::move(piece), level, TmsTime::compactUtcMillis(vplatform::wallClockNow())});
}

// --- TmsRequest ---

TmsRequest::TmsRequest(std::shared_ptr<TilloraPropertiesImpl> properties, OptionalText applicationIdentifier)
    : properties_(std::move(properties)), applicationIdentifier_(std::move(applicationIdentifier)) {
    // Reads properties_ because the parameter has been moved from by now. The record is decoded
    // once, at construction, whereas the PIN pad's name is read from the snapshot when the
    // document is written.
    if (const auto& poi = properties_->getPoiInformation())
        poiInformation_ = std::make_shared<CEXPointOfInteraction>(CEXPointOfInteraction::initWithCoder(*poi));
}

void TmsRequest::buildRequest(CEXXmlWriter& writer) const {
    openRequest(writer);
    buildRequestBody(writer);
    closeRequest(writer);
}

void TmsRequest::openRequest(CEXXmlWriter& writer) const {
    writer.writeStartDocument(true);
    writer.writeStartElement("VureDuduTms");
    writer.writeAttributeValue("version", "2.0.0");
    writer.writeStartElement("Request");
    writer.writeAttributeValue("type", getRequestType());
    writeTmsClientElements(writer, *properties_, applicationIdentifier_);

    writer.writeStartElement("PinPad");
    // Without a stored record PinPad is still written, just without these attributes.
    if (const auto& poi = poiInformation_) {
        writeAttributeIfPresent(writer, "make", poi->make());
        writeAttributeIfPresent(writer, "model", poi->model());
        writeAttributeIfPresent(writer, "firmwareName", poi->firmwareName());
        writeAttributeIfPresent(writer, "firmwareVersion", poi->firmwareVersion());
        writeAttributeIfPresent(writer, "serialNumber", poi->serialNumber());
    }
    const OptionalText& name = properties_->pinpadName();
    if (filled(name)) {
        const PinPadFamilyRow* family = PinPadUtils::familyOf(name);
        // A name of no known family has no row and is sent as configured. Without a name the
        // element gets no text.
        switch (family ? family->tmsName : PinPadTmsName::AsConfigured) {
            case PinPadTmsName::BluePad50Text:
                writer.writeString(bluePad50PinPadText(*name));
                break;
            case PinPadTmsName::PoiMakeModelName: {
                // A missing part of the record stays an empty part, so the text keeps its three parts.
                const auto& poi = poiInformation_;
                // With make "A", no model and firmware name "C" this gives "A--C"; without a
                // record it gives "--".
                writer.writeString(partOrEmpty(poi ? poi->make() : std::nullopt) + "-" +
                                   partOrEmpty(poi ? poi->model() : std::nullopt) + "-" +
                                   partOrEmpty(poi ? poi->firmwareName() : std::nullopt));
                break;
            }
            case PinPadTmsName::AsConfigured:
                writer.writeString(*name);
                break;
        }
    }
    writer.writeEndElement();
}

void TmsRequest::closeRequest(CEXXmlWriter& writer) const {
    // An empty Response element follows the body inside Request. The last two end calls close
    // Request and the root element, which the opening stage left open.
    writer.writeStartElement("Response");
    writer.writeAttributeValue("type", "");
    writer.writeEndElement();
    writer.writeEndElement();
    writer.writeEndElement();
}

// --- configuration ---

TmsConfigRequest::TmsConfigRequest(std::shared_ptr<TilloraPropertiesImpl> properties,
                                   OptionalText applicationIdentifier, TmsUpdateProperty& tmsUpdateProperty,
                                   bool fullUpdate)
    : TmsRequest(std::move(properties), std::move(applicationIdentifier)),
      tmsUpdateProperty_(&tmsUpdateProperty),
      full_(fullUpdate) {}

void TmsConfigRequest::buildRequestBody(CEXXmlWriter& writer) const {
    // An empty body stands for the full configuration, and either condition is enough to ask for
    // it.
    if (full_ || tmsUpdateProperty_->isFullConfigUpdateRequired()) return;
    writer.writeStartElement("Config");
    writer.writeAttributeValue("level", "0");
    writer.writeStartElement("LastUpdateUtc");
    writer.writeAttributeValue("format", "yyyyMMddHHmmss");
    // Without a stored time the element stays empty but keeps its format attribute. The stored
    // text is written as it is, with no conversion to that format.
    if (const auto& last = tmsUpdateProperty_->lastConfigUpdateUtc()) writer.writeString(*last);
    writer.writeEndElement();
    writer.writeEndElement();
}

// --- key injection ---

TmsIpsekRequest::TmsIpsekRequest(std::shared_ptr<TilloraPropertiesImpl> properties,
                                 OptionalText applicationIdentifier, TmsFiles files)
    : TmsRequest(std::move(properties), std::move(applicationIdentifier)), files_(std::move(files)) {}

void TmsIpsekRequest::writeFiles(CEXXmlWriter& writer) const {
    writer.writeStartElement("Files");
    // The map yields the files sorted by name, so the same set is written in the same order.
    for (const auto& [name, content] : files_) {
        writer.writeStartElement("File");
        writer.writeAttributeValue("name", name);
        // An empty file has no Base64 text: the element stays empty.
        if (const auto text = CCBase64::base64EncodeData(content)) writer.writeString(*text);
        writer.writeEndElement();
    }
    writer.writeEndElement();
}

void TmsIpsekRequest::buildRequestBody(CEXXmlWriter& writer) const { writeFiles(writer); }

void TmsIsekRequest::buildRequestBody(CEXXmlWriter& writer) const {
    const auto& p = *properties();
    // The opening stage does nothing for this type, so the document has to be started here.
    writer.writeStartDocument(true);
    writer.writeStartElement("VureDuduTms");
    writer.writeAttributeValue("version", "1.0.0");
    writer.writeStartElement("Request");
    writer.writeAttributeValue("type", getRequestType());
    writeTmsClientElements(writer, p, applicationIdentifier());
    writer.writeStartElement("PinPad");
    // Unlike in openRequest, PinPad carries the last kernel version in place of the record's
    // attributes, and the name goes out unchanged whatever its family.
    writer.writeAttributeValue("version", p.lastTmsKernelVersion().value_or(""));
    if (filled(p.pinpadName())) writer.writeString(*p.pinpadName());
    writer.writeEndElement();
    writeFiles(writer);
    // The base version is named explicitly: a plain closeRequest call would reach this class's
    // empty override and leave Request and the root element open.
    TmsRequest::closeRequest(writer);
}

TmsIpsekConfirmRequest::TmsIpsekConfirmRequest(std::shared_ptr<TilloraPropertiesImpl> properties,
                                               OptionalText applicationIdentifier,
                                               std::map<std::string, bool> outcomes,
                                               IpsekKeyPackage keyPackage)
    : TmsRequest(std::move(properties), std::move(applicationIdentifier)),
      outcomes_(std::move(outcomes)),
      keyPackage_(std::move(keyPackage)) {}

void TmsIpsekConfirmRequest::buildRequestBody(CEXXmlWriter& writer) const {
    writer.writeStartElement("Files");
    // The outcomes decide which files are reported: a key file in the package that has no outcome
    // does not appear.
    for (const auto& [name, accepted] : outcomes_) {
        writer.writeStartElement("File");
        writer.writeAttributeValue("name", name);
        // A file the service gave no reference for (always so after a legacy injection) reports "".
        const auto guid = keyPackage_.guids.find(name);
        writer.writeAttributeValue("reference", guid == keyPackage_.guids.end() ? "" : guid->second);
        writer.writeAttributeValue("result", accepted ? "success" : "failed");
        writer.writeEndElement();
    }
    writer.writeEndElement();
}

// --- log upload ---

TmsLogUploadRequest::TmsLogUploadRequest(std::shared_ptr<TilloraPropertiesImpl> properties,
                                         OptionalText applicationIdentifier, TmsLogEntries entries)
    : TmsRequest(std::move(properties), std::move(applicationIdentifier)), entries_(std::move(entries)) {}

void TmsLogUploadRequest::buildRequestBody(CEXXmlWriter& writer) const {
    const auto& entries = entries_.getLogEntries();
    // Without entries there is no Logs element and the document is the envelope alone.
    if (entries.empty()) return;
    writer.writeStartElement("Logs");
    for (const auto& entry : entries) {
        writer.writeStartElement("Log");
        writer.writeAttributeValue("utc", entry.dateAndTime);
        writer.writeAttributeValue("level", levelText(entry.logLevel));
        // An entry with empty text still appears, with its time and level.
        if (!entry.logEntry.empty()) writer.writeString(entry.logEntry);
        writer.writeEndElement();
    }
    writer.writeEndElement();
}

}  // namespace vendamo
