#pragma once
// A real main window with scripted dialogs, its receive timer stopped so that
// tests drive the receive pipeline tick by tick.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>

#include <string>
#include <vector>

#include "test_main_form_fixture.h"
#include "uFileStore.h"
#include "uMessageQueue.h"
#include "uReceiveArea.h"
#include "uRecvView.h"

namespace recvtest {

// What the counters put between groups of three digits.
inline QString GroupSeparator()
{
    const QString sep = QLocale::system().groupSeparator();
    return sep.isEmpty() ? QStringLiteral(",") : sep;
}

using TChunk = std::vector<uint8_t>;

inline TChunk Bytes(std::initializer_list<int> v)
{
    TChunk c;
    for (int b : v)
        c.push_back(static_cast<uint8_t>(b));
    return c;
}

inline TChunk Text(const char *s)
{
    return TChunk(s, s + std::strlen(s));
}

inline TChunk Text(const std::string &s)
{
    return TChunk(s.begin(), s.end());
}

class ReceiveAreaTest : public mftest::MainFormTest {
protected:
    void SetUp() override
    {
        MainFormTest::SetUp();
        CreateForm();
        Area().tmrUIRefresh->stop();
    }

    TReceiveArea &Area() { return Form().ReceiveArea(); }
    TRecvView &View() { return *Area().memoRecv; }
    TFileStore &Store() { return *Form().Store(); }

    // A received chunk through the window's queue, stored by one tick and
    // rendered.
    void Receive(const TChunk &c)
    {
        ASSERT_EQ(qrOk, Form().RecvQueue()->Push(c.data(), int32_t(c.size()), ddRX));
        Area().tmrUIRefreshTimer();
        CatchUp();
    }
    // The renderings that follow a tick which stopped at its time limit, until
    // the view has taken every stored record (the window runs them at once).
    void CatchUp()
    {
        for (int i = 0; i < 10000 && !Area().Paused() && Area().RenderedCount() < Store().Count(); ++i)
            Area().RenderNewRecords();
    }
    // A sent chunk as the send path hands it over: stored, counted, rendered.
    void Send(const TChunk &c)
    {
        Store().Append(GetTickCount64Ms(), ddTX, c.data(), int32_t(c.size()));
        Area().AddTxBytes(int64_t(c.size()));
        if (!Area().Paused())
            Area().RenderNewRecords();
    }
    void Chunk(const TChunk &c, TDataDirection dir)
    {
        if (dir == ddRX)
            Receive(c);
        else
            Send(c);
    }
    std::vector<QString> Lines()
    {
        std::vector<QString> out;
        for (int i = 0; i < View().LineCount(); ++i)
            out.push_back(View().Line(i));
        return out;
    }
    void Key(QObject *target, int key, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        QKeyEvent ev(QEvent::KeyPress, key, mods);
        QApplication::sendEvent(target, &ev);
    }
};

const QColor kGreen(0, 128, 0);
const QColor kBlue(0, 0, 255);

} // namespace recvtest
