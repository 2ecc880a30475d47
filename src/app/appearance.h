// The "dark" appearance with the "dark-blue" theme, and the small styling
// helpers the tabs share. Colours are set through widget palettes (not style
// sheets) so that they stay readable back from the widgets.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QApplication;
class QLabel;
class QWidget;

namespace vrax::app {

// The theme's accent: buttons, selections, focus.
inline const QColor THEME_BLUE{0x1f, 0x6a, 0xa5};

// Fusion style and a dark palette with the blue accent, for every window of
// the application, dialogs and message boxes included.
void apply_dark_appearance(QApplication& app);

// A font of `pixel_size` pixels (0 keeps the default size), bold or not.
QFont sized_font(int pixel_size, bool bold = false);
// "Consolas" when installed, else the system's fixed-width font, at pixel_size.
QFont monospace_font(int pixel_size);

void set_text_color(QWidget* widget, const QColor& color);
// A status label's text and its colour, set together.
void show_text(QLabel* label, const QString& text, const QColor& color);
void set_background(QWidget* widget, const QColor& color);
// A button's face colour; its text stays readable.
void set_button_color(QWidget* button, const QColor& color);

// Every label under widget shows its text as plain text (Qt::PlainText), so
// that a text from outside that looks like HTML is shown as it is.
void show_plain_text(QWidget* widget);

// Names a field of the window: its object name and accessible description.
void name_field(QWidget* widget, const QString& name);

}  // namespace vrax::app
