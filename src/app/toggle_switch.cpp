/*
 * Paints a checkable button as a rounded track with a sliding knob and a caption to its right.
 * QAbstractButton keeps the state and handles input; sizeHint and paintEvent use the same
 * constants, so the caption has the room it asked for.
 */
#include "app/toggle_switch.h"

#include <QPainter>
#include <QPalette>

namespace vrax::app {
namespace {

constexpr int TRACK_WIDTH = 36;
constexpr int TRACK_HEIGHT = 18;
constexpr int KNOB_MARGIN = 3;
constexpr int CAPTION_GAP = 8;

}  // namespace

ToggleSwitch::ToggleSwitch(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    // Without this the button would keep no on/off state and emit no toggled signal.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

QSize ToggleSwitch::sizeHint() const {
    const QFontMetrics fm(font());
    // 36 + 8 + 2 = 46 pixels plus the caption's width; the height is at least 18 + 4 = 22.
    return {TRACK_WIDTH + CAPTION_GAP + fm.horizontalAdvance(text()) + 2,
            std::max(TRACK_HEIGHT, fm.height()) + 4};
}

bool ToggleSwitch::hitButton(const QPoint& pos) const {
    return rect().contains(pos);
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const QRectF track(1, (height() - TRACK_HEIGHT) / 2.0, TRACK_WIDTH, TRACK_HEIGHT);
    const QColor on = pal.color(QPalette::Highlight);
    const QColor off = pal.color(QPalette::Mid);
    p.setPen(hasFocus() ? QPen(pal.color(QPalette::Light), 1) : Qt::NoPen);
    p.setBrush(isEnabled() ? (isChecked() ? on : off) : off.darker(150));
    p.drawRoundedRect(track, TRACK_HEIGHT / 2.0, TRACK_HEIGHT / 2.0);

    const double knob = TRACK_HEIGHT - 2 * KNOB_MARGIN;
    // The knob is 18 - 2 * 3 = 12 wide and the track runs from 1 to 37, so x is 4 when off and 37
    // - 3 - 12 = 22 when on.
    const double x = isChecked() ? track.right() - KNOB_MARGIN - knob : track.left() + KNOB_MARGIN;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(Qt::white));
    p.drawEllipse(QRectF(x, track.top() + KNOB_MARGIN, knob, knob));

    p.setPen(pal.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    const QRect caption(TRACK_WIDTH + CAPTION_GAP, 0, width() - TRACK_WIDTH - CAPTION_GAP,
                        height());
    p.drawText(caption, Qt::AlignVCenter | Qt::AlignLeft, text());
}

}  // namespace vrax::app
