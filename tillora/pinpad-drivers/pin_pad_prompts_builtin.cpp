/*
 * Supplies the compiled-in English prompts, one getter for each text, and gathers them into the
 * dictionary that lookups use as their last resort. Each list is a function-local static, so it is
 * built once on first call, and the language makes that first call thread-safe. The object is
 * created with new and never deleted, so the returned references stay valid even while other
 * statics are destroyed at exit. The dictionary holds copies of the lists, keyed by the constants
 * from the header.
 */
#include <algorithm>
#include <cctype>

#include "tillora/codec/utf8_text.h"
#include "tillora/pinpad-drivers/pin_pad_prompts.h"

namespace vendamo {

// Each element of the list is one display line, in order, as it is for a prompt parsed from a
// file, where '|' separates the lines.
const PromptLines& PinPadPrompts::getContactlessStart() {
    static const auto& lines = *new PromptLines{"Press OK For", "Contactless", "", "Press C to cancel"};
    return lines;
}

const PromptLines& PinPadPrompts::getPleaseInsertCard() {
    static const auto& lines = *new PromptLines{"", "Please Insert Card", "", "Press C to cancel"};
    return lines;
}

// The instruction is spread over two elements here, while the contactless variant below puts it in
// one.
const PromptLines& PinPadPrompts::getPleaseInsertOrSwipeCard() {
    static const auto& lines = *new PromptLines{"Please Insert or", "Swipe Card", "", "Press C to cancel"};
    return lines;
}

const PromptLines& PinPadPrompts::getPleaseSwipeCard() {
    static const auto& lines = *new PromptLines{"", "Please Swipe Card", "", "Press C to Cancel"};
    return lines;
}

// Keeps "Please Insert or Swipe Card" as a single 27-character element, so that the contactless
// choice and the cancel hint still fit in a list of four.
const PromptLines& PinPadPrompts::getPleaseInsertOrSwipeCardCntl() {
    static const auto& lines = *new PromptLines{"Please Insert or Swipe Card", "or Press OK",
                                                "for Contactless", "Press C to cancel"};
    return lines;
}

// Same pattern as the insert-or-swipe variant: instruction, two lines for the contactless choice,
// cancel hint.
const PromptLines& PinPadPrompts::getPleaseInsertCardCntl() {
    static const auto& lines =
        *new PromptLines{"Please Insert Card", "or Press OK", "for Contactless", "Press C to cancel"};
    return lines;
}

const PromptLines& PinPadPrompts::getPleaseSwipeCardCntl() {
    static const auto& lines =
        *new PromptLines{"Please Swipe Card", "or Press OK", "for Contactless", "Press C to Cancel"};
    return lines;
}

// The text has no placeholder, so it reads the same whatever values a caller passes.
const PromptLines& PinPadPrompts::getEnterGratuity() {
    static const auto& lines = *new PromptLines{"", "Add Gratuity?", "", "Press C to Cancel"};
    return lines;
}

// Ends in a wait message where the card prompts have a cancel hint.
const PromptLines& PinPadPrompts::getProcessingTransaction() {
    static const auto& lines = *new PromptLines{"Processing", "Transaction", "", "Please wait..."};
    return lines;
}

const PromptLines& PinPadPrompts::getPleaseRemoveCard() {
    static const auto& lines = *new PromptLines{"", "Please Remove Card", "", "Press C to cancel"};
    return lines;
}

// A single-element form of getPleaseRemoveCard that leaves out the cancel hint. It has its own
// key, so a prompts file can override either one alone.
const PromptLines& PinPadPrompts::getPleaseRemoveCardOneLine() {
    static const auto& lines = *new PromptLines{"Please Remove Card"};
    return lines;
}

// Stored under PLEASE_REMOVE_AND_SWIPE_CARD, where the word order differs from the getter's name.
const PromptLines& PinPadPrompts::getPleaseRemoveCardAndSwipe() {
    static const auto& lines = *new PromptLines{"Please Remove and", "Swipe Card", "", "Press C to Cancel"};
    return lines;
}

// Separate from getCheckingConfiguration, which has its own key and does not mention security.
const PromptLines& PinPadPrompts::getCheckingSecurityConfiguration() {
    static const auto& lines = *new PromptLines{"", "Checking Security", "Configuration..."};
    return lines;
}

const PromptLines& PinPadPrompts::getUpdatingSecurityConfiguration() {
    static const auto& lines = *new PromptLines{"", "Updating Security", "Configuration..."};
    return lines;
}

const PromptLines& PinPadPrompts::getUpdating() {
    static const auto& lines = *new PromptLines{"", "Updating..."};
    return lines;
}

// The key is UPDATE_COMPLETE although the text reads "Updating Complete".
const PromptLines& PinPadPrompts::getUpdateComplete() {
    static const auto& lines = *new PromptLines{"", "Updating Complete"};
    return lines;
}

// The plain approval text, without an amount or a request to remove the card; the variants further
// down add these.
const PromptLines& PinPadPrompts::getTransactionApproved() {
    static const auto& lines = *new PromptLines{"", "Transaction", "Approved"};
    return lines;
}

const PromptLines& PinPadPrompts::getTransactionDeclined() {
    static const auto& lines = *new PromptLines{"", "Transaction", "Declined"};
    return lines;
}

// The placeholder is filled by getPromptWithExtenttion when the caller passes a value named
// offlineamount. Through getPrompt, or through this getter, the markup comes back unchanged.
const PromptLines& PinPadPrompts::getTransactionApprovedOfflineAmount() {
    static const auto& lines = *new PromptLines{"Transaction", "Approved", "", "Balance: <$offlineamount$>"};
    return lines;
}

// Mirrors the approved variant and uses the same placeholder name, so one placeholder list serves
// both.
const PromptLines& PinPadPrompts::getTransactionDeclinedOfflineAmount() {
    static const auto& lines = *new PromptLines{"Transaction", "Declined", "", "Balance: <$offlineamount$>"};
    return lines;
}

const PromptLines& PinPadPrompts::getTransactionTerminated() {
    static const auto& lines = *new PromptLines{"", "Transaction", "Terminated"};
    return lines;
}

// Needs a value named amount. The names are matched without regard to case, so "Amount" works too.
const PromptLines& PinPadPrompts::getPartialApprovalAmount() {
    static const auto& lines = *new PromptLines{"", "Partial Approval", "<$amount$>"};
    return lines;
}

// Adds the request to remove the card to the partial approval text.
const PromptLines& PinPadPrompts::getPartialApprovalAmountCard() {
    static const auto& lines = *new PromptLines{"Partial Approval", "<$amount$>", "", "Please Remove Card"};
    return lines;
}

// Takes two values: amount "12.00" and offlineamount "3.50" give "Partial Approval", "12.00",
// "Balance: 3.50". The pattern "<$amount$>" does not match inside "<$offlineamount$>", because
// "<$" must come directly before the name, so the order of the two values does not matter.
const PromptLines& PinPadPrompts::getPartialApprovalAmountOfflineAmount() {
    static const auto& lines =
        *new PromptLines{"Partial Approval", "<$amount$>", "Balance: <$offlineamount$>"};
    return lines;
}

// Combines both values with the request to remove the card, using all four lines.
const PromptLines& PinPadPrompts::getPartialApprovalAmountCardOfflineAmount() {
    static const auto& lines = *new PromptLines{"Partial Approval", "<$amount$>",
                                                "Balance: <$offlineamount$>", "Please Remove Card"};
    return lines;
}

// Reached through two constants, since TLRPromptTransactionApprovedCard holds the same key.
const PromptLines& PinPadPrompts::getTransactionApprovedPleaseRemoveYourCard() {
    static const auto& lines = *new PromptLines{"Transaction", "Approved", "Please Remove", "Your Card"};
    return lines;
}

// Here the request to remove the card takes one line instead of two, which makes room for the
// balance within four lines.
const PromptLines& PinPadPrompts::getTransactionApprovedPleaseRemoveYourCardOfflineAmount() {
    static const auto& lines =
        *new PromptLines{"Transaction", "Approved", "Balance: <$offlineamount$>", "Please Remove Card"};
    return lines;
}

// Stored under CNTL_TRY_AGAIN_OROSWIPE. It is the retry counterpart of
// getPleaseInsertOrSwipeCardCntl: the third line offers another try instead of contactless.
const PromptLines& PinPadPrompts::getContactlessTryAgainEvmSwipe() {
    static const auto& lines =
        *new PromptLines{"Insert or Swipe Card", "or Press OK", "to Try Again", "Press C to Cancel"};
    return lines;
}

// Retry text that offers the chip only; its key is CNTL_TRY_AGAIN_EMV.
const PromptLines& PinPadPrompts::getContactlessTryAgainEmv() {
    static const auto& lines =
        *new PromptLines{"Please Insert Card", "or Press OK", "to Try Again", "Press C to Cancel"};
    return lines;
}

// Retry text that offers the swipe only; its key is CNTL_TRY_AGAIN_SWIPE.
const PromptLines& PinPadPrompts::getContactlessTryAgainSwipe() {
    static const auto& lines =
        *new PromptLines{"Please Swipe Card", "or Press OK", "to Try Again", "Press C to Cancel"};
    return lines;
}

// Retry text that names no other way to present the card.
const PromptLines& PinPadPrompts::getContactlessTryAgain() {
    static const auto& lines = *new PromptLines{"Please OK", "to Try Again", "", "Press C to Cancel"};
    return lines;
}

const PromptLines& PinPadPrompts::getCheckingConfiguration() {
    static const auto& lines = *new PromptLines{"", "Checking", "Configuration"};
    return lines;
}

// The amount itself is not part of this text and there is no placeholder for it.
const PromptLines& PinPadPrompts::getPleaseConfirmAmount() {
    static const auto& lines = *new PromptLines{"Please Confirm Amount"};
    return lines;
}

// The cancel hint as a prompt of its own. The other lists spell the hint out themselves, so
// changing it here does not change them.
const PromptLines& PinPadPrompts::getPressCToCancel() {
    static const auto& lines = *new PromptLines{"Press C to cancel"};
    return lines;
}

// Not a display text but the default code table value. getCodeTable calls front() on this list
// without a check, so it must keep at least one element.
const PromptLines& PinPadPrompts::getCodeTableArray() {
    static const auto& lines = *new PromptLines{"00"};
    return lines;
}

// The first call runs the getters and copies their lists into the map. A new prompt needs its
// getter and an entry here; without the entry, a lookup by key finds it only if the prompts file
// defines it. Keys must be distinct, because a map built from an initializer list keeps one entry
// per key.
const PromptDictionary& PinPadPrompts::hardCodedPrompts() {
    static const auto& prompts = *new PromptDictionary{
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
    // Callers get a const reference to the shared map; setLanguage copies it into the object when
    // no language block can be used.
    return prompts;
}
}  // namespace vendamo
