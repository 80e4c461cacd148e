#pragma once

// What the OroSwipe old-protocol driver knows about the command in flight, the frame being decoded
// and the multi-step exchanges with the reader. A plain record: the driver owns one and guards it
// with its lock, so no field is ever read or written without that lock.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/core/value.h"

namespace draviton {

struct EmvDevice3_EmvSwOldProtocl_CmdTempData {
    using Bytes = vplatform::Bytes;
    using Value = vplatform::Value;

    // Acknowledgement, resend and block counters.
    bool isReceivedAck = false;
    bool isJustSendAck = false;
    std::int32_t numOfApplicationList = 0;
    std::int32_t currCmdBlockNum_OldProtocol = 0;
    std::string tlvHexString;
    std::vector<std::string> selectApplicationArray;

    // Frame being decoded.
    std::uint8_t currReceivedCmdID = 0;
    std::string currReceivedCmdName;
    std::uint8_t currReceivedResendByte = 0;

    // Command in flight.
    std::string currCmdName;
    std::uint8_t currCmdID = 0;
    Bytes currCmdData;
    Bytes tempAckData;

    // Card reading and transaction.
    Value cardDataDict = Value::object();
    std::int32_t checkCardResult = 38;
    std::vector<std::string> ignoreCmdArray;
    std::string tempOnlineProcessResult;
    bool isCalledSendOnlineProcessResult = false;
    bool getDeviceInfoFlag_isDeviceHere = false;
    bool getDeviceInfoFlag_isGetDeviceInfoWithGetKsn = false;
    bool isSendApduWithPkcs7 = false;
    bool isGeneratingAck = false;
    bool isNewStartEmv_AutoSkipSetTerminalTimeAndOnlineConnectivityCheck = false;
    bool isDeviceRequireLowOutputFreq = false;
    std::int32_t setAmountErrorType = 50;
    std::string setAmountErrorMessage;
    Value tempTransactionResultData = Value::object();
    Value tempDeviceInfoResultDict = Value::object();
    Value tempKsnResultDict = Value::object();

    // Piecewise transfers (encrypt data, CAPK update).
    std::int32_t currSendEncryptDataIndex = 0;
    std::vector<std::string> tempEncryptDataInputArray;
    std::string tempEncryptDataResult;
    std::string tempEncryptDataKsn;

    // EMV start and device facts.
    std::int32_t tempEmvOption = 36;
    std::string tempTerminalTime;
    Value unifiedDeviceInfoDict = Value::object();
    std::string tempCmdNameAfterCheckedDeviceCommandFormat;
    bool isUsingNewCommandFormat = false;

    // Tarmu batch exchange.
    std::int32_t totalNumberOfBatch = 0;
    std::int32_t currNumOfSentBatch = 0;
    std::int32_t currNumOfReceicedBatch = 0;
    Value currKeyOfSentBatch = 0;
    Value batchDataDict = Value::object();
    Value batchResponseResultDict = Value::object();

    // Amount and card time-out.
    Value presetAmountDict;  // absent (null) until setAmount: keeps one
    bool isRequestSetAmountByDevice = false;
    std::int32_t tempCheckCardTimeout = 120;
    Value tempCAPKResult = Value::object();

    EmvDevice3_EmvSwOldProtocl_CmdTempData() { clearunifiedDeviceInfoDict(); }

    void clearCmdTempData() {
        isReceivedAck = false;
        isJustSendAck = false;
        numOfApplicationList = 0;
        currCmdBlockNum_OldProtocol = 0;
        tlvHexString.clear();
        currReceivedCmdName.clear();
        currCmdName.clear();
        selectApplicationArray.clear();
        currCmdID = 0;
        currCmdData.clear();
        getDeviceInfoFlag_isDeviceHere = false;
        getDeviceInfoFlag_isGetDeviceInfoWithGetKsn = false;
    }
    void clearPresetAmountData() {
        presetAmountDict = Value();
        isRequestSetAmountByDevice = false;
        tempTerminalTime.clear();
    }
    void clearunifiedDeviceInfoDict() {
        unifiedDeviceInfoDict["commandFormat"] = -1;
        unifiedDeviceInfoDict["productID"] = "";
        unifiedDeviceInfoDict["productName"] = "";
    }
    void clearBatchDataTempValue() {
        totalNumberOfBatch = 0;
        currNumOfSentBatch = 0;
        currNumOfReceicedBatch = 0;
        currKeyOfSentBatch = 0;
        batchDataDict = Value::object();
        batchResponseResultDict = Value::object();
    }
    bool hasPresetAmount() const { return presetAmountDict.is_object() && !presetAmountDict.empty(); }
};

}  // namespace draviton
