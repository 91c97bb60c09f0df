#include "uChannelTable.h"

#include <QHeaderView>
#include <QLocale>
#include <QTreeWidget>

#include "uCurveCsv.h"

#include <cmath>

// Widths, keys and the texts from RowTexts all follow the order of TColumn, so a column must be
// moved in all of them together.
const int TChannelTable::ColumnWidths[ColumnCount] = {40, 0, 150, 60, 80, 80, 80, 80, 80, 80};
const char *const TChannelTable::ColumnKeys[ColumnCount] = {
    "CURVE_COL_VISIBLE", "CURVE_COL_CHANNEL", "CURVE_COL_LABEL", "CURVE_COL_COLOR", "CURVE_COL_CURRENT",
    "CURVE_COL_MIN",     "CURVE_COL_MAX",     "CURVE_COL_AVG",   "CURVE_COL_P2P",   "CURVE_COL_RMS"};

void TChannelTable::ResetStatistics(TChannelInfo &c)
{
    // The extremes start crossed over, so the first ordinary sample replaces both.
    c.Min = 1e30;
    c.Max = -1e30;
    c.Current = 0;
    c.Sum = 0;
    c.SumSq = 0;
    c.Count = 0;
    c.HasData = false;
}

void TChannelTable::UpdateStatistics(TChannelInfo &c, double v)
{
    // The first value is both extremes: the reset values are only
    // placeholders, and a value beyond them must still count.
    if (!c.HasData) {
        c.Min = v;
        c.Max = v;
    } else {
        if (c.Min > v)
            c.Min = v;
        if (c.Max < v)
            c.Max = v;
    }
    c.Current = v;
    c.Sum += v;
    c.SumSq += v * v;
    ++c.Count;
    c.HasData = true;
}

QString TChannelTable::FormatStat(double v)
{
    if (!std::isfinite(v))
        return QString::fromStdString(TCurveCsv::FormatValue(v));
    // Three decimals, trailing zeros dropped, in the user's locale without
    // grouping; "-0" never shown.
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    QString s = locale.toString(v, 'f', 3);
    const QString point = locale.decimalPoint();
    const QString zero = locale.zeroDigit();
    if (s.contains(point)) {
        while (s.endsWith(zero))
            s.chop(zero.size());
        if (s.endsWith(point))
            s.chop(point.size());
    }
    // A small negative such as -0.0001 is rounded to "-0.000" and trimmed to "-0", which becomes
    // "0" here.
    if (s == locale.negativeSign() + zero)
        s = zero;
    return s;
}

QString TChannelTable::ColorText(uint32_t color)
{
    return QStringLiteral("$") + QStringLiteral("%1").arg(color & 0xFFFFFF, 6, 16, QLatin1Char('0')).toUpper();
}

QStringList TChannelTable::RowTexts(const TChannelInfo &c, int index)
{
    QStringList t;
    t << (c.Visible ? QStringLiteral("[x]") : QStringLiteral("[ ]")) << QString::number(index) << c.Label
      << ColorText(c.Color);
    if (c.HasData && c.Count > 0) {
        // For the samples 3 and -3 the sums are 0 and 18, giving an average of 0 and an RMS of 3.
        const double avg = c.Sum / static_cast<double>(c.Count);
        const double rms = std::sqrt(c.SumSq / static_cast<double>(c.Count));
        t << FormatStat(c.Current) << FormatStat(c.Min) << FormatStat(c.Max) << FormatStat(avg)
          << FormatStat(c.Max - c.Min) << FormatStat(rms);
    } else {
        for (int i = 0; i < 6; ++i)
            t << QStringLiteral("-");
    }
    return t;
}

QColor TChannelTable::ToQColor(uint32_t color)
{
    // Red is the low byte: 0x00FF8000 gives red 0, green 128 and blue 255.
    return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
}

uint32_t TChannelTable::FromQColor(const QColor &colour)
{
    // The inverse of ToQColor; alpha is not stored.
    return static_cast<uint32_t>(colour.red()) | (static_cast<uint32_t>(colour.green()) << 8) |
           (static_cast<uint32_t>(colour.blue()) << 16);
}

int TChannelTable::ColumnAt(const QTreeWidget *list, int x)
{
    const QHeaderView *h = list->header();
    // Starting at the negative scroll offset puts the edges in viewport coordinates. Sections are
    // walked as displayed, but the logical index is returned, so moved columns still match
    // TColumn. With a first section 40 wide and no scrolling, x = 39 hits it and x = 40 the next.
    int right = -h->offset();
    for (int visual = 0; visual < h->count(); ++visual) {
        const int logical = h->logicalIndex(visual);
        if (h->isSectionHidden(logical))
            continue;
        right += h->sectionSize(logical);
        if (right > x)
            return logical;
    }
    return -1;
}
