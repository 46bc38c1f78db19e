// The About, legal, licence, Settings, Reports and Update panels.
#include "velkora/ui/panels.hpp"

#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "velkora/app/blocks.hpp"
#include "velkora/app/consent.hpp"
#include "velkora/app/download_panel.hpp"
#include "velkora/app/panels.hpp"
#include "velkora/scoring/results.hpp"
#include "velkora/theme/type.hpp"
#include "velkora/ui/blocks/controls.hpp"
#include "velkora/ui/blocks/panel_button.hpp"
#include "velkora/ui/consent_screen.hpp"

namespace velkora::ui {

namespace t = app::tokens;
using blocks::PanelButton;
using blocks::styledLabel;
using blocks::TextLink;
using theme::qcolor;
using theme::qs;
using theme::TextStyle;

namespace {

// The product's web site, the About panel's link.
constexpr const char* kSiteHost = "velkora.invalid";
constexpr const char* kSiteUrl = "https://velkora.invalid";

// A quiet link: dim, muted under the pointer, fading back when it leaves.
TextLink* quietLink(const PanelDeps& deps, const QString& label, const char* key, std::function<void()> onTap) {
  auto* link = new TextLink(label, TextStyle::quiet, 3);
  if (key != nullptr) link->setObjectName(key);
  app::Motion* motion = deps.motion;
  // The label doubles as the link's name in the motion, so links with the same label use the same
  // name, as Close does in Settings and Reports. The motion is held as a plain pointer and must
  // outlive the link.
  const std::string name = label.toStdString();
  link->setColorOf([motion, name](bool hovered) {
    if (motion == nullptr) return qcolor(hovered ? t::muted : t::dim);
    return qcolor(app::quietLinkColor(*motion, name, hovered));
  });
  link->setOnHover([motion, name, link](bool entered) {
    if (motion != nullptr) app::quietLinkHover(*motion, name, entered);
    // The repaint asks the colour callback again; without a motion this is what shows the switch
    // between dim and muted.
    link->update();
  });
  // With the link as the context object, the connection goes when the link does.
  QObject::connect(link, &QAbstractButton::clicked, link, [onTap = std::move(onTap)] { onTap(); });
  return link;
}

PanelButton* panelButton(const QString& label, const char* key, std::function<void()> onTap) {
  auto* b = new PanelButton(label);
  b->setObjectName(key);
  QObject::connect(b, &QAbstractButton::clicked, b, [onTap = std::move(onTap)] { onTap(); });
  return b;
}

QVBoxLayout* column(QWidget* w, int spacing = 10) {
  auto* col = new QVBoxLayout(w);
  // No margins, since the panel already insets its content by the padding in PanelOptions.
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(spacing);
  return col;
}

// Closes the panel that holds `w` (after the click that asked for it).
void closeHolder(PanelHost& host, QWidget* w) {
  QPointer<QWidget> guard(w);
  // The close is queued so that the click handler of a button inside the panel returns first. By
  // then the widget may be gone, which the guard catches, and if the host is destroyed Qt drops
  // the call.
  QMetaObject::invokeMethod(
      &host,
      [&host, guard] {
        if (!guard) return;
        // Walks up from the content through the scroll area and the card to the Panel. This works
        // only after PanelHost::show() has taken the content, which is so by the time a button can
        // be clicked.
        for (QWidget* p = guard; p != nullptr; p = p->parentWidget()) {
          if (auto* panel = dynamic_cast<Panel*>(p)) {
            host.close(panel);
            return;
          }
        }
      },
      Qt::QueuedConnection);
}

}  // namespace

QLabel* panelOverline(const QString& title) {
  return styledLabel(theme::tracked(title), TextStyle::overline, t::dim, false);
}

void showAboutPanel(const PanelDeps& deps) {
  auto* w = new QWidget;
  QVBoxLayout* col = column(w, 8);
  col->addWidget(panelOverline("VELKORA"));
  col->addWidget(styledLabel(qs(app::aboutVersionLine()), TextStyle::tagline, t::muted));
  if (const std::string line = deps.app.env().config.aboutLine(); !line.empty()) {
    col->addWidget(styledLabel(qs(line), TextStyle::quiet, t::dim));
  }
  // The line is first built without a key and filled in when the engine host answers. On a failed
  // answer it keeps this text, and the guarded pointer covers an answer that comes after the panel
  // has closed.
  QLabel* key = styledLabel(qs(app::installKeyLine(std::nullopt)), TextStyle::quiet, t::dim);
  key->setObjectName("about-install-key");
  col->addWidget(key);
  QPointer<QLabel> keyGuard(key);
  deps.app.engineHost().installKeyStore([keyGuard](app::Outcome<std::string> answer) {
    if (keyGuard && answer.ok()) keyGuard->setText(qs(app::installKeyLine(answer.value())));
  });
  QLabel* blurb = styledLabel(
      "Measures what your NPU actually delivers —\nthroughput, accuracy and where the work ran "
      "—\non Core ML, MLX, ONNX Runtime and LiteRT.",
      TextStyle::quiet, t::muted);
  blurb->setAlignment(Qt::AlignHCenter);
  col->addWidget(blurb);
  auto* site = new TextLink(kSiteHost, TextStyle::quiet, 3);
  site->setObjectName("about-site");
  QObject::connect(site, &QAbstractButton::clicked, site, [open = deps.openUrl] {
    if (open) open(kSiteUrl);
  });
  col->addWidget(site, 0, Qt::AlignHCenter);
  // The links are clicked after this function has returned, when the caller's deps may be gone, so
  // they keep a copy. The app, shell and host inside it are still references and must outlive the
  // panel.
  const PanelDeps d = deps;
  col->addWidget(quietLink(deps, "Terms of Use", "about-terms", [d] { showLegalPanel(d, app::termsOfUse()); }), 0,
                 Qt::AlignHCenter);
  col->addWidget(quietLink(deps, "Privacy Policy", "about-privacy", [d] { showLegalPanel(d, app::privacyPolicy()); }),
                 0, Qt::AlignHCenter);
  col->addWidget(quietLink(deps, "Licenses", "about-licenses", [d] { showLicensesPanel(d); }), 0, Qt::AlignHCenter);
  col->addSpacing(6);
  // Captures a reference to the host itself, not to deps, so it stays good after the return.
  col->addWidget(panelButton("Close", "about-close", [&host = deps.host, w] { closeHolder(host, w); }));
  // The three empty functions are onEscape, onEnter and onClosed: both keys close the panel by
  // default and nothing runs afterwards.
  deps.host.show(PanelOptions{"about", w, true, 34, 26, 340, {}, {}, {}});
}

void showLegalPanel(const PanelDeps& deps, const app::LegalDocument& doc) {
  PanelHost* host = &deps.host;
  // The holder exists before the view is built, so the view's close callback has a widget from
  // which closeHolder() can find the panel.
  QWidget* holder = new QWidget;
  QVBoxLayout* col = column(holder, 0);
  // The height is a function that reads the host's current height at each call: 60% of it, so 480
  // for a host 800 high.
  auto* view = new LegalDocumentView(
      doc, "Close", [host, holder] { closeHolder(*host, holder); },
      [host] { return static_cast<int>(host->height() * 0.6); });
  col->addWidget(view);
  deps.host.show(PanelOptions{"legal", holder, true, 34, 26, 420, {}, {}, {}});
}

void showLicensesPanel(const PanelDeps& deps) {
  auto* w = new QWidget;
  QVBoxLayout* col = column(w, 8);
  col->addWidget(panelOverline("LICENSES"));
  col->addWidget(styledLabel(QString("Velkora ") + kAppVersion, TextStyle::tagline, t::muted));
  auto* area = new QScrollArea;
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->verticalScrollBar()->setFixedWidth(8);
  auto* list = new QWidget;
  QVBoxLayout* entries = column(list, 6);
  // A source that throws does not stop the panel from opening: the message takes the place of the
  // entries. With no source the list is empty and says so.
  try {
    const std::vector<app::LicenseEntry> all =
        deps.licenses != nullptr ? deps.licenses->read() : std::vector<app::LicenseEntry>{};
    if (all.empty()) entries->addWidget(styledLabel("no licences listed", TextStyle::quiet, t::dim));
    for (const app::LicenseEntry& e : all) {
      QString names;
      for (const std::string& p : e.packages) names += (names.isEmpty() ? "" : ", ") + qs(p);
      entries->addWidget(styledLabel(names, TextStyle::overline, t::text));
      entries->addWidget(styledLabel(qs(e.text), TextStyle::axis, t::muted, true, true));
    }
  } catch (const std::exception& e) {
    entries->addWidget(styledLabel(QString("The licences could not be read: ") + e.what(), TextStyle::quiet, t::dim));
  }
  area->setWidget(list);
  // A scroll area has no natural height that fits its text, so it gets 55% of the host's height
  // but at least 120: a host 800 high gives 440, one 200 high gives 120 instead of 110.
  area->setMinimumHeight(std::max(120, static_cast<int>(deps.host.height() * 0.55)));
  col->addWidget(area);
  col->addWidget(panelButton("Close", "licenses-close", [&host = deps.host, w] { closeHolder(host, w); }));
  deps.host.show(PanelOptions{"licenses", w, true, 34, 26, 420, {}, {}, {}});
}

namespace {

// The Settings panel's rows and links, rebuilt when the settings or the
// sharing state change.
class SettingsContent : public QWidget {
 public:
  explicit SettingsContent(const PanelDeps& deps) : deps_(deps) {
    col_ = column(this, 12);
    rebuild();
    settingsWatch_ = deps_.app.settings().watch([this](const Map&) { rebuildLater(); });
    shareWatch_ = deps_.app.share().watch([this](const app::ShareState&) { rebuildLater(); });
  }

 private:
  void rebuildLater() {
    // Queued because the change may come from a toggle in one of the rows being replaced; its
    // signal handler returns before the rows are rebuilt. Qt drops the call if this content is
    // destroyed first.
    QMetaObject::invokeMethod(
        this, [this] { rebuild(); }, Qt::QueuedConnection);
  }
  void rebuild() {
    // Taking an item off a layout does not delete its widget, so both are disposed of here: the
    // widget later, in case it is still handling an event, and the item at once.
    while (QLayoutItem* item = col_->takeAt(0)) {
      if (QWidget* w = item->widget()) w->deleteLater();
      if (QLayout* l = item->layout()) {
        while (QLayoutItem* inner = l->takeAt(0)) {
          if (inner->widget()) inner->widget()->deleteLater();
          delete inner;
        }
      }
      delete item;
    }
    col_->addWidget(panelOverline("SETTINGS"));
    const BuildConfig& config = deps_.app.env().config;
    for (const app::SettingRow& row :
         app::settingRows(deps_.app.settings().state(), deps_.app.share().state(), config)) {
      auto* line = new QWidget;
      line->setObjectName(qs("setting-" + row.key));
      auto* h = new QHBoxLayout(line);
      h->setContentsMargins(0, 0, 0, 0);
      auto* texts = new QVBoxLayout;
      texts->setSpacing(1);
      texts->addWidget(styledLabel(qs(row.label), TextStyle::quiet, t::text));
      texts->addWidget(styledLabel(qs(row.hint), TextStyle::axis, t::dim));
      h->addLayout(texts, 1);
      auto* toggle = new blocks::Toggle;
      toggle->setObjectName(qs("setting-" + row.key + "-switch"));
      toggle->setAccessibleName(qs(row.label));
      // Set before the signal is connected; the other way round, building a row that is on would
      // write the setting back and could start another rebuild.
      toggle->setChecked(row.on);
      // Copied, because the row belongs to a list that is gone when the toggle is used.
      const std::string key = row.key;
      app::AppState& app = deps_.app;
      QObject::connect(toggle, &QAbstractButton::toggled, toggle, [&app, key](bool on) {
        // Sharing has its own controller; the other rows are stored in the settings as a boolean
        // under their key.
        if (key == "share") {
          app.share().setEnabled(on);
        } else {
          app.settings().set(key, Value(on));
        }
      });
      h->addWidget(toggle, 0, Qt::AlignVCenter);
      col_->addWidget(line);
    }
    if (app::showsUpdateLinks(config)) {
      app::AppState& app = deps_.app;
      col_->addWidget(
          quietLink(deps_, "Check for Updates…", "setting-check-updates", [&app] { app.update().checkManually(); }), 0,
          Qt::AlignLeft);
      // The answer may come after the panel has closed, so it is guarded, and the message function
      // is copied rather than read through this object.
      QPointer<QWidget> self(this);
      auto message = deps_.message;
      col_->addWidget(quietLink(deps_, "Remove downloaded files", "setting-remove-downloads",
                                [&app, self, message] {
                                  app.download().removeAll([self, message](app::Outcome<std::optional<std::string>> r) {
                                    // Nothing is shown when the panel is gone, the removal failed,
                                    // the answer holds no text or no message function was given.
                                    if (!self || !r.ok() || !r.value() || !message) return;
                                    message(qs(*r.value()));
                                  });
                                }),
                      0, Qt::AlignLeft);
    }
    col_->addWidget(quietLink(deps_, "Close", "settings-close", [this] { closeHolder(deps_.host, this); }), 0,
                    Qt::AlignLeft);
  }

  PanelDeps deps_;
  QVBoxLayout* col_;
  app::Subscription settingsWatch_;
  app::Subscription shareWatch_;
};

// The Update panel's text and button, rebuilt when the update state changes.
class UpdateContent : public QWidget {
 public:
  explicit UpdateContent(const PanelDeps& deps) : deps_(deps) {
    QVBoxLayout* col = column(this, 14);
    col->addWidget(panelOverline("UPDATE"));
    text_ = styledLabel("", TextStyle::quiet, t::text);
    text_->setObjectName("update-text");
    col->addWidget(text_);
    col->addWidget(panelButton("Close", "update-close", [this] { closeAction(); }));
    // Fills the text from the current state, so the panel has its text before the first change
    // arrives.
    refresh(deps_.app.update().state());
    watch_ = deps_.app.update().watch([this](const app::UpdateState& s) { refresh(s); });
  }

  // Close and Escape: dismiss the controller's state unless the updater's
  // session is open, then close.
  void closeAction() {
    if (deps_.app.update().state().phase != app::UpdatePhase::session) deps_.app.update().dismiss();
    closeHolder(deps_.host, this);
  }

 private:
  void refresh(const app::UpdateState& s) { text_->setText(qs(app::updatePanelText(s))); }

  PanelDeps deps_;
  QLabel* text_;
  app::Subscription watch_;
};

// The Download panel's content for the download state's phase, rebuilt on
// every change (progress included) while the panel is open.
class DownloadContent : public QWidget {
 public:
  explicit DownloadContent(const PanelDeps& deps) : deps_(deps) {
    col_ = column(this, 14);
    refresh(deps_.app.download().state());
    watch_ = deps_.app.download().watch([this](const app::DownloadState& s) { refresh(s); });
  }

 private:
  void refresh(const app::DownloadState& s) {
    // The view is worked out afresh from the state each time; the column only mirrors it.
    const app::DownloadPanelView view = app::downloadPanelView(s);
    // Progress alone updates in place; anything else rebuilds the column.
    if (bar_ && view.progress && texts_.size() == view.texts.size()) {
      // Only the first text and the bar are set here. Further texts, the button and the link keep
      // what the last rebuild gave them, so they must not differ between two progress views with
      // the same number of texts. A view with progress needs at least one text.
      texts_.front()->setText(qs(view.texts.front()));
      setBar(view);
      return;
    }
    while (QLayoutItem* item = col_->takeAt(0)) {
      // Deleted later, since a rebuild may be set off by a click on one of these very controls.
      if (QWidget* w = item->widget()) w->deleteLater();
      delete item;
    }
    // These point at widgets that are about to be deleted. A null bar also sends the next refresh
    // through a full rebuild, unless a new bar is made below.
    texts_.clear();
    bar_ = nullptr;
    col_->addWidget(panelOverline("DOWNLOAD"));
    for (const std::string& text : view.texts) {
      QLabel* label = styledLabel(qs(text), TextStyle::quiet, t::text);
      texts_.push_back(label);
      col_->addWidget(label);
    }
    if (view.progress) {
      bar_ = new QProgressBar;
      bar_->setObjectName("download-progress");
      bar_->setTextVisible(false);
      bar_->setFixedHeight(6);
      QPalette p = bar_->palette();
      p.setColor(QPalette::Base, qcolor(t::raised));
      p.setColor(QPalette::Window, qcolor(t::raised));
      p.setColor(QPalette::Highlight, qcolor(t::accent));
      bar_->setPalette(p);
      setBar(view);
      col_->addWidget(bar_);
    }
    if (view.button) col_->addWidget(control(*view.button, true));
    if (view.link) col_->addWidget(control(*view.link, false), 0, Qt::AlignLeft);
  }

  void setBar(const app::DownloadPanelView& view) {
    if (view.fraction) {
      bar_->setRange(0, 1000);
      // The bar counts in thousandths, cut down to a whole number: a fraction of 0.4567 gives 456.
      bar_->setValue(static_cast<int>(*view.fraction * 1000));
    } else {
      // Qt shows a busy bar when minimum and maximum are both 0; the other branch sets the range
      // again once a fraction is known.
      bar_->setRange(0, 0);  // indeterminate
    }
  }

  QWidget* control(const app::DownloadPanelControl& c, bool button) {
    // The action is copied because the view it comes from lives only as long as the refresh() that
    // builds the control.
    auto act = [this, action = c.action] {
      switch (action) {
        case app::DownloadPanelAction::start: deps_.app.download().start(); break;
        case app::DownloadPanelAction::stop: deps_.app.download().stop(); break;
        // Both only close the panel and leave the download's state alone.
        case app::DownloadPanelAction::close:
        case app::DownloadPanelAction::later: closeHolder(deps_.host, this); break;
      }
    };
    // The id's characters are copied into the object name during the call, so the pointer need not
    // outlive it.
    if (button) return panelButton(qs(c.label), c.id.c_str(), std::move(act));
    return quietLink(deps_, qs(c.label), c.id.c_str(), std::move(act));
  }

  PanelDeps deps_;
  QVBoxLayout* col_;
  std::vector<QLabel*> texts_;
  QProgressBar* bar_ = nullptr;
  app::Subscription watch_;
};

}  // namespace

// Not dismissible, so a click on the barrier is swallowed. An empty lambda counts as a set
// function and replaces the default close, while empty braces leave the default in place.
void showDownloadPanel(const PanelDeps& deps) {
  // Escape closes it (a download goes on); Enter does nothing.
  deps.host.show(PanelOptions{"download", new DownloadContent(deps), false, 34, 26, 340, {}, [] {}, {}});
}

void showSettingsPanel(const PanelDeps& deps) {
  deps.host.show(PanelOptions{"settings", new SettingsContent(deps), true, 34, 26, 340, {}, {}, {}});
}

void showReportsPanel(const PanelDeps& deps) {
  auto* w = new QWidget;
  QVBoxLayout* col = column(w, 10);
  col->addWidget(panelOverline("REPORTS"));
  // Read once, when the panel opens; a run recorded while it is open appears the next time.
  const std::vector<app::ReportRow> rows = app::reportRows(deps.app.env().dataDir);
  if (rows.empty()) {
    col->addWidget(styledLabel("no recorded runs yet", TextStyle::quiet, t::dim));
  } else {
    auto* area = new QScrollArea;
    area->setObjectName("reports-list");
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->verticalScrollBar()->setFixedWidth(8);
    auto* list = new QWidget;
    QVBoxLayout* lines = column(list, 2);
    for (const app::ReportRow& row : rows) {
      if (row.opens) {
        app::ShellActions& shell = deps.shell;
        // The run is copied into the link's handler, since the rows are gone when this function
        // returns.
        const Value run = row.run;
        auto* link = quietLink(deps, qs(row.text), nullptr, [&shell, run] { shell.openRun(run); });
        link->setObjectName(qs("report-" + row.id));
        lines->addWidget(link, 0, Qt::AlignLeft);
      } else {
        QLabel* line = styledLabel(qs(row.text), TextStyle::quiet, app::lerpColor(t::bg, t::dim, 0.6), false);
        line->setObjectName(qs("report-" + row.id));
        lines->addWidget(line);
      }
    }
    // The stretch takes up spare height, which would otherwise spread the rows apart.
    lines->addStretch(1);
    area->setWidget(list);
    // Measured after the rows are in: a list 150 high gets exactly 150, and one 900 high gets 320
    // and scrolls.
    area->setFixedHeight(std::min(320, list->sizeHint().height()));
    col->addWidget(area);
  }
  col->addWidget(quietLink(deps, "Close", "reports-close", [&host = deps.host, w] { closeHolder(host, w); }), 0,
                 Qt::AlignLeft);
  deps.host.show(PanelOptions{"reports", w, true, 34, 26, 460, {}, {}, {}});
}

void showUpdatePanel(const PanelDeps& deps) {
  auto* content = new UpdateContent(deps);
  QPointer<UpdateContent> guard(content);
  // Escape goes through closeAction(), because the default close would leave the update state
  // undismissed. With outside clicks and Enter doing nothing, the user's ways out, Close and
  // Escape, both take that path.
  deps.host.show(PanelOptions{"update",
                              content,
                              false,
                              34,
                              26,
                              340,
                              [guard] {
                                if (guard) guard->closeAction();
                              },
                              [] {},
                              {}});
}

}  // namespace velkora::ui
