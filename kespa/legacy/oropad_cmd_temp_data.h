#pragma once

// What the OroPad old-protocol driver knows about the command in flight, the frame being decoded and
// the multi-step exchanges with the reader. A plain record: the driver owns one and guards it with
// its lock, so no field is read or written without that lock. The command timer is the driver's
// LegacyCommandTimer rather than a dictionary here.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/core/value.h"

namespace draviton {

struct EmvDevice3_WPOldProtocl_CmdTempData {
    using Bytes = vplatform::Bytes;
    using Value = vplatform::Value;

    // Command in flight.
    std::string currCmdName;
    std::uint8_t currCmdID = 0;
    Bytes currCmdData;
    std::string cmdPayloadString;

    // Acknowledgement and resend.
    bool isReceivedAck = false;
    bool isJustSendAck = false;
    Bytes tempAckData;
    std::int32_t crcErrorCounter = 0;

    // Frame being decoded.
    std::uint8_t currReceivedCmdID = 0;
    std::string currReceivedCmdName;
    std::uint8_t currCmdResendByte = 0;

    // Card reading and reader requests.
    std::int32_t currCmdBlockNum_OldProtocol = 0;
    std::int32_t currCmdBlockNum_OldProtocolForSelectApplication = 0;
    std::int32_t numOfApplicationList = 0;
    std::vector<std::string> selectApplicationArray;
    bool isWaitingForCardInSwipeMode = false;
    std::int32_t tempCheckCardTimeout = 120;
    bool isSendApduWithPkcs7 = false;

    // Amount entry.
    Bytes presetAmountCmdData;
    Bytes presetAmountCmdDataWithCurrencyCharacters;
    bool isRequestSetAmountByDevice = false;
    std::int32_t setAmountCommandFormatVersion = 0;
    std::string setAmountErrorMessage;
    Value tempAmountDataDict = Value::object();

    // Pieces sent to the reader.
    std::vector<std::string> tempEncryptDataInputArray;
    std::int32_t currSendEncryptDataIndex = 0;
    std::string tempEncryptDataResult;
    std::string tempEncryptDataKsn;
    std::vector<std::string> tempSplittedReceiptDataArray;
    std::int32_t currSendPrinterSplittedDataIndex = 0;

    // Results and device information.
    Value tempTransactionResultData = Value::object();
    Value tempCAPKResult = Value::object();
    Value deviceInfo = Value::object();
    Value unifiedDeviceInfoDict = Value::object();
    bool isReleasedAudioResource = false;

    void clearCmdTempData() {
        isReceivedAck = false;
        isJustSendAck = false;
        setAmountCommandFormatVersion = 0;
        numOfApplicationList = 0;
        currCmdBlockNum_OldProtocol = 0;
        currCmdBlockNum_OldProtocolForSelectApplication = 0;
        cmdPayloadString.clear();
        tempCAPKResult = Value::object();
        selectApplicationArray.clear();
        currReceivedCmdName.clear();
        currCmdName.clear();
        currCmdID = 0;
        currCmdData.clear();
    }
    void clearPresetAmountData() {
        isRequestSetAmountByDevice = false;
        presetAmountCmdData.clear();
        presetAmountCmdDataWithCurrencyCharacters.clear();
    }
};

}  // namespace draviton
