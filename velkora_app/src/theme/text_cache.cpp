// The shared cache of laid-out texts and the drawing helper over it.
#include "velkora/theme/text_cache.hpp"

#include <QFontMetricsF>
#include <QHash>

namespace velkora::theme {

// Keeps laid-out texts in a list ordered by last use, with a hash index from each key to its list
// node. of() finds or builds an entry, and drawText takes one from the shared cache and places it
// by its stored width and height. List and index must change together, and each node carries its
// key so that an eviction can find the index entry.
std::size_t TextLayoutCache::KeyHash::operator()(const Key& k) const noexcept {
  const std::size_t h = qHash(std::get<0>(k));
  return h ^ (static_cast<std::size_t>(std::get<1>(k)) * 0x9E3779B97F4A7C15ull) ^ std::hash<double>{}(std::get<2>(k));
}

TextLayoutCache& TextLayoutCache::shared() {
  static TextLayoutCache cache;
  return cache;
}

std::shared_ptr<const LaidOutText> TextLayoutCache::of(const QString& text, TextStyle style, double scale) {
  Key key{text, style, scale};
  if (auto it = index_.find(key); it != index_.end()) {
    // splice relinks the node without copying it, so the iterator held in the index stays valid.
    order_.splice(order_.end(), order_, it->second);
    return it->second->second;
  }
  auto laid = std::make_shared<LaidOutText>();
  laid->font = font(style);
  // Adding 0.5 before the cast rounds to the nearest pixel: the axis style at 1.5 gives 13.5 + 0.5
  // = 14, not 13.
  if (scale != 1.0) laid->font.setPixelSize(static_cast<int>(styleRecord(style).size * scale + 0.5));
  const QFontMetricsF metrics(laid->font);
  laid->width = metrics.horizontalAdvance(text);
  laid->height = metrics.ascent() + metrics.descent();
  laid->text.setText(text);
  laid->text.setTextFormat(Qt::PlainText);
  laid->text.setPerformanceHint(QStaticText::AggressiveCaching);
  laid->text.prepare(QTransform(), laid->font);
  if (order_.size() >= kCapacity) {
    // The index entry goes first, because its key is read from the node that pop_front destroys.
    index_.erase(order_.front().first);
    order_.pop_front();
  }
  order_.emplace_back(key, laid);
  index_.emplace(std::move(key), std::prev(order_.end()));
  return laid;
}

bool TextLayoutCache::contains(const QString& text, TextStyle style, double scale) const {
  return index_.contains(Key{text, style, scale});
}

double drawText(QPainter& painter, const QString& text, TextStyle style, const QColor& color, double x, double y,
                Align align) {
  // Returns before the lookup, so an empty text takes up no cache entry.
  if (text.isEmpty()) return 0;
  const std::shared_ptr<const LaidOutText> laid = TextLayoutCache::shared().of(text, style);
  double left = x;
  if (align == Align::center) left = x - laid->width / 2;
  if (align == Align::right) left = x - laid->width;
  painter.setFont(laid->font);
  painter.setPen(color);
  painter.drawStaticText(QPointF(left, y - laid->height / 2), laid->text);
  return laid->width;
}

}  // namespace velkora::theme
