#pragma once
// A layout that places its items left to right and starts a new row when
// the next one would not fit: the window's bars keep every control visible
// and unoverlapped at any width, wrapping instead of overlapping. Hidden
// widgets take no room. Each row is as high as its highest item; items are
// centred vertically in their row.
#include <QLayout>
#include <QList>

class TFlowLayout : public QLayout {
public:
    explicit TFlowLayout(QWidget *parent = nullptr, int hSpacing = 6, int vSpacing = 4);
    ~TFlowLayout() override;

    void addItem(QLayoutItem *item) override;
    int count() const override;
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect &rect) override;

private:
    // Lays the items out in rect (or only measures); the height used.
    int DoLayout(const QRect &rect, bool apply) const;

    QList<QLayoutItem *> FItems;
    int FHSpacing;
    int FVSpacing;
};
