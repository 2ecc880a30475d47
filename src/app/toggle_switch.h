// An on/off switch: a checkable button painted as a sliding switch with its
// caption beside it. Being a QAbstractButton, it reads as a check box with
// that caption and state to screen readers and automation tools, and their
// toggle action clicks it as a user would.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QAbstractButton>

namespace vrax::app {

class ToggleSwitch final : public QAbstractButton {
    Q_OBJECT

public:
    explicit ToggleSwitch(const QString& text, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    // The whole widget, caption included, takes the click.
    bool hitButton(const QPoint& pos) const override;
};

}  // namespace vrax::app
