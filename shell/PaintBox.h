// A paint box: a widget whose drawing surface (Canvas) can be drawn on at any time,
// not only while it is being painted. Repaint() runs the paint handler at once, which
// draws into the surface; whatever is on the surface reaches the screen in one copy.
//
// User-interface thread only.
#pragma once

#include <functional>
#include <QColor>
#include <QImage>
#include <QWidget>

class TPaintBox : public QWidget {
    Q_OBJECT
public:
    explicit TPaintBox(QWidget* parent = nullptr);

    // The box's own drawing surface, always as large as the box.
    QImage& Canvas() { return canvas_; }
    // Runs when the box is painted: the surface is cleared to the parent's background
    // colour, then the handler draws into it.
    std::function<void()> OnPaint;
    // Mouse button pressed: button and pointer position in the box.
    std::function<void(Qt::MouseButton button, int x, int y)> OnMouseDown;

    // Repaints at once: clears the surface, runs OnPaint and shows the result.
    void Repaint();
    // Shows what is on the surface now (after drawing outside the paint handler).
    void Flush();

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void PaintSurface();
    QImage canvas_;
};
