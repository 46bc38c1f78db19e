// The application's nine text styles, the fonts they are drawn in and the
// conversion of the colour tokens for the painters. The font lists end in
// the DejaVu families, which every Debian desktop has, so the look does not
// depend on which of the preferred fonts are installed.
#pragma once

#include <string_view>

#include <QColor>
#include <QFont>
#include <QString>

#include "velkora/app/colors.hpp"

namespace velkora::theme {

enum class TextStyle { tiny, axis, overline, chip, tagline, quiet, button, num, value };

enum class FontFamily { text, display, mono };

struct StyleRecord {
  FontFamily family;
  double size;  // logical pixels
  int weight;   // 400 regular, 600 semibold, 700 bold
};

const StyleRecord& styleRecord(TextStyle style) noexcept;

// The style's font; `weight` 0 keeps the style's own. Sizes are logical
// pixels (the window's device pixel ratio scales them).
QFont font(TextStyle style, int weight = 0);
// 1.25 times the style's size.
double lineHeight(TextStyle style) noexcept;

QColor qcolor(app::Color color);
// A UTF-8 text as a QString.
inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Every character joined by one blank: "SETTINGS" becomes "S E T T I N G S".
QString tracked(const QString& text);

}  // namespace velkora::theme
