#include "app/command_line.h"

#include <QCommandLineParser>
#include <QDir>

namespace morva {

namespace {

const char* const ProgramName = "morva-ftp";

// QApplication's own options: accepted here and left to QApplication, which removes them.
struct TQtOption {
    const char* Name;
    bool TakesValue;
};
constexpr TQtOption QtOptions[] = {
    {"platform", true},    {"platformpluginpath", true}, {"platformtheme", true}, {"plugin", true},
    {"qwindowgeometry", true}, {"qwindowicon", true},     {"qwindowtitle", true},  {"session", true},
    {"display", true},     {"geometry", true},           {"style", true},         {"stylesheet", true},
    {"qmljsdebugger", true}, {"reverse", false},         {"widgetcount", false},  {"nograb", false},
    {"dograb", false},     {"sync", false},
};

QString HelpText(const QCommandLineParser& AParser) {
    QString text = AParser.helpText();
    text.replace(QLatin1String("<executable_name>"), QLatin1String(ProgramName));
    return text;
}

}  // namespace

TCommandLine ParseCommandLine(const QStringList& AArguments, const QString& ACurrentDir) {
    QCommandLineParser parser;
    // "-platform offscreen" is one option with a value, as Qt reads it.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription("Uploads files to the FTP server of its configuration file.");
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption config(
        "config", "Reads the FTP server and account from <file> (as MORVA_FTP_CONFIG does).", "file");
    parser.addOption(config);
    const QCommandLineOption configure("configure", "Opens the server settings dialog and ends when it closes.");
    parser.addOption(configure);
    for (const TQtOption& qtOption : QtOptions) {
        QCommandLineOption option(qtOption.Name);
        if (qtOption.TakesValue) option.setValueName("value");
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    parser.addPositionalArgument("files", "Files to upload as soon as the window shows.", "[FILE...]");

    TCommandLine line;
    if (!parser.parse(AArguments)) {
        line.ExitCode = 2;
        line.Errors = QString(ProgramName) + ": " + parser.errorText() + "\n\n" + HelpText(parser);
        return line;
    }
    if (parser.isSet(help) || parser.isSet("help-all")) {
        line.ExitCode = 0;
        line.Output = HelpText(parser);
        return line;
    }
    if (parser.isSet(version)) {
        line.ExitCode = 0;
        line.Output = QString(ProgramName) + " " + MORVA_VERSION + "\n";
        return line;
    }
    const QDir current(ACurrentDir);
    if (parser.isSet(config)) line.ConfigFile = QDir::cleanPath(current.absoluteFilePath(parser.value(config)));
    line.Configure = parser.isSet(configure);
    for (const QString& file : parser.positionalArguments()) line.Files << QDir::cleanPath(current.absoluteFilePath(file));
    return line;
}

}  // namespace morva
