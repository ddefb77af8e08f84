#include "shell/PaintBox.h"

#include <QMouseEvent>
#include <QPainter>

TPaintBox::TPaintBox(QWidget* parent) : QWidget(parent)
{
    // The surface covers the whole box, so Qt need not erase behind it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    canvas_ = QImage(1, 1, QImage::Format_RGB32);
}

void TPaintBox::PaintSurface()
{
    const QWidget* owner = parentWidget() ? parentWidget() : this;
    canvas_.fill(owner->palette().color(QPalette::Window));
    if (OnPaint) OnPaint();
}

void TPaintBox::Repaint()
{
    PaintSurface();
    update();
}

void TPaintBox::Flush() { update(); }

void TPaintBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.drawImage(0, 0, canvas_);
}

void TPaintBox::resizeEvent(QResizeEvent*)
{
    canvas_ = QImage(std::max(1, width()), std::max(1, height()), QImage::Format_RGB32);
    PaintSurface();
}

void TPaintBox::mousePressEvent(QMouseEvent* event)
{
    if (OnMouseDown) OnMouseDown(event->button(), int(event->position().x()), int(event->position().y()));
    // A right click still opens the slot window's context menu.
    event->ignore();
}
