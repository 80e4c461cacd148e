// The maintenance processes: after connection, loading the PIN pad's software, CA keys and chip
// applications when terminal management delivered new ones; for a PIN-pad check, reading the pad's
// serial number and software version.
#include <cstdio>
#include <string_view>

#include "platform/core/log.h"
#include "tillora/common/tillora_status.h"
#include "tillora/config/utils.h"
#include "tillora/pinpad-drivers/posmate21x.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/sqlite_helper.h"

namespace vendamo {

namespace {

// An absent text, an empty one and one made only of spaces and tabs all count as blank, since
// find_first_not_of returns npos for an empty string too. updatePinPadSoftware takes a blank
// delivered version to mean that no software is waiting.
bool posMateBlank(const OptionalText& text) {
    return !text || text->find_first_not_of(" \t") == std::string::npos;
}

// Looks only among configuration files. The error is not examined, so a file that cannot be read
// and yields no data counts as empty, just like one of zero length.
bool posMateStoredFileEmpty(TilloraPropertiesImpl& p, const char* identifier) {
    std::optional<vplatform::Error> error;
    const auto data = p.getDataFileCategoryError(identifier, FileCategoryConfiguration, &error);
    return !data || data->empty();
}

// A version's "t" prefix marks test software; compatible versions agree on it and have a digit
// right after it.
bool posMateVersionsCompatible(std::string_view a, std::string_view b) {
    const bool testA = a.starts_with('t');
    const bool testB = b.starts_with('t');
    // "t12" and "t9" pass, with the digit looked for at index 1; "t12" and "12" stop here. An
    // empty version fails the digit test, so a missing delivered version is never compatible.
    if (testA != testB) return false;
    const std::size_t at = testA ? 1 : 0;
    const auto digitAt = [at](std::string_view v) { return v.size() > at && v[at] >= '0' && v[at] <= '9'; };
    return digitAt(a) && digitAt(b);
}

}  // namespace

// Whether the save worked is not passed on: callers carry on with the values already changed in
// memory.
void PosMate21x::saveSettings() {
    std::optional<vplatform::Error> ignored;
    properties()->saveInternalPropertiesSavePublic(&ignored, false);
}

void PosMate21x::updatePinPadSoftware() {
    // A pad back on its own while its lost sale still ends (a void in flight) waits for that end: the
    // start-up below would otherwise free the library in the middle of it and change what it reads.
    stopThreads();
    if (processState_.load() == kProcessRunning) return;
    const auto p = properties();
    const OptionalText delivered = p->lastTmsKernelVersion();
    bool due = false;
    // Any difference from the recorded pad version makes the software due, not only a higher
    // version. Software goes before configuration; files still pending then follow in the same run
    // through nextFile_.
    if (!posMateBlank(delivered) && p->kernelVersionOnPinPad() != delivered) {
        processType_ = kTypeSoftware;
        due = true;
    } else if (p->requireCaKeysUpdate() || p->requireIccAppsUpdate()) {
        // A flag whose stored file is empty is dropped here, because initiateFileDownload would
        // end the whole process as failed on a zero-length file. The flags are therefore read
        // again below before a configuration run is chosen.
        if (posMateStoredFileEmpty(*p, POSMATE_FILE_CA_KEYS_IDENTIFIER)) {
            p->setRequireCaKeysUpdate(false);
            saveSettings();
        }
        if (posMateStoredFileEmpty(*p, POSMATE_FILE_ICC_APP_IDENTIFIER)) {
            p->setRequireIccAppsUpdate(false);
            saveSettings();
        }
        if (p->requireCaKeysUpdate() || p->requireIccAppsUpdate()) {
            processType_ = kTypeConfiguration;
            due = true;
        }
    }
    // With nothing to load, initialisation is reported as successful straight away and no thread
    // is started.
    if (!due) {
        session_.releaseLibrary();
        pinpadDelegateInitialisationCompletedError(true, std::nullopt);
        return;
    }
    moveProcessTo(kProcessRunning);
    isStandbyProcessType_ = true;
    getInformationCheckCarriedOut_ = environmentMatch_ = incompatiblePinPadSoftware_ = false;
    packetNumber_ = 0;
    moreToSend_ = lastSent_ = nextFile_ = false;
    // Without this reset, a first response carrying the same sequence number as the last one of an
    // earlier run would be taken for a repeat and not handled.
    lastLoadFileSequence_.reset();
    {
        std::lock_guard lock(callbackMutex_);
        errors_.clear();
    }
    pinpadDelegateUpdatingConfiguration();
    // Set before the threads start: a short process may end, and reset it, at once.
    session_.claimLibrary(TilloraStateInitialisingPinPad);
    startThreads();
    log("RX TX (standby) threads created & started");
}

void PosMate21x::checkConfiguration() {
    stopThreads();
    if (processState_.load() == kProcessRunning) return;
    // A report of a link closed since starts nothing, nor takes the library from the next job.
    if (!session_.claimLibraryOnOpenLink(TilloraStatePinPadCheck)) return;
    moveProcessTo(kProcessRunning);
    processType_ = kTypeCheck;
    isStandbyProcessType_ = true;
    getInformationCheckCarriedOut_ = false;
    startThreads();
    log("RX TX (standby) threads created & started");
}

// Decides from the pad's own answer what the running process does next. The message in current is
// replaced only when a download starts; on the other paths the process has been finished and
// current stays as it was.
void PosMate21x::processInformationResponse(const std::string& message, std::string& current) {
    const auto info = PosMateMessages::getInformationResponse(message);
    if (!info) {
        finishProcess(false);
        return;
    }
    pinpadSerialNumber_ = info->serialNumber;
    softwareVersionNumber_ = info->softwareVersion;
    log("[Serial: " + pinpadSerialNumber_ + "], [Kernel Version: " + softwareVersionNumber_ + "]");
    getInformationCheckCarriedOut_ = true;
    const auto p = properties();
    const std::int32_t type = processType_.load();
    // A check only records what the pad reports. It ends before the live or test comparison, so
    // software of the wrong kind does not make it fail.
    if (type == kTypeCheck) {
        p->setKernelVersionOnPinPad(softwareVersionNumber_);
        CEXPointOfInteraction poi;
        poi.setMake(std::string("Thyron"));
        poi.setModel(std::string("PosMate"));
        poi.setFirmwareVersion(softwareVersionNumber_);
        poi.setSerialNumber(pinpadSerialNumber_);
        vplatform::Value archive = vplatform::Value::object();
        poi.encodeWithCoder(archive);
        p->setPoiInformation(archive);
        saveSettings();
        finishProcess(true);
        return;
    }
    const bool testSoftware = softwareVersionNumber_.starts_with('t');
    // Equal values mean a mismatch: test software while in live mode (true and true), or live
    // software outside it (false and false). The process fails before the version is recorded.
    if (testSoftware == p->liveMode()) {
        environmentMatch_ = false;
        finishProcess(false);
        return;
    }
    environmentMatch_ = true;
    p->setKernelVersionOnPinPad(softwareVersionNumber_);
    saveSettings();
    if (type == kTypeConfiguration) {
        // One file is sent first, so another follows only when both flags are set.
        nextFile_ = p->requireCaKeysUpdate() && p->requireIccAppsUpdate();
    } else if (softwareVersionNumber_ == p->lastTmsKernelVersion().value_or("")) {
        if (!p->requireCaKeysUpdate() && !p->requireIccAppsUpdate()) {
            finishProcess(true);
            return;
        }
        processType_ = kTypeConfiguration;
        nextFile_ = true;
    } else if (posMateVersionsCompatible(softwareVersionNumber_, p->lastTmsKernelVersion().value_or(""))) {
        // The type stays kTypeSoftware: the software goes first, and one pending configuration
        // file is enough to keep the run going after it.
        nextFile_ = p->requireCaKeysUpdate() || p->requireIccAppsUpdate();
    } else {
        incompatiblePinPadSoftware_ = true;
        finishProcess(false);
        return;
    }
    if (auto initiate = initiateFileDownload()) current = std::move(*initiate);
}

// Picks the next file from the process type and the pending flags, CA keys before chip
// applications, and loads it whole into fileData_ for transmitFileContent. When it returns nothing
// it has already finished the process as failed, so callers have no more to do.
std::optional<std::string> PosMate21x::initiateFileDownload() {
    log("Initiate File Download");
    const auto p = properties();
    const char* name = nullptr;
    const char* identifier = nullptr;
    std::string_view category = FileCategoryConfiguration;
    if (processType_.load() == kTypeSoftware) {
        name = POSMATE_FILE_SOFTWARE_NAME;
        identifier = POSMATE_FILE_SOFTWARE_IDENTIFIER;
        category = FileCategorySoftware;
    } else if (processType_.load() == kTypeConfiguration && p->requireCaKeysUpdate()) {
        name = POSMATE_FILE_CA_KEYS_NAME;
        identifier = POSMATE_FILE_CA_KEYS_IDENTIFIER;
    } else if (processType_.load() == kTypeConfiguration && p->requireIccAppsUpdate()) {
        name = POSMATE_FILE_ICC_APP_NAME;
        identifier = POSMATE_FILE_ICC_APP_IDENTIFIER;
    }
    if (!name) {
        log("File name not set...Terminating");
        finishProcess(false);
        return std::nullopt;
    }
    std::optional<vplatform::Error> error;
    auto data = p->getDataFileCategoryError(identifier, category, &error);
    if (!data || data->empty()) {
        log("Found zero length file...Terminating");
        finishProcess(false);
        return std::nullopt;
    }
    fileData_ = std::move(*data);
    fileName_ = name;
    // Packet 0 is the one that carries the length header, so each file must start counting here.
    packetNumber_ = 0;
    return PosMateMessages::getInitiateFileDownloadMessage(fileName_, fileData_.size());
}

void PosMate21x::transmitFileContent() {
    if (processState_.load() != kProcessRunning) return;
    const std::size_t start = packetNumber_ * kFilePacketSize;
    const std::size_t remaining = start < fileData_.size() ? fileData_.size() - start : 0;
    // Only a packet shorter than kFilePacketSize is the last. A file of exactly two packet sizes
    // therefore takes three packets: two full ones, then one with start at the file's end,
    // remaining 0 and no data, just its CRC.
    const bool last = remaining < kFilePacketSize;
    const std::size_t size = last ? remaining : kFilePacketSize;
    char line[200];
    std::snprintf(line, sizeof line, "File Packet [%s] [pktNo:%zu] [startPkt:%zu][pktSize:%zu][total:%zu]",
                  fileName_.c_str(), packetNumber_ + 1, start, size, fileData_.size());
    log(line);
    vplatform::Bytes packet;
    // Nine bytes at most surround the data: one STX and four length bytes on the first packet, and
    // four CRC bytes on each packet.
    packet.reserve(size + 9);
    if (packetNumber_ == 0) {
        const auto total = static_cast<std::uint32_t>(fileData_.size());
        packet.push_back(kPosMateStx);
        // The length goes most significant byte first: 300 bytes is sent as 00 00 01 2C.
        for (int shift = 24; shift >= 0; shift -= 8)
            packet.push_back(static_cast<std::uint8_t>(total >> shift));
    }
    const vplatform::ByteView data(fileData_.data() + start, size);
    packet.insert(packet.end(), data.begin(), data.end());
    // The CRC covers this packet's data alone, without the STX and the length, and is also sent
    // high byte first.
    const std::uint32_t crc = Utils::calculateCRC32(data);
    for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<std::uint8_t>(crc >> shift));
    // The packet's ACK is waited for by the send phase: clear the last control byte before writing.
    controlByte_->clear();
    session_.write(packet);
    // Counted up only after the write, because start and the header test above use the zero-based
    // number of the packet being sent.
    ++packetNumber_;
    moreToSend_ = !last;
    lastSent_ = last;
}

// Drives the transfer. A new response with result 0 sends a packet, the same response seen again
// sends the following ones while moreToSend_ holds, and result 2 says the file is stored. Other
// results fail the process.
void PosMate21x::processLoadFileResponse(const std::string& message, std::string& current, long&) {
    log("Processing Load File Response from PosMaste");
    const std::uint8_t seq = posMateSequenceNumber(message);
    if (lastLoadFileSequence_ && *lastLoadFileSequence_ == seq) {
        // The response already handled, still in the mailbox: the next packet follows.
        if (moreToSend_) transmitFileContent();
        return;
    }
    lastLoadFileSequence_ = seq;
    const std::int32_t result = PosMateMessages::loadFileResult(message);
    if (result == 0) {
        if (lastSent_) {
            // Nothing is left to send: the ACK this waits for never comes.
            moreToSend_ = false;
            return;
        }
        transmitFileContent();
        return;
    }
    if (result != 2) {
        static constexpr std::string_view kFailures[] = {"",
                                                         "Load file - Not Enough Drive Space",
                                                         "",
                                                         "Load file - Cannot Save",
                                                         "Load file - Cannot Rename/Move",
                                                         "Load file - Timeout/No Data Rcvd.",
                                                         "Load file - Bad CRC"};
        // The bounds keep the index inside the table; a result outside 1 to 6 still fails the
        // process, only without a log line.
        if (result > 0 && result <= 6) log(kFailures[result]);
        finishProcess(false);
        return;
    }
    // The file is stored: the pad restarts, or the next file follows.
    moreToSend_ = lastSent_ = false;
    packetNumber_ = 0;
    if (restartAfterStoredFile()) {
        log("Requesting Restarting PIN Pad");
        current = PosMateMessages::getRestartMessage();
        return;
    }
    if (auto initiate = initiateFileDownload()) current = std::move(*initiate);
}

// Records that the file just sent is stored and returns true when the pad should restart. With
// software and both configuration files due, the software returns false and switches type, the CA
// keys clear their flag and return false with nextFile_ now false, and the chip applications
// return true: one restart ends all three.
bool PosMate21x::restartAfterStoredFile() {
    const auto p = properties();
    if (processType_.load() == kTypeSoftware) {
        p->setKernelVersionOnPinPad(p->lastTmsKernelVersion());
        saveSettings();
        if (!nextFile_) return true;
        nextFile_ = p->requireCaKeysUpdate() && p->requireIccAppsUpdate();
        processType_ = kTypeConfiguration;
        return false;
    }
    if (fileName_ == POSMATE_FILE_CA_KEYS_NAME) {
        p->setRequireCaKeysUpdate(false);
        saveSettings();
        if (!nextFile_ || !p->requireIccAppsUpdate()) return true;
        nextFile_ = false;
        return false;
    }
    // CA keys are chosen before this file, so they are found due here only if their flag was set
    // after this download began.
    if (fileName_ == POSMATE_FILE_ICC_APP_NAME) {
        p->setRequireIccAppsUpdate(false);
        saveSettings();
        if (!nextFile_ || !p->requireCaKeysUpdate()) return true;
        nextFile_ = false;
        return false;
    }
    return true;
}

}  // namespace vendamo
