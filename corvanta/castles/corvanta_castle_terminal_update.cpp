/*
 * Brings the reader's configuration files into line with the gateway's list, and sends the flow's
 * other requests for files, certificates, logs and receipts. An update is a chain of asynchronous
 * steps: the merchant capabilities name the wanted files, the reader gives their hashes, files
 * that differ are downloaded one by one and checked, and then they are written to the reader in
 * blocks. The lists and counters linking these steps live in the device's fileTransfer state. The
 * device's updating flag marks a running update, and an idle timer fails one in which the reader
 * falls silent.
 */
#include <algorithm>
#include <exception>

#include "corvanta/castles/corvanta_castle_transaction_flow.h"
#include "corvanta/castles/corvanta_middleware_castle.h"
#include "corvanta/castles/corvanta_middleware_delegate.h"
#include "corvanta/common/corvanta_castle_helper_method.h"
#include "corvanta/common/corvanta_middleware_settings.h"
#include "corvanta/common/detail/corvanta_text.h"
#include "corvanta/uesoap/corvanta_security_token.h"
#include "platform/core/base64.h"
#include "platform/core/hex.h"
#include "platform/crypto/crypto.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/paths.h"
#include "platform/xml/xml_event_parser.h"

namespace vendamo {

namespace {

using corvanta_text::lower;
using vplatform::Bytes;
using vplatform::Value;

constexpr const char* kNoReceipt = "No receipt found!";
constexpr std::string_view kReceiptElement = "renderReceiptByNameReturn";

// A reply value as text, as the gateway's numbers and strings both count.
std::string asText(const Value* v) {
    // Absent and null give the same text, so a caller can compare the result without a null check
    // of its own. A number is dumped, so 1 and "1" both come out as 1.
    if (!v || v->is_null()) return "(null)";
    if (v->is_string()) return v->get<std::string>();
    return v->dump();
}

// The result points into `object` and is valid only as long as that value lives unchanged.
// Anything but an object simply has no members.
const Value* member(const Value& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The number 1 and the string "1" are on. A boolean true is not, since it is dumped as "true", and
// neither is an absent or null member.
bool flagOn(const Value& emv, const char* key) { return asText(member(emv, key)) == "1"; }

// A number or boolean is never empty, not even 0 or false; only containers and strings are asked
// for their size.
bool isEmpty(const Value* v) {
    return !v || v->is_null() || ((v->is_object() || v->is_array() || v->is_string()) && v->empty());
}

// Reads the source key and PIN from the settings at each call, so a request uses the values in
// force when it is made.
std::shared_ptr<const CorvantaSecurityToken> merchantToken() {
    const auto settings = CorvantaMiddlewareSettings::getInstance();
    return CorvantaSecurityToken::initWithSourceKeyPin(settings->sourceKey(), settings->pinNum());
}

// Drops a namespace prefix, so "ns1:item" becomes "item"; a name without a colon is returned
// whole.
std::string_view localName(std::string_view name) {
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace

// ---- Merchant capabilities -------------------------------------------------------------------------

void CorvantaCastleTransactionFlow::getMerchantCapabilities(bool automatic) {
    const auto d = device();
    if (!d) return;
    d->setUpdatingInProgress(true);
    // Remembered until the reply comes: getMerchantCapabilitiesComplete tells by it whether to go
    // on with the file check or to report to the delegate.
    d->setAutoGetMerchantCap(automatic);
    const Value info{{"libraryversion", helper().libraryVersion()}, {"terminalinfo", "mp200"}};
    // Without a source key nothing is sent and no reply will come to clear the flags, so both are
    // taken back here. Otherwise the device would stay marked as updating.
    if (CorvantaMiddlewareSettings::getInstance()->sourceKey().empty()) {
        d->setAutoGetMerchantCap(false);
        d->setUpdatingInProgress(false);
        return;
    }
    auto params = std::make_shared<CorvantaServiceParams>();
    params->token = merchantToken();
    params->values["paramterinfo"] = info;
    // The flow hands itself over as a shared pointer, so it must itself be owned by one;
    // shared_from_this throws otherwise.
    newService()->getMerchantCapAsyncDelegate(params, shared_from_this());
}

// Serves two kinds of request. An automatic one stores the capabilities and continues with the
// file check, leaving the updating flag on until the update ends. One made by the app stores them
// too, but clears the flag and passes the reply to the delegate.
void CorvantaCastleTransactionFlow::getMerchantCapabilitiesComplete(const std::optional<Value>& reply) {
    const auto d = device();
    if (!d) return;
    const auto settings = CorvantaMiddlewareSettings::getInstance();
    // Copies the reply's "emv" part into the settings and returns a pointer to it inside the
    // reply, or null when there is none. Debit by swipe depends on a flag when the part is present
    // and counts as supported when it is absent.
    const auto applyFlags = [&settings](const Value& r) {
        const Value* emv = member(r, "emv");
        if (!isEmpty(emv)) {
            settings->setIsEMVSupported(true);
            settings->setIsContactlessSupported(flagOn(*emv, "contactless"));
            settings->setIsDebitMSRSupproted(flagOn(*emv, "debit"));
            settings->setIsQuickChipSupported(flagOn(*emv, "quickchip"));
            settings->setIsTipAdjustSupported(flagOn(*emv, "tip_adjust"));
            return emv;
        }
        settings->setIsEMVSupported(false);
        settings->setIsDebitMSRSupproted(true);
        settings->setIsQuickChipSupported(false);
        settings->setIsTipAdjustSupported(false);
        // The cast gives both returns the same pointer type, which the lambda's deduced return
        // type requires.
        return static_cast<const Value*>(nullptr);
    };
    try {
        if (d->autoGetMerchantCap()) {
            // Cleared before anything else, so the automatic path is taken for one reply only.
            d->setAutoGetMerchantCap(false);
            if (!reply || isEmpty(&*reply)) {
                endUpdate();
                return;
            }
            log("Merchant Capability: " + reply->dump());
            if (const Value* emv = applyFlags(*reply)) {
                // Missing configs count as an empty object. That yields an empty file list, and
                // the check then runs through to verifyTerminalFiles, which ends the update.
                const Value* configs = member(*emv, "configs");
                validateMerchantCapability(configs ? *configs : Value::object());
            } else {
                endUpdate();
            }
            return;
        }
        d->setUpdatingInProgress(false);
        // An empty reply leaves the settings as they were but still goes to the delegate, which
        // thus hears of the answer in either case.
        if (reply && !isEmpty(&*reply)) applyFlags(*reply);
        if (const auto delegate = reportable("getMerchantCapabilitiesComplete:"))
            delegate->getMerchantCapabilitiesComplete(reply);
    } catch (const std::exception& e) {
        // The update ends with a log line only; the delegate's failure call is left to failUpdate.
        log(std::string("Merchant capabilities: ") + e.what());
        endUpdate();
    }
}

void CorvantaCastleTransactionFlow::validateMerchantCapability(const Value& configs) {
    const auto d = device();
    if (!d) return;
    auto& files = d->fileTransfer();
    files.holdRemoteConfigFileArry.clear();
    // The gateway keeps separate file lists for the two modes, and the tip-adjust setting picks
    // which one the reader should match.
    const bool tipAdjust = CorvantaMiddlewareSettings::getInstance()->isTipAdjustEnable();
    if (const Value* list = member(configs, tipAdjust ? "tipadjust" : "allcvm"); list && list->is_array()) {
        for (const Value& entry : *list) {
            const Value* file = member(entry, "file");
            // Without a name the reader cannot be asked for the file's hash, so the entry is
            // passed over.
            if (isEmpty(file)) continue;
            files.holdRemoteConfigFileArry.push_back({asText(file), asText(member(entry, "md5")), {}});
        }
    }
    // The index of the last entry, as the list is worked from its end. Three files start at 2; an
    // empty list gives -1, which sends the hash step straight on to the comparison.
    files.readFileCount = static_cast<std::int32_t>(files.holdRemoteConfigFileArry.size()) - 1;
    files.terminalConfigFileArry.clear();
    armUpdateTimeout();
    // The delayed task holds only a weak pointer, so it does not keep the flow alive and does
    // nothing once the flow is gone.
    const std::weak_ptr<CorvantaCastleTransactionFlow> weak = weak_from_this();
    vplatform::MainQueue::shared()->postAfter(
        kFirstHashDelay,
        [weak] {
            if (const auto self = weak.lock()) self->getTerminalFileHash();
        },
        this);
}

void CorvantaCastleTransactionFlow::getTerminalFileHash() {
    const auto d = device();
    if (!d) return;
    auto& files = d->fileTransfer();
    // Below zero there is no file left to ask about, and the gathered hashes can be compared.
    if (files.readFileCount < 0) {
        verifyTerminalFiles();
        return;
    }
    const auto& entry = files.holdRemoteConfigFileArry.at(static_cast<std::size_t>(files.readFileCount));
    d->setStatus(CorvantaMiddleware_Castle::kPendingFileHash);
    const Bytes frame = helper().getFileHashCmd(entry.fileName);
    helper().debugLog(std::nullopt, frame);
    // Restarted with each request, so the limit applies to the reader's silence and not to the
    // length of the whole update.
    armUpdateTimeout();
    d->sendAndLength(frame.data(), static_cast<std::int32_t>(frame.size()));
}

void CorvantaCastleTransactionFlow::getTerminalFileHashOf(const std::string& fileName) {
    const auto d = device();
    if (!d) return;
    // A status of its own keeps this answer apart from those of the update's hash requests; the
    // update's lists and timer are not touched.
    d->setStatus(CorvantaMiddleware_Castle::kPendingNamedFileHash);
    const Bytes frame = helper().getFileHashCmd(fileName);
    d->sendAndLength(frame.data(), static_cast<std::int32_t>(frame.size()));
}

void CorvantaCastleTransactionFlow::verifyTerminalFiles() {
    const auto d = device();
    if (!d) return;
    auto& files = d->fileTransfer();
    files.downloadFileArry.clear();
    // With either list empty there is no pair to compare. This is also the ordinary end for a
    // merchant without configuration files.
    if (files.terminalConfigFileArry.empty() || files.holdRemoteConfigFileArry.empty()) {
        endUpdate();
        return;
    }
    for (const auto& remote : files.holdRemoteConfigFileArry) {
        for (const auto& onReader : files.terminalConfigFileArry) {
            // A file is fetched only when the reader reported the same name with another hash. One
            // with an equal hash is up to date, and one the reader did not report is left out.
            if (remote.fileName == onReader.fileName && remote.hashString != onReader.hashString)
                files.downloadFileArry.push_back(remote);
        }
    }
    log("download file count: " + std::to_string(files.downloadFileArry.size()));
    if (files.downloadFileArry.empty()) {
        endUpdate();
        return;
    }
    // The delegate hears of an update only now that at least one file is known to differ; a check
    // that finds nothing stays silent.
    if (const auto delegate = reportable("startUpdatingTerminal")) delegate->startUpdatingTerminal();
    // Downloads run from the end of the list, so that erasing the finished entry does not move
    // those still waiting.
    files.downloadFileCount = static_cast<std::int32_t>(files.downloadFileArry.size()) - 1;
    files.filesToUpdateArry.clear();
    // The gateway's own time-out bounds a download; the update's resumes with the reader.
    updateTimeout_.cancel();
    downloadRemoteTerminalFiles(&files.downloadFileArry[static_cast<std::size_t>(files.downloadFileCount)]);
}

void CorvantaCastleTransactionFlow::downloadRemoteTerminalFiles(const CorvantaTerminalConfigClass* entry) {
    // The entry is needed only during this call: its name and hash are copied into the request, so
    // it may be erased when the reply arrives.
    if (!entry) return;
    auto params = std::make_shared<CorvantaServiceParams>();
    params->token = merchantToken();
    params->values["filename"] = entry->fileName;
    params->values["hash"] = entry->hashString;
    newService()->downloadTerminalFileAsyncDelegate(params, shared_from_this());
}

void CorvantaCastleTransactionFlow::downloadTerminalComplete(const std::optional<Value>& reply) {
    const auto d = device();
    // A reply that arrives after a time-out or failure finds the flag cleared and is dropped, so
    // it cannot restart an update that was given up.
    if (!d || !d->updatingInProgress()) return;
    auto& files = d->fileTransfer();
    try {
        if (!reply || !reply->is_object()) {
            failUpdate("Terminal file download failed");
            return;
        }
        const auto index = static_cast<std::size_t>(files.downloadFileCount);
        // The expected hash is taken from the gateway's earlier list and not from this reply. If
        // the index fits no entry it stays empty, and the digest's 32 digits then cannot match it.
        std::string expected;
        if (files.downloadFileCount >= 0 && index < files.downloadFileArry.size()) {
            expected = files.downloadFileArry[index].hashString;
            // With files A, B and C the count is 2 and C is erased; once the count drops to 1 it
            // points at B, again the last entry.
            files.downloadFileArry.erase(files.downloadFileArry.begin() + static_cast<std::ptrdiff_t>(index));
        }
        CorvantaTerminalConfigClass file;
        file.fileName = asText(member(*reply, "filename"));
        // Despite its key, "hashdata" carries the file's contents, either as binary or as a string
        // taken byte for byte. If it is missing the contents stay empty and must still pass the
        // digest check below.
        if (const Value* data = member(*reply, "hashdata"); data && data->is_binary()) {
            file.hashData = vplatform::dataOf(*data);
        } else if (data && data->is_string()) {
            file.hashData = vplatform::bytesOf(data->get<std::string>());
        }
        // Only the bytes the gateway's list names may reach the reader.
        const auto digest = vplatform::crypto::md5(file.hashData);
        // Both sides are put in lower case, so only the digits count. A mismatch fails the whole
        // update, and failUpdate also discards the files already fetched, so no partial set is
        // written.
        if (!digest || lower(vplatform::hex::encode(*digest)) != lower(expected)) {
            failUpdate("Terminal file hash mismatch: " + file.fileName);
            return;
        }
        log("File needs to update: " + file.fileName);
        files.filesToUpdateArry.push_back(std::move(file));
        --files.downloadFileCount;
        if (files.downloadFileCount >= 0 &&
            static_cast<std::size_t>(files.downloadFileCount) < files.downloadFileArry.size()) {
            downloadRemoteTerminalFiles(
                &files.downloadFileArry[static_cast<std::size_t>(files.downloadFileCount)]);
            return;
        }
        log("Finished downloading files");
        // Writing begins only after the last download has been checked; until then nothing has
        // been sent into the reader's files.
        updateTerminalConfigs();
    } catch (const std::exception& e) {
        failUpdate(std::string("Terminal file download failed: ") + e.what());
    }
}

void CorvantaCastleTransactionFlow::updateTerminalConfigs() {
    const auto d = device();
    if (!d) return;
    auto& files = d->fileTransfer();
    // An empty list means nothing is left to write, and this is where the update is closed.
    if (files.filesToUpdateArry.empty()) {
        endUpdate();
        return;
    }
    // Files are written from the back of the list. The entry stays in it here, while updateFile
    // takes its own copy of the contents for the block transfer.
    const auto& next = files.filesToUpdateArry.back();
    log("Updating the file: " + next.fileName);
    updateFile(next.fileName, next.hashData);
}

void CorvantaCastleTransactionFlow::getListOfCerts() {
    auto params = std::make_shared<CorvantaServiceParams>();
    params->token = merchantToken();
    newService()->getCertAsyncDelegate(params, shared_from_this());
}

void CorvantaCastleTransactionFlow::createCertKeys(const Value& certInfo) {
    auto params = std::make_shared<CorvantaServiceParams>();
    params->token = merchantToken();
    params->values["certinfo"] = certInfo;
    newService()->createCertKeyAsyncDelegate(params, shared_from_this());
}

void CorvantaCastleTransactionFlow::sendLogToGateway(const Value& logInfo) {
    auto params = std::make_shared<CorvantaServiceParams>();
    params->token = merchantToken();
    params->values["loginfo"] = logInfo;
    newService()->sendLogAsyncDelegate(params, shared_from_this());
}

void CorvantaCastleTransactionFlow::createCertKeyComplete(const std::optional<Value>& reply) {
    // The flow is only the service's delegate here; the device handles the reply, and without a
    // device it is dropped.
    if (const auto d = device()) d->createCertKeyComplete(reply);
}

// ---- The update's end ------------------------------------------------------------------------------

void CorvantaCastleTransactionFlow::armUpdateTimeout() {
    // The old timer goes first, so at most one is pending and each call grants the full idle time
    // again.
    updateTimeout_.cancel();
    const std::weak_ptr<CorvantaCastleTransactionFlow> weak = weak_from_this();
    updateTimeout_ = vplatform::MainQueue::shared()->postAfter(kUpdateIdleTimeout, [weak] {
        const auto self = weak.lock();
        const auto d = self ? self->device() : nullptr;
        // The device or the update may have ended while the timer ran, so both are checked again
        // before a failure is reported.
        if (d && d->updatingInProgress()) self->failUpdate("Terminal update timed out");
    });
}

void CorvantaCastleTransactionFlow::endUpdate() {
    // Ends the update without a word to the delegate; callers with something to report do so
    // themselves. The file lists are left as they are.
    updateTimeout_.cancel();
    if (const auto d = device()) d->setUpdatingInProgress(false);
}

// Stops the timer only; the updating flag stays as the caller has it.
void CorvantaCastleTransactionFlow::terminalUpdateEnded() { updateTimeout_.cancel(); }

void CorvantaCastleTransactionFlow::failUpdate(const std::string& reason) {
    updateTimeout_.cancel();
    const auto d = device();
    if (!d) return;
    // Read before the flag is cleared, so a failure is reported once. A second call for the same
    // update still empties the lists but finds no update running and says nothing.
    const bool wasRunning = d->updatingInProgress();
    d->setUpdatingInProgress(false);
    d->fileTransfer().filesToUpdateArry.clear();
    d->fileTransfer().downloadFileArry.clear();
    if (!wasRunning) return;
    log(reason);
    if (const auto delegate = reportable("updateTerminalConfigFailed:"))
        delegate->updateTerminalConfigFailed(reason);
}

void CorvantaCastleTransactionFlow::fileTransferRefused() {
    // A refusal outside an update, as in a single file transfer, has no update to fail and is not
    // reported here.
    const auto d = device();
    if (d && d->updatingInProgress()) failUpdate("The reader refused a terminal file");
}

// ---- Reader file transfer --------------------------------------------------------------------------

void CorvantaCastleTransactionFlow::updateFile(const std::string& fileName,
                                               const std::optional<Bytes>& content) {
    const auto d = device();
    if (!d || fileName.empty()) return;
    auto& files = d->fileTransfer();
    d->setStatus(CorvantaMiddleware_Castle::kPendingSelectForWrite);
    const std::string name = lower(fileName);
    // The lower-case copy makes "APP.ZIP" count as an archive too. The reader itself is given the
    // name in its original letters.
    helper().setIsRequireRestart(name.find(".zip") != std::string::npos ||
                                 name.find(".cap") != std::string::npos);
    files.totalFileData = content.value_or(Bytes{});
    files.totalWriteFileCount = 0;
    files.startWriteIndex = 0;
    // Set back for each file, because the last block of the file before may have shortened it.
    files.writeDataLength = kWriteChunk;
    // The second argument tells the two uses apart: false selects the file for writing, true, as
    // in findFileFromDevice, for reading.
    const Bytes frame = helper().buildSelectFileCmd(fileName, false);
    // Outside an update no timer runs, since its end could only fail an update.
    if (d->updatingInProgress()) armUpdateTimeout();
    d->sendAndLength(frame.data(), static_cast<std::int32_t>(frame.size()));
}

void CorvantaCastleTransactionFlow::getFileDataToWrite() {
    const auto d = device();
    if (!d) return;
    auto& files = d->fileTransfer();
    d->setStatus(CorvantaMiddleware_Castle::kPendingWriteBlock);
    // Fixes the total from the contents kept by updateFile. It must be set before the first block
    // is cut, because getSubDataToWrite works out the remainder from it.
    files.totalWriteFileCount = static_cast<std::int32_t>(files.totalFileData.size());
    writeFileDataToDevice(getSubDataToWrite());
}

Bytes CorvantaCastleTransactionFlow::getSubDataToWrite() {
    const auto d = device();
    if (!d) return {};
    auto& files = d->fileTransfer();
    const std::int32_t left = files.totalWriteFileCount - files.startWriteIndex;
    // The last block is cut to what is left. With 250 bytes and a block length of 100, blocks
    // start at 0, 100 and 200, and the third is shortened to 50. When nothing is left the length
    // becomes 0 and the block is empty.
    if (left < files.writeDataLength) files.writeDataLength = std::max(left, 0);
    return getToWriteData(files.totalFileData, files.startWriteIndex,
                          files.startWriteIndex + files.writeDataLength);
}

Bytes CorvantaCastleTransactionFlow::getToWriteData(const Bytes& data, std::int32_t start, std::int32_t end) {
    const auto size = static_cast<std::int32_t>(data.size());
    // Both ends are forced into the data, with the end never before the start. Of 10 bytes, the
    // range 8 to 12 yields the last two, and a start past the end yields none.
    start = std::clamp(start, 0, size);
    end = std::clamp(end, start, size);
    return Bytes(data.begin() + start, data.begin() + end);
}

std::optional<std::filesystem::path> CorvantaCastleTransactionFlow::grabFilePath(std::string_view fileName) {
    // Only a plain file name is accepted. A separator, ".." or a NUL character could make the path
    // lead elsewhere than directly into the documents directory.
    if (fileName.empty() || fileName.find('/') != std::string_view::npos ||
        fileName.find('\\') != std::string_view::npos || fileName.find("..") != std::string_view::npos ||
        fileName.find('\0') != std::string_view::npos)
        return std::nullopt;
    return vplatform::Paths::documentsDirectory() / std::string(fileName);
}

void CorvantaCastleTransactionFlow::writeFileDataToDevice(const Bytes& chunk) {
    const auto d = device();
    if (!d) return;
    auto& files = d->fileTransfer();
    // The frame carries the offset of this block, so it is built before the index moves on. When
    // no frame can be built, it is treated like a refusal by the reader.
    const auto frame = helper().buildWriteFileCmd(chunk, files.startWriteIndex);
    if (!frame) {
        fileTransferRefused();
        return;
    }
    if (d->updatingInProgress()) armUpdateTimeout();
    d->sendAndLength(frame->data(), static_cast<std::int32_t>(frame->size()));
    // Moves on by the length getSubDataToWrite settled, not by the chunk's own size, so the chunk
    // must come from that call.
    files.startWriteIndex += files.writeDataLength;
}

void CorvantaCastleTransactionFlow::closingWriteBinary() {
    const auto d = device();
    if (!d) return;
    d->setStatus(CorvantaMiddleware_Castle::kPendingCloseWrite);
    const Bytes frame = helper().buildCloseCommunicationCmd();
    // Closing waits for an answer as well, so the idle time starts afresh.
    if (d->updatingInProgress()) armUpdateTimeout();
    d->sendAndLength(frame.data(), static_cast<std::int32_t>(frame.size()));
}

void CorvantaCastleTransactionFlow::verifyWriteBinary() {
    const auto d = device();
    if (!d) return;
    d->setStatus(CorvantaMiddleware_Castle::kPendingVerifyWrite);
    const Bytes frame = helper().buildVerifyBinaryCmd();
    d->sendAndLength(frame.data(), static_cast<std::int32_t>(frame.size()));
    // The reader checks and installs the package and restarts; the next session checks the files
    // again, so this update ends here.
    if (d->updatingInProgress()) {
        // The flag is cleared before the delegate is called, so the delegate already sees a device
        // that is no longer updating.
        endUpdate();
        if (const auto delegate = reportable("updateTerminalConfigComplete"))
            delegate->updateTerminalConfigComplete();
    }
}

void CorvantaCastleTransactionFlow::findFileFromDevice(const std::string& fileName) {
    const auto d = device();
    if (!d) return;
    d->setStatus(CorvantaMiddleware_Castle::kPendingSelectForRead);
    const Bytes frame = helper().buildSelectFileCmd(fileName, true);
    d->sendAndLength(frame.data(), static_cast<std::int32_t>(frame.size()));
}

void CorvantaCastleTransactionFlow::readFileFromDevice(const std::string& fileName) {
    const auto d = device();
    if (!d) return;
    // Both values must be set before the file is selected, because startReadingFile later asks for
    // as many bytes as readFileSizeCount says.
    d->fileTransfer().readFileSizeCount = kReadSize;
    d->fileTransfer().isReadFile = true;
    findFileFromDevice(fileName);
}

void CorvantaCastleTransactionFlow::startReadingFile() {
    const auto d = device();
    if (!d) return;
    // The same status as for a hash request, so whatever handles that status meets both kinds of
    // answer.
    d->setStatus(CorvantaMiddleware_Castle::kPendingFileHash);
    const Bytes frame = helper().buildReadFileCmd(d->fileTransfer().readFileSizeCount);
    d->sendAndLength(frame.data(), static_cast<std::int32_t>(frame.size()));
}

void CorvantaCastleTransactionFlow::getKSN() {
    const auto d = device();
    if (!d) return;
    d->setStatus(CorvantaMiddleware_Castle::kPendingKsn);
    const Bytes frame = helper().buildGetDukptKsnCmd("1A");
    d->sendAndLength(frame.data(), static_cast<std::int32_t>(frame.size()));
}

void CorvantaCastleTransactionFlow::resetDevice() {
    const auto d = device();
    if (!d) return;
    d->setStatus(CorvantaMiddleware_Castle::kPendingReset);
    const Bytes frame = helper().resetDevice();
    d->sendAndLength(frame.data(), static_cast<std::int32_t>(frame.size()));
}

// ---- Receipts --------------------------------------------------------------------------------------

void CorvantaCastleTransactionFlow::getReceipt(const std::optional<std::string>& refNum) {
    // Reset for each request, so that a receipt found earlier does not count for this one.
    receiptFound_ = false;
    auto params = std::make_shared<CorvantaServiceParams>();
    // Without a reference number the parameter is left out altogether and not sent as an empty
    // text.
    if (refNum) params->values["refnum"] = *refNum;
    newService()->getReceiptsAsyncDelegate(params, shared_from_this());
}

void CorvantaCastleTransactionFlow::getReceiptsComplete(const CorvantaResultDictionary& result) {
    // Every way out of this method passes through this one report, with either the receipt's text
    // or the "not found" message.
    const auto reportReceipt = [this](const std::string& text) {
        if (const auto delegate = reportable("returnReceiptCompleted:"))
            delegate->returnReceiptCompleted(text);
    };
    if (!result.receipts) {
        reportReceipt(kNoReceipt);
        return;
    }
    // The element's text may come in several pieces: it is gathered and decoded once.
    bool inside = false;
    // Filled as soon as the element starts, so onCharacters may append without a check while
    // `inside` is set. It stays unset when the element never occurs.
    std::optional<std::string> encoded;
    vplatform::XmlCallbacks handler;
    handler.onStart = [&](std::string_view name, const vplatform::XmlAttributes&) {
        if (localName(name) != kReceiptElement) return;
        receiptFound_ = true;
        inside = true;
        // A further element of the same name starts the text over, so the last one counts.
        encoded = std::string();
    };
    handler.onCharacters = [&](std::string_view text) {
        if (inside) encoded->append(text);
    };
    handler.onEnd = [&](std::string_view name) {
        if (localName(name) == kReceiptElement) inside = false;
    };
    // The parser returns a value only on an error. Text gathered before an error is not used, so a
    // broken document ends as "not found".
    const bool parsed = !vplatform::XmlEventParser::parse(*result.receipts, handler).has_value();
    std::string compact;
    if (parsed && encoded) {
        // Base64 may be wrapped over lines, so white space is taken out first: "SGVs", a line
        // break and "bG8=" become "SGVsbG8=", which decodes to "Hello".
        for (const char c : *encoded) {
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') compact.push_back(c);
        }
    }
    if (compact.empty()) {
        reportReceipt(kNoReceipt);
        return;
    }
    const auto decoded = vplatform::base64Decode(compact);
    if (!decoded || decoded->empty()) {
        reportReceipt(kNoReceipt);
        return;
    }
    reportReceipt(vplatform::stringOf(*decoded));
}

}  // namespace vendamo
