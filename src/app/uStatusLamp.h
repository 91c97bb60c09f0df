#pragma once
// The connection lamp: a filled circle whose brush colour tells the state.
#include <QColor>
#include <QWidget>

class TStatusLamp : public QWidget {
    Q_OBJECT

public:
    explicit TStatusLamp(QWidget *parent = nullptr);

    QColor BrushColor() const { return FBrush; }
    void SetBrushColor(const QColor &colour);

    QSize sizeHint() const override { return {20, 20}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor FBrush = Qt::red;
};
