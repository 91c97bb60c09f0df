#include "uCmdLineOptions.h"
#include "uVersion.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QRegularExpression>

#include <climits>

namespace {

const char *const ProgramName = "tarvi";
const char *const ProgramVersion = TARVI_VERSION;

// All four texts go in through one arg() call, so a "%1" typed by the user as a value is not
// replaced in turn. "--data-bits 9" gives "tarvi: --data-bits: '9' is not valid; expected 5, 6, 7
// or 8".
QString Fail(const QString &option, const QString &value, const QString &expected)
{
    return QStringLiteral("%1: --%2: '%3' is not valid; expected %4")
        .arg(QLatin1String(ProgramName), option, value, expected);
}

// Digits only (no sign, no blanks, no "0x"), at most max.
std::optional<long long> ParseDecimal(const QString &s, long long max)
{
    // Twelve digits always fit a long long, so the conversion below cannot overflow. Leading zeros
    // are accepted but count towards the twelve. The lower limit is left to the caller.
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
    // The order must match the names table in Parse: "even" is stored as index 2 and read here as
    // 'E'. A missing or out-of-range index gives 'N'.
    static const char letters[] = {'N', 'O', 'E', 'M', 'S'};
    if (!ParityIndex || *ParityIndex < 0 || *ParityIndex > 4)
        return QLatin1Char('N');
    return QLatin1Char(letters[*ParityIndex]);
}

TCmdLineOptions TCmdLineOptions::Parse(int argc, char **argv)
{
    QStringList args;
    // Stops at argc or at the first null pointer, whichever comes first; a null argv gives an
    // empty list.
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
    const QCommandLineOption optHeadless(QStringLiteral("headless"));
    const QCommandLineOption optFrames(QStringLiteral("frames"), {}, QStringLiteral("RULE"));
    const QCommandLineOption optDecode(QStringLiteral("decode"), {}, QStringLiteral("modbus"));
    const QCommandLineOption optHex(QStringLiteral("hex"));
    const QCommandLineOption optTime(QStringLiteral("time"));
    const QCommandLineOption optEncoding(QStringLiteral("encoding"), {}, QStringLiteral("ascii|utf-8|gbk"));
    const QCommandLineOption optDuration(QStringLiteral("duration"), {}, QStringLiteral("S"));
    const QCommandLineOption optLog(QStringLiteral("log"), {}, QStringLiteral("FOLDER"));
    const QCommandLineOption optRaw(QStringLiteral("raw"), {}, QStringLiteral("FILE"));
    const QCommandLineOption optScript(QStringLiteral("script"), {}, QStringLiteral("FILE.lua"));
    const QCommandLineOption optResponses(QStringLiteral("responses"), {}, QStringLiteral("FILE"));
    const QCommandLineOption optCurveConfig(QStringLiteral("curve-config"), {}, QStringLiteral("FILE"));
    const QCommandLineOption optCurveCsv(QStringLiteral("curve-csv"), {}, QStringLiteral("FILE"));
    const QCommandLineOption optMonitor(QStringLiteral("monitor"));
    p.addOptions({optPort, optBaud, optData, optParity, optStop, optFlow, optConnect, optLang, optDemo, optHelp, optVersion,
                  optHeadless, optFrames, optDecode, optHex, optTime, optEncoding, optDuration, optLog, optRaw,
                  optScript, optResponses, optCurveConfig, optCurveCsv, optMonitor});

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

    o.Monitor = p.isSet(optMonitor);
    const QStringList ports = p.values(optPort);
    // Two ports only make sense for a monitor; a second one otherwise would
    // quietly replace the first.
    if (ports.size() > (o.Monitor ? 2 : 1))
        return fail(o.Monitor ? QStringLiteral("%1: --monitor: exactly two --port (A and B)").arg(QLatin1String(ProgramName))
                              : QStringLiteral("%1: --port: given twice (two ports need --monitor)").arg(QLatin1String(ProgramName)));
    for (int i = 0; i < ports.size(); ++i) {
        const QString port = ports[i].trimmed();
        if (port.isEmpty())
            return fail(Fail(QStringLiteral("port"), ports[i], QStringLiteral("a port name or device path")));
        (i == 0 ? o.Port : o.PortB) = port;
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

    o.Headless = p.isSet(optHeadless);
    if (!o.Headless) {
        for (const QCommandLineOption *opt : {&optFrames, &optDecode, &optHex, &optTime, &optEncoding, &optDuration,
                                              &optLog, &optRaw, &optScript, &optResponses, &optCurveConfig,
                                              &optCurveCsv, &optMonitor})
            if (p.isSet(*opt))
                return fail(QStringLiteral("%1: --%2: only with --headless")
                                .arg(QLatin1String(ProgramName), opt->names().first()));
        return o;
    }
    if (o.Monitor) {
        // A monitor only listens and prints: nothing answers, runs or parses.
        for (const QCommandLineOption *opt : {&optScript, &optRaw, &optResponses, &optCurveConfig, &optCurveCsv, &optDemo})
            if (p.isSet(*opt))
                return fail(QStringLiteral("%1: --%2: not with --monitor")
                                .arg(QLatin1String(ProgramName), opt->names().first()));
        if (ports.size() != 2)
            return fail(QStringLiteral("%1: --monitor: exactly two --port (A and B)").arg(QLatin1String(ProgramName)));
        if (o.Port == o.PortB)
            return fail(QStringLiteral("%1: --monitor: A and B are the same port").arg(QLatin1String(ProgramName)));
    }
    if (p.isSet(optScript)) {
        o.Script = p.value(optScript);
        if (o.Script.trimmed().isEmpty())
            return fail(Fail(QStringLiteral("script"), o.Script, QStringLiteral("a Lua script file")));
        // The capture's own output options mean nothing to a script.
        for (const QCommandLineOption *opt : {&optDecode, &optHex, &optTime, &optEncoding, &optDuration, &optRaw})
            if (p.isSet(*opt))
                return fail(QStringLiteral("%1: --%2: not with --script")
                                .arg(QLatin1String(ProgramName), opt->names().first()));
    }
    // A script may talk to the built-in demo device; a capture may not.
    if (o.Port.isEmpty() && !(o.Demo && !o.Script.isEmpty()))
        return fail(QStringLiteral("%1: --headless: --port is required").arg(QLatin1String(ProgramName)));
    if (o.Demo && o.Script.isEmpty())
        return fail(QStringLiteral("%1: --demo: not with --headless").arg(QLatin1String(ProgramName)));
    o.FramesGiven = p.isSet(optFrames);
    if (p.isSet(optFrames)) {
        std::string why;
        if (!TFramingRule::Parse(p.value(optFrames).trimmed().toStdString(), o.Frames, why))
            return fail(QStringLiteral("%1: --frames: %2").arg(QLatin1String(ProgramName), QString::fromStdString(why)));
    }
    if (p.isSet(optDecode)) {
        if (p.value(optDecode).compare(QLatin1String("modbus"), Qt::CaseInsensitive) != 0)
            return fail(Fail(QStringLiteral("decode"), p.value(optDecode), QStringLiteral("modbus")));
        o.DecodeModbus = true;
    }
    o.Hex = p.isSet(optHex);
    o.Time = p.isSet(optTime);
    if (p.isSet(optEncoding)) {
        const QString v = p.value(optEncoding).trimmed();
        static const char *const names[] = {"ASCII", "UTF-8", "GBK"};
        bool found = false;
        for (const char *n : names)
            if (v.compare(QLatin1String(n), Qt::CaseInsensitive) == 0 ||
                (QLatin1String(n) == QLatin1String("UTF-8") && v.compare(QLatin1String("utf8"), Qt::CaseInsensitive) == 0)) {
                o.Encoding = QLatin1String(n);
                found = true;
            }
        if (!found)
            return fail(Fail(QStringLiteral("encoding"), v, QStringLiteral("ascii, utf-8 or gbk")));
    }
    if (p.isSet(optDuration)) {
        static const QRegularExpression number(QStringLiteral("^[0-9]{1,9}(\\.[0-9]{1,6})?$"));
        const QString v = p.value(optDuration).trimmed();
        const double d = v.toDouble();
        if (!number.match(v).hasMatch() || d <= 0)
            return fail(Fail(QStringLiteral("duration"), v, QStringLiteral("a number of seconds above 0, e.g. 10 or 2.5")));
        o.DurationS = d;
    }
    if (p.isSet(optLog)) {
        o.LogFolder = p.value(optLog);
        if (o.LogFolder.trimmed().isEmpty())
            return fail(Fail(QStringLiteral("log"), o.LogFolder, QStringLiteral("a folder")));
    }
    if (p.isSet(optRaw)) {
        o.RawFile = p.value(optRaw);
        if (o.RawFile.trimmed().isEmpty())
            return fail(Fail(QStringLiteral("raw"), o.RawFile, QStringLiteral("a file name")));
    }
    if (p.isSet(optResponses)) {
        o.ResponsesFile = p.value(optResponses);
        if (o.ResponsesFile.trimmed().isEmpty())
            return fail(Fail(QStringLiteral("responses"), o.ResponsesFile, QStringLiteral("a rule file")));
    }
    if (p.isSet(optCurveConfig) != p.isSet(optCurveCsv))
        return fail(QStringLiteral("%1: --curve-config and --curve-csv go together").arg(QLatin1String(ProgramName)));
    if (p.isSet(optCurveConfig)) {
        o.CurveConfig = p.value(optCurveConfig);
        o.CurveCsv = p.value(optCurveCsv);
        if (o.CurveConfig.trimmed().isEmpty())
            return fail(Fail(QStringLiteral("curve-config"), o.CurveConfig, QStringLiteral("a file name")));
        if (o.CurveCsv.trimmed().isEmpty())
            return fail(Fail(QStringLiteral("curve-csv"), o.CurveCsv, QStringLiteral("a file name")));
    }
    return o;
}

THeadlessOptions TCmdLineOptions::HeadlessOptions() const
{
    THeadlessOptions h;
    h.Config.PortName = Port.toStdString();
    if (Baud)
        h.Config.BaudRate = *Baud;
    if (DataBits)
        h.Config.DataBits = *DataBits;
    h.Config.StopBits = !StopBits ? 0 : *StopBits == QStringLiteral("2") ? 2 : *StopBits == QStringLiteral("1.5") ? 1 : 0;
    if (FlowIndex)
        h.Config.Flow = static_cast<TFlowControl>(*FlowIndex);
    h.Config.Parity = ParityLetter().toLatin1();
    h.Config.Encoding = Encoding.toStdString();
    h.Rule = Frames;
    h.Render.Hex = Hex;
    h.Render.Timestamps = Time;
    h.Render.TimeDelta = Time;
    h.Render.Modbus = DecodeModbus;
    h.Render.Encoding = Encoding.toStdString();
    h.DurationS = DurationS;
    h.LogFolder = LogFolder.toStdString();
    h.RawFile = RawFile.toStdString();
    h.ResponsesFile = ResponsesFile.toStdString();
    h.CurveConfig = CurveConfig.toStdString();
    h.CurveCsv = CurveCsv.toStdString();
    h.Monitor = Monitor;
    h.ConfigB = h.Config;
    h.ConfigB.PortName = PortB.toStdString();
    return h;
}

THeadlessScriptOptions TCmdLineOptions::ScriptOptions(const std::string &demoPort) const
{
    THeadlessScriptOptions h;
    h.Config = HeadlessOptions().Config;
    if (Port.isEmpty())
        h.Config.PortName = demoPort;
    h.ScriptPath = Script.toStdString();
    h.HaveRule = FramesGiven;
    h.Rule = Frames;
    h.LogFolder = LogFolder.toStdString();
    return h;
}

QString TCmdLineOptions::UsageLine()
{
    return QStringLiteral("Usage: %1 [--port PATH|NAME] [--baud N] [--data-bits 5-8] "
                          "[--parity none|odd|even|mark|space] [--stop-bits 1|1.5|2] [--flow none|rtscts|xonxoff] [--connect] "
                          "[--lang zh|en] [--demo] [--help] [--version]\n"
                          "       %1 --headless --port PATH|NAME [line options] "
                          "[--frames chunk|line|gap:<ms>|gap:<n>c|fixed:<n>] [--decode modbus] [--hex] [--time] "
                          "[--encoding ascii|utf-8|gbk] [--duration S] [--log FOLDER] [--raw FILE] [--responses FILE] "
                          "[--curve-config FILE --curve-csv FILE]\n"
                          "       %1 --headless --port PATH|NAME|--demo [line options] [--frames RULE] [--log FOLDER] "
                          "--script FILE.lua\n"
                          "       %1 --headless --monitor --port A --port B [line options] [--frames RULE] "
                          "[--decode modbus] [--hex] [--time] [--encoding E] [--duration S] [--log FOLDER]")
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
        "  -v, --version      show the version and exit\n\n"
        "Capture without a window (--headless): opens the port, prints every frame\n"
        "on one line of standard output and ends after --duration or on Ctrl+C.\n"
        "Exit status 0, 1 when the port cannot be opened, 2 for a bad option.\n"
        "  --frames RULE      how frames are cut: chunk (each read, the default),\n"
        "                     line[:cr|lf|crlf|any], gap:<ms> or gap:<n>c (idle time\n"
        "                     in milliseconds or character times: gap:3.5c is\n"
        "                     Modbus RTU's t3.5), fixed:<n> bytes, delim:<hex>\n"
        "  --decode modbus    decode Modbus RTU frames and check their CRC\n"
        "  --hex              frames as hexadecimal bytes\n"
        "  --time             stamp each frame, with the time since the one before\n"
        "  --encoding E       how text frames are read: ascii, utf-8 or gbk\n"
        "  --duration S       end after S seconds\n"
        "  --log FOLDER       write the session logs and the frame log into FOLDER\n"
        "  --raw FILE         write the received bytes into FILE exactly\n"
        "  --responses FILE   answer received frames by the rules in FILE (a rule\n"
        "                     file the Responses tab exports); the rules' hits go\n"
        "                     to standard error at the end\n"
        "  --curve-config FILE --curve-csv OUT\n"
        "                     parse the received frames with the curve settings FILE\n"
        "                     (text or binary frames, as curve_protocol.json) and write\n"
        "                     every valid frame to OUT as a CSV row led by time_s\n\n"
        "A link monitor without a window (--headless --monitor --port A --port B):\n"
        "two adapters listen on the two wires of one link (A on the master's TX);\n"
        "nothing is sent. What both see is joined in time order, cut into frames\n"
        "(a change of side ends one) and printed one a line, \"[A\u2192B] ...\" for what\n"
        "A sees and \"[B\u2192A] ...\" for B; with --decode modbus each request on A is\n"
        "paired with its response on B and its response time. The line options,\n"
        "--frames, --decode, --hex, --time, --encoding, --duration and --log apply\n"
        "to both. Exit status 0, 1 when a port cannot be opened or is lost (which\n"
        "one on standard error), 2 for a bad option.\n\n"
        "A Lua script without a window (--headless --script FILE.lua): runs the\n"
        "script against the port (or, with --demo, the built-in demo device), prints\n"
        "what it prints on standard output and exits with its result: 0 at its end\n"
        "or exit(0), n for exit(n), 1 on an error (file and line on standard error)\n"
        "or a port that cannot be opened, 2 for a bad option or an unreadable script,\n"
        "130 when stopped (Ctrl+C). --frames sets how its reads are cut (by default\n"
        "a gap of 3.5 characters), --log writes the session logs.");
}

QString TCmdLineOptions::VersionText()
{
    return QStringLiteral("%1 %2").arg(QLatin1String(ProgramName), QLatin1String(ProgramVersion));
}
