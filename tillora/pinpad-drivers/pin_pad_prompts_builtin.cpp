#include <algorithm>
#include <cctype>

#include "tillora/codec/utf8_text.h"
#include "tillora/pinpad-drivers/pin_pad_prompts.h"

namespace vendamo {

const PromptLines& PinPadPrompts::getContactlessStart() {
    static const PromptLines lines{"Press OK For", "Contactless", "", "Press C to cancel"};
    return lines;
}

const PromptLines& PinPadPrompts::getPleaseInsertCard() {
    static const PromptLines lines{"", "Please Insert Card", "", "Press C to cancel"};
    return lines;
}

const PromptLines& PinPadPrompts::getPleaseInsertOrSwipeCard() {
    static const PromptLines lines{"Please Insert or", "Swipe Card", "", "Press C to cancel"};
    return lines;
}

const PromptLines& PinPadPrompts::getPleaseSwipeCard() {
    static const PromptLines lines{"", "Please Swipe Card", "", "Press C to Cancel"};
    return lines;
}

const PromptLines& PinPadPrompts::getPleaseInsertOrSwipeCardCntl() {
    static const PromptLines lines{"Please Insert or Swipe Card", "or Press OK", "for Contactless",
                                   "Press C to cancel"};
    return lines;
}

const PromptLines& PinPadPrompts::getPleaseInsertCardCntl() {
    static const PromptLines lines{"Please Insert Card", "or Press OK", "for Contactless",
                                   "Press C to cancel"};
    return lines;
}

const PromptLines& PinPadPrompts::getPleaseSwipeCardCntl() {
    static const PromptLines lines{"Please Swipe Card", "or Press OK", "for Contactless",
                                   "Press C to Cancel"};
    return lines;
}

const PromptLines& PinPadPrompts::getEnterGratuity() {
    static const PromptLines lines{"", "Add Gratuity?", "", "Press C to Cancel"};
    return lines;
}

const PromptLines& PinPadPrompts::getProcessingTransaction() {
    static const PromptLines lines{"Processing", "Transaction", "", "Please wait..."};
    return lines;
}

const PromptLines& PinPadPrompts::getPleaseRemoveCard() {
    static const PromptLines lines{"", "Please Remove Card", "", "Press C to cancel"};
    return lines;
}

const PromptLines& PinPadPrompts::getPleaseRemoveCardOneLine() {
    static const PromptLines lines{"Please Remove Card"};
    return lines;
}

const PromptLines& PinPadPrompts::getPleaseRemoveCardAndSwipe() {
    static const PromptLines lines{"Please Remove and", "Swipe Card", "", "Press C to Cancel"};
    return lines;
}

const PromptLines& PinPadPrompts::getCheckingSecurityConfiguration() {
    static const PromptLines lines{"", "Checking Security", "Configuration..."};
    return lines;
}

const PromptLines& PinPadPrompts::getUpdatingSecurityConfiguration() {
    static const PromptLines lines{"", "Updating Security", "Configuration..."};
    return lines;
}

const PromptLines& PinPadPrompts::getUpdating() {
    static const PromptLines lines{"", "Updating..."};
    return lines;
}

const PromptLines& PinPadPrompts::getUpdateComplete() {
    static const PromptLines lines{"", "Updating Complete"};
    return lines;
}

const PromptLines& PinPadPrompts::getTransactionApproved() {
    static const PromptLines lines{"", "Transaction", "Approved"};
    return lines;
}

const PromptLines& PinPadPrompts::getTransactionDeclined() {
    static const PromptLines lines{"", "Transaction", "Declined"};
    return lines;
}

const PromptLines& PinPadPrompts::getTransactionApprovedOfflineAmount() {
    static const PromptLines lines{"Transaction", "Approved", "", "Balance: <$offlineamount$>"};
    return lines;
}

const PromptLines& PinPadPrompts::getTransactionDeclinedOfflineAmount() {
    static const PromptLines lines{"Transaction", "Declined", "", "Balance: <$offlineamount$>"};
    return lines;
}

const PromptLines& PinPadPrompts::getTransactionTerminated() {
    static const PromptLines lines{"", "Transaction", "Terminated"};
    return lines;
}

const PromptLines& PinPadPrompts::getPartialApprovalAmount() {
    static const PromptLines lines{"", "Partial Approval", "<$amount$>"};
    return lines;
}

const PromptLines& PinPadPrompts::getPartialApprovalAmountCard() {
    static const PromptLines lines{"Partial Approval", "<$amount$>", "", "Please Remove Card"};
    return lines;
}

const PromptLines& PinPadPrompts::getPartialApprovalAmountOfflineAmount() {
    static const PromptLines lines{"Partial Approval", "<$amount$>", "Balance: <$offlineamount$>"};
    return lines;
}

const PromptLines& PinPadPrompts::getPartialApprovalAmountCardOfflineAmount() {
    static const PromptLines lines{"Partial Approval", "<$amount$>", "Balance: <$offlineamount$>",
                                   "Please Remove Card"};
    return lines;
}

const PromptLines& PinPadPrompts::getTransactionApprovedPleaseRemoveYourCard() {
    static const PromptLines lines{"Transaction", "Approved", "Please Remove", "Your Card"};
    return lines;
}

const PromptLines& PinPadPrompts::getTransactionApprovedPleaseRemoveYourCardOfflineAmount() {
    static const PromptLines lines{"Transaction", "Approved", "Balance: <$offlineamount$>",
                                   "Please Remove Card"};
    return lines;
}

const PromptLines& PinPadPrompts::getContactlessTryAgainEvmSwipe() {
    static const PromptLines lines{"Insert or Swipe Card", "or Press OK", "to Try Again",
                                   "Press C to Cancel"};
    return lines;
}

const PromptLines& PinPadPrompts::getContactlessTryAgainEmv() {
    static const PromptLines lines{"Please Insert Card", "or Press OK", "to Try Again", "Press C to Cancel"};
    return lines;
}

const PromptLines& PinPadPrompts::getContactlessTryAgainSwipe() {
    static const PromptLines lines{"Please Swipe Card", "or Press OK", "to Try Again", "Press C to Cancel"};
    return lines;
}

const PromptLines& PinPadPrompts::getContactlessTryAgain() {
    static const PromptLines lines{"Please OK", "to Try Again", "", "Press C to Cancel"};
    return lines;
}

const PromptLines& PinPadPrompts::getCheckingConfiguration() {
    static const PromptLines lines{"", "Checking", "Configuration"};
    return lines;
}

const PromptLines& PinPadPrompts::getPleaseConfirmAmount() {
    static const PromptLines lines{"Please Confirm Amount"};
    return lines;
}

const PromptLines& PinPadPrompts::getPressCToCancel() {
    static const PromptLines lines{"Press C to cancel"};
    return lines;
}

const PromptLines& PinPadPrompts::getCodeTableArray() {
    static const PromptLines lines{"00"};
    return lines;
}

const PromptDictionary& PinPadPrompts::hardCodedPrompts() {
    static const PromptDictionary prompts{
        {TLRCntlPromptContactlessStart, getContactlessStart()},
        {TLRPromptPleaseInsertCard, getPleaseInsertCard()},
        {TLRPromptPleaseInsertOrSwipeCard, getPleaseInsertOrSwipeCard()},
        {TLRPromptPleaseSwipeCard, getPleaseSwipeCard()},
        {TLRCntlPromptPleaseInsertOrSwipeCard, getPleaseInsertOrSwipeCardCntl()},
        {TLRCntlPromptPleaseInsertCard, getPleaseInsertCardCntl()},
        {TLRCntlPromptPleaseSwipeCard, getPleaseSwipeCardCntl()},
        {TLRPromptEnterGratuity, getEnterGratuity()},
        {TLRPromptProcessingTransaction, getProcessingTransaction()},
        {TLRPromptPleaseRemoveCard, getPleaseRemoveCard()},
        {TLRPromptPleaseRemoveCardOneLine, getPleaseRemoveCardOneLine()},
        {TLRPromptPleaseRemoveAndSwipe, getPleaseRemoveCardAndSwipe()},
        {TLRPromptCheckingSecurityConfiguration, getCheckingSecurityConfiguration()},
        {TLRPromptUpdatingSecurityConfiguration, getUpdatingSecurityConfiguration()},
        {TLRPromptUpdating, getUpdating()},
        {TLRPromptUpdateComplete, getUpdateComplete()},
        {TLRPromptTransactionApproved, getTransactionApproved()},
        {TLRPromptTransactionDeclined, getTransactionDeclined()},
        {TLRPromptTransactionApprovedOfflineAmount, getTransactionApprovedOfflineAmount()},
        {TLRPromptTransactionDeclinedOfflineAmount, getTransactionDeclinedOfflineAmount()},
        {TLRPromptTransactionTerminated, getTransactionTerminated()},
        {TLRPromptPartialApprovalAmount, getPartialApprovalAmount()},
        {TLRPromptPartialApprovalAmountCard, getPartialApprovalAmountCard()},
        {TLRPromptPartialApprovalAmountOfflineAmount, getPartialApprovalAmountOfflineAmount()},
        {TLRPromptPartialApprovalAmountCardOfflineAmount, getPartialApprovalAmountCardOfflineAmount()},
        {TLRPromptTransactionApprovedPleaseRemoveYourCard, getTransactionApprovedPleaseRemoveYourCard()},
        {TLRPromptTransactionApprovedPleaseRemoveYourCardOfflineAmount,
         getTransactionApprovedPleaseRemoveYourCardOfflineAmount()},
        {TLRCntlPromptTryAgainOroSwipe, getContactlessTryAgainEvmSwipe()},
        {TLRCntlPromptTryAgainEmv, getContactlessTryAgainEmv()},
        {TLRCntlPromptTryAgainSwipe, getContactlessTryAgainSwipe()},
        {TLRCntlPromptTryAgain, getContactlessTryAgain()},
        {TLRPromptCheckingConfiguration, getCheckingConfiguration()},
        {TLRPromptPleaseConfirmAmount, getPleaseConfirmAmount()},
        {TLRPromptPressCToCancel, getPressCToCancel()},
        {TLRPromptCodeTable, getCodeTableArray()},
    };
    return prompts;
}
}  // namespace vendamo
