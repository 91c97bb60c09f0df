/*
 * Paints a centred circle in the current brush colour and schedules a repaint only when that
 * colour changes.
 */
#include "uStatusLamp.h"

#include <QPainter>

TStatusLamp::TStatusLamp(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
}

void TStatusLamp::SetBrushColor(const QColor &colour)
{
    if (colour == FBrush)
        return;
    FBrush = colour;
    update();
}

void TStatusLamp::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x40, 0x40, 0x40), 1));
    p.setBrush(FBrush);
    // The two pixels leave room for the outline: a 20 x 20 widget gets an 18 pixel circle starting
    // at 1.
    const int d = qMin(width(), height()) - 2;
    p.drawEllipse(QRectF((width() - d) / 2.0, (height() - d) / 2.0, d, d));
}
