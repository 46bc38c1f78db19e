// Text styles and their fonts.
#include "velkora/theme/type.hpp"

#include <QStringList>

namespace velkora::theme {

namespace {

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

const StyleSpec& styleSpec(TextStyle style) noexcept {
  static constexpr StyleSpec kTiny{FontFamily::mono, 9, 400};
  static constexpr StyleSpec kAxis{FontFamily::text, 9, 400};
  static constexpr StyleSpec kOverline{FontFamily::text, 10, 700};
  static constexpr StyleSpec kChip{FontFamily::text, 11, 700};
  static constexpr StyleSpec kTagline{FontFamily::text, 10, 400};
  static constexpr StyleSpec kQuiet{FontFamily::text, 11, 400};
  static constexpr StyleSpec kButton{FontFamily::display, 19, 700};
  static constexpr StyleSpec kNum{FontFamily::mono, 11, 400};
  static constexpr StyleSpec kValue{FontFamily::display, 15, 400};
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
  return kQuiet;
}

QFont font(TextStyle style, int weight) {
  const StyleSpec& spec = styleSpec(style);
  QFont f;
  const QStringList families = familiesOf(spec.family);
  f.setFamilies(families);
  f.setStyleHint(spec.family == FontFamily::mono ? QFont::Monospace : QFont::SansSerif);
  f.setPixelSize(static_cast<int>(spec.size));
  f.setWeight(static_cast<QFont::Weight>(weight != 0 ? weight : spec.weight));
  f.setKerning(true);
  return f;
}

double lineHeight(TextStyle style) noexcept { return styleSpec(style).size * 1.25; }

QColor qcolor(app::Color color) { return QColor::fromRgba(color); }

QString tracked(const QString& text) {
  QString out;
  const auto codePoints = text.toUcs4();
  for (qsizetype i = 0; i < codePoints.size(); ++i) {
    if (i > 0) out += QLatin1Char(' ');
    const char32_t c = codePoints[i];
    out += QString::fromUcs4(&c, 1);
  }
  return out;
}

}  // namespace velkora::theme
