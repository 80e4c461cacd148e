/*
 * Describes small card pictures as lists of coloured shapes on a canvas 32 units wide and 20 high.
 * glyphForCardBrand picks the class for a brand, and its shapes method builds a new list on each
 * call from the helpers below. Nothing is drawn here. The lists run from back to front: full-size
 * backgrounds come first and details that cover them later, so changing the order changes the
 * picture.
 */
#include "draviton/core/dvt_card_glyph.h"

#include "draviton/common/dvt_card_brand.h"

namespace draviton {

namespace {

using Kind = DVTGlyphShape::Kind;

constexpr DVTColor kWhite{1, 1, 1, 1};

// The helpers fill DVTGlyphShape by position: kind, colour, rectangle, corner radius, points,
// words, font name, font size. Parts a kind does not use stay empty or zero, and a change in the
// struct's field order has to be followed in all five.
DVTGlyphShape rect(DVTRect r, DVTColor fill) { return {Kind::Rect, fill, r, 0, {}, {}, {}, 0}; }
DVTGlyphShape rounded(DVTRect r, double radius, DVTColor fill) {
    return {Kind::RoundedRect, fill, r, radius, {}, {}, {}, 0};
}
DVTGlyphShape oval(DVTRect r, DVTColor fill) { return {Kind::Oval, fill, r, 0, {}, {}, {}, 0}; }
DVTGlyphShape polygon(std::vector<DVTPoint> points, DVTColor fill) {
    return {Kind::Polygon, fill, {}, 0, std::move(points), {}, {}, 0};
}
DVTGlyphShape text(std::string words, DVTRect box, std::string font, double size, DVTColor fill) {
    return {Kind::Text, fill, box, 0, {}, std::move(words), std::move(font), size};
}

}  // namespace

std::vector<DVTGlyphShape> DVTGenericCard::shapes() const {
    constexpr DVTColor kLightRed{0.949, 0.784, 0.784, 1};
    // The white card is inset by 2 units on each side (2 + 28 = 30, 2 + 16 = 18), which leaves the
    // red beneath it visible as a border.
    return {rect({0, 0, 32, 20}, kWhite), rounded({0, 0, 32, 20}, 2.6, kLightRed),
            rounded({2, 2, 28, 16}, 1, kWhite), rect({0.14, 5.23, 31.73, 4.02}, kLightRed)};
}

std::vector<DVTGlyphShape> DVTAmexCard::shapes() const {
    constexpr DVTColor kBlue{0, 0.447, 0.733, 1};
    // The white band is notched at both ends, halfway down at 9.81, the middle of 6.35 and 13.27.
    // The small white triangle has to follow the blue one, because it cuts the opening into that
    // letter.
    return {rect({0, 0, 32, 20}, kBlue),
            polygon({{2.31, 6.35}, {30.03, 6.35}, {29.2, 9.81}, {30.03, 13.27}, {2.31, 13.27}, {3.14, 9.81}},
                    kWhite),
            polygon({{4.5, 12.4}, {6.6, 7.2}, {8.7, 12.4}}, kBlue),
            polygon({{6.0, 11.0}, {6.6, 9.4}, {7.2, 11.0}}, kWhite),
            polygon({{9.6, 12.4}, {9.6, 7.2}, {11.8, 10.0}, {14.0, 7.2}, {14.0, 12.4}}, kBlue),
            polygon({{15.2, 7.2}, {19.4, 7.2}, {19.4, 12.4}, {15.2, 12.4}}, kBlue),
            polygon({{20.6, 7.2}, {27.8, 12.4}, {25.6, 12.4}, {22.8, 10.2}, {20.6, 12.4}}, kBlue)};
}

std::vector<DVTGlyphShape> DVTDiscoverCard::shapes() const {
    constexpr DVTColor kBlack{0, 0, 0, 1};
    constexpr DVTColor kOrange{0.91, 0.529, 0.196, 1};
    // The spaces in the word leave room for the orange oval. This list has no full-size rectangle,
    // so what lies behind the glyph shows between the shapes.
    return {text("DISC    VER", {-46.14, 2, 130, 9}, "Helvetica", 6.25, kBlack), oval({14, 5, 5, 5}, kOrange),
            polygon({{12, 19}, {32, 10}, {32, 19}}, kOrange)};
}

std::vector<DVTGlyphShape> DVTMasterCard::shapes() const {
    constexpr DVTColor kDarkBlue{0.008, 0.027, 0.392, 1};
    constexpr DVTColor kRed{0.765, 0.031, 0.075, 1};
    constexpr DVTColor kOrange{0.949, 0.573, 0.145, 1};
    // The two ovals are circles of radius 9 centred at x 10 and 22. They meet at x 16, where y is
    // 10 plus or minus the root of 81 - 36, about 3.29 and 16.71. The polygon joins these points
    // with the circle edges at x 13 and 19.
    std::vector<DVTGlyphShape> out{rect({0, 0, 32, 20}, kDarkBlue), oval({13, 1, 18, 18}, kOrange),
                                   polygon({{16, 3.29}, {19, 10}, {16, 16.71}, {13, 10}}, kRed)};
    // The bars share one colour and do not overlap, so the order of these values has no effect.
    for (const double y : {3.29, 5.29, 7.29, 14.71, 12.71}) out.push_back(rect({12, y, 8, 1}, kOrange));
    out.push_back(oval({1, 1, 18, 18}, kRed));
    // Added last so that the words lie over both circles.
    out.push_back(text("MasterCard", {0, 8, 32, 5}, "AvenirNext-BoldItalic", 5, kWhite));
    return out;
}

std::vector<DVTGlyphShape> DVTVisaCard::shapes() const {
    constexpr DVTColor kBlue{0, 0.337, 0.624, 1};
    constexpr DVTColor kGold{0.973, 0.655, 0.102, 1};
    // The white triangle near the end opens the last letter, so it must come after that letter's
    // blue polygon.
    return {
        rect({0, 0, 32, 20}, kWhite),
        polygon(
            {{7.5, 5.72}, {9.6, 5.72}, {10.6, 12.0}, {13.0, 5.72}, {15.1, 5.72}, {11.5, 14.33}, {9.4, 14.33}},
            kBlue),
        polygon({{13.18, 5.72}, {15.0, 5.72}, {14.05, 14.33}, {12.2, 14.33}}, kBlue),
        polygon({{16.0, 6.0},
                 {20.5, 6.0},
                 {20.0, 8.0},
                 {17.6, 8.0},
                 {19.5, 12.2},
                 {15.2, 14.33},
                 {15.6, 12.3},
                 {17.8, 12.3},
                 {15.8, 8.2}},
                kBlue),
        polygon({{21.5, 14.33},
                 {26.2, 5.72},
                 {28.4, 5.72},
                 {30.2, 14.33},
                 {28.3, 14.33},
                 {27.9, 12.6},
                 {25.2, 12.6},
                 {24.3, 14.33}},
                kBlue),
        polygon({{27.04, 7.98}, {25.74, 11.35}, {27.77, 11.35}}, kWhite),
        polygon({{7.12, 10.38}, {6.35, 6.59}, {1.01, 5.77}, {5.2, 6.9}}, kGold)};
}

std::shared_ptr<DVTSuperCard> glyphForCardBrand(std::int64_t brand) {
    switch (brand) {
        case DVTCardBrandAmericanExpress:
            return std::make_shared<DVTAmexCard>();
        case DVTCardBrandDiscover:
            return std::make_shared<DVTDiscoverCard>();
        case DVTCardBrandMasterCard:
            return std::make_shared<DVTMasterCard>();
        case DVTCardBrandVisa:
            return std::make_shared<DVTVisaCard>();
        // Brands without a drawing of their own, such as Diners Club, and numbers outside the
        // enumeration get the generic card, so the result is never null.
        default:
            return std::make_shared<DVTGenericCard>();
    }
}

}  // namespace draviton
