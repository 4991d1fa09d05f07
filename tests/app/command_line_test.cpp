// The command line: options, files and Qt's own options parsed into what the program does,
// and the program itself answering --help, --version and a wrong option without a display.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>

#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/window_fixture.h"

namespace morva::test {
namespace {

TEST(CommandLine, OptionsAndFiles) {
    struct Case {
        std::vector<const char*> Arguments;
        std::optional<QString> Config;
        QStringList Files;
        bool Configure = false;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt, {}},
        {{"a.bin", "/srv/b c.txt"}, std::nullopt, {"/home/u/a.bin", "/srv/b c.txt"}},
        {{"--config", "conf/m.conf", "../x"}, "/home/u/conf/m.conf", {"/home/x"}},
        {{"--config=/etc/m.conf"}, "/etc/m.conf", {}},
        // Qt's options are left to QApplication: their values are no files.
        {{"-platform", "offscreen", "-style", "fusion", "-reverse", "a"}, std::nullopt, {"/home/u/a"}},
        {{"--", "--config"}, std::nullopt, {"/home/u/--config"}},
        {{"--configure"}, std::nullopt, {}, true},
        {{"--config", "m.conf", "--configure"}, "/home/u/m.conf", {}, true},
        {{"site", "a.bin"}, std::nullopt, {"/home/u/site", "/home/u/a.bin"}},
    };
    for (const Case& c : cases) {
        QStringList arguments{"morva-ftp"};
        for (const char* argument : c.Arguments) arguments << argument;
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const TCommandLine line = ParseCommandLine(arguments, "/home/u");
        EXPECT_FALSE(line.ExitCode);
        EXPECT_EQ(line.ConfigFile, c.Config);
        EXPECT_EQ(line.Files, c.Files);
        EXPECT_EQ(line.Configure, c.Configure);
        EXPECT_TRUE(line.Output.isEmpty() && line.Errors.isEmpty());
    }
}

// The jobs: --batch, --mirror with its folder (or none: the configured one), --delete and
// --dry-run (with --verbose).
TEST(CommandLine, BatchAndMirror) {
    struct Case {
        std::vector<const char*> Arguments;
        bool Batch;
        bool Mirror;
        QString MirrorDir;
        bool Delete;
        bool DryRun;
        QStringList Files;
        bool Verbose = false;
        bool Checksum = false;
    };
    const std::vector<Case> cases = {
        {{"--batch", "a.bin"}, true, false, "", false, false, {"/home/u/a.bin"}},
        {{"--mirror", "site"}, false, true, "/home/u/site", false, false, {}},
        {{"site", "--mirror", "--batch"}, true, true, "/home/u/site", false, false, {}},
        {{"--mirror=../www/", "--delete"}, false, true, "/home/www", true, false, {}},
        {{"--mirror"}, false, true, "", false, false, {}},
        {{"--mirror="}, false, true, "", false, false, {}},
        {{"--mirror", "--delete", "--dry-run"}, false, true, "", true, true, {}},
        {{"--dry-run", "site"}, false, false, "", false, true, {"/home/u/site"}},
        {{"--mirror", "--delete", "--dry-run", "--verbose"}, false, true, "", true, true, {}, true},
        {{"--verbose", "--dry-run", "site"}, false, false, "", false, true, {"/home/u/site"}, true},
        {{"--mirror", "site", "--checksum", "--dry-run"}, false, true, "/home/u/site", false, true, {}, false, true},
        {{"--checksum", "--mirror"}, false, true, "", false, false, {}, false, true},
    };
    for (const Case& c : cases) {
        QStringList arguments{"morva-ftp"};
        for (const char* argument : c.Arguments) arguments << argument;
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const TCommandLine line = ParseCommandLine(arguments, "/home/u");
        ASSERT_FALSE(line.ExitCode) << line.Errors.toStdString();
        EXPECT_EQ(line.Batch, c.Batch);
        EXPECT_EQ(line.Mirror, c.Mirror);
        EXPECT_EQ(line.MirrorDir, c.MirrorDir);
        EXPECT_EQ(line.Delete, c.Delete);
        EXPECT_EQ(line.DryRun, c.DryRun);
        EXPECT_EQ(line.Verbose, c.Verbose);
        EXPECT_EQ(line.Files, c.Files);
        EXPECT_EQ(line.Checksum, c.Checksum);
    }
}

TEST(CommandLine, WatchGoesWithMirror) {
    for (const QStringList& arguments :
         {QStringList{"morva-ftp", "--watch", "--mirror", "site", "--delete"},
          QStringList{"morva-ftp", "--mirror=site", "--batch", "--watch", "--delete"}}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const TCommandLine line = ParseCommandLine(arguments, "/home/u");
        ASSERT_FALSE(line.ExitCode) << line.Errors.toStdString();
        EXPECT_TRUE(line.Watch);
        EXPECT_TRUE(line.Mirror);
        EXPECT_EQ(line.MirrorDir, "/home/u/site");
        EXPECT_TRUE(line.Delete);
    }
    EXPECT_FALSE(ParseCommandLine({"morva-ftp", "--mirror", "site"}, "/home/u").Watch);
}

TEST(CommandLine, HelpVersionAndErrors) {
    struct Case {
        std::vector<const char*> Arguments;
        int ExitCode;
        const char* InOutput;  // on standard output, or nullptr: nothing there
        const char* InErrors;  // on standard error, or nullptr: nothing there
    };
    const std::string version = std::string("morva-ftp ") + MORVA_VERSION + "\n";
    const std::vector<Case> cases = {
        {{"--help"}, 0, "Usage: morva-ftp [options] [FILE|FOLDER...]", nullptr},
        {{"-h", "a.bin"}, 0, "--config <file>", nullptr},
        {{"--version"}, 0, version.c_str(), nullptr},
        {{"-v"}, 0, version.c_str(), nullptr},
        {{"--bogus"}, 2, nullptr, "morva-ftp: Unknown option 'bogus'."},
        {{"a.bin", "-x"}, 2, nullptr, "Usage: morva-ftp [options] [FILE|FOLDER...]"},
        {{"--config"}, 2, nullptr, "Missing value after '--config'."},
        // Options that do not go together.
        {{"--mirror", "a", "b"}, 2, nullptr, "morva-ftp: --mirror takes one folder."},
        {{"--delete", "site"}, 2, nullptr, "morva-ftp: --delete goes with --mirror."},
        {{"--dry-run"}, 2, nullptr, "morva-ftp: --dry-run needs --mirror or folders."},
        {{"--batch", "--dry-run", "--delete"}, 2, nullptr, "--delete goes with --mirror."},
        {{"--mirror", "--verbose"}, 2, nullptr, "morva-ftp: --verbose goes with --dry-run."},
        {{"--checksum", "site"}, 2, nullptr, "morva-ftp: --checksum goes with --mirror."},
        {{"--batch", "--checksum"}, 2, nullptr, "--checksum goes with --mirror."},
        {{"--help"}, 0, "--mirror", nullptr},
        {{"--watch"}, 2, nullptr, "morva-ftp: --watch goes with --mirror."},
        {{"--watch", "site"}, 2, nullptr, "morva-ftp: --watch goes with --mirror."},
        {{"--watch", "--mirror", "--dry-run"}, 2, nullptr, "morva-ftp: --watch and --dry-run do not go together."},
        {{"--help"}, 0, "--watch", nullptr},
    };
    for (const Case& c : cases) {
        QStringList arguments{"morva-ftp"};
        for (const char* argument : c.Arguments) arguments << argument;
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const TCommandLine line = ParseCommandLine(arguments, "/home/u");
        ASSERT_TRUE(line.ExitCode);
        EXPECT_EQ(*line.ExitCode, c.ExitCode);
        if (c.InOutput)
            EXPECT_TRUE(line.Output.contains(c.InOutput)) << line.Output.toStdString();
        else
            EXPECT_TRUE(line.Output.isEmpty());
        if (c.InErrors)
            EXPECT_TRUE(line.Errors.contains(c.InErrors)) << line.Errors.toStdString();
        else
            EXPECT_TRUE(line.Errors.isEmpty());
        // Qt's options are no options of the program's own.
        EXPECT_FALSE((line.Output + line.Errors).contains("platform"));
    }
    EXPECT_EQ(ParseCommandLine({"morva-ftp", "--version"}, "/").Output.toStdString(), version);
}

// The program answers these before Qt starts: no display is needed.
TEST(CommandLine, ProgramAnswersWithoutADisplay) {
    QtInstance();
    struct Case {
        const char* Argument;
        int ExitCode;
        bool OnOutput;
    };
    for (const Case& c : {Case{"--version", 0, true}, Case{"--help", 0, true}, Case{"--bogus", 2, false}}) {
        SCOPED_TRACE(c.Argument);
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(name);
        for (const std::string& name : ConfigurationVariables()) environment.remove(QString::fromStdString(name));
        program.setProcessEnvironment(environment);
        program.start(MORVA_FTP_PROGRAM, {c.Argument});
        ASSERT_TRUE(program.waitForFinished(10000));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), c.ExitCode);
        const QByteArray output = program.readAllStandardOutput();
        const QByteArray errors = program.readAllStandardError();
        EXPECT_EQ(output.isEmpty(), !c.OnOutput) << output.toStdString();
        EXPECT_EQ(errors.isEmpty(), c.OnOutput) << errors.toStdString();
        EXPECT_TRUE((output + errors).contains("morva-ftp"));
    }
}

}  // namespace
}  // namespace morva::test
