// The demo device's binary curve frames, received through its
// pseudo-terminal by the whole program and plotted in the curve window.
#include "../ui/test_send_fixture.h"

#ifndef _WIN32
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>

#include <cmath>

#include "uCurveCsv.h"
#include "uCurveForm.h"
#include "uDemoDevice.h"
#include "uFileStore.h"
#include "uProtocolParser.h"

namespace {

class CurveBinaryE2eTest : public SendFormTest {};

// A value that went over the line as an f32 is one exactly; the text
// frames' two-decimal numbers mostly are not.
bool IsFloat(double v) { return static_cast<double>(static_cast<float>(v)) == v; }

} // namespace

TEST_F(CurveBinaryE2eTest, DemoBinaryStreamIsPlotted)
{
    TDemoDevice demo;
    ASSERT_TRUE(demo.Start()) << demo.LastError();
    FForm->SelectPort(QString::fromStdString(demo.PortPath()));
    ClickConnect(*FForm);
    ASSERT_TRUE(FForm->IsPortOpen());
    FForm->btnOpenCurveClick();
    TCurveForm &curve = *FForm->CurveForm();

    // The window's designed binary layout is the demo's.
    curve.cmbFrameFormat->setCurrentIndex(1);
    curve.btnApplyConfigClick();
    ASSERT_TRUE(FForm->Parser()->Config().Binary);
    Send().memoSend->setPlainText(QStringLiteral("binary on"));
    Send().chkSendNewLine->setChecked(true);
    Send().btnSendClick();
    ASSERT_TRUE(SendsDone());

    TFileStore &store = *curve.ChartStore();
    auto binaryRecords = [&] {
        int n = 0;
        std::vector<double> v;
        TStoreRecord rec;
        for (int32_t i = store.Count() - 1; i >= 0 && n < 30; --i, ++n) {
            if (!store.GetRecord(i, rec) || !TCurveCsv::DecodeRecord(rec.Data.data(), rec.Data.size(), v) ||
                v.size() != 3 || !IsFloat(v[0]) || !IsFloat(v[1]) || !IsFloat(v[2]))
                return n;
        }
        return n;
    };
    ASSERT_TRUE(PumpUntil([&] { return binaryRecords() >= 30; }, 10000))
        << "plotted " << store.Count() << " frames, valid " << FForm->Parser()->ValidFrames() << ", bad checksums "
        << FForm->Parser()->BadChecksums();
    EXPECT_EQ(curve.ChannelCount(), 3);
    EXPECT_EQ(FForm->Parser()->BadChecksums(), 0);
    EXPECT_EQ(curve.lblBadChecksums->text(), QStringLiteral("Bad checksums: 0"));
    // The curves are the demo's: a sine and a cosine of one phase, and a ramp.
    std::vector<double> v;
    TStoreRecord rec;
    for (int32_t i = store.Count() - 30; i < store.Count(); ++i) {
        ASSERT_TRUE(store.GetRecord(i, rec));
        ASSERT_TRUE(TCurveCsv::DecodeRecord(rec.Data.data(), rec.Data.size(), v));
        EXPECT_NEAR((v[0] / 100) * (v[0] / 100) + (v[1] / 50) * (v[1] / 50), 1.0, 1e-4);
        EXPECT_GE(v[2], 0.0);
        EXPECT_LE(v[2], 100.0);
    }
    ClosePort();
}

#else
TEST(CurveBinaryE2e, NotOnWindows)
{
    GTEST_SKIP() << "the demo device needs a pseudo-terminal, which Windows does not offer";
}
#endif
