#pragma once
// Start options of the program:
//   tarvi [--port PATH|NAME] [--baud N] [--data-bits 5-8]
//         [--parity none|odd|even|mark|space] [--stop-bits 1|1.5|2]
//         [--flow none|rtscts|xonxoff] [--connect]
//         [--lang zh|en] [--demo] [--help] [--version]
//   tarvi --headless --port PORT [line options] [--frames RULE]
//         [--decode modbus] [--hex] [--time] [--encoding E] [--duration S]
//         [--log FOLDER] [--raw FILE] [--responses FILE]
//         [--curve-config FILE --curve-csv FILE]
//   tarvi --headless --port PORT|--demo [line options] [--frames RULE]
//         [--log FOLDER] --script FILE.lua
//   tarvi --headless --monitor --port A --port B [line options] [--frames RULE]
//         [--decode modbus] [--hex] [--time] [--encoding E] [--duration S]
//         [--log FOLDER]
// Parsing only: no window, no application object and no display are needed,
// so --help and --version work anywhere. The caller prints Error (one line
// naming the option) with UsageLine() and exits with status 2, or prints
// HelpText()/VersionText() and exits with 0, and otherwise applies the values.
#include "uHeadlessRun.h"
#include "uHeadlessScript.h"
#include "uI18nManager.h"

#include <QString>
#include <QStringList>

#include <optional>

struct TCmdLineOptions {
    QString Port;                       // empty: not given
    std::optional<int> Baud;            // 1 .. 2147483647
    std::optional<int> DataBits;        // 5 .. 8
    std::optional<int> ParityIndex;     // item of cmbParity: 0 None, 1 Odd, 2 Even, 3 Mark, 4 Space
    std::optional<QString> StopBits;    // "1", "1.5" or "2", the item of cmbStopBits
    std::optional<int> FlowIndex;       // item of cmbFlow: 0 None, 1 RTS/CTS, 2 XON/XOFF
    bool Connect = false;               // open the port once the window is up
    std::optional<TLanguage> Language;  // this run only; settings.json is not rewritten
    bool Demo = false;
    bool Help = false;
    bool Version = false;

    // A capture without a window (THeadlessRun); the options below are
    // only taken with it.
    bool Headless = false;
    TFramingRule Frames;                // --frames chunk|line|gap:<ms>|gap:<n>c|fixed:<n>|...
    bool DecodeModbus = false;          // --decode modbus
    bool Hex = false;
    bool Time = false;                  // stamps with the time since the frame before
    QString Encoding = QStringLiteral("ASCII"); // --encoding ascii|utf-8|gbk
    double DurationS = 0;               // --duration, seconds; 0: until stopped
    QString LogFolder;                  // --log
    QString RawFile;                    // --raw
    QString ResponsesFile;              // --responses: a rule file to answer frames by
    // A link monitor (THeadlessMonitor): --port given twice, Port is side A
    // and PortB side B; both share the line options.
    bool Monitor = false;               // --monitor
    QString PortB;

    bool FramesGiven = false;           // --frames was given
    // A Lua script run instead of the capture (THeadlessScript): on --port,
    // or on the demo device's port with --demo; --frames and --log apply.
    QString Script;                     // --script FILE.lua
    QString CurveConfig;                // --curve-config, with --curve-csv
    QString CurveCsv;                   // --curve-csv

    // The headless run these options ask for.
    THeadlessOptions HeadlessOptions() const;
    // The headless script run; demoPort: the demo device's port, taken
    // when no --port was given.
    THeadlessScriptOptions ScriptOptions(const std::string &demoPort = {}) const;

    bool Ok = true;
    QString Error;                      // set when !Ok, e.g. "tarvi: --baud: 'fast' is not ..."

    // The parity letter of the serial settings for ParityIndex ("N" when not given).
    QChar ParityLetter() const;

    // args[0] is the program name, as in QCoreApplication::arguments().
    static TCmdLineOptions Parse(const QStringList &args);
    static TCmdLineOptions Parse(int argc, char **argv);

    // Texts without a final line break.
    static QString UsageLine();
    static QString HelpText();
    static QString VersionText();
};
