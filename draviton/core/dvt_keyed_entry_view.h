#pragma once

// The keyed-entry view as a headless view model: four text fields (number, expiry, CVV and an
// optional ZIP), formatting and validation on every keystroke, focus moves, the two layout states,
// the brand glyph and the events to its delegate. Rendering is the host's: it reads field texts,
// frames, colours, the glyph and the animations asked for, and feeds keystrokes and taps in.
// Main thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "draviton/common/dvt_transaction_enums.h"
#include "draviton/core/dvt_card_component.h"
#include "draviton/core/dvt_card_glyph.h"
#include "libinfo/draviton_export.h"
#include "platform/core/value.h"

namespace draviton {

// What a field holds instead of nothing, so that a backspace in an empty field still asks for a change.
inline constexpr std::string_view kDVTEmptyFieldMarker = "\xE2\x80\x8B";  // U+200B

class DRAVITON_EXPORT DVTPaymentField {
  public:
    DVTPaymentField(DVTRect frame, std::string placeholder)
        : frame_(frame), placeholder_(std::move(placeholder)) {}

    // An empty text becomes the marker.
    void setText(std::string text) {
        text_ = text.empty() ? std::string(kDVTEmptyFieldMarker) : std::move(text);
    }
    const std::string& text() const { return text_; }
    // The text without markers.
    std::string visibleText() const { return textByRemovingUselessSpacesFromString(text_); }
    static std::string textByRemovingUselessSpacesFromString(std::string_view text);
    // The placeholder is drawn only while the field is empty.
    bool showsPlaceholder() const { return visibleText().empty(); }
    const std::string& placeholder() const { return placeholder_; }

    DVTRect& frame() { return frame_; }
    const DVTRect& frame() const { return frame_; }
    const DVTColor& textColor() const { return textColor_; }
    void setTextColor(DVTColor color) { textColor_ = color; }
    // Whether the field is inside the view's inner area (shown).
    bool isInInnerView() const { return inInnerView_; }
    void setInInnerView(bool in) { inInnerView_ = in; }

  private:
    std::string text_ = std::string(kDVTEmptyFieldMarker);
    DVTRect frame_;
    std::string placeholder_;
    DVTColor textColor_{0, 0, 0, 1};
    bool inInnerView_ = false;
};

class DRAVITON_EXPORT DVTKeyedEntryViewDelegate {
  public:
    virtual ~DVTKeyedEntryViewDelegate() = default;
    // Card Complete carries the card dictionary; Card Incomplete carries null.
    virtual void didReceiveKeyedEntryEventCardDictionary(std::int64_t event,
                                                         const vplatform::Value& cardDictionary) = 0;
};

// One animation the view asks the host to run.
struct DRAVITON_EXPORT DVTViewAnimation {
    std::string target;    // "number", "expiry", "cvv", "zip", "overlay", "glyph-out", "glyph-in"
    std::string property;  // "x", "alpha", "opacity", "scale"
    double to = 0;
    double duration = 0;
    double delay = 0;
};

class DRAVITON_EXPORT DVTKeyedEntryView {
  public:
    enum class Field { Number, Expiry, CVV, Zip };

    DVTKeyedEntryView(std::weak_ptr<DVTKeyedEntryViewDelegate> delegate, bool zipEnabled);
    static std::shared_ptr<DVTKeyedEntryView> keyedEntryViewWithDelegateZipEnabled(
        std::weak_ptr<DVTKeyedEntryViewDelegate> delegate, bool zipEnabled) {
        return std::make_shared<DVTKeyedEntryView>(std::move(delegate), zipEnabled);
    }

    // ---- Input from the host ---------------------------------------------------------------------
    // A change request for a field: the characters (code points, the marker counts one) in
    // [location, location + length) replaced by the replacement. The view rewrites the field itself;
    // the answer says whether the host should apply the change (never, for the view's fields).
    bool textFieldShouldChangeCharactersInRangeReplacementString(Field field, std::size_t location,
                                                                 std::size_t length,
                                                                 std::string_view replacement);
    // Typing at the end of the focused field, one character at a time.
    void typeText(std::string_view text);
    // A backspace at the end of the focused field.
    void deleteBackward();
    // A tap on the view: the next field that needs input takes the focus.
    void tap();
    // The field got the focus from the host (a tap on it).
    void textFieldDidBeginEditing(Field field);

    // ---- Public operations -----------------------------------------------------------------------
    void updateZipEnabled(bool enabled);
    void clearInput();
    void resignAll();
    void useFont(std::optional<std::string> font) { userFont_ = std::move(font); }
    void useFontColor(std::optional<DVTColor> color);
    void useFontAlertColor(std::optional<DVTColor> color) { userAlertColor_ = color; }
    void useBorderColor(std::optional<DVTColor> color) {
        borderColor_ = color.value_or(DVTColor{0, 0, 0, 1});
    }
    // Applied to all four fields by the host.
    void useKeyboardAppearance(std::int64_t appearance) { keyboardAppearance_ = appearance; }
    std::int64_t keyboardAppearance() const { return keyboardAppearance_; }
    // The ZIP field's keyboard: the number pad with an "abc..." button, or the full keyboard with a
    // "123..." button; the button switches between them.
    bool zipUsesNumberPad() const { return zipNumberPad_; }
    std::string zipKeyboardButtonTitle() const { return zipNumberPad_ ? "abc..." : "123..."; }
    void zipKeyboardButtonTapped() { zipNumberPad_ = !zipNumberPad_; }

    bool isFirstResponder() const { return focus_.has_value(); }
    std::optional<Field> firstResponderField() const { return focus_; }
    std::optional<Field> firstInvalidField() const;
    Field nextFirstResponder() const { return firstInvalidField().value_or(Field::CVV); }
    void becomeFirstResponder() { focusField(nextFirstResponder()); }
    // Number valid, expiry valid, CVV empty or valid for the brand; the ZIP plays no part.
    bool isValid() const;

    // ---- What the host renders -------------------------------------------------------------------
    bool isZipEnabled() const { return zipEnabled_; }
    bool isInitialState() const { return initialState_; }
    DVTPaymentField& cardNumberField() { return number_; }
    DVTPaymentField& cardExpiryField() { return expiry_; }
    DVTPaymentField& cardCVVField() { return cvv_; }
    // Null while ZIP is disabled.
    DVTPaymentField* cardZipField() { return zip_.get(); }
    const std::shared_ptr<DVTSuperCard>& placeholderView() const { return placeholder_; }
    double overlayAlpha() const { return overlayAlpha_; }
    const DVTColor& borderColor() const { return borderColor_; }
    const std::optional<std::string>& userFont() const { return userFont_; }
    // Animations asked for since the host last took them.
    std::vector<DVTViewAnimation> takeAnimations();

    DVTCardNumber cardNumber() const { return DVTCardNumber(number_.visibleText()); }
    DVTCardExpiry cardExpiry() const { return DVTCardExpiry(expiry_.visibleText()); }
    DVTCardCVV cardCVV() const { return DVTCardCVV(cvv_.visibleText()); }
    DVTCardZip cardZip() const {
        return DVTCardZip(zip_ ? std::optional<std::string>(zip_->visibleText()) : std::nullopt);
    }
    // The dictionary of a Card Complete event for the current fields.
    vplatform::Value cardDictionary() const;

    // How wide a text is in the view's font; the host supplies its own measure.
    void setTextMeasurer(std::function<double(std::string_view)> measure) { measure_ = std::move(measure); }

    static constexpr DVTColor kDefaultAlertColor{0.992157, 0, 0.066667, 1};

  private:
    DVTPaymentField& field(Field which);
    void focusField(Field which);
    void numberChanged(std::string text, bool typing);
    void expiryChanged(std::string text, bool typing);
    void cvvChanged(std::string text);
    void zipChanged(std::string text);
    // Runs the empty-backspace move for the field; true when it moved and reported.
    bool didBackSpaceWhileTextIsEmpty(Field which);
    void textFieldDidChange();
    void stateDetails();
    void stateCardNumber();
    void setPlaceholderToCardType();
    void colourValid(DVTPaymentField& f);
    void colourWrong(DVTPaymentField& f, bool withErrors);
    DVTColor textColour() const { return userColor_.value_or(DVTColor{0, 0, 0, 1}); }
    void animate(std::string target, std::string property, double to, double duration, double delay = 0);

    std::weak_ptr<DVTKeyedEntryViewDelegate> delegate_;
    bool zipEnabled_;
    bool initialState_ = true;
    DVTPaymentField number_{{12, 0, 180, 20}, "1234 5678 9012 3456"};
    DVTPaymentField expiry_{{284, 0, 60, 20}, "MM/YY"};
    DVTPaymentField cvv_{{177, 0, 55, 20}, "CVV"};
    std::unique_ptr<DVTPaymentField> zip_;
    std::shared_ptr<DVTSuperCard> placeholder_;
    std::optional<Field> focus_;
    double overlayAlpha_ = 0;
    std::optional<std::string> userFont_;
    std::optional<DVTColor> userColor_;
    std::optional<DVTColor> userAlertColor_;
    DVTColor borderColor_{0, 0, 0, 1};
    std::int64_t keyboardAppearance_ = 0;
    bool zipNumberPad_ = true;
    std::vector<DVTViewAnimation> animations_;
    std::function<double(std::string_view)> measure_;
};

}  // namespace draviton
