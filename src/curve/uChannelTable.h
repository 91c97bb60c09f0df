#pragma once
// One plotted channel of the curve window and the rules of the channel
// table below the chart: running statistics, the row texts of the ten
// columns and hit testing of the columns.
#include <QColor>
#include <QString>
#include <QStringList>

#include <cstdint>

class TCurveSeries;
class QTreeWidget;

struct TChannelInfo {
    bool Visible = false;
    QString Label;
    uint32_t Color = 0;             // 0x00BBGGRR, red in the low byte
    TCurveSeries *Series = nullptr; // owned by the chart
    double Min = 1e30;
    double Max = -1e30;
    double Current = 0;
    double Sum = 0;
    double SumSq = 0;
    int64_t Count = 0;
    bool HasData = false;
};

class TChannelTable {
public:
    static constexpr int ColumnCount = 10;
    enum TColumn { colVisible, colChannel, colLabel, colColor, colCurrent, colMin, colMax, colAvg, colP2P, colRms };
    // Widths of the columns; 0 keeps the list's default.
    static const int ColumnWidths[ColumnCount];
    // The column caption keys of the string table.
    static const char *const ColumnKeys[ColumnCount];

    static void ResetStatistics(TChannelInfo &c);
    static void UpdateStatistics(TChannelInfo &c, double v);

    // "0.###" in the user's locale (QLocale()), without grouping.
    static QString FormatStat(double v);
    // "$" + the stored 0x00BBGGRR value as six upper-case hex digits.
    static QString ColorText(uint32_t color);
    // The texts of the ten columns of channel index.
    static QStringList RowTexts(const TChannelInfo &c, int index);

    static QColor ToQColor(uint32_t color);
    static uint32_t FromQColor(const QColor &colour);

    // Column under viewport x (adding widths from the left), or -1.
    static int ColumnAt(const QTreeWidget *list, int x);
};
