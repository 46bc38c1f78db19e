// The consent view, the document view and the switch between them.
#include "velkora/ui/consent_screen.hpp"

#include <QHBoxLayout>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

#include "velkora/theme/type.hpp"

namespace velkora::ui {

namespace t = app::tokens;
using blocks::styledLabel;
using blocks::TextLink;
using theme::qcolor;
using theme::qs;
using theme::TextStyle;

namespace {

// Shows one page at a time in a scroll area: the short consent view with its choices, or a full
// legal document with a link back. setContent wraps the wanted view and hands it to scroll_, so
// links that switch views go through later, which runs the switch once the click has been
// delivered. Accepting calls the share controller and declining calls onDeclined_; neither
// switches the page here. Heights depend on the screen, so a resize refits the scroll bar and the
// open document.
constexpr int kPadding = 24;
constexpr int kMaxWidth = 360;

// A consent link: quiet style at weight 600, 4 px above and below.
TextLink* consentLink(std::string_view label, app::Color color, const char* key, std::function<void()> onTap) {
  auto* link = new TextLink(qs(label), TextStyle::quiet, 4);
  link->setObjectName(key);
  link->setWeight(600);
  // The hover flag is ignored: these links keep one colour.
  link->setColorOf([color](bool) { return qcolor(color); });
  QObject::connect(link, &QAbstractButton::clicked, link, [onTap = std::move(onTap)] { onTap(); });
  return link;
}

}  // namespace

// onLink is called on a click without a check, so it must hold a function. maxTextHeight may be
// empty, which leaves the text's height without a cap.
LegalDocumentView::LegalDocumentView(const app::LegalDocument& doc, const QString& linkLabel,
                                     std::function<void()> onLink, std::function<int()> maxTextHeight, QWidget* parent)
    : QWidget(parent), maxTextHeight_(std::move(maxTextHeight)) {
  setObjectName("legal:" + qs(doc.title));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(10);
  col->addWidget(styledLabel(qs(doc.title), TextStyle::overline, t::dim, false));
  area_ = new QScrollArea;
  area_->setObjectName("legal-text");
  area_->setFrameShape(QFrame::NoFrame);
  // The text follows the viewport's width and wraps, so the horizontal scroll bar can stay off.
  area_->setWidgetResizable(true);
  area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area_->verticalScrollBar()->setFixedWidth(8);
  text_ = styledLabel(qs(doc.text), TextStyle::quiet, t::muted, true, true);
  text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  area_->setWidget(text_);
  col->addWidget(area_);
  link_ = new TextLink(linkLabel, TextStyle::quiet, 4);
  link_->setObjectName("legal-close");
  link_->setWeight(600);
  QObject::connect(link_, &QAbstractButton::clicked, link_, [onLink = std::move(onLink)] { onLink(); });
  col->addWidget(link_, 0, Qt::AlignLeft);
}

// A new width wraps the text differently, so its height has to be worked out again.
void LegalDocumentView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fit();
}

// Makes the text area as tall as its wrapped text, up to the cap. With a cap of 480, a text of 200
// gets 200 and one of 900 gets 480 and scrolls.
void LegalDocumentView::fit() {
  // The scroll bar's width is taken off whether it shows or not, so the result does not swing with
  // the bar's appearance. The lower bound of 1 covers an area not yet laid out.
  const int textWidth = std::max(1, area_->width() - area_->verticalScrollBar()->width());
  const int wanted = text_->heightForWidth(textWidth);
  const int cap = maxTextHeight_ ? maxTextHeight_() : wanted;
  const int h = std::max(1, std::min(wanted, cap));
  // An unchanged height is not set again, so a fit run from resizeEvent does not ask for another
  // layout without need.
  if (area_->height() != h) area_->setFixedHeight(h);
}

ConsentScreen::ConsentScreen(app::ShareController& share, std::function<void()> onDeclined, QWidget* parent)
    : QWidget(parent), share_(share), onDeclined_(std::move(onDeclined)) {
  setObjectName("consent-screen");
  // A plain child widget paints no background by itself; this fills it with the palette's Window
  // colour, set below.
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, qcolor(t::bg));
  setPalette(p);
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->verticalScrollBar()->setFixedWidth(8);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scroll_);
  showConsent();
}

// Queued with this screen as the context, so a change still waiting is dropped if the screen is
// destroyed first.
void ConsentScreen::later(std::function<void()> change) {
  // A link's click must not delete the view that holds it.
  QMetaObject::invokeMethod(this, std::move(change), Qt::QueuedConnection);
}

void ConsentScreen::setContent(QWidget* content) {
  // Centred across at most 360 wide, and down when it is shorter than the
  // screen; padded 24 on every side.
  auto* page = new QWidget;
  auto* grid = new QVBoxLayout(page);
  grid->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  grid->addStretch(1);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  content->setMaximumWidth(kMaxWidth);
  content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // With a stretch of 100 against 1 on each side, the content takes nearly all the width until it
  // reaches kMaxWidth; what is left then goes to the two sides equally.
  row->addWidget(content, 100);
  row->addStretch(1);
  grid->addLayout(row);
  grid->addStretch(1);
  scroll_->setWidget(page);  // deletes the page before
  fitScrollBar();
}

void ConsentScreen::fitScrollBar() {
  // A page that fits never scrolls: a scroll bar shown once would narrow
  // the page, make its wrapped text taller, and so stay.
  QWidget* page = scroll_->widget();
  if (page == nullptr) return;
  // The height is asked for at the screen's full width, as if no bar took room, because that is
  // how the page looks with the bar off.
  const int wanted = page->hasHeightForWidth() ? page->heightForWidth(width()) : page->sizeHint().height();
  scroll_->setVerticalScrollBarPolicy(wanted <= height() ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
}

void ConsentScreen::showConsent() {
  document_.reset();
  auto* view = new QWidget;
  view->setObjectName("consent");
  auto* col = new QVBoxLayout(view);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  col->addWidget(styledLabel(qs(app::kConsentOverline), TextStyle::overline, t::dim));
  col->addSpacing(10);
  col->addWidget(styledLabel(qs(app::kConsentBody), TextStyle::quiet, t::muted));
  col->addSpacing(14);
  col->addWidget(consentLink(app::kReadTermsLabel, t::muted, "read-terms",
                             [this] { later([this] { showDocument(app::termsOfUse()); }); }),
                 0, Qt::AlignLeft);
  col->addWidget(consentLink(app::kReadPrivacyLabel, t::muted, "read-privacy",
                             [this] { later([this] { showDocument(app::privacyPolicy()); }); }),
                 0, Qt::AlignLeft);
  col->addSpacing(16);
  auto* choices = new QHBoxLayout;
  choices->setSpacing(22);
  choices->addWidget(consentLink(app::kAcceptLabel, t::link, "consent-accept", [this] { share_.accept(); }));
  choices->addWidget(consentLink(app::kDeclineLabel, t::dim, "consent-decline", [this] {
    if (onDeclined_) onDeclined_();
  }));
  choices->addStretch(1);
  col->addLayout(choices);
  col->addSpacing(14);
  col->addWidget(styledLabel(qs(app::kConsentVersionLine), TextStyle::quiet, t::dim));
  setContent(view);
}

void ConsentScreen::showDocument(const app::LegalDocument& doc) {
  // This keeps a view of the title, not a copy, so its characters must last as long as the
  // document is open.
  document_ = doc.title;
  // The cap is read at each fit, so it follows the screen: a height of 800 allows 480 of text.
  auto* view = new LegalDocumentView(
      doc, "Back", [this] { later([this] { showConsent(); }); }, [this] { return static_cast<int>(height() * 0.6); });
  setContent(view);
  // The pointer clears itself when a later setContent deletes the page, so resizeEvent does not
  // reach a document that is gone.
  view_ = view;
}

void ConsentScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitScrollBar();
  if (view_) view_->fit();
}

}  // namespace velkora::ui
