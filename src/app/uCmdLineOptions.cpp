#include "uCmdLineOptions.h"
#include "uVersion.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QRegularExpression>

#include <climits>

namespace {

const char *const ProgramName = "tarvi";
const char *const ProgramVersion = TARVI_VERSION;

QString Fail(const QString &option, const QString &value, const QString &expected)
{
    return QStringLiteral("%1: --%2: '%3' is not valid; expected %4")
        .arg(QLatin1String(ProgramName), option, value, expected);
}

// Digits only (no sign, no blanks, no "0x"), at most max.
std::optional<long long> ParseDecimal(const QString &s, long long max)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,12}$"));
    if (!digits.match(s).hasMatch())
        return std::nullopt;
    bool ok = false;
    long long v = s.toLongLong(&ok, 10);
    if (!ok || v > max)
        return std::nullopt;
    return v;
}

} // namespace

QChar TCmdLineOptions::ParityLetter() const
{
    static const char letters[] = {'N', 'O', 'E', 'M', 'S'};
    if (!ParityIndex || *ParityIndex < 0 || *ParityIndex > 4)
        return QLatin1Char('N');
    return QLatin1Char(letters[*ParityIndex]);
}

TCmdLineOptions TCmdLineOptions::Parse(int argc, char **argv)
{
    QStringList args;
    for (int i = 0; i < argc && argv && argv[i]; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    return Parse(args);
}

TCmdLineOptions TCmdLineOptions::Parse(const QStringList &args)
{
    TCmdLineOptions o;
    auto fail = [&o](const QString &msg) {
        o.Ok = false;
        o.Error = msg;
        return o;
    };

    QCommandLineParser p;
    p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption optPort(QStringLiteral("port"), {}, QStringLiteral("PATH|NAME"));
    const QCommandLineOption optBaud(QStringLiteral("baud"), {}, QStringLiteral("N"));
    const QCommandLineOption optData(QStringLiteral("data-bits"), {}, QStringLiteral("5-8"));
    const QCommandLineOption optParity(QStringLiteral("parity"), {}, QStringLiteral("none|odd|even|mark|space"));
    const QCommandLineOption optStop(QStringLiteral("stop-bits"), {}, QStringLiteral("1|1.5|2"));
    const QCommandLineOption optFlow(QStringLiteral("flow"), {}, QStringLiteral("none|rtscts|xonxoff"));
    const QCommandLineOption optConnect(QStringLiteral("connect"));
    const QCommandLineOption optLang(QStringLiteral("lang"), {}, QStringLiteral("zh|en"));
    const QCommandLineOption optDemo(QStringLiteral("demo"));
    const QCommandLineOption optHelp(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption optVersion(QStringList{QStringLiteral("v"), QStringLiteral("version")});
    p.addOptions({optPort, optBaud, optData, optParity, optStop, optFlow, optConnect, optLang, optDemo, optHelp, optVersion});

    QStringList list = args;
    if (list.isEmpty())
        list << QLatin1String(ProgramName);
    if (!p.parse(list))
        return fail(QLatin1String(ProgramName) + QStringLiteral(": ") + p.errorText());

    o.Help = p.isSet(optHelp);
    o.Version = p.isSet(optVersion);
    if (o.Help || o.Version)
        return o; // nothing else matters; the caller prints and exits

    if (!p.positionalArguments().isEmpty())
        return fail(QStringLiteral("%1: unexpected argument '%2'")
                        .arg(QLatin1String(ProgramName), p.positionalArguments().first()));

    if (p.isSet(optPort)) {
        QString port = p.value(optPort).trimmed();
        if (port.isEmpty())
            return fail(Fail(QStringLiteral("port"), p.value(optPort), QStringLiteral("a port name or device path")));
        o.Port = port;
    }
    if (p.isSet(optBaud)) {
        auto v = ParseDecimal(p.value(optBaud), INT_MAX);
        if (!v || *v < 1)
            return fail(Fail(QStringLiteral("baud"), p.value(optBaud), QStringLiteral("a positive whole number such as 115200")));
        o.Baud = static_cast<int>(*v);
    }
    if (p.isSet(optData)) {
        auto v = ParseDecimal(p.value(optData), 8);
        if (!v || *v < 5)
            return fail(Fail(QStringLiteral("data-bits"), p.value(optData), QStringLiteral("5, 6, 7 or 8")));
        o.DataBits = static_cast<int>(*v);
    }
    if (p.isSet(optParity)) {
        static const char *const names[] = {"none", "odd", "even", "mark", "space"};
        const QString v = p.value(optParity);
        for (int i = 0; i < 5; ++i)
            if (v.compare(QLatin1String(names[i]), Qt::CaseInsensitive) == 0)
                o.ParityIndex = i;
        if (!o.ParityIndex)
            return fail(Fail(QStringLiteral("parity"), v, QStringLiteral("none, odd, even, mark or space")));
    }
    if (p.isSet(optStop)) {
        const QString v = p.value(optStop).trimmed();
        for (const char *item : {"1", "1.5", "2"})
            if (v == QLatin1String(item))
                o.StopBits = v;
        if (!o.StopBits)
            return fail(Fail(QStringLiteral("stop-bits"), p.value(optStop), QStringLiteral("1, 1.5 or 2")));
    }
    if (p.isSet(optFlow)) {
        static const char *const names[] = {"none", "rtscts", "xonxoff"};
        const QString v = p.value(optFlow).trimmed();
        for (int i = 0; i < 3; ++i)
            if (v.compare(QLatin1String(names[i]), Qt::CaseInsensitive) == 0)
                o.FlowIndex = i;
        if (!o.FlowIndex)
            return fail(Fail(QStringLiteral("flow"), p.value(optFlow), QStringLiteral("none, rtscts or xonxoff")));
    }
    if (p.isSet(optLang)) {
        const QString v = p.value(optLang).trimmed();
        auto is = [&v](const char *s) { return v.compare(QLatin1String(s), Qt::CaseInsensitive) == 0; };
        if (is("zh") || is("zh-CN") || is("zh_CN"))
            o.Language = lgChinese;
        else if (is("en") || is("en-US") || is("en_US"))
            o.Language = lgEnglish;
        else
            return fail(Fail(QStringLiteral("lang"), p.value(optLang), QStringLiteral("zh or en")));
    }
    o.Connect = p.isSet(optConnect);
    o.Demo = p.isSet(optDemo);
    return o;
}

QString TCmdLineOptions::UsageLine()
{
    return QStringLiteral("Usage: %1 [--port PATH|NAME] [--baud N] [--data-bits 5-8] "
                          "[--parity none|odd|even|mark|space] [--stop-bits 1|1.5|2] [--flow none|rtscts|xonxoff] [--connect] "
                          "[--lang zh|en] [--demo] [--help] [--version]")
        .arg(QLatin1String(ProgramName));
}

QString TCmdLineOptions::HelpText()
{
    return UsageLine() + QStringLiteral(
        "\n\n"
        "Tarvi Serial Debug Tool: a serial-port terminal for embedded work.\n\n"
        "Options:\n"
        "  --port PATH|NAME   preselect this port (a device path such as /dev/ttyUSB0,\n"
        "                     or a name from the port list)\n"
        "  --baud N           baud rate, e.g. 115200\n"
        "  --data-bits 5-8    data bits\n"
        "  --parity P         none, odd, even, mark or space\n"
        "  --stop-bits S      stop bits: 1, 1.5 or 2\n"
        "  --flow F           flow control: none, rtscts (RTS/CTS) or xonxoff\n"
        "  --connect          open the port as soon as the window is up\n"
        "  --lang zh|en       language of this run (the saved choice is kept)\n"
        "  --demo             start the built-in demo device (a simulated streaming\n"
        "                     and Modbus RTU slave), listed first as \"Tarvi demo device\"\n"
        "  -h, --help         show this help and exit\n"
        "  -v, --version      show the version and exit");
}

QString TCmdLineOptions::VersionText()
{
    return QStringLiteral("%1 %2").arg(QLatin1String(ProgramName), QLatin1String(ProgramVersion));
}
