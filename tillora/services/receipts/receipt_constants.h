/*
 * Supplies the strings a receipt is assembled and printed from: field keys, default labels and
 * value tokens. A key selects an entry in the receipt's field map, a label is the text printed
 * before the value, and a token is looked up in the layout's value table to get the printed words.
 * Map lookups compare exactly, so the spelling of a key or token is a contract between the code
 * that stores a field and the code that reads it. The views refer to string literals, which live
 * as long as the program.
 */
#pragma once

#include <string_view>

namespace vendamo {

// Keys under which a receipt stores its fields.
inline constexpr std::string_view kTLRReceiptFieldHeader = "tlr.receipt.header";
// Stored without a label, so the renderer prints the text alone. The base layout adds this key
// even when the configuration has no such text.
inline constexpr std::string_view kTLRReceiptFieldMerchantNameAndAddress = "tlr.receipt.nameandaddress";
inline constexpr std::string_view kTLRReceiptFieldApplicationId = "tlr.receipt.applicationid";
inline constexpr std::string_view kTLRReceiptFieldAppPreferredName = "tlr.receipt.apppreferredname";
inline constexpr std::string_view kTLRReceiptFieldMaskedCardNumber = "tlr.receipt.maskedcardnumber";
inline constexpr std::string_view kTLRReceiptFieldPANSequenceNumber = "tlr.receipt.pansequencenumber";
inline constexpr std::string_view kTLRReceiptFieldTransactionSource = "tlr.receipt.transactionsource";
// Differs from kTLRReceiptFieldPaymentType by one dot in the string, "transactiontype" here and
// "transaction.type" there; the two are separate entries in the field map.
inline constexpr std::string_view kTLRReceiptFieldTransactionType = "tlr.receipt.transactiontype";
// One of four amount keys, with the total, the offline spending amount and the partial amount. The
// base renderer puts the currency code in front of their values, so a stored value must not
// contain it already.
inline constexpr std::string_view kTLRReceiptFieldGratuityAmount = "tlr.receipt.gratuity";
inline constexpr std::string_view kTLRReceiptFieldTransactionTotal = "tlr.receipt.transactiontotal";
inline constexpr std::string_view kTLRReceiptFieldTransactionAvailableOfflineSpendingAmount =
    "tlr.receipt.transactionavailableofflinespendingamount";
// Takes the place of the total in the base layout when the result is a partial approval, so such a
// receipt has this key and not the total's.
inline constexpr std::string_view kTLRReceiptFieldTransactionPartialAmountAuthorised =
    "tlr.receipt.partialamountauthorised";
// The capital C is part of the key: indexOfReceiptFieldWithKey ignores case, but lookups in the
// field map do not. The base layout stores this field without a place in the print order, so it
// can be read from the map but gets no line of its own.
inline constexpr std::string_view kTLRReceiptFieldTransactionCurrency = "tlr.receipt.transactionCurrency";
inline constexpr std::string_view kTLRReceiptFieldCVM = "tlr.receipt.cvm";
inline constexpr std::string_view kTLRReceiptFieldTransactionResult = "tlr.receipt.result";
inline constexpr std::string_view kTLRReceiptFieldAuthCode = "tlr.receipt.authcode";
inline constexpr std::string_view kTLRReceiptFieldVureDuduReference = "tlr.receipt.cereference";
inline constexpr std::string_view kTLRReceiptFieldMerchantNumber = "tlr.receipt.merchantnumber";
inline constexpr std::string_view kTLRReceiptFieldTerminalID = "tlr.receipt.terminalid";
inline constexpr std::string_view kTLRReceiptFieldDateTime = "tlr.receipt.datetime";
inline constexpr std::string_view kTLRReceiptFieldRetentionReminder = "tlr.receipt.retention";
inline constexpr std::string_view kTLRReceiptFieldFooter = "tlr.receipt.footer";
// The base layout adds none of the keys from here to the end of the EMV tag list.
inline constexpr std::string_view kTLRReceiptFieldAuthMode = "tlr.receipt.authmode";
inline constexpr std::string_view kTLRReceiptFieldTerminalVerificationResult = "tlr.receipt.tvr";
inline constexpr std::string_view kTLRReceiptFieldIssuerApplicationData = "tlr.receipt.iad";
inline constexpr std::string_view kTLRReceiptFieldTransactionStatusInformation = "tlr.receipt.tsn";
inline constexpr std::string_view kTLRReceiptFieldAuthorisationResponseCode = "tlr.receipt.arc";
inline constexpr std::string_view kTLRReceiptFieldApplicationTransactionCounter = "tlr.receipt.atc";
// This string is also the beginning of the transaction reference, batch number and item number
// keys below, so a lookup must compare complete keys and not prefixes.
inline constexpr std::string_view kTLRReceiptFieldApplicationCryptogram = "tlr.receipt.ac";
inline constexpr std::string_view kTLRReceiptFieldCardScheme = "tlr.receipt.card.scheme";
inline constexpr std::string_view kTLRReceiptFieldDescription = "tlr.receipt.description";
inline constexpr std::string_view kTLRReceiptFieldExpiryDate = "tlr.receipt.expiry.date";
inline constexpr std::string_view kTLRReceiptFieldValidationCode = "tlr.receipt.validation.code";
inline constexpr std::string_view kTLRReceiptFieldAcquirerTransactionReference =
    "tlr.receipt.ac.transaction.ref";
inline constexpr std::string_view kTLRReceiptFieldPaymentType = "tlr.receipt.transaction.type";
inline constexpr std::string_view kTLRReceiptFieldBatchNumber = "tlr.receipt.ac.batchnum";
inline constexpr std::string_view kTLRReceiptFieldItemNumber = "tlr.receipt.ac.itemnum";
inline constexpr std::string_view kTLRReceiptFieldVoiceReferral = "tlr.receipt.voice.referral";
inline constexpr std::string_view kTLRReceiptFieldTransactionSequenceCounter = "tlr.receipt.tsc";
inline constexpr std::string_view kTLRReceiptFieldAgreement = "tlr.receipt.agreement";
// The three terminal action code keys are in the base table of replaceable labels, so the host can
// reword them in a layout that adds these fields and keeps the base label lookup.
inline constexpr std::string_view kTLRReceiptFieldTerminalActionCodeDefault = "tlr.receipt.tac.default";
inline constexpr std::string_view kTLRReceiptFieldTerminalActionCodeDenial = "tlr.receipt.tac.denial";
inline constexpr std::string_view kTLRReceiptFieldTerminalActionCodeOnline = "tlr.receipt.tac.online";

// Keys of EMV tag fields: the tag in upper-case hexadecimal.
#define TLR_RECEIPT_EMV_TAG(tag) inline constexpr std::string_view kTLRReceiptFieldEmvTag##tag = #tag;
// The argument is pasted into the name and also becomes the text: TLR_RECEIPT_EMV_TAG(9F02)
// defines kTLRReceiptFieldEmvTag9F02 as "9F02". These keys have no "tlr.receipt." prefix, and
// since digits sort before letters they come first when the field map is iterated.
TLR_RECEIPT_EMV_TAG(5F2A)
TLR_RECEIPT_EMV_TAG(82)
TLR_RECEIPT_EMV_TAG(84)
TLR_RECEIPT_EMV_TAG(9A)
TLR_RECEIPT_EMV_TAG(9C)
TLR_RECEIPT_EMV_TAG(9F1A)
TLR_RECEIPT_EMV_TAG(9F1E)
TLR_RECEIPT_EMV_TAG(9F02)
TLR_RECEIPT_EMV_TAG(9F03)
TLR_RECEIPT_EMV_TAG(9F09)
TLR_RECEIPT_EMV_TAG(9F10)
TLR_RECEIPT_EMV_TAG(9F26)
TLR_RECEIPT_EMV_TAG(9F27)
TLR_RECEIPT_EMV_TAG(9F33)
TLR_RECEIPT_EMV_TAG(9F34)
TLR_RECEIPT_EMV_TAG(9F35)
TLR_RECEIPT_EMV_TAG(9F36)
TLR_RECEIPT_EMV_TAG(9F37)
TLR_RECEIPT_EMV_TAG(95)
TLR_RECEIPT_EMV_TAG(50)
TLR_RECEIPT_EMV_TAG(5A)
TLR_RECEIPT_EMV_TAG(5F34)
TLR_RECEIPT_EMV_TAG(9F21)
TLR_RECEIPT_EMV_TAG(9F07)
TLR_RECEIPT_EMV_TAG(9F0D)
TLR_RECEIPT_EMV_TAG(9F0E)
TLR_RECEIPT_EMV_TAG(9F0F)
TLR_RECEIPT_EMV_TAG(9F12)
#undef TLR_RECEIPT_EMV_TAG

// Labels.
inline constexpr std::string_view kTLRReceiptLabelTotal = "Total";
inline constexpr std::string_view kTLRReceiptLabelAvailableOfflineSpendingAmount = "Balance";
inline constexpr std::string_view kTLRReceiptLabelPartialAmountAuthorised = "Partial Amount Authorised";
inline constexpr std::string_view kTLRReceiptLabelGratuity = "Gratuity";
inline constexpr std::string_view kTLRReceiptLabelAuthCode = "Auth Code";
inline constexpr std::string_view kTLRReceiptLabelPANSequenceNumber = "PAN Seq No";
// The base label lookup has no text manager operation for this label or for "AID"; a mandatory
// label of the layout can still replace them.
inline constexpr std::string_view kTLRReceiptLabelTerminalID = "TID";
inline constexpr std::string_view kTLRReceiptLabelApplicationIdentifier = "AID";
inline constexpr std::string_view kTLRReceiptLabelCardPAN = "Card";
inline constexpr std::string_view kTLRReceiptLabelVureDuduReference = "Ref";
inline constexpr std::string_view kTLRReceiptLabelMerchantNumber = "Merchant";
inline constexpr std::string_view kTLRReceiptLabelAuthMode = "Mode";
inline constexpr std::string_view kTLRReceiptLabelTvr = "TVR";
inline constexpr std::string_view kTLRReceiptLabelIad = "IAD";
inline constexpr std::string_view kTLRReceiptLabelTsi = "TSI";
inline constexpr std::string_view kTLRReceiptLabelArc = "ARC";
inline constexpr std::string_view kTLRReceiptLabelAtc = "ATC";
inline constexpr std::string_view kTLRReceiptLabelAc = "AC";
inline constexpr std::string_view kTLRReceiptLabelDescription = "DESCRIPTION";
inline constexpr std::string_view kTLRReceiptLabelExpiryDate = "Expiry Date";
inline constexpr std::string_view kTLRReceiptLabelValCode = "VAL CODE";
inline constexpr std::string_view kTLRReceiptLabelTransactionReference = "TRN REF";
inline constexpr std::string_view kTLRReceiptLabelItemNumber = "Item No";
inline constexpr std::string_view kTLRReceiptLabelBatchNumber = "Batch No";
inline constexpr std::string_view kTLRReceiptLabelTacDefault = "TAC Default";
inline constexpr std::string_view kTLRReceiptLabelTacDenial = "TAC Denial";
inline constexpr std::string_view kTLRReceiptLabelTacOnline = "TAC Online";

// Value tokens: each names itself; a layout's value table gives its text.
#define TLR_RECEIPT_VALUE(name) inline constexpr std::string_view name = #name;
// Expands to a constant whose text is its own name, so kTLRReceiptValueSale holds
// "kTLRReceiptValueSale"; renaming a token changes its key in the value tables too. The base table
// gives "SALE" for it. The tokens from kTLRReceiptValueContactlessSwipe to the end of this list
// have no text in the base table, so a layout must supply one before printing them.
TLR_RECEIPT_VALUE(kTLRReceiptValueSale)
TLR_RECEIPT_VALUE(kTLRReceiptValueRefund)
TLR_RECEIPT_VALUE(kTLRReceiptValueCash)
TLR_RECEIPT_VALUE(kTLRReceiptValueCheque)
TLR_RECEIPT_VALUE(kTLRReceiptValueSwipe)
TLR_RECEIPT_VALUE(kTLRReceiptValueContactless)
TLR_RECEIPT_VALUE(kTLRReceiptValueVisaContactless)
TLR_RECEIPT_VALUE(kTLRReceiptValueICC)
TLR_RECEIPT_VALUE(kTLRReceiptValueNoCVM)
TLR_RECEIPT_VALUE(kTLRReceiptValuePINAndSignatureVerified)
TLR_RECEIPT_VALUE(kTLRReceiptValuePINVerified)
TLR_RECEIPT_VALUE(kTLRReceiptValueSignatureVerified)
TLR_RECEIPT_VALUE(kTLRReceiptValueConsumerDeviceVerification)
TLR_RECEIPT_VALUE(kTLRReceiptValueApproved)
TLR_RECEIPT_VALUE(kTLRReceiptValuePartialApproval)
TLR_RECEIPT_VALUE(kTLRReceiptValueDeclined)
TLR_RECEIPT_VALUE(kTLRReceiptValueRetentionReminder)
TLR_RECEIPT_VALUE(kTLRReceiptValueSignRequest)
TLR_RECEIPT_VALUE(kTLRReceiptValueMerchantCopy)
TLR_RECEIPT_VALUE(kTLRReceiptValueCustomerCopy)
TLR_RECEIPT_VALUE(kTLRReceiptValueContactlessSwipe)
TLR_RECEIPT_VALUE(kTLRReceiptValueDescription)
TLR_RECEIPT_VALUE(kTLRReceiptValueRefundPolicy)
TLR_RECEIPT_VALUE(kTLRReceiptValueTrailerLine)
TLR_RECEIPT_VALUE(kTLRReceiptValueFSwipe)
TLR_RECEIPT_VALUE(kTLRReceiptValueIssuer)
TLR_RECEIPT_VALUE(kTLRReceiptValueCard)
TLR_RECEIPT_VALUE(kTLRReceiptValueAgreement)
TLR_RECEIPT_VALUE(kTLRReceiptValueCallIssuer)
#undef TLR_RECEIPT_VALUE

inline constexpr std::string_view kTLRReceiptValueCreditDisclaimerText =
    "\nI AGREE TO PAY ABOVE TOTAL AMOUNT\nACCORDING TO CARD ISSUER AGREEMENT\n(MERCHANT AGREEMENT IF CREDIT "
    "VOUCHER)";

}  // namespace vendamo
