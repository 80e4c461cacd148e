#pragma once

// The small card pictures of the keyed-entry view: a blank card, or the mark of American Express,
// Discover, MasterCard or Visa, in a 32 x 20 point space. The view model only chooses and animates
// them; each glyph lists the shapes a host paints, in order.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libinfo/draviton_export.h"

namespace draviton {

struct DRAVITON_EXPORT DVTRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct DRAVITON_EXPORT DVTColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    bool operator==(const DVTColor&) const = default;
};

struct DVTPoint {
    double x = 0;
    double y = 0;
};

// One filled shape; later shapes cover earlier ones. There are no strokes.
struct DRAVITON_EXPORT DVTGlyphShape {
    enum class Kind { Rect, RoundedRect, Oval, Polygon, Text };
    Kind kind = Kind::Rect;
    DVTColor fill;
    DVTRect rect;                  // Rect, RoundedRect, Oval, and the text's box
    double cornerRadius = 0;       // RoundedRect
    std::vector<DVTPoint> points;  // Polygon
    std::string text;              // Text, centred in rect
    std::string fontName;
    double fontSize = 0;
};

class DRAVITON_EXPORT DVTSuperCard {
  public:
    explicit DVTSuperCard(DVTRect frame = {12, 13, 32, 20}) : frame_(frame) {}
    virtual ~DVTSuperCard() = default;

    std::int32_t currentCardTypeView() const { return currentCardTypeView_; }
    void setCurrentCardTypeView(std::int32_t kind) { currentCardTypeView_ = kind; }
    const DVTRect& frame() const { return frame_; }
    // Layer opacity and scale, as the swap animation leaves them.
    double opacity() const { return opacity_; }
    void setOpacity(double opacity) { opacity_ = opacity; }
    double scale() const { return scale_; }
    void setScale(double scale) { scale_ = scale; }

    virtual std::vector<DVTGlyphShape> shapes() const { return {}; }

  protected:
    std::int32_t currentCardTypeView_ = 0;

  private:
    DVTRect frame_;
    double opacity_ = 1;
    double scale_ = 1;
};

class DRAVITON_EXPORT DVTVisaCard final : public DVTSuperCard {
  public:
    explicit DVTVisaCard(DVTRect frame = {12, 13, 32, 20}) : DVTSuperCard(frame) { currentCardTypeView_ = 1; }
    std::vector<DVTGlyphShape> shapes() const override;
};

class DRAVITON_EXPORT DVTMasterCard final : public DVTSuperCard {
  public:
    explicit DVTMasterCard(DVTRect frame = {12, 13, 32, 20}) : DVTSuperCard(frame) {
        currentCardTypeView_ = 2;
    }
    std::vector<DVTGlyphShape> shapes() const override;
};

class DRAVITON_EXPORT DVTAmexCard final : public DVTSuperCard {
  public:
    explicit DVTAmexCard(DVTRect frame = {12, 13, 32, 20}) : DVTSuperCard(frame) { currentCardTypeView_ = 3; }
    std::vector<DVTGlyphShape> shapes() const override;
};

class DRAVITON_EXPORT DVTDiscoverCard final : public DVTSuperCard {
  public:
    explicit DVTDiscoverCard(DVTRect frame = {12, 13, 32, 20}) : DVTSuperCard(frame) {
        currentCardTypeView_ = 4;
    }
    std::vector<DVTGlyphShape> shapes() const override;
};

class DRAVITON_EXPORT DVTGenericCard final : public DVTSuperCard {
  public:
    explicit DVTGenericCard(DVTRect frame = {12, 13, 32, 20}) : DVTSuperCard(frame) {
        currentCardTypeView_ = 5;
    }
    std::vector<DVTGlyphShape> shapes() const override;
};

// The glyph for a card brand: American Express, Discover, MasterCard and Visa have their own, every
// other brand (Unknown included) the blank card.
DRAVITON_EXPORT std::shared_ptr<DVTSuperCard> glyphForCardBrand(std::int64_t brand);

}  // namespace draviton
