/*
 * Arranges items in rows that wrap at the available width. DoLayout serves both questions Qt asks:
 * heightForWidth runs it to measure and setGeometry runs it to place, so the reserved height
 * follows the same row breaks as the placement. FItems owns the items until takeAt hands one out.
 */
#include "uFlowLayout.h"

#include <QWidget>

#include <algorithm>

TFlowLayout::TFlowLayout(QWidget *parent, int hSpacing, int vSpacing)
    : QLayout(parent), FHSpacing(hSpacing), FVSpacing(vSpacing)
{
    setContentsMargins(0, 0, 0, 0);
}

TFlowLayout::~TFlowLayout()
{
    // takeAt returns null once the list is empty, which ends the loop.
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void TFlowLayout::addItem(QLayoutItem *item)
{
    FItems.append(item);
}

int TFlowLayout::count() const
{
    return static_cast<int>(FItems.size());
}

QLayoutItem *TFlowLayout::itemAt(int index) const
{
    // Null past the end is how QLayout's callers detect the last item.
    return index >= 0 && index < FItems.size() ? FItems.at(index) : nullptr;
}

QLayoutItem *TFlowLayout::takeAt(int index)
{
    return index >= 0 && index < FItems.size() ? FItems.takeAt(index) : nullptr;
}

Qt::Orientations TFlowLayout::expandingDirections() const
{
    return {};
}

bool TFlowLayout::hasHeightForWidth() const
{
    return true;
}

int TFlowLayout::heightForWidth(int width) const
{
    return DoLayout(QRect(0, 0, width, 0), false);
}

QSize TFlowLayout::minimumSize() const
{
    // As narrow as the widest item: everything else wraps.
    QSize size;
    for (const QLayoutItem *item : FItems)
        if (!item->isEmpty())
            size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize TFlowLayout::sizeHint() const
{
    // One row of everything.
    int w = 0;
    int h = 0;
    int n = 0;
    for (const QLayoutItem *item : FItems) {
        if (item->isEmpty())
            continue;
        // The minimum is applied last and so wins over a smaller maximum. DoLayout uses the same
        // formula.
        const QSize s = item->sizeHint().boundedTo(item->maximumSize()).expandedTo(item->minimumSize());
        // The gap goes before every item but the first: widths 50 and 60 with spacing 6 give 116.
        w += s.width() + (n++ ? FHSpacing : 0);
        h = std::max(h, s.height());
    }
    const QMargins m = contentsMargins();
    return {w + m.left() + m.right(), h + m.top() + m.bottom()};
}

void TFlowLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    DoLayout(rect, true);
}

int TFlowLayout::DoLayout(const QRect &rect, bool apply) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    // Rows first, so that each item can be centred in its row's height.
    struct TRow {
        int First;
        int Last;
        int Height;
    };
    QList<TRow> rows;
    int x = 0;
    for (int i = 0; i < FItems.size(); ++i) {
        const QLayoutItem *item = FItems.at(i);
        if (item->isEmpty())
            continue;
        const QSize s = item->sizeHint().boundedTo(item->maximumSize()).expandedTo(item->minimumSize());
        // With width 200 and spacing 6, items of 90, 90 and 50 break before the third: 90 + 6 + 90
        // = 186 fits, 186 + 6 + 50 = 242 does not. The first item opens a row even when it is too
        // wide.
        if (rows.isEmpty() || (x > 0 && x + FHSpacing + s.width() > area.width())) {
            rows.append({i, i, s.height()});
            x = s.width();
        } else {
            rows.last().Last = i;
            rows.last().Height = std::max(rows.last().Height, s.height());
            x += FHSpacing + s.width();
        }
    }
    int y = area.y();
    for (const TRow &row : rows) {
        int rx = area.x();
        for (int i = row.First; i <= row.Last; ++i) {
            QLayoutItem *item = FItems.at(i);
            // First to Last can span hidden items, which the row's measurements left out.
            if (item->isEmpty())
                continue;
            // QRect::right() is the last pixel inside, so right() + 1 - rx is the room left in the
            // row.
            QSize s = item->sizeHint().boundedTo(item->maximumSize()).expandedTo(item->minimumSize());
            // An item wider than the whole row is squeezed to it (as far as
            // it allows): a lone wide item must not leave the bar.
            s.setWidth(std::max(std::min(s.width(), area.right() + 1 - rx), item->minimumSize().width()));
            // An item 20 high in a row of 30 starts 5 lower.
            if (apply)
                item->setGeometry(QRect(QPoint(rx, y + (row.Height - s.height()) / 2), s));
            rx += s.width() + FHSpacing;
        }
        y += row.Height + FVSpacing;
    }
    // Each row added a gap below itself; the last one has no row to separate.
    if (!rows.isEmpty())
        y -= FVSpacing;
    const QMargins m = contentsMargins();
    return y - area.y() + m.top() + m.bottom();
}
