// The byte counters' label: the same picture as a QLabel with the same
// text, drawn without laying the text out.
#include <QApplication>
#include <QImage>
#include <gtest/gtest.h>

#include "uCountLabel.h"

namespace {

QImage Picture(QLabel &l)
{
    return l.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

TEST(CountLabel, LooksLikeAQLabelWithTheSameText)
{
    struct TCase {
        const char *Text;
        Qt::Alignment Align;
        bool GlyphRun;
    };
    const TCase cases[] = {
        {"RX: 1,234,567 bytes", Qt::AlignLeft | Qt::AlignVCenter, true},
        {"TX: 0 bytes", Qt::AlignLeft | Qt::AlignVCenter, true},
        {"RX: 98 765 bytes", Qt::AlignRight | Qt::AlignVCenter, true},
        {"RX: 98\xC2\xA0" "765 bytes", Qt::AlignLeft | Qt::AlignVCenter, true},
        {"RX: 42 bytes", Qt::AlignHCenter | Qt::AlignTop, true},
        // Characters the label font has no glyph for, in the fallback font.
        {"RX: 1,234 \xE5\xAD\x97\xE8\x8A\x82", Qt::AlignLeft | Qt::AlignVCenter, true},
        {"TX: 987,654,321 \xE5\xAD\x97\xE8\x8A\x82", Qt::AlignRight | Qt::AlignVCenter, true},
    };
    for (const TCase &c : cases) {
        QLabel plain;
        TCountLabel count;
        for (QLabel *l : {&plain, static_cast<QLabel *>(&count)}) {
            l->setFixedSize(130, 18);
            l->setAutoFillBackground(true);
            l->setAlignment(c.Align);
            l->setText(QString::fromUtf8(c.Text));
            l->show();
        }
        QApplication::processEvents();
        const QImage want = Picture(plain);
        EXPECT_EQ(want, Picture(count)) << c.Text;
        if (c.GlyphRun)
            EXPECT_TRUE(count.LastPaintWasGlyphRun()) << c.Text;
        // And a text it was not made with.
        plain.setText(QStringLiteral("RX: 5 bytes"));
        count.setText(QStringLiteral("RX: 5 bytes"));
        EXPECT_EQ(Picture(plain), Picture(count)) << c.Text;
    }
}

} // namespace
