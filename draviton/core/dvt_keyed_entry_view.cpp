/*
 * Runs a card entry form with number, expiry, CVV and an optional ZIP, keeping its text, focus,
 * colours and layout while queuing animation steps for a host to collect. Each edit is spliced
 * into the field's text and passed to that field's handler, which rejects it or stores it, colours
 * it, moves the focus and reports to the delegate. The form switches between a layout for the
 * number alone and one for the details, with initialState_ telling which is active. A valid number
 * leads to the details, and deleting in an empty expiry leads back.
 */
#include "draviton/core/dvt_keyed_entry_view.h"

namespace draviton {

using vplatform::Value;
using Field = DVTKeyedEntryView::Field;

namespace {

// Byte offset of the code point at `index` (the text's end when it has fewer).
std::size_t byteOffset(std::string_view text, std::size_t index) {
    std::size_t at = 0;
    // In UTF-8 the bytes of the form 10xxxxxx continue a character, so each round steps over one
    // lead byte and its continuations. In "aé4", index 2 gives offset 3, because é takes two
    // bytes.
    for (std::size_t n = 0; n < index && at < text.size(); ++n) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return at;
}

std::size_t codePointCount(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
        // Counts every byte that does not continue a character, so "é4" has three bytes but gives
        // 2.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

// The text without its last character (a whole code point).
std::string withoutLast(std::string_view text) {
    const std::size_t n = codePointCount(text);
    // The test for 0 comes first because n is unsigned and n - 1 would wrap round to a huge index.
    return n == 0 ? std::string() : std::string(text.substr(0, byteOffset(text, n - 1)));
}

// Stand-in measure for the bold system font of size 16 when the host gives none.
double defaultMeasure(std::string_view text) { return 9.5 * static_cast<double>(codePointCount(text)); }

}  // namespace

std::string DVTPaymentField::textByRemovingUselessSpacesFromString(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        // Compares bytes, and substr shortens itself at the end of the text, so a partial marker
        // there is kept as normal text. The marker must not be empty, or this loop would stop
        // advancing.
        if (text.substr(at, kDVTEmptyFieldMarker.size()) == kDVTEmptyFieldMarker) {
            at += kDVTEmptyFieldMarker.size();
            continue;
        }
        out.push_back(text[at++]);
    }
    return out;
}

DVTKeyedEntryView::DVTKeyedEntryView(std::weak_ptr<DVTKeyedEntryViewDelegate> delegate, bool zipEnabled)
    : delegate_(std::move(delegate)),
      zipEnabled_(zipEnabled),
      placeholder_(std::make_shared<DVTGenericCard>()) {
    if (zipEnabled_) zip_ = std::make_unique<DVTPaymentField>(DVTRect{200, 0, 65, 20}, "ZIP");
    // Only the number is in the inner view at first; the details join it in stateDetails.
    number_.setInInnerView(true);
}

DVTPaymentField& DVTKeyedEntryView::field(Field which) {
    switch (which) {
        case Field::Number:
            return number_;
        case Field::Expiry:
            return expiry_;
        case Field::CVV:
            return cvv_;
        case Field::Zip:
            break;
    }
    // A reference has to be returned even without a ZIP field, and then it is the CVV's. Code that
    // must not touch the CVV tests zip_ first.
    return zip_ ? *zip_ : cvv_;
}

// Swapping hands over the queued steps and leaves the queue empty, so each step is delivered once.
std::vector<DVTViewAnimation> DVTKeyedEntryView::takeAnimations() {
    std::vector<DVTViewAnimation> out;
    out.swap(animations_);
    return out;
}

void DVTKeyedEntryView::animate(std::string target, std::string property, double to, double duration,
                                double delay) {
    animations_.push_back({std::move(target), std::move(property), to, duration, delay});
}

void DVTKeyedEntryView::useFontColor(std::optional<DVTColor> color) {
    userColor_ = color;
    // The ZIP pointer is null when that field is off, hence the test. A field shown in the alert
    // colour also goes back to the normal one until its next edit.
    for (DVTPaymentField* f : {&number_, &expiry_, &cvv_, zip_.get()}) {
        if (f) f->setTextColor(textColour());
    }
}

void DVTKeyedEntryView::focusField(Field which) {
    if (which == Field::Zip && !zip_) return;
    focus_ = which;
    textFieldDidBeginEditing(which);
}

void DVTKeyedEntryView::textFieldDidBeginEditing(Field which) {
    focus_ = which;
    // The card glyph is brought up to date for each field but the CVV, where it is left as it is.
    if (which != Field::CVV) setPlaceholderToCardType();
    // Focusing the number while the details are shown restores the number layout, so the whole
    // number is visible for editing.
    if (which == Field::Number && !initialState_) stateCardNumber();
}

void DVTKeyedEntryView::tap() { focusField(nextFirstResponder()); }

void DVTKeyedEntryView::resignAll() { focus_.reset(); }

void DVTKeyedEntryView::updateZipEnabled(bool enabled) {
    zipEnabled_ = enabled;
    if (enabled && !zip_) {
        zip_ = std::make_unique<DVTPaymentField>(DVTRect{200, 0, 65, 20}, "ZIP");
        zip_->setTextColor(textColour());
        // It joins the inner view at the next move to the details state.
    } else if (!enabled && zip_) {
        // Done before the field is destroyed, so that the focus does not name a field that is
        // gone.
        if (focus_ == Field::Zip) focus_.reset();
        zip_.reset();
    }
}

void DVTKeyedEntryView::clearInput() {
    for (DVTPaymentField* f : {&cvv_, &expiry_, &number_, zip_.get()}) {
        if (f) f->setText("");
    }
    // Returns at once if the number layout is already active, so the glyph is updated separately
    // below. Both calls come after the texts are emptied, because the brand is derived from the
    // number.
    stateCardNumber();
    setPlaceholderToCardType();
}

// Checks in the order of entry, so the result is the first field the user should return to. The
// CVV is judged against the brand of the current number.
std::optional<Field> DVTKeyedEntryView::firstInvalidField() const {
    const DVTCardNumber number = cardNumber();
    if (!number.isValid()) return Field::Number;
    if (!cardExpiry().isValid()) return Field::Expiry;
    if (!cardCVV().isValidWithBrand(number.brand())) return Field::CVV;
    if (zip_ && !cardZip().isValid()) return Field::Zip;
    return std::nullopt;
}

bool DVTKeyedEntryView::isValid() const {
    const DVTCardNumber number = cardNumber();
    const DVTCardCVV cvv = cardCVV();
    // An empty CVV is accepted here, but one that has been started must fit the brand. The ZIP
    // plays no part in this test.
    return number.isValid() && cardExpiry().isValid() &&
           (cvv.string().empty() || cvv.isValidWithBrand(number.brand()));
}

Value DVTKeyedEntryView::cardDictionary() const {
    const DVTCardExpiry expiry = cardExpiry();
    // Month and year are plain numbers as text without padding, so month 4 is "4". The ZIP is null
    // when the field is off, which differs from a ZIP left empty.
    return Value{{"keyedEntryCardNumber", cardNumber().string()},
                 {"keyedEntryCardExpMonth", std::to_string(expiry.month())},
                 {"keyedEntryCardExpYear", std::to_string(expiry.year())},
                 {"keyedEntryCardCVV", cardCVV().string()},
                 {"keyedEntryCardZip", zip_ ? Value(zip_->visibleText()) : Value()}};
}

void DVTKeyedEntryView::textFieldDidChange() {
    // The delegate is held weakly, so the view does not keep it alive; the lock holds it for the
    // length of this call.
    const auto delegate = delegate_.lock();
    if (!delegate) return;
    if (isValid()) {
        delegate->didReceiveKeyedEntryEventCardDictionary(DVTKeyedEntryEventCardComplete, cardDictionary());
    } else {
        delegate->didReceiveKeyedEntryEventCardDictionary(DVTKeyedEntryEventCardIncomplete, Value());
    }
}

bool DVTKeyedEntryView::textFieldShouldChangeCharactersInRangeReplacementString(
    Field which, std::size_t location, std::size_t length, std::string_view replacement) {
    if (which == Field::Zip && !zip_) return true;
    const std::string& current = field(which).text();
    // Location and length count characters, while the string is cut by bytes. With "4242",
    // location 3, length 1 and no replacement, the cuts are at 3 and 4, leaving "424".
    const std::size_t from = byteOffset(current, location);
    const std::size_t to = byteOffset(current, location + length);
    std::string changed = current.substr(0, from);
    changed.append(replacement);
    changed.append(current, to, std::string::npos);
    // Removed after the splice, because the location refers to the text with the marker still in
    // it.
    std::string text = DVTPaymentField::textByRemovingUselessSpacesFromString(changed);
    // An empty replacement is a deletion. The number and expiry handlers then format without the
    // trail, so that a trailing part just deleted is not put back.
    const bool typing = !replacement.empty();
    switch (which) {
        case Field::Number:
            numberChanged(std::move(text), typing);
            break;
        case Field::Expiry:
            expiryChanged(std::move(text), typing);
            break;
        case Field::CVV:
            cvvChanged(std::move(text));
            break;
        case Field::Zip:
            zipChanged(std::move(text));
            break;
    }
    // The handler has already stored the accepted text or kept the old one, so the host must not
    // apply the edit itself.
    return false;
}

void DVTKeyedEntryView::typeText(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t next = at + 1;
        while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
        // Looked up again for each character, since an edit can move the focus: once the number is
        // valid, the rest of a longer text goes into the expiry.
        const Field which = focus_.value_or(Field::Number);
        textFieldShouldChangeCharactersInRangeReplacementString(which, codePointCount(field(which).text()), 0,
                                                                text.substr(at, next - at));
        at = next;
    }
}

void DVTKeyedEntryView::deleteBackward() {
    const Field which = focus_.value_or(Field::Number);
    // Counts text(), not the visible part. A field holding only the marker can therefore still be
    // deleted in, and its handler receives an empty text.
    const std::size_t n = codePointCount(field(which).text());
    if (n == 0) return;
    textFieldShouldChangeCharactersInRangeReplacementString(which, n - 1, 1, "");
}

void DVTKeyedEntryView::numberChanged(std::string text, bool typing) {
    const DVTCardNumber number(text);
    // A text that cannot become a card number is dropped before anything changes, so the field
    // keeps its previous content.
    if (!number.isPartiallyValid()) return;
    number_.setText(typing ? number.formattedStringWithTrail() : number.formattedString());
    // Called after the new text is stored, since the delegate's card data is read from the fields.
    textFieldDidChange();
    setPlaceholderToCardType();
    if (number.isValid()) {
        colourValid(number_);
        stateDetails();
    } else if (number.isValidLength()) {
        colourWrong(number_, true);
    } else {
        colourWrong(number_, false);
    }
}

void DVTKeyedEntryView::expiryChanged(std::string text, bool typing) {
    const DVTCardExpiry expiry(text);
    // At most 5 characters, the length of "04/27"; a longer entry is dropped and the field stays
    // as it was.
    if (!expiry.isPartiallyValid() || expiry.formattedString().size() > 5) return;
    // Must be read before the text is replaced: only a deletion in a field that was already empty
    // moves back to the number.
    const bool wasEmpty = expiry_.visibleText().empty();
    expiry_.setText(typing ? expiry.formattedStringWithTrail() : expiry.formattedString());
    textFieldDidChange();
    if (expiry_.visibleText().empty()) {
        if (wasEmpty) didBackSpaceWhileTextIsEmpty(Field::Expiry);
        return;
    }
    if (expiry.isValid()) {
        colourValid(expiry_);
        focusField(Field::CVV);
    } else if (expiry.isValidLength()) {
        colourWrong(expiry_, true);
    } else {
        colourWrong(expiry_, false);
    }
}

void DVTKeyedEntryView::cvvChanged(std::string text) {
    const DVTCardCVV cvv(text);
    const std::int64_t brand = cardNumber().brand();
    if (!cvv.isPartiallyValidWithBrand(brand)) return;
    const bool wasEmpty = cvv_.visibleText().empty();
    cvv_.setText(cvv.string());
    if (cvv_.visibleText().empty()) {
        // Moving back has already reported to the delegate, so returning here avoids a second
        // report for the same edit.
        if (wasEmpty && didBackSpaceWhileTextIsEmpty(Field::CVV)) return;
    } else if (cvv.isValidWithBrand(brand)) {
        colourValid(cvv_);
        if (zip_) focusField(Field::Zip);
    } else {
        colourWrong(cvv_, false);
    }
    textFieldDidChange();
}

void DVTKeyedEntryView::zipChanged(std::string text) {
    const DVTCardZip zip(text);
    // Ten characters leave room for "12345-6789". From 5 characters on the ZIP gets the valid
    // colour.
    if (zip.string().size() > 10) return;
    const bool wasEmpty = zip_->visibleText().empty();
    zip_->setText(zip.string());
    if (zip_->visibleText().empty()) {
        if (wasEmpty && didBackSpaceWhileTextIsEmpty(Field::Zip)) return;
    } else if (zip.string().size() >= 5) {
        colourValid(*zip_);
    } else {
        colourWrong(*zip_, false);
    }
    textFieldDidChange();
}

bool DVTKeyedEntryView::didBackSpaceWhileTextIsEmpty(Field which) {
    DVTPaymentField* shortened = nullptr;
    switch (which) {
        case Field::CVV:
            focusField(Field::Expiry);
            shortened = &expiry_;
            break;
        case Field::Zip:
            focusField(Field::CVV);
            shortened = &cvv_;
            break;
        case Field::Expiry:
            stateCardNumber();
            shortened = &number_;
            break;
        case Field::Number:
            // No field comes before the number, so there is nothing to shorten.
            return false;
    }
    // The deletion carries on into the previous field: with an empty CVV and an expiry of "04/27",
    // the expiry becomes "04/2". The text is set directly, without passing through that field's
    // handler.
    shortened->setText(withoutLast(shortened->visibleText()));
    // The shortened field may have made a complete card incomplete: say so, so that the delegate
    // never keeps a card the fields no longer hold.
    textFieldDidChange();
    return true;
}

void DVTKeyedEntryView::stateDetails() {
    initialState_ = false;
    const DVTCardNumber number = cardNumber();
    const auto measure = measure_ ? measure_ : std::function<double(std::string_view)>(defaultMeasure);
    // The width of everything before the last group. With the default measure, a formatted number
    // of 19 characters ending in a group of 4 gives 180.5 - 38 = 142.5, so from x 20 the field
    // moves to -122.5 and its last group stays in view.
    const double hidden = measure(number.formattedString()) - measure(number.lastGroup().value_or(""));
    number_.frame().x -= hidden;
    // The overlay waits 0.35 and takes 0.05, so it is complete at 0.4, just as the sliding fields
    // arrive.
    animate("overlay", "alpha", 1, 0.05, 0.35);
    overlayAlpha_ = 1;
    // With a ZIP the three details sit at 64, 132 and 177; without one, two fields share the space
    // at 84 and 177.
    expiry_.frame().x = zip_ ? 64 : 84;
    cvv_.frame().x = zip_ ? 132 : 177;
    animate("expiry", "x", expiry_.frame().x, 0.4);
    animate("cvv", "x", cvv_.frame().x, 0.4);
    if (zip_) {
        zip_->frame().x = 177;
        animate("zip", "x", 177, 0.4);
        zip_->setInInnerView(true);
    }
    animate("number", "x", number_.frame().x, 0.4);
    expiry_.setInInnerView(true);
    cvv_.setInInnerView(true);
    focusField(Field::Expiry);
}

void DVTKeyedEntryView::stateCardNumber() {
    if (initialState_) return;
    // Must be set before the focus call at the end: focusing the number calls this method again
    // while the flag is false, and the early return stops that loop.
    initialState_ = true;
    animate("overlay", "alpha", 0, 0.05);
    overlayAlpha_ = 0;
    // Frames take their final values at once; the queued steps only describe the movement to the
    // host, so both sets of numbers must agree.
    expiry_.frame().x = 284;
    cvv_.frame().x = 377;
    number_.frame().x = 20;
    for (const auto& [name, to] :
         {std::pair{"expiry", 284.0}, std::pair{"cvv", 377.0}, std::pair{"number", 20.0}})
        animate(name, "x", to, 0.4);
    if (zip_) {
        zip_->frame().x = 377;
        animate("zip", "x", 377, 0.4);
        zip_->setInInnerView(false);
    }
    expiry_.setInInnerView(false);
    cvv_.setInInnerView(false);
    focusField(Field::Number);
}

void DVTKeyedEntryView::setPlaceholderToCardType() {
    auto glyph = glyphForCardBrand(cardNumber().brand());
    // Most edits do not change the card type, and leaving here keeps the glyph from being animated
    // at each keystroke.
    if (glyph->currentCardTypeView() == placeholder_->currentCardTypeView()) return;
    animate("glyph-out", "opacity", 0, 0.25);
    animate("glyph-out", "scale", 1.2, 0.25);
    // Applies to the outgoing glyph, so it must come before placeholder_ is replaced below.
    placeholder_->setOpacity(0);
    placeholder_->setScale(1.2);
    animate("glyph-in", "opacity", 1, 0.25);
    animate("glyph-in", "scale", 1, 0.25);
    placeholder_ = std::move(glyph);
}

void DVTKeyedEntryView::colourValid(DVTPaymentField& f) { f.setTextColor(textColour()); }

void DVTKeyedEntryView::colourWrong(DVTPaymentField& f, bool withErrors) {
    // The alert colour is the user's if one is set, else the default. Without the error flag the
    // entry is merely unfinished and keeps the normal colour.
    f.setTextColor(withErrors ? userAlertColor_.value_or(kDefaultAlertColor) : textColour());
}

}  // namespace draviton
