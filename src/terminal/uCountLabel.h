#pragma once
// A label for a count that changes several times a second (the RX and TX
// byte counters). Its text is drawn as runs of glyphs, each character's
// glyph found once (in the label's font, or in the font the text layout
// falls back to for it): a QLabel lays out and shapes every new text,
// which cost more than the rest of the label's repaint. What this cannot
// draw the same way (rich text, wrapping, frames, characters outside the
// basic plane or with no glyph) is left to QLabel.
#include <QChar>
#include <QFont>
#include <QHash>
#include <QLabel>
#include <QRawFont>

#include <vector>

class TCountLabel : public QLabel {
    Q_OBJECT

public:
    explicit TCountLabel(QWidget *parent = nullptr);
    // Whether the last paint drew glyph runs (for tests).
    bool LastPaintWasGlyphRun() const { return FLastGlyphRun; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    struct TGlyph {
        int Font = -1;       // index in FFonts; -1: none draws it
        quint32 Index = 0;
    };
    TGlyph GlyphOf(QChar c);
    int FontIndexOf(const QRawFont &raw);

    QFont FFontsFor;             // the label font FFonts and FGlyphs were made for
    std::vector<QRawFont> FFonts; // [0] the label's own
    QHash<char16_t, TGlyph> FGlyphs;
    bool FLastGlyphRun = false;
};
