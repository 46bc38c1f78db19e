// Laid-out one-line texts for the painters, from a cache shared by the
// whole process: painters draw many short labels on every frame, and this
// bounds the work to one layout per distinct (text, style, scale) among the
// 256 most recently used. UI thread only.
#pragma once

#include <QFont>
#include <QPainter>
#include <QStaticText>
#include <QString>
#include <cstddef>
#include <list>
#include <memory>
#include <tuple>
#include <unordered_map>

#include "velkora/theme/type.hpp"

namespace velkora::theme {

struct LaidOutText {
  QStaticText text;
  QFont font;
  double width = 0;   // horizontal advance
  double height = 0;  // ascent plus descent
};

class TextLayoutCache {
 public:
  static constexpr std::size_t kCapacity = 256;

  // The process-wide cache.
  static TextLayoutCache& shared();

  // The laid-out text for the triple; a lookup makes the entry the newest,
  // and a miss beyond the capacity evicts the oldest. The pointer stays
  // valid after an eviction.
  std::shared_ptr<const LaidOutText> of(const QString& text, TextStyle style, double scale = 1.0);

  std::size_t size() const noexcept { return order_.size(); }
  bool contains(const QString& text, TextStyle style, double scale = 1.0) const;

 private:
  using Key = std::tuple<QString, TextStyle, double>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  std::list<std::pair<Key, std::shared_ptr<const LaidOutText>>> order_;  // oldest first
  std::unordered_map<Key, decltype(order_)::iterator, KeyHash> index_;
};

enum class Align { left, center, right };

// Draws one line of text from the shared cache with its vertical centre on
// y; x is its left edge, centre or right edge by `align`. Answers the
// text's width.
double drawText(QPainter& painter, const QString& text, TextStyle style, const QColor& color, double x, double y,
                Align align = Align::left);

}  // namespace velkora::theme
