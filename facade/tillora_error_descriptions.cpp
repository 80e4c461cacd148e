/*
 * Turns a bare numeric error code of the Tillora library into a sentence that names the cause and,
 * in most cases, the remedy. A constant table maps single codes and ranges of codes to texts;
 * tilloraErrorDescription walks it from the top and falls back to a text with the number in it.
 * describedForApp applies that lookup to a whole error, but only in the library's domain and where
 * no description has been given yet. The table is the only thing they share, so calls need no
 * order.
 */
#include "facade/tillora_error_descriptions.h"

#include "tillora/config/tillora_errors.h"

namespace vendamo {

namespace {

// One code, or a family of codes from `first` to `last`, and what the app reads for it. The first row
// that holds a code wins: single codes come before the families they sit in.
struct DescriptionRow {
    // Both ends belong to the family, so a row for one code repeats it in `first` and `last`. A
    // row whose `first` is greater than its `last` would match no code, and the lookup would pass
    // over it without a sign.
    long first;
    long last;
    // Points at text that must last as long as the program and end in a null character: the lookup
    // builds a std::string from this bare pointer, which carries no length. Literals meet both
    // conditions, and a constant handed in through data() has to meet them as well.
    const char* text;
};

// Row order is part of the meaning. With a family 10 to 19 and a single row for 12, say, 12 gets
// its own text only while its row stands above the family; below it, the row would compile and yet
// not be reached. A family names only its two ends, so a code between them takes the shared text
// without being listed. Before widening a range, check the numeric values, since the names do not
// show what lies between.
constexpr DescriptionRow kDescriptions[] = {
    {kErrorApplicationUpdateRequired, kErrorApplicationUpdateRequired,
     "terminal management requires a newer version of the application; update the app"},
    {kErrorTerminalDisabled, kErrorTerminalDisabled,
     "terminal management has disabled this terminal; the merchant asks the gateway operator to enable it"},
    {kErrorNoCompletedTransaction, kErrorNoCompletedTransaction,
     "there is no completed transaction to refund; refund a sale that completed"},
    {kErrorLibraryBusy, kErrorLibraryBusy,
     "the library is busy with another operation; ask again once it has ended"},
    {kErrorPinPadAlreadyConnected, kErrorPinPadAlreadyConnected,
     "a PIN pad is already connected; go on with it"},
    {kErrorPinPadNotConnected, kErrorPinPadNotConnected,
     "no PIN pad is connected; call connectDeviceConfigerror with the PIN pad's name and wait for "
     "deviceconnectionComplete without an error"},
    {kErrorTerminalNotConfigured, kErrorTerminalNotConfigured,
     "the terminal id, the transaction key or the PIN pad's name is missing; check the merchant's gateway "
     "keys on the maker's server and choose the PIN pad with connectDeviceConfigerror"},
    {kErrorTmsUpdateCritical, kErrorTmsUpdateCritical,
     "the terminal-management configuration is critically out of date (never updated, or too long ago); "
     "connect the PIN pad with connectDeviceConfigerror, which updates it, then ask again"},
    {kErrorStandaloneRefundsNotSupported, kErrorStandaloneRefundsNotSupported,
     "the terminal's configuration does not allow refunds with the card read again; the gateway operator "
     "enables them"},
    {kErrorLinkedRefundsNotSupported, kErrorLinkedRefundsNotSupported,
     "the terminal's configuration does not allow linked refunds (voids); the gateway operator enables them"},
    {kErrorCashNotSupported, kErrorCashNotSupported,
     "the terminal's configuration does not allow cash payments"},
    {kErrorChequeNotSupported, kErrorChequeNotSupported,
     "the terminal's configuration does not allow cheque payments"},
    {kErrorGratuityBothNotAllowed, kErrorGratuityBothNotAllowed,
     "a gratuity the terminal's configuration does not allow; leave it out"},
    {kSettingsErrorCurrency, kSettingsErrorCurrency,
     "a currency the merchant accounts do not offer; terminal management's merchant accounts name the "
     "currencies"},
    {kErrorNoCurrencySelected, kErrorNoCurrencySelected,
     "no card currency is selected; the driver selects USD as terminal management offers it: ask again"},
    {kErrorCurrencyNotOffered, kErrorCurrencyNotOffered,
     "the selected currency is not offered for cards; connect the PIN pad again, so that terminal "
     "management's update brings the merchant accounts"},
    {kErrorGratuityEndOfDayNotAllowed, kErrorGratuityOnDeviceNotAllowed,
     "a gratuity the terminal's configuration does not allow; leave it out"},
    {kErrorPinPadCheckPending, kErrorPinPadCheckPending,
     "a PIN-pad check is pending; connect the PIN pad with connectDeviceConfigerror, which runs it"},
    {kErrorP2peNoEncryptionKey, kErrorP2peDeviceNotApproved,
     "the PIN pad holds no data-encryption key or is not approved for P2PE; connect it again so that "
     "terminal management injects its keys, or use an approved PIN pad"},
    {kTmsErrorPinPadDetailsMissing, kTmsErrorPinPadDetailsMissing,
     "terminal management named no PIN pad (its name or version) for this terminal; the gateway operator "
     "sets the terminal's PIN pad"},
    {kTmsErrorHostUnreachable, kTmsErrorMalformedUrl,
     "terminal management could not be reached (unreachable, a transport failure, an HTTP status other "
     "than 200, or a malformed address); check TerminalManagementSettings and the network, then connect "
     "again"},
    {kErrorPinPadModelUnsupported, kErrorPinPadModelUnsupported,
     "the PIN pad's name is of no supported model; give the name of an Orvik, BluePad 50 or PosMate pad, "
     "as getDevice lists"},
    {kErrorPinPadNotFound, kErrorPinPadNotFound,
     "no connected accessory offers the chosen PIN pad; attach it and give its name as getDevice lists"},
    {kErrorPinPadSessionRefused, kErrorPinPadSessionRefused,
     "the platform refused a session with the PIN pad; attach it again and connect again"},
    {kErrorAmountInvalid, kErrorAmountInvalid,
     "the amount is not whole minor units in digits, or is 10000000 or more; give digits from 1 to 9999999"},
    {kErrorAmountMissing, kErrorAmountMissing, "the amount is missing; give the Amount in minor units"},
    {kErrorAmountAboveMaximum, kErrorAmountAboveMaximum,
     "the amount is above the terminal's configured maximum; take a smaller amount"},
    {kErrorAmountBelowMinimum, kErrorAmountBelowMinimum,
     "the amount is zero or below the terminal's configured minimum; take a larger amount"},
    {kErrorReferenceMissing, kErrorReferenceMissing, "the reference is missing; give the Reference"},
    {kErrorWrongOperatorPin, kErrorWrongOperatorPin,
     "the operator PIN is wrong or missing; give the OperatorPin terminal management set"},
    {kTransactionErrorFirst, kTransactionErrorLast,
     "the transaction failed at the gateway, the card or the PIN pad (a transaction code of the library); "
     "it counts as declined: take the card again"},
    {kSettingsErrorTerminalRiskManagementData, kSettingsErrorPciP2PESupported,
     "terminal management handed out a setting its check refused (one code per setting); the gateway "
     "operator corrects the terminal's configuration"},
    {kSettingsErrorTestVureDuduTerminalId, kSettingsErrorLiveWebMISPassword,
     "the terminal id, the transaction key or the WebMIS credentials were refused; check the merchant's "
     "gateway keys (passkey, passkey2) on the maker's server"},
    {kErrorOpenDatabase, kErrorOpenDatabase,
     "the encrypted store could not be opened: its password is not the one the driver gives "
     "(VureDuduDriverSettings::databasePassword), or the file is unreadable; start with the password it "
     "was made with"},
    {kErrorCreateTable, kErrorExport,
     "the encrypted store could not be created, read, written, upgraded or exported; check that the app "
     "data folder has room and is writable, then start again"},
    {kErrorStoreBusy, kErrorStoreBusy, kErrorStoreBusyDescription.data()},
    {kErrorP2peFailedToReadRkiFiles, kErrorP2peImportInternalError,
     "PIN-pad key injection (P2PE) failed; connect the PIN pad again, and if it fails again the gateway "
     "operator checks its keys"},
    {kErrorStartupSoftwareIncompatible, kErrorStartupP2peValidationFailed,
     "the PIN pad's start-up failed (its software, link, environment, device information, keys or P2PE); "
     "connect it again"},
    {kBluepad50ErrorUnmapped, kBluepad50ErrorChipFallbackToSwipe,
     "the BluePad 50 reported an error of its own; take the card again, or connect the pad again"},
    {kErrorPinPadOperationBusy, kErrorCardDetailsBusy,
     "the PIN pad refused the operation (busy, not supported, or a display text too long or missing); ask "
     "again once it is idle"},
    {kErrorSignatureFormat, kErrorSignatureTooSmallScaled,
     "the cardholder's signature was refused (its format, or blank or too small); capture it again"},
    {kReceiptErrorSmsOff, kReceiptErrorCannotPrint,
     "the receipt could not be sent or printed (SMS or e-mail receipts off, or no way to send or print)"},
    {kSoapErrorOther, kSoapErrorNoResult, "the transaction-history service failed; ask again later"},
};

}  // namespace

// The scan is linear and stops at the first hit, so the table need not be sorted by number. The
// caller gets a string of its own, not a pointer into the table.
std::string tilloraErrorDescription(long code) {
    for (const auto& row : kDescriptions) {
        // Inclusive at both ends: for a row from 10 to 19, the codes 10 and 19 match, while 9 and
        // 20 go on to the next row.
        if (code >= row.first && code <= row.last) return row.text;
    }
    // Reached when no row holds the code. The number stays in the text so that the error can still
    // be told apart: a code 77 without a row would read "the Tillora library refused with its code
    // 77; the log holds the library's lines".
    return "the Tillora library refused with its code " + std::to_string(code) +
           "; the log holds the library's lines";
}

// Works on its own copy, so the caller's error stays as it was unless the result is assigned back.
// Passing a described error through again changes nothing, because its text is no longer empty.
vplatform::Error describedForApp(vplatform::Error error) {
    // Both conditions matter. A number has its meaning only within its domain, so looking up
    // another domain's code here would give an unrelated text. A description already present is
    // kept, so whoever made the error can be more specific than the table.
    if (error.domain == ErrorDomain && error.localizedDescription.empty())
        error.localizedDescription = tilloraErrorDescription(error.code);
    return error;
}

}  // namespace vendamo
