#pragma once

// Everything the current-protocol controller remembers between two calls: the outgoing command
// dictionary, the last acknowledgement, the blocks received, the send budget and the running timer,
// the device information learned at initialisation, the command histories, the delivery bookkeeping
// and the per-feature scratch of the command families.
//
// Threads: the record is written from the app's thread (command builders), the channel layer's
// "sendAndDecodeThread" (sending, receiving) and "timerThread" (timers). Every field sits behind one
// mutex: read and change fields inside with()/read(), whose function must not call out of the record
// (no controller, channel or delegate call), and take copies out.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kespa/controller/model/emv_device3_ota_controller.h"
#include "platform/core/value.h"
#include "platform/runtime/clock.h"

namespace draviton {

class EmvDevice3_CmdTempData {
  public:
    using Value = vplatform::Value;

    // The running command timer. Its start is monotonic: a wall-clock step never moves a deadline.
    struct TimerInfo {
        vplatform::TimePoint startTime{};
        std::int32_t maxResendCount = 0;  // the budget given at start, kept for reference only
        float maxSecondToWait = 0;        // one wait, signal time included
        bool isSendNackAfterTimeout = false;
    };

    struct Fields {
        // ---- Command exchange -----------------------------------------------------------------------
        Value outCmdDictionary = Value::object();
        Value currAckDataDictionary = Value::object();
        vplatform::Bytes currCmdChannelPayloadData;
        Value allReceivedDataDict = Value::object();
        std::int32_t totalRemainingSendCount = 0;
        std::optional<TimerInfo> timerInfoDict;  // empty: no timer
        // Bumped by every timer start and stop; a scheduled check of an older generation does nothing.
        std::uint64_t timerGeneration = 0;
        std::string currReceivedCmdName;
        std::int32_t receivedInvalidCommandCounter = 0;
        std::int32_t continuousNackCounter = 0;
        std::vector<std::string> commandHistoryArray_Sent;
        std::vector<std::string> commandHistoryArray_Received;
        std::string currApiCore;
        std::int32_t callbackType = -1;
        std::string previousCallbackName;
        Value oneTimeCallbackDict = Value::object();

        // ---- Device and link ------------------------------------------------------------------------
        Value currDeviceInfoDictionary = Value::object();
        bool isDeviceRequireLowOutputFreq = false;
        Value BLEAutoConfigDictionary = Value::object();
        bool isReleasedAudioResource = false;
        Value tempConnectingPeripheral = Value::object();
        Value connectBTv4TimerDict = Value::object();
        Value BTConnectionRecoveryDict = Value::object();
        bool isEnableBluetoothByAudio = true;
        bool isEnableBluetoothByAudio_AutoEnableAudio = false;
        bool isWaitingForceDisconnectResult = false;
        bool isAllowToTriggerOnBTDisconnected = false;
        bool isWaitingStopNfcDetectionAck = false;
        bool isStateChangeDebugLogEnabled = false;

        // ---- Per-feature scratch --------------------------------------------------------------------
        Value amountDataDict = Value::object();
        std::int32_t numOfApplicationList = 0;
        std::int32_t totalNumberOfBatch = 0;
        std::int32_t currNumOfSentBatch = 0;
        std::int32_t currNumOfReceicedBatch = 0;
        Value currKeyOfSentBatch = 0;
        Value batchDataDict = Value::object();
        Value batchResponseResultDict = Value::object();
        Value printerCommandDataDict = Value::object();
        Value printModeDict = Value::object();
        std::shared_ptr<EmvDevice3_OTAController> OTAController;
        Value injectMasterKeyInputDict = Value::object();
        Value tempGetCapkListResultArray = Value::array();
        Value emvTransactionLogResultArray = Value::array();
    };

    static std::shared_ptr<EmvDevice3_CmdTempData> sharedInstance();
    // Drops the process-wide record; the next sharedInstance() makes a fresh one.
    static void resetForTesting();

    EmvDevice3_CmdTempData() = default;
    EmvDevice3_CmdTempData(const EmvDevice3_CmdTempData&) = delete;
    EmvDevice3_CmdTempData& operator=(const EmvDevice3_CmdTempData&) = delete;

    template <typename F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return f(fields_);
    }
    template <typename F>
    decltype(auto) read(F&& f) const {
        std::lock_guard lock(mutex_);
        return f(static_cast<const Fields&>(fields_));
    }
    Fields snapshot() const;

    // ---- The record's operations -----------------------------------------------------------------
    // numOfApplicationList 0, totalRemainingSendCount 0, currReceivedCmdName empty.
    void clearCmdTempData();
    void clearPresetAmountData();
    void clearTarmuBatchExApduTempData();
    void clearCommandHistory();
    // A new empty device information; isDeviceRequireLowOutputFreq NO.
    void clearCurrDeviceInfoDictionary();
    // The value, or null when the key is absent.
    Value getCurrDeviceInfoDictionaryWithKey(std::string_view key) const;
    void setCurrDeviceInfoDictionaryWithKeyData(std::string_view key, Value value);
    void removeObjectFromCurrDeviceInfoDictionaryWithKey(std::string_view key);

    // ---- Frequent single-field access ------------------------------------------------------------
    Value outCmdDictionary() const;
    // The entry of the outgoing command dictionary, or null.
    Value outCmdValue(std::string_view key) const;
    std::string outCmdText(std::string_view key) const;
    // outCmdText(key) == text, without copying the entry out.
    bool isOutCmdText(std::string_view key, std::string_view text) const;
    void setOutCmdValue(std::string_view key, Value value);
    std::string apiCommandName() const { return outCmdText("apiCommandName"); }
    bool isApiCommandName(std::string_view name) const { return isOutCmdText("apiCommandName", name); }
    std::int32_t totalRemainingSendCount() const;
    std::vector<std::string> commandHistoryArray_Sent() const;
    std::vector<std::string> commandHistoryArray_Received() const;
    std::shared_ptr<EmvDevice3_OTAController> OTAController() const;
    // The relay to the firmware-update controller held now.
    EmvDevice3_OTARelay otaRelay() const { return EmvDevice3_OTARelay(OTAController()); }
    void setOTAController(std::shared_ptr<EmvDevice3_OTAController> controller);

  private:
    mutable std::mutex mutex_;
    Fields fields_;
};

}  // namespace draviton
