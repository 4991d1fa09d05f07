// The program itself as the batch tests run it: a subprocess with a sealed environment (no
// display, a temporary home, none of the caller's MORVA_FTP_* variables) and its own
// configuration file; and local trees of files to send and compare with a server's.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/configuration.h"
#include "fixtures/temp_file.h"

namespace morva::test {

struct TProgramRun {
    int ExitCode = -1;  // -1: killed, or ended by a signal
    std::string Output;
    std::string Errors;
    double Seconds = 0;
};

inline bool Contains(const std::string& AText, const std::string& APart) {
    return AText.find(APart) != std::string::npos;
}

inline void WriteFile(const std::string& APath, const std::string& AContent) {
    std::filesystem::create_directories(std::filesystem::path(APath).parent_path());
    std::ofstream(APath, std::ios::binary).write(AContent.data(), static_cast<std::streamsize>(AContent.size()));
}

// The sealed environment of the program: AHome as its home, AVariables besides.
inline QProcessEnvironment ProgramEnvironment(const std::string& AHome, const QString& APlatform = QString(),
                                              const std::map<std::string, std::string>& AVariables = {}) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CONFIG_HOME", "SSH_AUTH_SOCK"})
        environment.remove(name);
    for (const std::string& name : ConfigurationVariables()) environment.remove(QString::fromStdString(name));
    for (const QString& name : environment.keys())
        if (name.startsWith("MORVA_FTP_")) environment.remove(name);
    environment.insert("HOME", QString::fromStdString(AHome));
    // No desktop session, hence no keyring, unless a test gives one.
    environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/morva-test-bus");
    environment.insert("XDG_STATE_HOME", QString::fromStdString(AHome + "/state"));
    // The progress line's numbers are written with the locale's decimal point.
    environment.insert("LC_ALL", "C.UTF-8");
    if (!APlatform.isEmpty()) environment.insert("QT_QPA_PLATFORM", APlatform);
    for (const auto& [name, value] : AVariables)
        environment.insert(QString::fromStdString(name), QString::fromStdString(value));
    return environment;
}

// Starts the program with the configuration file AConfig and AHome as its home; AVariables
// are set in its environment besides.
inline void StartProgram(QProcess& AProgram, const std::string& AConfig, const std::string& AHome,
                         const QStringList& AArguments, const QString& AWorkingDir = QString(),
                         const QString& APlatform = QString(),
                         const std::map<std::string, std::string>& AVariables = {}) {
    AProgram.setProcessEnvironment(ProgramEnvironment(AHome, APlatform, AVariables));
    if (!AWorkingDir.isEmpty()) AProgram.setWorkingDirectory(AWorkingDir);
    AProgram.start(MORVA_FTP_PROGRAM, QStringList{"--config", QString::fromStdString(AConfig)} + AArguments);
}

// Waits for a started program to end, at most ALimitMs (a hang guard: past it the program is
// killed and the test fails); its exit code and what it wrote.
inline TProgramRun FinishProgram(QProcess& AProgram, int ALimitMs = 60000) {
    const auto start = std::chrono::steady_clock::now();
    TProgramRun run;
    if (!AProgram.waitForFinished(ALimitMs)) {
        AProgram.kill();
        AProgram.waitForFinished();
        ADD_FAILURE() << "the program did not end within " << ALimitMs / 1000 << " s";
    }
    run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.ExitCode = AProgram.exitStatus() == QProcess::NormalExit ? AProgram.exitCode() : -1;
    run.Output = AProgram.readAllStandardOutput().toStdString();
    run.Errors = AProgram.readAllStandardError().toStdString();
    return run;
}

// What the program wrote to a terminal, and when.
struct TTerminalRun {
    int ExitCode = -1;  // -1: killed, or ended by a signal
    std::string Text;
    // When (ms after the start) each redraw of the progress line in place reached the terminal.
    std::vector<std::int64_t> Redraws;
};

// Runs the program as StartProgram does, with a terminal (a pseudo-terminal) as its standard
// input, output and error, and reads that terminal as it goes; ALimitMs is a hang guard.
inline TTerminalRun RunOnTerminal(const std::string& AConfig, const std::string& AHome, const QStringList& AArguments,
                                  int ALimitMs = 60000) {
    // Everything the child needs is made before the fork: between fork and exec it only
    // calls what is safe there.
    std::vector<std::string> strings{MORVA_FTP_PROGRAM, "--config", AConfig};
    for (const QString& argument : AArguments) strings.push_back(argument.toStdString());
    std::vector<char*> arguments;
    for (std::string& text : strings) arguments.push_back(text.data());
    arguments.push_back(nullptr);
    std::vector<std::string> variables;
    for (const QString& entry : ProgramEnvironment(AHome).toStringList()) variables.push_back(entry.toStdString());
    std::vector<char*> environment;
    for (std::string& entry : variables) environment.push_back(entry.data());
    environment.push_back(nullptr);

    TTerminalRun run;
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 200;
    int terminal = -1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
    if (pid < 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << errno;
        return run;
    }
    if (pid == 0) {
        execve(arguments[0], arguments.data(), environment.data());
        _exit(127);
    }
    const std::string redraw = "\r\033[K";
    std::size_t scanned = 0;
    for (;;) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (elapsed > ALimitMs) {
            ADD_FAILURE() << "the program did not end within " << ALimitMs / 1000 << " s";
            kill(pid, SIGKILL);
            break;
        }
        pollfd polled{terminal, POLLIN, 0};
        if (poll(&polled, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = read(terminal, buffer, sizeof buffer);
        if (got <= 0) break;  // the program closed the terminal's last end (EIO)
        run.Text.append(buffer, static_cast<std::size_t>(got));
        // A redraw is the clearing of the line followed by a progress line.
        for (std::size_t at; (at = run.Text.find(redraw + "[", scanned)) != std::string::npos;) {
            run.Redraws.push_back(elapsed);
            scanned = at + redraw.size();
        }
    }
    close(terminal);
    int status = 0;
    waitpid(pid, &status, 0);
    run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A tree of files as path -> content; a folder's path ends with "/" and has no content.
using TTree = std::map<std::string, std::string>;

inline TTree ReadTree(const std::string& ARoot) {
    TTree tree;
    for (const auto& item : std::filesystem::recursive_directory_iterator(ARoot)) {
        const std::string path = item.path().lexically_relative(ARoot).string();
        if (item.is_directory())
            tree[path + "/"] = "";
        else
            tree[path] = FileContent(item.path().string());
    }
    return tree;
}

inline void WriteTree(const std::string& ARoot, const TTree& ATree) {
    for (const auto& [path, content] : ATree) {
        if (path.back() == '/')
            std::filesystem::create_directories(ARoot + "/" + path);
        else
            WriteFile(ARoot + "/" + path, content);
    }
}

}  // namespace morva::test
