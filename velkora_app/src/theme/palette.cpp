// The toolkit palette from the tokens.
#include "velkora/theme/palette.hpp"

#include <QApplication>
#include <QStyleFactory>

#include "velkora/theme/type.hpp"

namespace velkora::theme {

namespace t = app::tokens;

// Maps the colour tokens onto Qt's palette roles, so that stock widgets take the application's
// colours. appPalette gives the active, inactive and disabled groups the same values except for
// the three foreground roles, which are dimmed when disabled. applyTheme sets the Fusion style and
// then hands this palette to the application.
QPalette appPalette() {
  QPalette p;
  const QColor bg = qcolor(t::bg);
  const QColor surface = qcolor(t::surface);
  const QColor text = qcolor(t::text);
  // With the inactive group equal to the active one, a window's colours do not shift when it loses
  // the focus.
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(group, QPalette::Window, bg);
    p.setColor(group, QPalette::Base, bg);
    p.setColor(group, QPalette::AlternateBase, surface);
    p.setColor(group, QPalette::Button, surface);
    p.setColor(group, QPalette::Mid, qcolor(t::line));
    p.setColor(group, QPalette::Dark, qcolor(t::raised));
    p.setColor(group, QPalette::Light, qcolor(t::line));
    p.setColor(group, QPalette::Highlight, qcolor(t::accent));
    p.setColor(group, QPalette::HighlightedText, QColor(Qt::white));
    p.setColor(group, QPalette::Link, qcolor(t::link));
    p.setColor(group, QPalette::ToolTipBase, surface);
    p.setColor(group, QPalette::ToolTipText, text);
    p.setColor(group, QPalette::PlaceholderText, qcolor(t::dim));
    const QColor fg = group == QPalette::Disabled ? qcolor(t::dim) : text;
    p.setColor(group, QPalette::WindowText, fg);
    p.setColor(group, QPalette::Text, fg);
    p.setColor(group, QPalette::ButtonText, fg);
  }
  return p;
}

void applyTheme(QApplication& app) {
  // create answers null for a style it cannot build, and the current style then stays. The
  // application takes ownership of the style it is given.
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);
  app.setPalette(appPalette());
}

}  // namespace velkora::theme
