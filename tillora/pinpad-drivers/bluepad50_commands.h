#pragma once

// Builders of every command the driver sends to the pad, byte for byte.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/bytes.h"
#include "tillora/codec/cex_icc_tag.h"
#include "tillora/pinpad-drivers/bluepad50_command.h"

namespace vendamo {

enum Bluepad50CommandType : std::int32_t {
    StartTransaction = 0,
    ContinueTransaction = 1,
    StartContactlessTransaction = 2,
    Abort = 3,
    GetInformation = 4,
    DisplayText = 5,
    GetDateAndTime = 6,
    SetDateAndTime = 7,
    RetrieveNumber = 8,
    SetLanguage = 9,
    Restart = 10,
    CardStatus = 11,
    KeyboardStatus = 12,
    StartFileLoad = 13,
    WriteFile = 14,
    EndFileLoad = 15,
    KeyStatus = 16,
};

// A local date and time as the pad's clock tags carry it.
struct Bluepad50DateTime {
    int year = 2000;  // four digits; the commands send the last two
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    static Bluepad50DateTime now();
};

// What the continue command takes of the gateway's answer.
struct Bluepad50AuthAnswer {
    int onlineResultCode = 0;     // 0 none, 1 declined, 2 approved, 3 partial, 4 referral
    int authorisationEntity = 0;  // 1 acquirer, 2 card acceptor
    std::vector<std::shared_ptr<CEXIccTag>> iccTags;
};

class Bluepad50Commands {
  public:
    static constexpr int kOnlineAuthorisationCompleteState = 15;

    static Bluepad50Command getGetInformationCommand();
    static Bluepad50Command getGetDateAndTimeCommand();
    static Bluepad50Command getKeyboardStatusCommand();
    static Bluepad50Command getCardStatusCommand();
    static Bluepad50Command getRestartCommand();
    static Bluepad50Command getKeyStatusCommand();
    static Bluepad50Command getAbortCommand();
    static Bluepad50Command getEndFileLoad();

    static Bluepad50Command getSetDateAndTimeCommand(const Bluepad50DateTime& date);

    // Lines that cannot be written in the code table's charset are left out, as are lines that
    // would take the entries past the one-byte total.
    static Bluepad50Command getDisplayTextCommandCodeTable(const std::vector<std::string>& lines,
                                                           std::string_view codeTable);
    static std::vector<std::vector<int>> createTextEntriesCodeTable(const std::vector<std::string>& lines,
                                                                    int codeTable);
    static std::uint8_t getTotalLength(const std::vector<std::vector<int>>& entries);

    // A code that is not two characters of Windows-1252 gives the command with the two bytes "en".
    static Bluepad50Command getSetLanguageCommand(std::string_view languageCode);

    static Bluepad50Command getStartFileLoad(std::uint8_t fileIdentifier);
    // The chunk is cut to the 256 bytes one command carries.
    static Bluepad50Command getWriteFileCommandOffset(vplatform::ByteView chunk, std::uint32_t offset);
    // The WriteFile commands for a whole file, chunks of at most 256 bytes.
    static std::vector<Bluepad50Command> writeFileCommands(vplatform::ByteView data);

    // transactionType 1 sale, 2 refund; codes are three-digit numeric texts.
    static Bluepad50Command
    getStartTransactionCommandGratuityTransactionTypeCurrencyCodeCountryCodeNoCvmRefund(
        std::int64_t amount, std::int64_t gratuity, int transactionType, std::string_view currencyCode,
        std::string_view countryCode, bool noCvmRefund,
        const Bluepad50DateTime& now = Bluepad50DateTime::now());
    static Bluepad50Command
    getStartContactlessTransactionCommandGratuityTransactionTypeCurrencyCodeCountryCodeNoCvmRefund(
        std::int64_t amount, std::int64_t gratuity, int transactionType, std::string_view currencyCode,
        std::string_view countryCode, bool noCvmRefund,
        const Bluepad50DateTime& now = Bluepad50DateTime::now());
    static vplatform::Bytes createStartTransactionDataField(std::int64_t amount, std::int64_t gratuity,
                                                            int transactionType,
                                                            std::string_view currencyCode,
                                                            std::string_view countryCode, bool noCvmRefund,
                                                            const Bluepad50DateTime& now);

    static Bluepad50Command getContinueEMVTransactionCommandAuthResponse(int state,
                                                                         const Bluepad50AuthAnswer* answer);
    static vplatform::Bytes createContinueTransactionDataFieldAuthResponse(int state,
                                                                           const Bluepad50AuthAnswer* answer);

    // A currency text that is not ISO-8859-1 is sent without its bytes.
    static Bluepad50Command getGratuityCommandSymbol(int exponent, std::string_view symbol);
};

}  // namespace vendamo
