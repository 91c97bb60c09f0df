// Start options: good inputs give the values the window applies, bad inputs
// one error line naming the option.
#include "uCmdLineOptions.h"

#include <gtest/gtest.h>

namespace {

// Splits at single spaces, so a value with a space inside can't be written this way, and two
// spaces in a row would give an empty argument. Tests that need such values build the argument
// list themselves.
TCmdLineOptions ParseLine(const QString &line)
{
    // The first entry stands for the program name, as argv[0] does.
    QStringList args{QStringLiteral("tarvi")};
    // Splitting an empty string gives a list with one empty string in it, so without this check
    // the empty case would pass a stray blank argument instead of none.
    if (!line.isEmpty())
        args += line.split(QLatin1Char(' '));
    return TCmdLineOptions::Parse(args);
}

} // namespace

TEST(CmdLineOptions, GoodInputs)
{
    struct Case {
        QString line;
        QString port;
        std::optional<int> baud, dataBits, parity;
        std::optional<QString> stopBits;
        bool connect;
        std::optional<TLanguage> lang;
        bool demo;
        QChar parityLetter;
    };
    const std::vector<Case> cases = {
        {"", "", {}, {}, {}, {}, false, {}, false, 'N'},
        {"--port /dev/ttyUSB0 --baud 9600 --connect", "/dev/ttyUSB0", 9600, {}, {}, {}, true, {}, false, 'N'},
        {"--port=COM3 --baud=115200 --data-bits=7 --parity=even --stop-bits=2", "COM3", 115200, 7, 2, "2", false, {}, false, 'E'},
        {"--parity none", "", {}, {}, 0, {}, false, {}, false, 'N'},
        {"--parity ODD", "", {}, {}, 1, {}, false, {}, false, 'O'},
        {"--parity Mark", "", {}, {}, 3, {}, false, {}, false, 'M'},
        {"--parity space", "", {}, {}, 4, {}, false, {}, false, 'S'},
        {"--data-bits 5 --stop-bits 1", "", {}, 5, {}, "1", false, {}, false, 'N'},
        {"--data-bits 5 --stop-bits 1.5", "", {}, 5, {}, "1.5", false, {}, false, 'N'},
        {"--baud 1", "", 1, {}, {}, {}, false, {}, false, 'N'},
        {"--baud 2147483647", "", 2147483647, {}, {}, {}, false, {}, false, 'N'},
        {"--baud 300 --baud 921600", "", 921600, {}, {}, {}, false, {}, false, 'N'}, // last one wins
        {"--lang en", "", {}, {}, {}, {}, false, lgEnglish, false, 'N'},
        {"--lang ZH", "", {}, {}, {}, {}, false, lgChinese, false, 'N'},
        {"--lang en-US", "", {}, {}, {}, {}, false, lgEnglish, false, 'N'},
        {"--lang zh_CN", "", {}, {}, {}, {}, false, lgChinese, false, 'N'},
        {"--demo --lang en", "", {}, {}, {}, {}, false, lgEnglish, true, 'N'},
        {"--port /dev/pts/7 --connect --demo", "/dev/pts/7", {}, {}, {}, {}, true, {}, true, 'N'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        TCmdLineOptions o = ParseLine(c.line);
        ASSERT_TRUE(o.Ok) << o.Error.toStdString();
        EXPECT_TRUE(o.Error.isEmpty());
        EXPECT_EQ(o.Port, c.port);
        EXPECT_EQ(o.Baud, c.baud);
        EXPECT_EQ(o.DataBits, c.dataBits);
        EXPECT_EQ(o.ParityIndex, c.parity);
        EXPECT_EQ(o.StopBits, c.stopBits);
        EXPECT_EQ(o.Connect, c.connect);
        EXPECT_EQ(o.Language, c.lang);
        EXPECT_EQ(o.Demo, c.demo);
        EXPECT_EQ(o.ParityLetter(), c.parityLetter);
        EXPECT_FALSE(o.Help);
        EXPECT_FALSE(o.Version);
    }
}

TEST(CmdLineOptions, FlowControlIsNamedInAnyLetterCase)
{
    const std::pair<const char *, int> cases[] = {{"none", 0}, {"RTSCTS", 1}, {"rtscts", 1}, {"XonXoff", 2}};
    for (const auto &[name, index] : cases) {
        TCmdLineOptions o = ParseLine(QStringLiteral("--flow ") + QLatin1String(name));
        ASSERT_TRUE(o.Ok) << name << ": " << o.Error.toStdString();
        EXPECT_EQ(o.FlowIndex, index) << name;
    }
    EXPECT_FALSE(ParseLine(QString()).FlowIndex);
}

TEST(CmdLineOptions, PortKeepsSpacesInsideAndNonAsciiNames)
{
    // The list goes straight to Parse, because ParseLine would cut this port name in two at its
    // space.
    TCmdLineOptions o = TCmdLineOptions::Parse(
        {QStringLiteral("tarvi"), QStringLiteral("--port"), QStringLiteral("/dev/serial/by-id/usb-Prolific 串口-if00")});
    ASSERT_TRUE(o.Ok);
    EXPECT_EQ(o.Port, QStringLiteral("/dev/serial/by-id/usb-Prolific 串口-if00"));

    // The argc/argv form takes writable strings, hence the arrays. The count of 3 leaves out the
    // closing null pointer, as in main.
    char a0[] = "tarvi", a1[] = "--baud", a2[] = "57600";
    char *argv[] = {a0, a1, a2, nullptr};
    TCmdLineOptions b = TCmdLineOptions::Parse(3, argv);
    ASSERT_TRUE(b.Ok);
    EXPECT_EQ(b.Baud, 57600);
}

TEST(CmdLineOptions, BadInputsGiveOneLineNamingTheOption)
{
    struct Case {
        QStringList args; // after the program name
        QString mustName; // text the error line must contain
    };
    const std::vector<Case> cases = {
        {{"--baud", "fast"}, "--baud"},
        {{"--baud", "0"}, "--baud"},
        {{"--baud", "-9600"}, "baud"},
        {{"--baud", "9600x"}, "--baud"},
        {{"--baud", " 9600"}, "--baud"},
        {{"--baud", "0x2580"}, "--baud"},
        {{"--baud", "2147483648"}, "--baud"},
        {{"--baud", "99999999999999999999"}, "--baud"},
        {{"--baud="}, "--baud"},
        {{"--baud"}, "baud"},                 // value missing
        {{"--data-bits", "4"}, "--data-bits"},
        {{"--data-bits", "9"}, "--data-bits"},
        {{"--data-bits", "8.0"}, "--data-bits"},
        {{"--parity", "n"}, "--parity"},
        {{"--parity", "nonee"}, "--parity"},
        {{"--stop-bits", "1,5"}, "--stop-bits"},
        {{"--stop-bits", "1.50"}, "--stop-bits"},
        {{"--stop-bits", "one"}, "--stop-bits"},
        {{"--flow", "hardware"}, "--flow"},
        {{"--flow", "rts"}, "--flow"},
        {{"--flow", ""}, "--flow"},
        {{"--stop-bits", "0"}, "--stop-bits"},
        {{"--stop-bits", "3"}, "--stop-bits"},
        {{"--lang", "fr"}, "--lang"},
        {{"--lang", "english"}, "--lang"},
        {{"--port", ""}, "--port"},
        {{"--port", "   "}, "--port"},
        {{"--connect=yes"}, "connect"},
        {{"--colour"}, "colour"},            // unknown option
        {{"--port", "COM1", "extra"}, "extra"}, // stray argument
        // a headless capture
        {{"--hex"}, "--hex: only with --headless"},
        {{"--frames", "line"}, "--frames: only with --headless"},
        {{"--headless"}, "--port is required"},
        {{"--headless", "--port", "COM1", "--demo"}, "--demo"},
        {{"--headless", "--port", "COM1", "--frames", "gap:"}, "--frames"},
        {{"--headless", "--port", "COM1", "--frames", "fixed:0"}, "--frames"},
        {{"--headless", "--port", "COM1", "--frames", "bytes"}, "--frames"},
        {{"--headless", "--port", "COM1", "--decode", "dnp3"}, "--decode"},
        {{"--headless", "--port", "COM1", "--encoding", "latin1"}, "--encoding"},
        {{"--headless", "--port", "COM1", "--duration", "0"}, "--duration"},
        {{"--headless", "--port", "COM1", "--duration", "1e3"}, "--duration"},
        {{"--headless", "--port", "COM1", "--duration", "soon"}, "--duration"},
        {{"--headless", "--port", "COM1", "--log", ""}, "--log"},
        {{"--headless", "--port", "COM1", "--raw", " "}, "--raw"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        TCmdLineOptions o = TCmdLineOptions::Parse(QStringList{QStringLiteral("tarvi")} + c.args);
        EXPECT_FALSE(o.Ok);
        EXPECT_TRUE(o.Error.contains(c.mustName)) << o.Error.toStdString();
        EXPECT_TRUE(o.Error.startsWith(QStringLiteral("tarvi: "))) << o.Error.toStdString();
        EXPECT_FALSE(o.Error.contains(QLatin1Char('\n'))) << "one line only";
    }
}

TEST(CmdLineOptions, HeadlessCaptureTakesItsOwnOptions)
{
    struct Case {
        QString line;
        const char *rule;
        bool hex, time, modbus;
        const char *encoding;
        double duration;
        int32_t baud, dataBits, stop;
        char parity;
    };
    const std::vector<Case> cases = {
        {"--headless --port /dev/ttyUSB0", "chunk", false, false, false, "ASCII", 0, 115200, 8, 0, 'N'},
        {"--headless --port COM3 --baud 9600 --parity even --stop-bits 2 --frames gap:3.5c --decode modbus --hex",
         "gap:3.5c", true, false, true, "ASCII", 0, 9600, 8, 2, 'E'},
        {"--headless --port COM3 --frames line:crlf --time --encoding utf-8 --duration 2.5 --data-bits 7",
         "line:crlf", false, true, false, "UTF-8", 2.5, 115200, 7, 0, 'N'},
        {"--headless --port COM3 --frames FIXED:8 --encoding gbk --duration 10", "fixed:8", false, false, false, "GBK",
         10, 115200, 8, 0, 'N'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        const TCmdLineOptions o = ParseLine(c.line);
        ASSERT_TRUE(o.Ok) << o.Error.toStdString();
        EXPECT_TRUE(o.Headless);
        const THeadlessOptions h = o.HeadlessOptions();
        EXPECT_EQ(o.Port.toStdString(), h.Config.PortName);
        EXPECT_EQ(c.rule, h.Rule.ToString());
        EXPECT_EQ(c.hex, h.Render.Hex);
        EXPECT_EQ(c.time, h.Render.Timestamps);
        EXPECT_EQ(c.time, h.Render.TimeDelta);
        EXPECT_EQ(c.modbus, h.Render.Modbus);
        EXPECT_EQ(c.encoding, h.Render.Encoding);
        EXPECT_EQ(c.duration, h.DurationS);
        EXPECT_EQ(c.baud, h.Config.BaudRate);
        EXPECT_EQ(c.dataBits, h.Config.DataBits);
        EXPECT_EQ(c.stop, h.Config.StopBits);
        EXPECT_EQ(c.parity, h.Config.Parity);
    }
    const TCmdLineOptions files = TCmdLineOptions::Parse({QStringLiteral("tarvi"), QStringLiteral("--headless"),
                                                          QStringLiteral("--port"), QStringLiteral("COM1"),
                                                          QStringLiteral("--log"), QStringLiteral("/tmp/my logs"),
                                                          QStringLiteral("--raw"), QStringLiteral("cap.raw")});
    ASSERT_TRUE(files.Ok) << files.Error.toStdString();
    EXPECT_EQ("/tmp/my logs", files.HeadlessOptions().LogFolder);
    EXPECT_EQ("cap.raw", files.HeadlessOptions().RawFile);
    EXPECT_TRUE(TCmdLineOptions::HelpText().contains(QStringLiteral("--headless")));
}

TEST(CmdLineOptions, HelpAndVersion)
{
    for (const char *flag : {"--help", "-h"}) {
        TCmdLineOptions o = TCmdLineOptions::Parse({QStringLiteral("tarvi"), QLatin1String(flag)});
        EXPECT_TRUE(o.Ok);
        EXPECT_TRUE(o.Help) << flag;
    }
    for (const char *flag : {"--version", "-v"}) {
        TCmdLineOptions o = TCmdLineOptions::Parse({QStringLiteral("tarvi"), QLatin1String(flag)});
        EXPECT_TRUE(o.Ok);
        EXPECT_TRUE(o.Version) << flag;
    }
    // help wins over values it would otherwise reject
    TCmdLineOptions h = ParseLine(QStringLiteral("--baud fast --help"));
    EXPECT_TRUE(h.Ok);
    EXPECT_TRUE(h.Help);

    const QString help = TCmdLineOptions::HelpText();
    for (const char *opt : {"--port", "--baud", "--data-bits", "--parity", "--stop-bits", "--flow", "--connect", "--lang",
                            "--demo", "--help", "--version"})
        EXPECT_TRUE(help.contains(QLatin1String(opt))) << opt;
    EXPECT_TRUE(help.startsWith(TCmdLineOptions::UsageLine()));
    EXPECT_FALSE(help.endsWith(QLatin1Char('\n')));
    EXPECT_EQ(TCmdLineOptions::VersionText(), QStringLiteral("tarvi 1.0.0"));
}
