/*
 * Gives widgets their font, background colour and frame-based geometry; it keeps no state of its
 * own.
 */
#include "shell/Look.h"

#include <QPalette>
#include <QWidget>

QFont ProgramFont(int pixelHeight, bool bold)
{
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelHeight);
    font.setBold(bold);
    return font;
}

void SetBackground(QWidget* widget, const QColor& colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    widget->setPalette(palette);
    // Qt leaves a child widget's background unpainted by default, so without this the palette
    // colour would not show.
    widget->setAutoFillBackground(true);
}

void SetWhiteBackground(QWidget* widget) { SetBackground(widget, Qt::white); }

void PlaceWindow(QWidget* window, int left, int top, int outerWidth, int outerHeight)
{
    // move() places a top-level window's frame; resize() sets its client area.
    window->move(left, top);
    // An outer height of 67 gives 67 - 27 = 40 client pixels.
    window->resize(outerWidth - kFrameWidth, outerHeight - kFrameHeight);
}
