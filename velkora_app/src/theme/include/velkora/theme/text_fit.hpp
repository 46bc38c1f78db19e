// One-line text fitting for Qt texts: the width of a text in a font, and
// the state library's cutting with "…" and choice of the first candidate
// that fits, over QString. Every function takes the measurer of the font
// it fits for, so the rules are tested with a measurer of known widths.
// Meant for building views, not for painting every frame.
#pragma once

#include <QFont>
#include <QString>
#include <QStringList>
#include <functional>

#include "velkora/app/blocks.hpp"
#include "velkora/theme/type.hpp"

namespace velkora::theme {

// The laid-out width of one line of text, in logical pixels.
using TextMeasure = std::function<double(const QString&)>;

// The horizontal advance of the text in that font.
TextMeasure measureWith(const QFont& font);
// measureWith(font(style)).
TextMeasure measureWith(TextStyle style);

// measureWith(style) over UTF-8 texts, for the state library's fitting.
app::TextMeasure utf8MeasureWith(TextStyle style);

// The text unchanged when it fits; else cut by code points until text + "…"
// fits (down to one code point), trailing blanks removed, ending in "…".
QString ellipsize(const QString& text, double maxWidth, const TextMeasure& measure);
// The first candidate that fits; else the last one ellipsized; "" for none.
QString fitFirst(const QStringList& candidates, double maxWidth, const TextMeasure& measure);

}  // namespace velkora::theme
