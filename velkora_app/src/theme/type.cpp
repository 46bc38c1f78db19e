// Text styles and their fonts.
#include "velkora/theme/type.hpp"

#include <QStringList>

namespace velkora::theme {

namespace {

// Turns a text style into a font in two steps: styleRecord gives the kind of family, the size and
// the weight, and familiesOf turns the kind into a list of names in order of preference. font puts
// the two together, and lineHeight reads the same record, so a changed size carries through to
// both. qcolor and tracked are conversions that stand apart from the styles.
QStringList familiesOf(FontFamily family) {
  switch (family) {
    case FontFamily::text: return {"SF Pro Text", "Helvetica Neue", "Segoe UI", "Roboto", "Helvetica", "DejaVu Sans"};
    case FontFamily::display:
      return {"SF Pro Display", "Helvetica Neue", "Segoe UI", "Roboto", "Helvetica", "DejaVu Sans"};
    case FontFamily::mono: return {"SF Mono", "Menlo", "Consolas", "JetBrains Mono", "DejaVu Sans Mono"};
  }
  return {};
}

}  // namespace

// The records have static storage, so the returned reference stays valid for the whole run.
const StyleRecord& styleRecord(TextStyle style) noexcept {
  static constexpr StyleRecord kTiny{FontFamily::mono, 9, 400};
  static constexpr StyleRecord kAxis{FontFamily::text, 9, 400};
  static constexpr StyleRecord kOverline{FontFamily::text, 10, 700};
  static constexpr StyleRecord kChip{FontFamily::text, 11, 700};
  static constexpr StyleRecord kTagline{FontFamily::text, 10, 400};
  static constexpr StyleRecord kQuiet{FontFamily::text, 11, 400};
  static constexpr StyleRecord kButton{FontFamily::display, 19, 700};
  static constexpr StyleRecord kNum{FontFamily::mono, 11, 400};
  static constexpr StyleRecord kValue{FontFamily::display, 15, 400};
  switch (style) {
    case TextStyle::tiny: return kTiny;
    case TextStyle::axis: return kAxis;
    case TextStyle::overline: return kOverline;
    case TextStyle::chip: return kChip;
    case TextStyle::tagline: return kTagline;
    case TextStyle::quiet: return kQuiet;
    case TextStyle::button: return kButton;
    case TextStyle::num: return kNum;
    case TextStyle::value: return kValue;
  }
  // Only a value outside the enumeration gets here; it is given the quiet record, so the reference
  // is valid in that case too.
  return kQuiet;
}

QFont font(TextStyle style, int weight) {
  const StyleRecord& record = styleRecord(style);
  QFont f;
  const QStringList families = familiesOf(record.family);
  f.setFamilies(families);
  // The hint guides Qt's choice of a substitute when none of the listed families is installed.
  f.setStyleHint(record.family == FontFamily::mono ? QFont::Monospace : QFont::SansSerif);
  f.setPixelSize(static_cast<int>(record.size));
  f.setWeight(static_cast<QFont::Weight>(weight != 0 ? weight : record.weight));
  f.setKerning(true);
  return f;
}

double lineHeight(TextStyle style) noexcept { return styleRecord(style).size * 1.25; }

// fromRgba keeps the alpha in the top byte, which QColor's constructor from a QRgb would ignore.
QColor qcolor(app::Color color) { return QColor::fromRgba(color); }

QString tracked(const QString& text) {
  QString out;
  // Going by code points keeps a surrogate pair together, where a walk over QChars would put a
  // blank inside it.
  const auto codePoints = text.toUcs4();
  for (qsizetype i = 0; i < codePoints.size(); ++i) {
    if (i > 0) out += QLatin1Char(' ');
    const char32_t c = codePoints[i];
    out += QString::fromUcs4(&c, 1);
  }
  return out;
}

}  // namespace velkora::theme
