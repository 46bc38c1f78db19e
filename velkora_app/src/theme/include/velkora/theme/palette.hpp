// The application's one dark look for the toolkit's own widgets (scroll
// bars, the menu bar, text selection), built from the colour tokens.
#pragma once

#include <QPalette>

class QApplication;

namespace velkora::theme {

QPalette appPalette();
// The Fusion style with appPalette(), whatever the desktop's theme is.
void applyTheme(QApplication& app);

}  // namespace velkora::theme
