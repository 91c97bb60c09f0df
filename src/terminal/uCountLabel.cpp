#include "uCountLabel.h"

#include <QGlyphRun>
#include <QPaintEvent>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

TCountLabel::TCountLabel(QWidget *parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
}

int TCountLabel::FontIndexOf(const QRawFont &raw)
{
    for (size_t i = 0; i < FFonts.size(); ++i)
        if (FFonts[i] == raw)
            return int(i);
    FFonts.push_back(raw);
    return int(FFonts.size()) - 1;
}

TCountLabel::TGlyph TCountLabel::GlyphOf(QChar c)
{
    const auto it = FGlyphs.constFind(c.unicode());
    if (it != FGlyphs.constEnd())
        return *it;
    TGlyph g;
    if (!c.isSurrogate() && c.isPrint()) {
        const QVector<quint32> own = FFonts[0].glyphIndexesForString(QString(c));
        if (own.size() == 1 && own[0] != 0) {
            g = TGlyph{0, own[0]};
        } else {
            // The font the text layout picks for the character.
            QTextLayout layout(QString(c), font());
            layout.beginLayout();
            layout.createLine();
            layout.endLayout();
            const QList<QGlyphRun> runs = layout.glyphRuns();
            if (runs.size() == 1 && runs[0].glyphIndexes().size() == 1 && runs[0].glyphIndexes()[0] != 0)
                g = TGlyph{FontIndexOf(runs[0].rawFont()), runs[0].glyphIndexes()[0]};
        }
    }
    FGlyphs.insert(c.unicode(), g);
    return g;
}

void TCountLabel::paintEvent(QPaintEvent *event)
{
    FLastGlyphRun = false;
    const QString t = text();
    if (t.isEmpty() || wordWrap() || textFormat() != Qt::PlainText || frameWidth() > 0 || indent() > 0 ||
        margin() > 0) {
        QLabel::paintEvent(event);
        return;
    }
    if (FFonts.empty() || FFontsFor != font()) {
        FFontsFor = font();
        FFonts.assign(1, QRawFont::fromFont(FFontsFor));
        FGlyphs.clear();
    }
    if (!FFonts[0].isValid()) {
        QLabel::paintEvent(event);
        return;
    }
    // The text's runs: the characters in one font after one another.
    struct TRun {
        int Font;
        QVector<quint32> Glyphs;
    };
    std::vector<TRun> runs;
    for (const QChar c : t) {
        const TGlyph g = GlyphOf(c);
        if (g.Font < 0) {
            QLabel::paintEvent(event);
            return;
        }
        if (runs.empty() || runs.back().Font != g.Font)
            runs.push_back(TRun{g.Font, {}});
        runs.back().Glyphs.append(g.Index);
    }
    // The line is as high as the fonts it uses, as a text layout makes it.
    qreal ascent = 0, descent = 0, width = 0;
    std::vector<QVector<QPointF>> advances;
    for (const TRun &r : runs) {
        const QRawFont &f = FFonts[size_t(r.Font)];
        ascent = std::max(ascent, f.ascent());
        descent = std::max(descent, f.descent());
        advances.push_back(f.advancesForGlyphIndexes(r.Glyphs, QRawFont::KernedAdvances));
        for (const QPointF &a : advances.back())
            width += a.x();
    }
    const QRect box = contentsRect();
    const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
    qreal x = box.left();
    if (align & Qt::AlignRight)
        x = box.right() + 1 - width;
    else if (align & Qt::AlignHCenter)
        x = box.left() + (box.width() - width) / 2;
    const qreal height = ascent + descent;
    qreal top = box.top();
    if (align & Qt::AlignBottom)
        top = box.bottom() + 1 - height;
    else if (align & Qt::AlignVCenter || !(align & Qt::AlignTop))
        top = box.top() + (box.height() - height) / 2;
    const qreal baseline = top + ascent;
    QPainter p(this);
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    for (size_t i = 0; i < runs.size(); ++i) {
        QVector<QPointF> positions;
        positions.reserve(runs[i].Glyphs.size());
        for (const QPointF &a : advances[i]) {
            positions.append(QPointF(x, baseline));
            x += a.x();
        }
        QGlyphRun run;
        run.setRawFont(FFonts[size_t(runs[i].Font)]);
        run.setGlyphIndexes(runs[i].Glyphs);
        run.setPositions(positions);
        p.drawGlyphRun(QPointF(0, 0), run);
    }
    FLastGlyphRun = true;
}
