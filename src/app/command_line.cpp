/*
 * Turns the argument list into a TCommandLine without printing or exiting: help, version and usage
 * errors come back as text with an exit code for the caller to act on. ParseCommandLine declares
 * the options, rewrites the arguments into a form the parser accepts, parses them, and then checks
 * which options go together. Help and version are answered before those checks, so they work
 * beside an otherwise invalid combination. Relative paths are resolved against the directory
 * passed in, not the process's own.
 */
#include "app/command_line.h"

#include <QCommandLineParser>
#include <QDir>

namespace morva {

namespace {

const char* const ProgramName = "morva-ftp";

// QApplication's own options: accepted here and left to QApplication, which removes them.
struct TQtOption {
    const char* Name;
    // Must match how Qt reads the option: if "platform" were marked false, the "offscreen" of
    // "-platform offscreen" would be taken for a file to upload.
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
    // Stands in helpText's usage line when no application object exists yet; where the placeholder
    // is absent, the replacement changes nothing.
    text.replace(QLatin1String("<executable_name>"), QLatin1String(ProgramName));
    return text;
}

TCommandLine UsageError(const QCommandLineParser& AParser, const QString& AError) {
    // A fresh value, so options already read are not returned along with an error.
    TCommandLine line;
    line.ExitCode = 2;
    line.Errors = QString(ProgramName) + ": " + AError + "\n\n" + HelpText(AParser);
    return line;
}

}  // namespace

TCommandLine ParseCommandLine(const QStringList& AArguments, const QString& ACurrentDir) {
    QCommandLineParser parser;
    // "-platform offscreen" is one option with a value, as Qt reads it.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        "Uploads files and folders to the FTP server of its configuration file.\n"
        "A folder is uploaded as a folder of the same name under the remote directory;\n"
        "files that did not change since the last upload are skipped.");
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption config(
        "config", "Reads the FTP server and account from <file> (as MORVA_FTP_CONFIG does).", "file");
    parser.addOption(config);
    const QCommandLineOption configure("configure", "Opens the server settings dialog and ends when it closes.");
    parser.addOption(configure);
    const QCommandLineOption batch(
        "batch", "No window: the log and the progress go to standard error; the exit status is 0 when "
                 "everything was sent and verified, 1 otherwise. Also when there is no display.");
    parser.addOption(batch);
    // Declared without a value because QCommandLineParser has no optional ones: the folder arrives
    // as a positional argument and is told apart from files to upload further down.
    const QCommandLineOption mirror(
        "mirror", "Makes the remote directory hold what LOCAL_DIR holds (its contents, not the folder); "
                  "without LOCAL_DIR, the folder of the [publish] local_dir setting.");
    parser.addOption(mirror);
    const QCommandLineOption remove("delete",
                                    "With --mirror: also removes remote files and folders that are not local.");
    parser.addOption(remove);
    const QCommandLineOption checksum(
        "checksum", "With --mirror: files whose size and time agree are also compared by the server's hash "
                    "of their content (where it offers one) and sent when it differs.");
    parser.addOption(checksum);
    const QCommandLineOption dryRun(
        "dry-run",
        "With --mirror or folders: prints the plan (send, skip or delete, with the reason) and changes nothing.");
    parser.addOption(dryRun);
    const QCommandLineOption verbose(
        "verbose", "With --dry-run: also prints what the exclusions leave out and what deletion leaves protected.");
    parser.addOption(verbose);
    const QCommandLineOption watch(
        "watch", "With --mirror: after the mirror, keeps watching the folder and sends each change as it is "
                 "saved (with --delete, removals too), until the window closes or, without one, SIGTERM or SIGINT.");
    parser.addOption(watch);
    const QCommandLineOption browse(
        "browse", "Also opens the window of the server's files (\"Arquivos no servidor\") as the program starts.");
    parser.addOption(browse);
    for (const TQtOption& qtOption : QtOptions) {
        QCommandLineOption option(qtOption.Name);
        // The value name is what makes the parser take the next argument as the option's value.
        if (qtOption.TakesValue) option.setValueName("value");
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    parser.addPositionalArgument("files", "Files and folders to upload as soon as the window shows.",
                                 "[FILE|FOLDER...]");

    // "--mirror=DIR" reads as "--mirror DIR"; after "--" everything is a path.
    QStringList arguments;
    // A flag given with "=" and a value would be a parse error, so "--mirror=/srv/site" is split
    // into "--mirror" and "/srv/site" first.
    for (qsizetype i = 0; i < AArguments.size(); ++i) {
        const QString& argument = AArguments[i];
        if (argument == QLatin1String("--")) {
            // Copies the "--" as well, since the parser needs it to treat what follows as paths,
            // even a name like "--mirror=x".
            arguments << AArguments.mid(i);
            break;
        }
        if (argument.startsWith(QLatin1String("--mirror="))) {
            arguments << "--mirror";
            // 9 is the length of "--mirror=". With nothing after it, the argument acts as a plain
            // --mirror instead of adding an empty path, which would resolve to the current
            // directory.
            if (argument.size() > 9) arguments << argument.mid(9);
        } else
            arguments << argument;
    }

    TCommandLine line;
    // parse, unlike process, reports an error by its result and does not end the program.
    if (!parser.parse(arguments)) return UsageError(parser, parser.errorText());
    // addHelpOption also registers "help-all" but returns only the help option, so the other is
    // asked for by name; both give the same text.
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
    // Made absolute so that it still names the same file if the working directory changes later:
    // "../a.ini" given in /home/x becomes /home/a.ini.
    if (parser.isSet(config)) line.ConfigFile = QDir::cleanPath(current.absoluteFilePath(parser.value(config)));
    line.Configure = parser.isSet(configure);
    QStringList paths;
    for (const QString& file : parser.positionalArguments()) paths << QDir::cleanPath(current.absoluteFilePath(file));
    line.Batch = parser.isSet(batch);
    line.Mirror = parser.isSet(mirror);
    line.Delete = parser.isSet(remove);
    line.DryRun = parser.isSet(dryRun);
    line.Verbose = parser.isSet(verbose);
    // The combination checks run in turn and the first that fails is the one reported.
    if (line.Verbose && !line.DryRun) return UsageError(parser, "--verbose goes with --dry-run.");
    line.Checksum = parser.isSet(checksum);
    line.Watch = parser.isSet(watch);
    // Together with the checks on --delete and --checksum below, this ties all three to --mirror,
    // so later code need not handle them without it.
    if (line.Watch && !line.Mirror) return UsageError(parser, "--watch goes with --mirror.");
    if (line.Watch && line.DryRun) return UsageError(parser, "--watch and --dry-run do not go together.");
    line.Browse = parser.isSet(browse);
    if (line.Browse && (line.Batch || line.Configure)) return UsageError(parser, "--browse needs the window.");
    if (line.Mirror) {
        // Also catches "--mirror=a b", which by now is the option and two paths.
        if (paths.size() > 1) return UsageError(parser, "--mirror takes one folder.");
        // Left unset when no folder was given, which is how the configured folder comes to be
        // used.
        if (!paths.isEmpty()) line.MirrorDir = paths.front();
    } else {
        // Paths count as uploads only without --mirror; with it, Files is left alone so that the
        // folder is not sent a second time.
        line.Files = paths;
        if (line.Delete) return UsageError(parser, "--delete goes with --mirror.");
        if (line.Checksum) return UsageError(parser, "--checksum goes with --mirror.");
        // Tests only that some path was given; whether it is a folder is not looked at here, as
        // parsing does not touch the disk.
        if (line.DryRun && paths.isEmpty()) return UsageError(parser, "--dry-run needs --mirror or folders.");
    }
    return line;
}

}  // namespace morva
