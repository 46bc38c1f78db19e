// Panels: modal cards above the window's screen, each on a barrier that
// closes it on a click outside when it is dismissible, entering and leaving
// with a fade. The newest panel is on top and takes the keys: Escape runs
// its onEscape and Enter its onEnter, both closing it by default. The
// screen below takes no input while any panel is open. UI thread only.
#pragma once

#include <QGraphicsOpacityEffect>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

namespace velkora::ui {

class Panel;

struct PanelOptions {
  QString name;             // the panel's object name, for automation
  QWidget* content;         // the card's column; the panel takes ownership
  bool dismissible = true;  // a click outside closes it
  double horizontalPadding = 34;
  double verticalPadding = 26;
  double maxWidth = 340;
  // Escape and Enter; none: close the panel. onEnter may be set to a
  // function that does nothing.
  std::function<void()> onEscape;
  std::function<void()> onEnter;
  std::function<void()> onClosed;  // once, after it has faded out
};

class PanelHost : public QWidget {
 public:
  // Covers `screen`'s parent area over `screen`, which it disables while
  // panels are open.
  PanelHost(QWidget* parent, QWidget* screen);

  Panel* show(PanelOptions options);
  // Fades the panel out and deletes it; nothing for a panel already closing.
  void close(Panel* panel);
  // Panels shown and not closing, oldest first.
  std::vector<Panel*> panels() const;
  Panel* top() const;
  bool anyOpen() const { return top() != nullptr; }
  // The screen below the panels (changes when the shell swaps screens).
  void setScreen(QWidget* screen);

  static constexpr int kFadeMs = 200;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void restack();

  QPointer<QWidget> screen_;
  std::vector<QPointer<Panel>> panels_;
};

class Panel : public QWidget {
 public:
  Panel(PanelHost& host, PanelOptions options);

  const PanelOptions& options() const noexcept { return options_; }
  QWidget* card() const noexcept { return card_; }
  bool closing() const noexcept { return closing_; }
  // The fade-in has ended and the panel is painted as it is.
  bool shown() const noexcept { return opacity_ == nullptr && !closing_; }
  void closeWithFade();
  // The card's rectangle for this panel's size.
  QRect cardRect() const;
  // Lays the card out again (its content follows its states).
  void relayout();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class PanelHost;
  int cardWidth() const;
  // The card's height that holds its whole column.
  int wantedCardHeight() const;
  void fade(double to, std::function<void()> done);

  PanelHost& host_;
  PanelOptions options_;
  QWidget* card_;
  QScrollArea* scroll_;
  // Only while a fade runs (and before the first): none once shown.
  QGraphicsOpacityEffect* opacity_;
  QPointer<QPropertyAnimation> animation_;
  bool closing_ = false;
};

}  // namespace velkora::ui
