/*
 * Drives the card entry view as a user would, by taps, typed text and backspaces, and checks
 * fields, focus, layout and the events sent to its delegate. Typed text goes to the focused field,
 * and a finished field passes the focus on, so one long string can fill number, expiry, CVV and
 * zip in turn. A recorder keeps each event together with the number shown at that moment. Valid
 * numbers move the view from its initial state to the details, and deleting back into the number
 * returns it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "draviton/core/dvt_keyed_entry_view.h"

namespace draviton {
namespace {

using Field = DVTKeyedEntryView::Field;
using vplatform::Value;

struct Event {
    std::int64_t event;
    Value dictionary;
    std::string numberText;  // the number field when the event arrived
};

class Recorder : public DVTKeyedEntryViewDelegate {
  public:
    void didReceiveKeyedEntryEventCardDictionary(std::int64_t event, const Value& dictionary) override {
        // The number is copied now because later keystrokes change the field. The view pointer is
        // null until the view has been created, so an event arriving before that gets an empty
        // text.
        events.push_back({event, dictionary, view ? view->cardNumberField().visibleText() : std::string()});
    }
    std::vector<Event> events;
    // Does not own the view; the fixture keeps both alive and sets this once the view exists.
    DVTKeyedEntryView* view = nullptr;
};

class KeyedEntry : public ::testing::Test {
  protected:
    void make(bool zip) {
        view = DVTKeyedEntryView::keyedEntryViewWithDelegateZipEnabled(recorder, zip);
        recorder->view = view.get();
        // The tap gives the number field the focus, without which typed text would have no field
        // to go to.
        view->tap();
    }
    // Needs at least one recorded event. The reference may dangle once another event is added, so
    // use it before typing further.
    const Event& last() const { return recorder->events.back(); }

    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<DVTKeyedEntryView> view;
};

TEST_F(KeyedEntry, ValidNumberSlidesToTheDetails) {
    make(false);
    EXPECT_EQ(view->firstResponderField(), Field::Number);
    // Fifteen digits leave the number incomplete, so the view must stay put; the sixteenth
    // completes it and starts the slide.
    view->typeText("424242424242424");
    EXPECT_TRUE(view->isInitialState());
    EXPECT_EQ(view->cardNumberField().text(), "4242 4242 4242 424");
    const double x = view->cardNumberField().frame().x;
    view->typeText("2");
    EXPECT_EQ(last().event, DVTKeyedEntryEventCardIncomplete) << "the expiry is still empty";
    EXPECT_TRUE(last().dictionary.is_null());
    EXPECT_EQ(view->cardNumberField().text(), "4242 4242 4242 4242");
    EXPECT_FALSE(view->isInitialState());
    EXPECT_EQ(view->firstResponderField(), Field::Expiry);
    EXPECT_LT(view->cardNumberField().frame().x, x);
    EXPECT_EQ(view->cardExpiryField().frame().x, 84);
    EXPECT_EQ(view->cardCVVField().frame().x, 177);
    EXPECT_TRUE(view->cardExpiryField().isInInnerView());
    EXPECT_EQ(view->cardNumberField().textColor(), (DVTColor{0, 0, 0, 1}));
    EXPECT_EQ(view->placeholderView()->currentCardTypeView(), 1);
}

TEST_F(KeyedEntry, LuhnFailureTurnsTheAlertColourAndExtraDigitsAreIgnored) {
    make(false);
    view->useFontAlertColor(std::nullopt);
    // The valid number has a Luhn sum of 80; ending in 1 instead of 2 makes it 79, which is not a
    // multiple of 10. The number is full but wrong, so the view does not move on.
    view->typeText("4242424242424241");
    EXPECT_TRUE(view->isInitialState());
    EXPECT_EQ(view->cardNumberField().textColor(), DVTKeyedEntryView::kDefaultAlertColor);
    const auto events = recorder->events.size();
    view->typeText("7");
    EXPECT_EQ(view->cardNumberField().visibleText(), "4242 4242 4242 4241");
    EXPECT_EQ(recorder->events.size(), events) << "an ignored keystroke reports nothing";
    view->deleteBackward();
    EXPECT_EQ(view->cardNumberField().visibleText(), "4242 4242 4242 424");
    EXPECT_EQ(view->cardNumberField().textColor(), (DVTColor{0, 0, 0, 1}));
}

TEST_F(KeyedEntry, AmericanExpressNeedsAFourDigitCvv) {
    make(false);
    // This brand has 15 digits grouped 4-6-5, so the view moves on one digit earlier than for a
    // 16-digit card.
    view->typeText("378282246310005");
    EXPECT_EQ(view->cardNumberField().text(), "3782 822463 10005");
    EXPECT_FALSE(view->isInitialState());
    view->typeText("1235");
    EXPECT_EQ(view->cardExpiryField().text(), "12/35");
    EXPECT_EQ(view->firstResponderField(), Field::CVV);
    EXPECT_EQ(last().event, DVTKeyedEntryEventCardComplete) << "an empty CVV is accepted";
    // An empty CVV passes but a partly typed one does not: three digits take the card back to
    // incomplete until the fourth arrives.
    view->typeText("123");
    EXPECT_EQ(last().event, DVTKeyedEntryEventCardIncomplete);
    view->typeText("4");
    EXPECT_EQ(last().event, DVTKeyedEntryEventCardComplete);
    // The two-digit year is reported in full, 35 as 2035, and the zip is null because this view
    // was made without one.
    EXPECT_EQ(last().dictionary, (Value{{"keyedEntryCardNumber", "378282246310005"},
                                        {"keyedEntryCardExpMonth", "12"},
                                        {"keyedEntryCardExpYear", "2035"},
                                        {"keyedEntryCardCVV", "1234"},
                                        {"keyedEntryCardZip", nullptr}}));
    view->typeText("5");
    EXPECT_EQ(view->cardCVVField().visibleText(), "1234");
}

TEST_F(KeyedEntry, ExpiryFormatting) {
    make(true);
    view->typeText("4242424242424242");
    // A 5 can only be May, so it becomes 05 at once, while a 1 has to wait because 10, 11 and 12
    // are still possible. The full date must stay last: the checks after the loop use the 05/35 it
    // leaves behind.
    const struct {
        const char* typed;
        const char* shown;
        bool focusMovesOn;
    } cases[] = {
        {"5", "05/", false},     {"1", "1", false},
        {"12", "12/", false},    {"13", "1", false},  // 13 is no month: the 3 is ignored
        {"0535", "05/35", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        view->cardExpiryField().setText("");
        // The previous case may have moved the focus, so it is put back on the expiry before
        // typing.
        view->textFieldDidBeginEditing(Field::Expiry);
        view->typeText(c.typed);
        EXPECT_EQ(view->cardExpiryField().text(), c.shown);
        EXPECT_EQ(view->firstResponderField() != Field::Expiry, c.focusMovesOn);
    }
    EXPECT_EQ(last().event, DVTKeyedEntryEventCardComplete);
    EXPECT_EQ(last().dictionary["keyedEntryCardExpMonth"], "5") << "no leading zero";
    EXPECT_EQ(last().dictionary["keyedEntryCardZip"], "") << "enabled and empty";
    view->typeText("123");
    EXPECT_EQ(view->firstResponderField(), Field::Zip);
    view->typeText("K1A 0B1");
    EXPECT_EQ(last().dictionary["keyedEntryCardZip"], "K1A 0B1");
}

TEST_F(KeyedEntry, BackspaceInAnEmptyFieldShortensThePreviousOneAndReportsIt) {
    make(false);
    // Sixteen digits go to the number and the last four to the expiry, which leaves the focus in
    // an empty CVV.
    view->typeText("42424242424242421235");
    ASSERT_EQ(last().event, DVTKeyedEntryEventCardComplete);
    ASSERT_EQ(view->firstResponderField(), Field::CVV);

    view->deleteBackward();  // in the empty CVV field
    EXPECT_EQ(view->firstResponderField(), Field::Expiry);
    EXPECT_EQ(view->cardExpiryField().text(), "12/3");
    EXPECT_EQ(last().event, DVTKeyedEntryEventCardIncomplete);

    for (int i = 0; i < 3; ++i) view->deleteBackward();  // "12/3", "12", "1", then empty
    ASSERT_EQ(view->cardExpiryField().visibleText(), "");
    ASSERT_EQ(view->firstResponderField(), Field::Expiry);
    view->deleteBackward();  // in the empty expiry field
    EXPECT_TRUE(view->isInitialState());
    EXPECT_EQ(view->firstResponderField(), Field::Number);
    EXPECT_EQ(view->cardNumberField().visibleText(), "4242 4242 4242 424");
    // The delegate heard of the shortened number, so it holds no card the fields no longer show.
    EXPECT_EQ(last().event, DVTKeyedEntryEventCardIncomplete);
    EXPECT_EQ(last().numberText, "4242 4242 4242 424");
    // Back at its place outside the inner view; during detail entry the expiry sits at 84.
    EXPECT_EQ(view->cardExpiryField().frame().x, 284);
    EXPECT_FALSE(view->cardExpiryField().isInInnerView());
}

TEST_F(KeyedEntry, ZipBackspaceShortensTheCvvOnceAndZipCanBeSwitchedOff) {
    make(true);
    // The 28 digits split into 16 for the number, 4 for the expiry, 3 for the CVV and 5 for the
    // zip.
    view->typeText("4242424242424242123512394107");
    ASSERT_EQ(view->cardZipField()->visibleText(), "94107");
    // Five backspaces only empty the zip. The sixth, below, finds it empty and takes the last CVV
    // digit instead, turning 123 into 12.
    for (int i = 0; i < 5; ++i) view->deleteBackward();
    const auto before = recorder->events.size();
    view->deleteBackward();
    EXPECT_EQ(view->firstResponderField(), Field::CVV);
    EXPECT_EQ(view->cardCVVField().visibleText(), "12");
    EXPECT_EQ(recorder->events.size(), before + 1) << "one report per keystroke";
    EXPECT_EQ(last().event, DVTKeyedEntryEventCardIncomplete);

    // The button names the keyboard it switches to, not the one in use.
    EXPECT_EQ(view->zipKeyboardButtonTitle(), "abc...");
    view->zipKeyboardButtonTapped();
    EXPECT_FALSE(view->zipUsesNumberPad());
    EXPECT_EQ(view->zipKeyboardButtonTitle(), "123...");

    view->updateZipEnabled(false);
    EXPECT_EQ(view->cardZipField(), nullptr);
    // Completes the CVV again and so triggers a fresh event, whose zip is now null and not the
    // empty text of an enabled field.
    view->typeText("3");
    EXPECT_EQ(last().dictionary["keyedEntryCardZip"], nullptr);
}

TEST_F(KeyedEntry, GlyphSwapsOnlyWhenTheBrandChanges) {
    make(false);
    // Taking the animations also empties the list, so those from creating the view are not counted
    // later.
    view->takeAnimations();
    EXPECT_EQ(view->placeholderView()->currentCardTypeView(), 5);
    // Five digits do not settle the brand yet and the neutral glyph 5 stays; the sixth decides it
    // and swaps in glyph 4.
    view->typeText("60110");
    EXPECT_EQ(view->placeholderView()->currentCardTypeView(), 5);
    view->takeAnimations();
    view->typeText("0");
    EXPECT_EQ(view->placeholderView()->currentCardTypeView(), 4);
    const auto swap = view->takeAnimations();
    ASSERT_EQ(swap.size(), 4u);
    EXPECT_EQ(swap[0].target, "glyph-out");
    EXPECT_EQ(swap[1].to, 1.2);
    EXPECT_EQ(swap[2].target, "glyph-in");
    EXPECT_EQ(swap[0].duration, 0.25);
    // More digits of the same brand must not animate again.
    view->typeText("09");
    EXPECT_TRUE(view->takeAnimations().empty());
    EXPECT_FALSE(view->placeholderView()->shapes().empty());

    const auto events = recorder->events.size();
    view->clearInput();
    EXPECT_EQ(recorder->events.size(), events) << "clearing sends no event";
    // A cleared field holds a marker as its text, so code that wants what the user sees should
    // read visibleText.
    EXPECT_EQ(view->cardNumberField().text(), std::string(kDVTEmptyFieldMarker));
    EXPECT_TRUE(view->cardNumberField().showsPlaceholder());
    EXPECT_EQ(view->placeholderView()->currentCardTypeView(), 5);
}

TEST_F(KeyedEntry, FocusGoesToTheFirstFieldThatNeedsInput) {
    make(false);
    EXPECT_EQ(view->nextFirstResponder(), Field::Number);
    view->typeText("4242424242424242");
    EXPECT_EQ(view->firstInvalidField(), Field::Expiry);
    view->typeText("1235");
    // The two checks differ on purpose in what they tell: focus still goes to an empty CVV,
    // although the card already counts as valid without it.
    EXPECT_EQ(view->firstInvalidField(), Field::CVV) << "an empty CVV counts as invalid here";
    EXPECT_TRUE(view->isValid());
    view->resignAll();
    EXPECT_FALSE(view->isFirstResponder());
    // Tapping resumes at the first field that needs input and does not restart at the number.
    view->tap();
    EXPECT_EQ(view->firstResponderField(), Field::CVV);
    view->textFieldDidBeginEditing(Field::Number);
    EXPECT_TRUE(view->isInitialState()) << "editing the number goes back to the number state";
}

}  // namespace
}  // namespace draviton
