// Consent gate, home screen, menus, keys and panels.
#include "velkora/ui/app_shell.hpp"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>

#include "velkora/theme/type.hpp"
#include "velkora/ui/blocks/controls.hpp"

namespace velkora::ui {

namespace t = app::tokens;
using theme::qs;

namespace {

// Takes the window from the consent screen to the home screen and connects the latter with menus,
// keys and panels. build() picks the screen from the accepted terms; each change of the share
// state queues another build(), which only refreshes the menus once the home screen is up.
// showHome ties screen, window and actions_ together, and from then on the run keys, Escape and
// the benchmark entries of the menu all end in actions_. refreshMenus brings the entries and the
// home screen back in step after a change.
bool isRunKey(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space; }

}  // namespace

AppShell::AppShell(app::AppState& app, AppWindow& window, Options options)
    : app_(app), window_(window), options_(std::move(options)), actions_(app) {
  // Created before build() runs, because both showConsent and showHome switch it on or off.
  closeAction_ = new QAction(&window_);
  closeAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
  closeAction_->setShortcutContext(Qt::WindowShortcut);
  closeAction_->setEnabled(false);
  QObject::connect(closeAction_, &QAction::triggered, this, [this] { quit(); });
  window_.addAction(closeAction_);
  // Installed on the application and not on the window, so that a key press is seen before the
  // focused control gets it.
  qApp->installEventFilter(this);
  shareWatch_ = app_.share().watch([this](const app::ShareState&) {
    // After the change in progress (Accept's click) has finished.
    QMetaObject::invokeMethod(
        this, [this] { build(); }, Qt::QueuedConnection);
  });
  build();
}

AppShell::~AppShell() {
  qApp->removeEventFilter(this);
  // As a member, actions_ is destroyed only after this body, so it lets go of the home screen's
  // logic here.
  actions_.setHome(nullptr);
}

// Can run many times: home_ and consent_ tell which screen exists, so a repeat with the same terms
// does not build a second one.
void AppShell::build() {
  if (app_.share().state().termsAccepted) {
    if (!home_) {
      showHome();
    } else {
      refreshMenus();  // the share item's tick
    }
  } else if (!consent_) {
    showConsent();
  }
}

void AppShell::showConsent() {
  // Comes before setPage, which schedules the previous screen for deletion, so that the actions do
  // not keep a pointer into it.
  actions_.setHome(nullptr);
  window_.setMenuBarShown(false);
  window_.menuBar()->clear();
  closeAction_->setEnabled(false);
  consent_ = new ConsentScreen(app_.share(), [this] { quit(); });
  window_.setPage(consent_);
  // The consent screen reports no size: the window shows at once, at its
  // first size, so that the terms can be read and accepted.
  window_.showNow();
}

void AppShell::showHome() {
  // A layout given in the options wins over the one for the display, where a height of 899 gives
  // the compact layout and 900 does not.
  const theme::VkLayout layout = options_.layout.value_or(theme::layoutFor(theme::screenHeight()));
  HomeScreen::Hooks hooks;
  hooks.onReports = [this] { report(); };
  hooks.onOpenRun = [this](const Value& row) { actions_.openRun(row); };
  hooks.onOpenLog = [this](const std::string& path) { app_.openReport(path); };
  hooks.onQuit = [this] { quit(); };
  // Each size refits the window and is also reported to the gate that controls its first show.
  hooks.onSize = [this](QSizeF size, bool planned) { window_.fitToContent(size, planned); };
  hooks.onTitle = [this](const std::string& title) { window_.mirrorTitle(title); };
  // The menu bar first: its height is part of the window's fit.
  window_.setMenuBarShown(true);
  home_ = new HomeScreen(app_, layout, std::move(hooks));
  // Clears only the pointer; setPage on the next line schedules the consent screen itself for
  // deletion.
  consent_ = nullptr;
  window_.setPage(home_);
  actions_.setHome(&home_->logic());
  buildMenus();
  closeAction_->setEnabled(true);
  home_->setHasReports(actions_.hasReports());
  homeWatch_ = app_.home().watch([this](const app::HomeState&) { refreshMenus(); });
  runsWatch_ = app_.allRuns().watch([this](const List&) { refreshMenus(); });
  // panelDeps() is called inside the closures, so a panel gets the state at the time it opens and
  // not that of now.
  actions_.start([this] { showDownloadPanel(panelDeps()); }, [this] { showUpdatePanel(panelDeps()); });
  // After the first frame: the window can appear before this work begins.
  QTimer::singleShot(0, this, [this] { actions_.afterFirstFrame(); });
}

// Gathered anew for each panel. The motion pointer leads into the home screen and is null without
// one, so the result must not be kept beyond that screen's life.
PanelDeps AppShell::panelDeps() {
  return PanelDeps{app_,
                   actions_,
                   window_.panels(),
                   home_ ? &home_->motion() : nullptr,
                   options_.openUrl,
                   options_.licenses,
                   [this](const QString& text) { showMessage(text); }};
}

// Clears the bar before filling it, so a second call replaces the entries and does not double
// them. shareAction_ and reportsAction_ are kept because refreshMenus, called at the end, changes
// them later.
void AppShell::buildMenus() {
  QMenuBar* bar = window_.menuBar();
  bar->clear();
  const auto add = [this](QMenu* menu, const QString& label, const QKeySequence& keys, std::function<void()> act) {
    QAction* a = menu->addAction(label);
    // Without this, Qt on macOS picks entries by their text, such as About or Quit, and moves them
    // to the application menu.
    a->setMenuRole(QAction::NoRole);
    if (!keys.isEmpty()) {
      a->setShortcut(keys);
      a->setShortcutContext(Qt::WindowShortcut);
    }
    QObject::connect(a, &QAction::triggered, this, [act = std::move(act)] { act(); });
    return a;
  };
  QMenu* velkora = bar->addMenu("Velkora");
  add(velkora, "About Velkora", {}, [this] { showAboutPanel(panelDeps()); });
  velkora->addSeparator();
  add(velkora, "Settings…", QKeySequence(Qt::CTRL | Qt::Key_Comma), [this] { showSettingsPanel(panelDeps()); });
  shareAction_ = add(velkora, qs(actions_.shareMenuLabel()), {}, [this] { actions_.toggleShare(); });
  add(velkora, "Copy Machine ID", {}, [this] { QGuiApplication::clipboard()->setText(qs(actions_.machineIdText())); });
  velkora->addSeparator();
  add(velkora, "Quit Velkora", QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { quit(); });
  QMenu* run = bar->addMenu("Run");
  add(run, "Run Benchmark", QKeySequence(Qt::CTRL | Qt::Key_R), [this] { actions_.run(); });
  add(run, "Stop Benchmark", {}, [this] { actions_.stop(); });
  add(run, "Run Diagnostics", {}, [this] { actions_.diagnose(); });
  run->addSeparator();
  reportsAction_ = add(run, "View Reports", QKeySequence(Qt::CTRL | Qt::Key_L), [this] { report(); });
  refreshMenus();
}

// Each pointer is checked by itself, so this may run before the menus or the home screen exist.
// hasReports() is asked once, so the menu entry and the home screen cannot disagree.
void AppShell::refreshMenus() {
  const bool has = actions_.hasReports();
  if (shareAction_) shareAction_->setText(qs(actions_.shareMenuLabel()));
  if (reportsAction_) reportsAction_->setEnabled(has);
  if (home_) home_->setHasReports(has);
}

// Goes through the menus in bar order and answers the first entry whose text starts with the
// label, so "Settings" finds "Settings…". Answers null when nothing matches.
QAction* AppShell::menuAction(const QString& label) const {
  for (QAction* menu : window_.menuBar()->actions()) {
    if (menu->menu() == nullptr) continue;
    for (QAction* a : menu->menu()->actions())
      if (!a->isSeparator() && a->text().startsWith(label)) return a;
  }
  return nullptr;
}

void AppShell::report() {
  // The home screen's hook leads here too, so the check cannot be left to the disabled menu entry.
  if (actions_.hasReports()) showReportsPanel(panelDeps());
}

void AppShell::showMessage(const QString& text) {
  auto* bar = blocks::styledLabel(text, theme::TextStyle::quiet, t::text, true, false, &window_);
  bar->setObjectName("message-bar");
  // Lets the label paint the Window colour set below; otherwise the page would show through the
  // message.
  bar->setAutoFillBackground(true);
  QPalette p = bar->palette();
  p.setColor(QPalette::Window, theme::qcolor(t::raised));
  bar->setPalette(p);
  bar->setContentsMargins(14, 10, 14, 10);
  // Leaves 8 pixels free on each side: a window 368 wide gets a bar of 352. The width is fixed
  // before adjustSize because the label's height can depend on it, and move needs the final
  // height.
  const int w = window_.width() - 16;
  bar->setFixedWidth(w);
  bar->adjustSize();
  bar->move(8, window_.height() - bar->height() - 8);
  bar->show();
  bar->raise();
  // With the bar as the timer's context, the call is dropped if the bar is destroyed within the
  // four seconds.
  QTimer::singleShot(4000, bar, [bar] { bar->deleteLater(); });
}

// Answering true consumes the key. Presses in other windows, or while a panel is open, go on
// unchanged, so Enter, Space and Escape keep their usual meaning there.
bool AppShell::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress || !home_) return QObject::eventFilter(watched, event);
  // Qt also offers a key press to the QWindow, which is not a widget; the cast then gives null and
  // the event travels on to the widget.
  auto* widget = qobject_cast<QWidget*>(watched);
  if (widget == nullptr || widget->window() != &window_ || window_.panels().anyOpen()) {
    return QObject::eventFilter(watched, event);
  }
  // Nearer than any focused control: on the home screen Enter and Space run
  // and Escape stops, whichever control has the focus.
  auto* key = static_cast<QKeyEvent*>(event);
  // The keypad's Enter carries the keypad flag, so that flag is let through. With any other
  // modifier, as in Ctrl+R, the key is left to the shortcuts and controls.
  if (key->modifiers() & ~Qt::KeypadModifier) return QObject::eventFilter(watched, event);
  if (isRunKey(key->key())) {
    actions_.run();
    return true;
  }
  if (key->key() == Qt::Key_Escape) {
    // A held Escape repeats; only a fresh press counts toward the stop.
    if (!key->isAutoRepeat()) actions_.stop();
    // Repeats are consumed as well, so a held Escape does not reach the focused control.
    return true;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace velkora::ui
