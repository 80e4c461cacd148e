/*
 * Drives code generation from two X-macro lists, one row per stored setting, so that one row can
 * feed whatever per-setting code a user of the lists needs. The user defines a macro taking form,
 * member name, row key and default, passes it as X, and the list calls it once per row in the
 * order written. Nothing separates the rows, so the macro must supply its own semicolons or
 * commas. No code exists until a list is expanded, and no headers are included here, so the
 * expanding code must already have std::string and std::nullopt if it uses the defaults.
 */
#pragma once

// Every stored setting of the configuration: form, member name (the getter's name where the getter
// answers the stored value), row key in the properties table and default. Public rows are saved by
// save(), internal rows by saveInternalProperties().
//
// Forms: Flag (bool), Int (signed 64-bit), Mask (unsigned 64-bit bits), Text (absent or text),
// Pairs (per-AID ValuePair list), AppData (ApplicationData list), Emails ("," list), Money (currency),
// Archive (keyed archive of a record).

#define TILLORA_PUBLIC_SETTINGS(X)                                          \
    X(Flag, liveMode, "liveMode", true)                                     \
    X(Text, testVureDuduTerminalId, "testVureDuduTerminalId", std::nullopt) \
    X(Text, testTransactionKey, "testTransactionKey", std::nullopt)         \
    X(Text, testWebMISUsername, "testWebMISUsername", std::nullopt)         \
    X(Text, testWebMISPassword, "testWebMISPassword", std::nullopt)         \
    X(Text, liveVureDuduTerminalId, "liveVureDuduTerminalId", std::nullopt) \
    X(Text, liveTransactionKey, "liveTransactionKey", std::nullopt)         \
    X(Text, liveWebMISUsername, "liveWebMISUsername", std::nullopt)         \
    X(Text, liveWebMISPassword, "liveWebMISPassword", std::nullopt)         \
    X(Money, currency, "currency", nullptr)                                 \
    X(Text, pinpadName, "pinpadName", std::nullopt)

// Member name and row key are separate arguments and sometimes differ: maximumAmountText is kept
// under "maximumAmount", isMobilePos under "mobilePos", and some keys start with a capital.
// Renaming a member leaves stored rows reachable, while changing a key makes lookups miss values
// saved under the old one. Each default must suit its form: the amount limits are Text, so theirs
// is the string "-1", not a number, and a Mask default of 3 sets the two lowest bits. Every row
// but the last needs its trailing backslash, and a // comment inside the list would swallow the
// rows after it.
#define TILLORA_INTERNAL_SETTINGS(X)                                                                       \
    X(Text, serverUrl, "serverUrl", std::nullopt)                                                          \
    X(Text, webMisUrl, "webMisUrl", std::nullopt)                                                          \
    X(Text, webMisEmailAddress, "webMisEmail", std::nullopt)                                               \
    X(Int, serverTimeout, "serverTimeout", 45)                                                             \
    X(Flag, receiptCopyToSelf, "receiptCopyToSelf", false)                                                 \
    X(Text, receiptHeader, "receiptHeader", std::nullopt)                                                  \
    X(Text, receiptFooter, "receiptFooter", std::nullopt)                                                  \
    X(Emails, receiptCopyToEmailAddresses, "receiptCopyToEmailAddresses", std::nullopt)                    \
    X(Text, countryCode, "countryCode", std::nullopt)                                                      \
    X(Text, storedMerchantCategoryCode, "merchantCategoryCode", std::nullopt)                              \
    X(Text, constraintChecks, "constraintChecks", std::nullopt)                                            \
    X(Text, terminalSerialNumber, "terminalSerialNumber", std::nullopt)                                    \
    X(Text, terminalType, "terminalType", std::nullopt)                                                    \
    X(Text, terminalCapabilities, "terminalCapabilities", std::nullopt)                                    \
    X(Text, terminalAdditionalCapabilities, "terminalAdditionalCapabilities", std::nullopt)                \
    X(Text, transactionCategoryCode, "transactionCategoryCode", std::nullopt)                              \
    X(Text, timeOut1, "timeOut1", std::nullopt)                                                            \
    X(Text, timeOut2, "timeOut2", std::nullopt)                                                            \
    X(Text, timeOut3, "timeOut3", std::nullopt)                                                            \
    X(Text, terminalLanguage, "terminalLanguage", std::nullopt)                                            \
    X(Text, phoneNumberTrunkPrefix, "phoneNumberTrunkPrefix", std::string("0"))                            \
    X(Text, phoneNumberInternationalCallingCode, "phoneNumberInternationalCallingCode", std::string("44")) \
    X(AppData, applicationData, "applicationData", std::nullopt)                                           \
    X(Text, defaultForceOnline, "defaultForceOnline", std::nullopt)                                        \
    X(Pairs, forceOnlineSet, "forceOnlineSet", std::nullopt)                                               \
    X(Text, defaultRandomTargetPercentage, "defaultRandomTargetPercentage", std::nullopt)                  \
    X(Pairs, randomTargetPercentageSet, "randomTargetPercentageSet", std::nullopt)                         \
    X(Text, defaultMaxRandomTargetPercentage, "defaultMaxRandomTargetPercentage", std::nullopt)            \
    X(Pairs, maxRandomTargetPercentageSet, "maxRandomTargetPercentageSet", std::nullopt)                   \
    X(Text, defaultRandomThresholdValue, "defaultRandomThresholdValue", std::nullopt)                      \
    X(Pairs, randomThresholdValueSet, "randomThresholdValueSet", std::nullopt)                             \
    X(Text, defaultFloorLimit, "defaultFloorLimit", std::nullopt)                                          \
    X(Pairs, floorLimitSet, "floorLimitSet", std::nullopt)                                                 \
    X(Text, defaultTdol, "defaultTdol", std::nullopt)                                                      \
    X(Pairs, tdolSet, "tdolSet", std::nullopt)                                                             \
    X(Text, defaultDdol, "defaultDdol", std::nullopt)                                                      \
    X(Pairs, ddolSet, "ddolSet", std::nullopt)                                                             \
    X(Text, posModeEntryCode, "posModeEntryCode", std::nullopt)                                            \
    X(Text, processType, "processType", std::nullopt)                                                      \
    X(Flag, signatureCaptureSupported, "signatureCaptureSupported", false)                                 \
    X(Flag, signatureCheckRequired, "signatureCheckRequired", false)                                       \
    X(Flag, signatureCheckRequiredWhenNoCvm, "signatureCheckRequiredWhenNoCvm", false)                     \
    X(Flag, noCvmRefundsSupported, "noCvmRefundsSupported", true)                                          \
    X(Text, defaultTerminalRiskManagementData, "defaultTerminalRiskManagementData", std::nullopt)          \
    X(Pairs, terminalRiskManagementDataSet, "terminalRiskManagementDataSet", std::nullopt)                 \
    X(Flag, outputDebugging, "outputDebugging", false)                                                     \
    X(Flag, simulateCommsFailure, "simulateCommsFailure", false)                                           \
    X(Text, applicationLatestVersion, "applicationLatestVersion", std::nullopt)                            \
    X(Text, applicationGuiLatestVersion, "applicationGuiLatestVersion", std::nullopt)                      \
    X(Text, applicationUpdateUrl, "applicationUpdateUrl", std::nullopt)                                    \
    X(Text, lastTmsKernelVersion, "lastTmsKernelVersion", std::nullopt)                                    \
    X(Text, kernelVersionOnPinPad, "kernelVersionOnPinPad", std::nullopt)                                  \
    X(Text, operatorPin, "operatorPin", std::nullopt)                                                      \
    X(Flag, linkedRefundsSupported, "linkedRefundsSupported", false)                                       \
    X(Flag, standaloneRefundsSupported, "standaloneRefundsSupported", false)                               \
    X(Flag, requireCaKeysUpdate, "requireCaKeysUpdate", false)                                             \
    X(Flag, requireIccAppsUpdate, "requireIccAppsUpdate", false)                                           \
    X(Int, receiptSourceEmail, "receiptSourceEmail", 1)                                                    \
    X(Int, receiptSourceSms, "receiptSourceSms", 1)                                                        \
    X(Flag, fullIccRefundsSupported, "fullIccRefundsSupported", false)                                     \
    X(Mask, refundSignatureCheckRequired, "refundSignatureCheckRequired", 0)                               \
    X(Flag, operatorPinRequiredForVerification, "operatorPinRequiredForVerification", true)                \
    X(Flag, operatorPinRequiredForRefunds, "operatorPinRequiredForRefunds", false)                         \
    X(Int, operatorPinForVerificationNumberOfRetries, "operatorPinForVerificationNumberOfRetries", 3)      \
    X(Flag, cashSupported, "cashSupported", false)                                                         \
    X(Flag, chequeSupported, "chequeSupported", false)                                                     \
    X(Text, soapUsername, "soapUsername", std::nullopt)                                                    \
    X(Text, soapPassword, "soapPassword", std::nullopt)                                                    \
    X(Flag, offlineProcessingSupported, "offlineProcessingSupported", false)                               \
    X(Int, contactlessEmvFloorLimit, "contactlessEmvFloorLimit", 0)                                        \
    X(Int, contactlessMagstripeFloorLimit, "contactlessMagstripeFloorLimit", 0)                            \
    X(Int, magstripeFloorLimit, "magstripeFloorLimit", 0)                                                  \
    X(Int, emvFloorLimit, "emvFloorLimit", 0)                                                              \
    X(Int, offlineStoredRequestsLimit, "offlineStoredRequestsLimit", 0)                                    \
    X(Int, offlineAmountLimit, "offlineAmountLimit", 0)                                                    \
    X(Int, offlineRequestRetryMaximumPeriod, "offlineRequestRetryMaximumPeriod", 2592000)                  \
    X(Int, offlineRequestRetryMinimumPeriod, "offlineRequestRetryMinimumPeriod", 86400)                    \
    X(Flag, offlineAuthsSupported, "offlineAuthsSupported", true)                                          \
    X(Flag, forcedAcceptanceSupported, "forcedAcceptanceSupported", false)                                 \
    X(Text, maximumAmountText, "maximumAmount", std::string("-1"))                                         \
    X(Text, minimumAmountText, "minimumAmount", std::string("-1"))                                         \
    X(Mask, cardDataInputCapability, "cardDataInputCapability", 3)                                         \
    X(Flag, magstripeCreditSupported, "magstripeCreditSupported", false)                                   \
    X(Flag, magstripeDebitSupported, "magstripeDebitSupported", false)                                     \
    X(Flag, partialApprovalsSupported, "partialApprovalsSupported", false)                                 \
    X(Flag, partialApprovalsAutoconfirmSupported, "partialApprovalsAutoconfirmSupported", false)           \
    X(Text, testReceiptSelectorAcquirerOverride, "testReceiptSelectorAcquirerOverride", std::nullopt)      \
    X(Text, testReceiptSelectorProviderOverride, "testReceiptSelectorProviderOverride", std::nullopt)      \
    X(Text, merchantAccountsString, "merchantAccountsString", std::nullopt)                                \
    X(Flag, endOfDayTippingSupported, "endOfDayTippingSupported", false)                                   \
    X(Flag, onDeviceTippingSupported, "onDeviceTippingSupported", false)                                   \
    X(Text, terminalConfigurationString, "terminalConfigurationString", std::nullopt)                      \
    X(Int, pinPadConnectionTimeOut, "pinPadConnectionTimeOut", 300)                                        \
    X(Text, merchantNameAddress, "merchantNameAndAddress", std::nullopt)                                   \
    X(Archive, poiInformation, "poiInformation", std::nullopt)                                             \
    X(Mask, rkiKeyAvailable, "rkiKeyAvailable", 0)                                                         \
    X(Int, storedUSCommonDebitMode, "USCommonDebitMode", 0)                                                \
    X(Mask, refundAmountConfirmationRequired, "refundAmountConfirmationRequired", 3)                       \
    X(Mask, saleAmountConfirmationRequired, "saleAmountConfirmationRequired", 3)                           \
    X(Flag, deferredAuthsSupported, "DeferredAuthsSupported", false)                                       \
    X(Int, deferredAuthRequestPeriod, "DeferredAuthRequestPeriod", 86400)                                  \
    X(Int, deferredAuthDeclineRetryPeriod, "DeferredAuthDeclineRetryPeriod", 28800)                        \
    X(Flag, isMobilePos, "mobilePos", true)                                                                \
    X(Flag, pinPadConnectionTimeoutEnabled, "pinPadConnectionTimeoutEnabled", true)                        \
    X(Int, requestQueueRandomTimeInterval, "requestQueueRandomTimeInterval", 60)                           \
    X(Int, requestQueueMinimumTimeInterval, "requestQueueMinimumTimeInterval", 60)                         \
    X(Int, requestQueueMaximumTimeInterval, "requestQueueMaximumTimeInterval", 7200)                       \
    X(Int, operationHeadTimeout, "operationHeadTimeout", 10000)                                            \
    X(Int, operationPostTimeout, "operationPostTimeout", 10000)                                            \
    X(Int, transferModePullIntervalTimeout, "transferModePullIntervalTimeout", 5000)                       \
    X(Flag, pciP2PESupported, "pciP2PESupported", false)                                                   \
    X(Text, pciP2PEConfigurationString, "pciP2PEConfigurationString", std::nullopt)                        \
    X(Flag, isTmsLogOfflineDataEnabled, "TmsLogOfflineDataEnabled", false)
