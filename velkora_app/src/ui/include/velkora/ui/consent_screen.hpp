// The consent screen, the only screen until the current terms are
// accepted: the terms of use and sharing in short, the two documents to
// read in full, Accept (which records the terms and turns sharing on) and
// Decline (which quits). LegalDocumentView is also the About panel's
// document view. UI thread only.
#pragma once

#include <QPointer>
#include <QScrollArea>
#include <QWidget>
#include <functional>

#include "velkora/app/consent.hpp"
#include "velkora/app/settings.hpp"
#include "velkora/ui/blocks/controls.hpp"

namespace velkora::ui {

// A legal document: its title, its text (selectable, in a scroll area of
// at most `maxTextHeight`), and a link that leaves it.
class LegalDocumentView : public QWidget {
 public:
  LegalDocumentView(const app::LegalDocument& doc, const QString& linkLabel, std::function<void()> onLink,
                    std::function<int()> maxTextHeight, QWidget* parent = nullptr);
  QScrollArea* textArea() const noexcept { return area_; }
  blocks::TextLink* link() const noexcept { return link_; }
  // Sizes the text area again (the window's height changed).
  void fit();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QScrollArea* area_;
  QLabel* text_;
  blocks::TextLink* link_;
  std::function<int()> maxTextHeight_;
};

class ConsentScreen : public QWidget {
 public:
  // `onDeclined` quits with the fade.
  ConsentScreen(app::ShareController& share, std::function<void()> onDeclined, QWidget* parent = nullptr);

  // The document read now, none on the consent view.
  std::optional<std::string_view> document() const { return document_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void showConsent();
  void showDocument(const app::LegalDocument& doc);
  void setContent(QWidget* content);
  void fitScrollBar();
  void later(std::function<void()> change);

  app::ShareController& share_;
  std::function<void()> onDeclined_;
  QScrollArea* scroll_;
  QPointer<LegalDocumentView> view_;  // the document view while one is read
  std::optional<std::string_view> document_;
};

}  // namespace velkora::ui
