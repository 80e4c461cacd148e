#pragma once

// The PosMate message catalogue: the texts the driver sends on its own (Level2 initialisation,
// standby, restart, information, start process, initiate file download), the parsers of their
// answers, the supplementary-data exchange through which the driver asks for EMV tag values, and the
// answers to the PIN pad's requests that come from the configuration alone. Every function here is
// pure over its inputs: the driver supplies the message and the settings, and keeps the fields.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tillora/codec/cex_icc_tag.h"
#include "tillora/config/optional_text.h"
#include "tillora/pinpad-drivers/posmate_frame.h"

namespace vendamo {

class TilloraPropertiesImpl;

// Identifiers of the messages.
enum PosMateMessageId : std::uint8_t {
    PosMateLevel2Initialisation = 12,
    PosMateStandBy = 13,
    PosMateRestart = 14,
    PosMateInformation = 15,
    PosMateStartProcess = 41,
    PosMateTransactionAndApplicationData = 42,
    PosMateCheckExceptionFile = 43,
    PosMateCheckTransactionLog = 44,
    PosMateReferralPerformed = 45,
    PosMateGoOnline = 46,
    PosMateCompleteTransaction = 47,
    PosMateTerminateTransaction = 48,
    PosMateStatus = 49,
    PosMateCashbackAmount = 50,
    PosMateDccAmount = 51,
    PosMateProcessSwipedCard = 52,
    PosMateSwipedTransactionData = 53,
    PosMateSignatureVerified = 54,
    PosMateInitiateFileDownload = 62,
};

inline constexpr const char* POSMATE_FILE_SOFTWARE_IDENTIFIER = "PinPadSoftware";
inline constexpr const char* POSMATE_FILE_CA_KEYS_IDENTIFIER = "CaKeys";
inline constexpr const char* POSMATE_FILE_ICC_APP_IDENTIFIER = "IccApps";
inline constexpr const char* POSMATE_FILE_SOFTWARE_NAME = "f:\\boot";
inline constexpr const char* POSMATE_FILE_CA_KEYS_NAME = "f:\\cakeys.cfg";
inline constexpr const char* POSMATE_FILE_ICC_APP_NAME = "f:\\iccapp.cfg";

class PosMateMessages {
  public:
    using TagList = std::vector<std::string>;
    using IccTags = std::vector<std::shared_ptr<CEXIccTag>>;

    // ---- tag lists ----
    static const TagList& authorisationTagList();
    static const TagList& completionTagListSeqNumOne();
    // With D8 at the second position when the PIN pad encrypts card data.
    static TagList completionTagListSeqNumTwoQuickRefundAndOffline(bool secureMode);
    static TagList completionTagListSeqNumTwoSuplementaryInformation(bool secureMode);

    // ---- supplementary data ----
    // The request answering `current`: its identifier and sequence number, status 2, the tag names
    // (one-byte names padded with "00").
    static std::string getSupplementaryMessage(std::string_view current, const TagList& tags);
    // One tag per requested name, in list order, read from the reader's position (after the
    // sequence number); a value the PIN pad left out is empty. Trimmed copies of 50 and 9F12 go to
    // `label` and `preferredName`.
    static IccTags getSupplementaryResponse(PosMateMessageReader& reader, const TagList& tags,
                                            OptionalText* label, OptionalText* preferredName);

    // ---- the driver's own messages ----
    static std::string getLevel2InitialisationMessage(TilloraPropertiesImpl& properties);
    // Fields 10 and 11 of message 12: the category code in exactly 4 characters (left-padded with "0",
    // else its last 4), the merchant's name and address cut to 32.
    static std::string merchantCategoryField(const OptionalText& code);
    static std::string merchantNameField(const OptionalText& nameAddress);
    static std::string getStandByMessage() { return "131"; }
    static std::string getRestartMessage() { return "141"; }
    static std::string getInformationMessage() { return "151"; }
    static std::string getStartProcessMessage(const TilloraPropertiesImpl& properties);
    static std::string getInitiateFileDownloadMessage(std::string_view fileName, std::size_t length);

    // ---- their answers ----
    static bool getRestartResponse(std::string_view message);
    struct Information {
        std::string serialNumber;
        std::string softwareVersion;
    };
    static std::optional<Information> getInformationResponse(std::string_view message);
    // 1 when the field after the first FS is exactly "1", else 0.
    static std::int32_t level2SecureMode(std::string_view message);
    // The result digit of a load-file response (62).
    static std::int32_t loadFileResult(std::string_view message);

    // ---- answers from configuration ----
    // 42: `transactionType` 2 is a refund; `now` gives the 12-digit local date and time.
    static std::string getTransactionAndApplicationDataMessage(
        std::string_view message, TilloraPropertiesImpl& properties, const std::string& additionalChecksIcc,
        std::int64_t amount, std::int64_t transactionType, std::chrono::system_clock::time_point now);
    static std::string getCheckExceptionFileMessage(std::string_view message);
    static std::string getCheckTransactionLogMessage(std::string_view message) {
        return getCheckExceptionFileMessage(message);
    }
    struct Termination {
        std::string answer;
        long errorCode = 0;
        std::string logText;
    };
    static Termination getTerminateTransactionMessage(std::string_view message);
    struct Status {
        std::string answer;
        std::string logText;
        std::optional<std::int32_t> processUpdate;
    };
    static Status getStatusMessage(std::string_view message);
    static std::string getCashbackAmountMessage(std::string_view message);
    static std::string getDccAmountMessage(std::string_view message);
    static std::string getSwipedTransactionDataMessage(std::string_view message, std::int64_t amount,
                                                       const std::string& additionalChecksSwipe);

    // "42" and the sequence-number character of a message: the start of every answer to it.
    static std::string answerHeader(std::string_view message);
};

}  // namespace vendamo
