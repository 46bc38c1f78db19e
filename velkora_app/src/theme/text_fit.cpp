// Ellipsizing and choosing among candidate texts.
#include "velkora/theme/text_fit.hpp"

#include <QFontMetricsF>

#include "velkora/app/blocks.hpp"

namespace velkora::theme {

namespace {

// The measurer over UTF-8 the state library's fitting takes.
app::TextMeasure overUtf8(TextMeasure measure) {
  // Converts each text back to a QString, so the library judges its cuts by the same measurer the
  // caller uses.
  return [measure = std::move(measure)](const std::string& text) { return measure(QString::fromStdString(text)); };
}

}  // namespace

TextMeasure measureWith(const QFont& font) {
  // The metrics are built once and live in the closure, so measuring many candidates does not
  // build them again.
  return [metrics = QFontMetricsF(font)](const QString& text) { return metrics.horizontalAdvance(text); };
}

TextMeasure measureWith(TextStyle style) { return measureWith(font(style)); }

QString ellipsize(const QString& text, double maxWidth, const TextMeasure& measure) {
  // A text that fits, even exactly, is returned without the round trip through UTF-8.
  if (measure(text) <= maxWidth) return text;
  return QString::fromStdString(app::ellipsize(text.toStdString(), maxWidth, overUtf8(measure)));
}

QString fitFirst(const QStringList& candidates, double maxWidth, const TextMeasure& measure) {
  std::vector<std::string> texts;
  // Keeps the caller's order, which decides the candidate that wins.
  for (const QString& c : candidates) texts.push_back(c.toStdString());
  return QString::fromStdString(app::fitFirst(texts, maxWidth, overUtf8(measure)));
}

app::TextMeasure utf8MeasureWith(TextStyle style) { return overUtf8(measureWith(style)); }

}  // namespace velkora::theme
