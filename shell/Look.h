// The look every window shares: the program's font, white backgrounds, placement by
// the outer frame's position and size.
#pragma once

#include <QFont>

class QWidget;

// "MS Sans Serif" at a character height of pixelHeight pixels (Qt substitutes a
// sans-serif face where the font does not exist).
QFont ProgramFont(int pixelHeight = 10, bool bold = false);
// White window background (the settings window passes its own colour).
void SetBackground(QWidget* widget, const QColor& colour);
void SetWhiteBackground(QWidget* widget);

// Frame of a top-level window on the desktop the program was designed for: a 4-pixel
// border on every side and a 23-pixel caption bar above the client area.
constexpr int kFrameWidth = 8;    // outer width minus client width
constexpr int kFrameHeight = 27;  // outer height minus client height
// Puts a top-level window's frame at (left, top) with the given outer size.
void PlaceWindow(QWidget* window, int left, int top, int outerWidth, int outerHeight);
