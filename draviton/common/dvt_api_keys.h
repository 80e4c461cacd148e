#pragma once

// The Draviton server's JSON vocabulary and URL parts: request keys, reply keys and fixed values of
// both server interfaces ("V1" and "V2").

namespace draviton {

// ---- URL parts and methods ----------------------------------------------------------------------
inline constexpr const char* kURLComponentMerchantAccount = "merchant_account";
inline constexpr const char* kURLComponentInfoQuery = "info?key";
inline constexpr const char* kURLComponentCharges = "charges";
inline constexpr const char* kURLComponentAuthorize = "authorize";
inline constexpr const char* kURLComponentConfirmation = "confirmation";
inline constexpr const char* kURLComponentVoid = "void";
inline constexpr const char* kURLComponentCapture = "capture";
inline constexpr const char* kURLComponentRefund = "refund";
inline constexpr const char* kURLComponentTokenize = "externalTokens";
inline constexpr const char* kURLComponentTransactions = "transactions";
inline constexpr const char* kRequestMethodGET = "GET";
inline constexpr const char* kRequestMethodPOST = "POST";

// ---- V1 merchant data ---------------------------------------------------------------------------
inline constexpr const char* kApiEmvApprovedReaders = "emv_approved_readers";
inline constexpr const char* kApiQuickChipApprovedReaders = "quickchip_approved_readers";
inline constexpr const char* kApiPublicKey = "public_key";
inline constexpr const char* kApiMerchantAccountName = "name";

// ---- V1 charges and their follow-ups ------------------------------------------------------------
inline constexpr const char* kApiStatusCode = "status";
inline constexpr const char* kApiStatusSuccess = "success";
inline constexpr const char* kApiMessage = "message";
inline constexpr const char* kApiOptions = "options";
inline constexpr const char* kApiChargeToken = "token";
inline constexpr const char* kApiTransactedAt = "created_at";
inline constexpr const char* kApiAmount = "amount";
inline constexpr const char* kApiCvm = "cardholder_verification_method";
inline constexpr const char* kApiCvmSign = "SIGN";
inline constexpr const char* kApiCvmNoCvm = "NO CVM";
inline constexpr const char* kApiExtra = "extra";
inline constexpr const char* kApiFallback = "fallback";
inline constexpr const char* kApiResponseTlv = "response_tlv";
inline constexpr const char* kApiV1ReferenceId = "reference_id";
inline constexpr const char* kApiVoided = "voided";
inline constexpr const char* kApiCaptured = "captured";
inline constexpr const char* kApiRefunds = "refunds";
inline constexpr const char* kApiCard = "card";
inline constexpr const char* kApiCardBrand = "card_type";
inline constexpr const char* kApiFirstSix = "first6";
inline constexpr const char* kApiLastFour = "last4";
inline constexpr const char* kApiTransactionMethod = "transaction_method";
inline constexpr const char* kApiTransactionMethodKey = "keyed";
inline constexpr const char* kApiTransactionMethodSwipe = "swiped";
inline constexpr const char* kApiTransactionMethodDip = "dipped";
inline constexpr const char* kApiTransactionMethodTap = "tapped";
inline constexpr const char* kApiCallbackUrl = "callback_url";
inline constexpr const char* kApiMetadata = "metadata";

// ---- V1 request keys ----------------------------------------------------------------------------
inline constexpr const char* kApiKey = "key";
inline constexpr const char* kApiAccountToken = "account_token";
inline constexpr const char* kApiClientUuid = "client_uuid";
inline constexpr const char* kApiTlv = "tlv";
inline constexpr const char* kApiSignatureData = "signature_data";
inline constexpr const char* kApiV1SwipeData = "swipe_data";
inline constexpr const char* kApiV1DipData = "dip_data";
inline constexpr const char* kApiV1TapData = "tap_data";
inline constexpr const char* kApiV1QuickChipData = "quickchip_data";
inline constexpr const char* kApiV1ReaderType = "reader_type";
inline constexpr const char* kApiV1Number = "number";
inline constexpr const char* kApiV1ExpirationMonth = "exp_month";
inline constexpr const char* kApiV1ExpirationYear = "exp_year";
inline constexpr const char* kApiCvv = "cvv";
inline constexpr const char* kApiZipCode = "zipcode";
inline constexpr const char* kApiV1EncryptedCard = "encrypted_card";
inline constexpr const char* kApiV1CipherKey = "cipher_key";
inline constexpr const char* kApiV1CipherIV = "cipher_iv";

// ---- V2 -----------------------------------------------------------------------------------------
inline constexpr const char* kApiV2IdKey = "id";
inline constexpr const char* kApiV2StateKey = "state";
inline constexpr const char* kApiV2StatePendingCreated = "PENDING_CREATED";
inline constexpr const char* kApiV2StateCreated = "CREATED";
inline constexpr const char* kApiV2TokenValueKey = "value";
inline constexpr const char* kApiV2AmountKey = "amount";
inline constexpr const char* kApiV2ReferenceIdKey = "processorTransactionReference";
inline constexpr const char* kApiV2MessageKey = "message";
inline constexpr const char* kApiV2CodeKey = "code";
inline constexpr const char* kApiV2CallbackUrlKey = "callbackUrl";
inline constexpr const char* kApiV2MetadataKey = "metadata";
inline constexpr const char* kApiV2CustomerIdKey = "customerId";
inline constexpr const char* kApiV2CardInfoKey = "card";
inline constexpr const char* kApiV2ReaderTypeKey = "readerType";
inline constexpr const char* kApiV2EntryMethodKey = "entryMethod";
inline constexpr const char* kApiV2SwipeMethod = "MAGNETIC_STRIPE_READ";
inline constexpr const char* kApiV2KeyMethod = "KEY_ENTERED";
inline constexpr const char* kApiV2DipMethod = "CHIP_READ";
inline constexpr const char* kApiV2TapMethod = "CONTACTLESS_READ";
inline constexpr const char* kApiV2CardBrandKey = "brand";
inline constexpr const char* kApiV2AmexCardBrand = "AMEX";
inline constexpr const char* kApiV2VisaCardBrand = "VISA";
inline constexpr const char* kApiV2DiscoverCardBrand = "DISCOVER";
inline constexpr const char* kApiV2MastercardCardBrand = "MASTER_CARD";
inline constexpr const char* kApiV2JCBCardBrand = "JCB";
inline constexpr const char* kApiV2DinersClubCardBrand = "DINERS_CLUB";
inline constexpr const char* kApiV2Last4Key = "last4";
inline constexpr const char* kApiV2CardholderNameKey = "cardholderName";
inline constexpr const char* kApiV2ExpirationMonthKey = "expirationMonth";
inline constexpr const char* kApiV2ExpirationYearKey = "expirationYear";
inline constexpr const char* kApiV2ApplicationIdKey = "applicationId";
inline constexpr const char* kApiV2ApplicationPreferredNameKey = "applicationPreferredName";
inline constexpr const char* kApiV2DataKey = "data";
inline constexpr const char* kApiV2AesKeyKey = "aesKey";
inline constexpr const char* kApiV2AesIvKey = "aesIv";
inline constexpr const char* kApiV2NumberKey = "number";

// ---- Keyed card dictionary (keyed-entry view) and reader data dictionary (reader drivers) -------
inline constexpr const char* kKeyedEntryCardNumber = "keyedEntryCardNumber";
inline constexpr const char* kKeyedEntryCardExpMonth = "keyedEntryCardExpMonth";
inline constexpr const char* kKeyedEntryCardExpYear = "keyedEntryCardExpYear";
inline constexpr const char* kKeyedEntryCardCvv = "keyedEntryCardCVV";
inline constexpr const char* kKeyedEntryCardZip = "keyedEntryCardZip";

inline constexpr const char* kReaderMaskedPanKey = "ReaderMaskedPan";
inline constexpr const char* kReaderTrackDataKey = "ReaderTrackData";
inline constexpr const char* kReaderKsnKey = "ReaderKsn";
inline constexpr const char* kReaderCardholderNameKey = "ReaderCardholderName";
inline constexpr const char* kReaderTlvKey = "ReaderTlv";

// Masked-number tags of EMV data, by reader family.
inline constexpr const char* kTlvKespaMaskedPanTag = "C4";
inline constexpr const char* kTlvOrvikMaskedPanTag = "DFAE5A";

}  // namespace draviton
