/*
 * Puts the application into a dark Fusion look and gives widgets their fonts, colours and names.
 * apply_dark_appearance sets the palettes that widgets inherit, and the colour helpers then change
 * single roles on one widget. Each of those helpers edits a copy of the widget's current palette
 * and sets it back, so colours given earlier in other roles survive and calls can be combined.
 */
#include "app/appearance.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QPalette>
#include <QStyleFactory>
#include <QWidget>

namespace vrax::app {

void apply_dark_appearance(QApplication& app) {
    app.setStyle(QStyleFactory::create("Fusion"));
    const QColor window(0x24, 0x24, 0x24);
    const QColor base(0x1d, 0x1e, 0x1e);
    const QColor text(0xdc, 0xe4, 0xee);
    const QColor muted(0x80, 0x80, 0x80);
    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, QColor(0x2b, 0x2b, 0x2b));
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, muted);
    p.setColor(QPalette::Text, text);
    // Fusion fills tab panes and frames with the button colour, so the blue
    // accent is given to push buttons alone (below).
    p.setColor(QPalette::Button, QColor(0x33, 0x33, 0x33));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::red);
    p.setColor(QPalette::Link, QColor(0x4f, 0xc3, 0xf7));
    p.setColor(QPalette::Highlight, THEME_BLUE);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Light, QColor(0x3a, 0x3a, 0x3a));
    p.setColor(QPalette::Midlight, QColor(0x30, 0x30, 0x30));
    p.setColor(QPalette::Mid, QColor(0x20, 0x20, 0x20));
    p.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x18));
    p.setColor(QPalette::Shadow, Qt::black);
    // setColor without a group writes the active, inactive and disabled colours at once, so these
    // Disabled entries have to come after the general ones or they would be overwritten.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, muted);
    }
    p.setColor(QPalette::Disabled, QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
    app.setPalette(p);
    QPalette buttons = p;
    buttons.setColor(QPalette::Button, THEME_BLUE);
    // The palette for one class has to follow app.setPalette, because setting a palette for all
    // widgets discards the class-specific ones.
    QApplication::setPalette(buttons, "QPushButton");
}

QFont sized_font(int pixel_size, bool bold) {
    QFont f = QApplication::font();
    // sized_font(0, true) gives bold text at the default size; setPixelSize takes positive sizes
    // only.
    if (pixel_size > 0) {
        f.setPixelSize(pixel_size);
    }
    f.setBold(bold);
    return f;
}

// There is no default size here, unlike sized_font: pixel_size must be above 0.
QFont monospace_font(int pixel_size) {
    QFont f = QFontDatabase::hasFamily("Consolas")
                  ? QFont("Consolas")
                  : QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setStyleHint(QFont::Monospace);
    f.setPixelSize(pixel_size);
    return f;
}

void set_text_color(QWidget* widget, const QColor& color) {
    QPalette p = widget->palette();
    // Labels draw with WindowText and entry fields with Text, so setting both serves either kind
    // of widget.
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    widget->setPalette(p);
}

void show_text(QLabel* label, const QString& text, const QColor& color) {
    label->setText(text);
    set_text_color(label, color);
}

void set_background(QWidget* widget, const QColor& color) {
    QPalette p = widget->palette();
    p.setColor(QPalette::Window, color);
    widget->setPalette(p);
    // A child widget does not paint its own background by default; without this the Window colour
    // would not show.
    widget->setAutoFillBackground(true);
}

void set_button_color(QWidget* button, const QColor& color) {
    QPalette p = button->palette();
    p.setColor(QPalette::Button, color);
    button->setPalette(p);
}

void name_field(QWidget* widget, const QString& name) {
    widget->setObjectName(name);
    widget->setAccessibleDescription(name);
}

void show_plain_text(QWidget* widget) {
    // The search covers nested children but not widget itself, and labels added later are missed,
    // so call this once the contents are built.
    for (QLabel* label : widget->findChildren<QLabel*>()) {
        label->setTextFormat(Qt::PlainText);
    }
}

}  // namespace vrax::app
