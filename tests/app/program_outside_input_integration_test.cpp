// The program itself, started as a user starts it, with what comes from outside it: a file
// name that is not UTF-8 on the command line, a server whose texts hold terminal escape
// sequences, a state folder that another user could have put there, and a password in its
// memory that no core dump may hold. Each run has a sealed environment of its own (the
// arguments are passed as bytes, which QProcess would re-encode).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/ftp_daemon.h"
#include "fixtures/loopback.h"
#include "fixtures/payload.h"
#include "fixtures/scripted_ftp_peer.h"
#include "fixtures/temp_file.h"

namespace morva::test {
namespace {

using namespace std::chrono_literals;

void WriteFile(const std::string& APath, const std::string& AContent) {
    std::filesystem::create_directories(std::filesystem::path(APath).parent_path());
    std::ofstream(APath, std::ios::binary).write(AContent.data(), static_cast<std::streamsize>(AContent.size()));
}

bool Contains(const std::string& AText, const std::string& APart) { return AText.find(APart) != std::string::npos; }

// What a child is started with: its arguments as bytes, its whole environment, its folder,
// its core-file limit, and (run as root) the user it runs as.
struct TLaunch {
    std::vector<std::string> Arguments;  // after the program's path
    std::vector<std::string> Environment;
    std::string WorkingDir;
    std::string OutputPath;  // standard output and error together
    bool CoreFilesAllowed = false;
    uid_t User = 0;  // 0: the caller's
    std::string Program = MORVA_FTP_PROGRAM;
};

pid_t Launch(const TLaunch& ALaunch) {
    std::vector<std::string> args{ALaunch.Program};
    args.insert(args.end(), ALaunch.Arguments.begin(), ALaunch.Arguments.end());
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : ALaunch.Environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // The child: only async-signal-safe calls until the exec.
    const int output = open(ALaunch.OutputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    const int input = open("/dev/null", O_RDONLY);
    if (output < 0 || input < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0) _exit(126);
    if (chdir(ALaunch.WorkingDir.c_str()) != 0) _exit(126);
    const rlimit core{ALaunch.CoreFilesAllowed ? RLIM_INFINITY : 0, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &core);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
    if (ALaunch.User != 0 && (setgid(ALaunch.User) != 0 || setuid(ALaunch.User) != 0)) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

// The child's end within a hang guard (killed past it): its wait status, or -1.
int WaitFor(pid_t APid, std::chrono::milliseconds ALimit = 60s) {
    const auto end = std::chrono::steady_clock::now() + ALimit;
    for (;;) {
        int status = 0;
        if (waitpid(APid, &status, WNOHANG) == APid) return status;
        if (std::chrono::steady_clock::now() > end) {
            kill(APid, SIGKILL);
            waitpid(APid, &status, 0);
            ADD_FAILURE() << "the program did not end";
            return -1;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// Whether the program may be started as AUser (its build folder may be closed to others).
bool CanRunAs(uid_t AUser) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(AUser) != 0 || setuid(AUser) != 0) _exit(1);
        _exit(access(MORVA_FTP_PROGRAM, X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string FileText(const std::string& APath) {
    std::ifstream file(APath, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A home with a configuration file for a server, and the environment of a run in it:
// nothing of the caller's, no display, no desktop session (hence no keyring).
class ProgramRun : public ::testing::Test {
protected:
    void Configure(const std::string& AHost, int APort, const std::string& AUser, const std::string& APassword,
                   const std::string& AExtra = "") {
        Config = Home.Path() + "/morva-ftp.conf";
        WriteFile(Config, "[server]\nhost=" + AHost + "\nport=" + std::to_string(APort) + "\nuser=" + AUser +
                              "\npassword=" + APassword + "\n" + AExtra);
        ASSERT_EQ(chmod(Config.c_str(), 0600), 0);
    }

    TLaunch Batch(std::vector<std::string> AArguments, const std::string& AWorkingDir) {
        TLaunch launch;
        launch.Arguments = {"--config", Config, "--batch"};
        launch.Arguments.insert(launch.Arguments.end(), AArguments.begin(), AArguments.end());
        launch.Environment = {"HOME=" + Home.Path(), "XDG_STATE_HOME=" + Home.Path() + "/state", "LC_ALL=C.UTF-8",
                              "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/morva-test-bus"};
        launch.WorkingDir = AWorkingDir;
        launch.OutputPath = Home.Path() + "/output-" + std::to_string(++FRuns);
        return launch;
    }

    // Runs to the end: the exit code (-1 when it did not exit) and what it wrote.
    int Run(const TLaunch& ALaunch, std::string& AOutput) {
        const pid_t pid = Launch(ALaunch);
        const int status = WaitFor(pid);
        AOutput = FileText(ALaunch.OutputPath);
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    TTempFolder Home;
    TTempFolder Local;
    std::string Config;

private:
    int FRuns = 0;
};

class ProgramOnDaemon : public ProgramRun {
protected:
    void SetUp() override { Configure(Daemon.Host(), Daemon.Port(), Daemon.User(), Daemon.Password()); }
    TFtpDaemon Daemon;
};

// Latin-1 names, named relatively from a folder whose own name is Latin-1 and absolutely:
// each goes to the server under its own bytes.
TEST_F(ProgramOnDaemon, AFileNameThatIsNotUtf8IsUploadedUnderItsOwnBytes) {
    const std::string folder = Local.Path() + "/pasta \xe7";
    const std::string relative = "caf\xe9.txt";
    const std::string absolute = folder + "/na\xefve \xff.bin";
    WriteFile(folder + "/" + relative, "caf\xe9 com leite");
    WriteFile(absolute, Payload(70000, 4));
    std::string output;
    EXPECT_EQ(Run(Batch({relative, absolute}, folder), output), 0) << output;
    EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/caf\xe9.txt") == std::string("caf\xe9 com leite")) << output;
    EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/na\xefve \xff.bin") == Payload(70000, 4)) << output;
    // On the terminal the names show what they are, escaped.
    EXPECT_TRUE(Contains(output, "STOR .caf\\xe9.morva-part.txt")) << output;
    EXPECT_TRUE(Contains(output, "RNTO caf\\xe9.txt")) << output;
}

// The window takes the paths of its command line the same way.
TEST_F(ProgramOnDaemon, TheWindowUploadsAFileNameThatIsNotUtf8) {
    const std::string name = "relat\xf3rio.bin";
    WriteFile(Local.Path() + "/" + name, Payload(30000, 5));
    TLaunch launch = Batch({name}, Local.Path());
    launch.Arguments = {"--config", Config, name};
    launch.Environment.push_back("QT_QPA_PLATFORM=offscreen");
    const pid_t pid = Launch(launch);
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (Daemon.FileOnServer("/httpdocs/" + name) != Payload(30000, 5) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/" + name) == Payload(30000, 5)) << FileText(launch.OutputPath);
    kill(pid, SIGTERM);
    const int status = WaitFor(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A state folder others could have put there, or a records file that is a FIFO (whose open
// would wait for a writer): the run says once that nothing is resumed, sends the file whole
// and ends; what stands there is left as it is.
TEST_F(ProgramOnDaemon, AStateFolderOthersCouldChangeTurnsResumeOffForTheRun) {
    struct Case {
        const char* Name;
        std::function<void(const std::string& AFolder)> Make;
        std::string Told;
    };
    const Case cases[] = {
        {"records file is a FIFO",
         [](const std::string& AFolder) {
             std::filesystem::create_directories(AFolder);
             chmod(AFolder.c_str(), 0700);
             mkfifo((AFolder + "/uploads").c_str(), 0600);
         },
         "/uploads não é um arquivo comum; os envios interrompidos não serão retomados nesta execução."},
        {"folder of mode 0777",
         [](const std::string& AFolder) {
             std::filesystem::create_directories(AFolder);
             chmod(AFolder.c_str(), 0777);
         },
         "pode ser alterada por outros usuários (modo 0777); os envios interrompidos não serão retomados"},
        {"folder is a link",
         [this](const std::string& AFolder) {
             std::filesystem::create_directories(Home.Path() + "/elsewhere");
             chmod((Home.Path() + "/elsewhere").c_str(), 0700);
             std::filesystem::create_directories(std::filesystem::path(AFolder).parent_path());
             symlink((Home.Path() + "/elsewhere").c_str(), AFolder.c_str());
         },
         "é um link simbólico; os envios interrompidos não serão retomados nesta execução."},
    };
    WriteFile(Local.Path() + "/a.bin", Payload(9000, 6));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string folder = Home.Path() + "/state/morva-ftp";
        std::error_code error;
        std::filesystem::remove_all(Home.Path() + "/state", error);
        std::filesystem::remove_all(Home.Path() + "/elsewhere", error);
        c.Make(folder);
        std::string output;
        EXPECT_EQ(Run(Batch({"a.bin"}, Local.Path()), output), 0) << output;
        EXPECT_TRUE(Contains(output, c.Told)) << output;
        EXPECT_TRUE(Daemon.FileOnServer("/httpdocs/a.bin") == Payload(9000, 6));
        struct stat info {};
        if (lstat((folder + "/uploads").c_str(), &info) == 0) {
            EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the records file was replaced";
        }
        EXPECT_FALSE(std::filesystem::exists(Home.Path() + "/elsewhere/uploads"));
    }
    // The user's own folder, missing at first: no such line, and it is made for its owner.
    std::error_code error;
    std::filesystem::remove_all(Home.Path() + "/state", error);
    std::string output;
    EXPECT_EQ(Run(Batch({"a.bin"}, Local.Path()), output), 0) << output;
    EXPECT_FALSE(Contains(output, "não serão retomados")) << output;
}

// A banner and a refusal full of escape sequences (a new terminal title, a cleared screen,
// colours): the terminal gets them as visible text, never as controls.
TEST_F(ProgramRun, ServerTextReachesTheTerminalWithoutControlCharacters) {
    TScriptedFtpPeer peer({
        TScriptedFtpPeer::Reply("220-Bem-vindo \x1b]0;pwned\x07\r\n220 \x1b[2J\x1b[H pronto \xc2\x9b" "31m"),
        TScriptedFtpPeer::Expect("USER "),
        TScriptedFtpPeer::Reply("331 Senha, por favor \x9b" "2J"),
        TScriptedFtpPeer::Expect("PASS "),
        TScriptedFtpPeer::Reply("530 \x1b[31mnegado\x1b[0m\x08\x08\x7f"),
    });
    Configure("127.0.0.1", peer.Port(), "ana", "segredo");
    WriteFile(Local.Path() + "/a.txt", "a");
    std::string output;
    EXPECT_EQ(Run(Batch({"a.txt"}, Local.Path()), output), 1) << output;
    EXPECT_TRUE(peer.WaitDone(10000));
    EXPECT_TRUE(peer.Failures().empty()) << peer.Failures().front();
    for (const char control : {'\x1b', '\x07', '\x08', '\x7f', '\r'})
        EXPECT_FALSE(Contains(output, std::string(1, control))) << static_cast<int>(control) << " in:\n" << output;
    EXPECT_FALSE(Contains(output, "\xc2\x9b")) << output;
    EXPECT_FALSE(Contains(output, "\x9b")) << output;
    for (const char* shown : {"Bem-vindo \\x1b]0;pwned\\x07", "\\x1b[2J\\x1b[H pronto \\u009b31m",
                              "Senha, por favor \\x9b2J", "\\x1b[31mnegado\\x1b[0m\\x08\\x08\\x7f"})
        EXPECT_TRUE(Contains(output, shown)) << shown << " missing in:\n" << output;
}

// The password is in the program's memory from the configuration's reading on: the program
// makes itself non-dumpable and its core-file limit 0 before anything else, also when it was
// started with core files allowed. Checked on a run that waits for a greeting that never
// comes, against a program that does nothing of the kind.
TEST_F(ProgramRun, NoCoreDumpHoldsThePassword) {
    TLoopbackListener silent;
    Configure("127.0.0.1", silent.Port(), "ana", "segredo-em-memoria");
    // Run as another user when the test may, so that /proc tells whether it is dumpable:
    // a non-dumpable process's /proc entries belong to root.
    const uid_t user = geteuid() == 0 && CanRunAs(65534) ? 65534 : 0;
    if (user != 0) {
        for (const std::string& path : {Home.Path(), Local.Path(), Config}) {
            ASSERT_EQ(chown(path.c_str(), user, user), 0);
        }
    }
    struct TSeen {
        bool CoreLimitZero = false;
        bool ProcOwnedByRoot = false;
        bool CoreDumped = false;
    };
    auto observe = [&](TLaunch ALaunch, const std::function<void()>& AReady) {
        ALaunch.CoreFilesAllowed = true;
        ALaunch.User = user;
        const pid_t pid = Launch(ALaunch);
        AReady();
        TSeen seen;
        const std::string proc = "/proc/" + std::to_string(pid);
        std::istringstream limits(FileText(proc + "/limits"));
        for (std::string line; std::getline(limits, line);) {
            if (line.rfind("Max core file size", 0) != 0) continue;
            std::istringstream values(line.substr(18));
            std::string soft, hard;
            values >> soft >> hard;
            seen.CoreLimitZero = soft == "0" && hard == "0";
        }
        struct stat info {};
        seen.ProcOwnedByRoot = stat((proc + "/status").c_str(), &info) == 0 && info.st_uid == 0;
        kill(pid, SIGQUIT);  // its default action dumps core when the process allows it
        const int status = WaitFor(pid, 10s);
        EXPECT_TRUE(status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT) << status;
        seen.CoreDumped = status >= 0 && WCOREDUMP(status);
        return seen;
    };

    TTempFolder otherDir;
    if (user != 0) {
        ASSERT_EQ(chown(otherDir.Path().c_str(), user, user), 0);
    }
    TLaunch other = Batch({}, otherDir.Path());
    other.Program = "/bin/sleep";
    other.Arguments = {"30"};
    const TSeen plain = observe(other, [] { std::this_thread::sleep_for(200ms); });

    TLaunch program = Batch({"a.txt"}, Local.Path());
    int accepted = -1;
    const TSeen seen = observe(program, [&] { accepted = silent.Accept(20000); });
    EXPECT_GE(accepted, 0) << "the program did not connect:\n" << FileText(program.OutputPath);
    CloseFd(accepted);

    EXPECT_FALSE(plain.CoreLimitZero);
    EXPECT_TRUE(seen.CoreLimitZero);
    if (user != 0) {
        EXPECT_FALSE(plain.ProcOwnedByRoot);
        EXPECT_TRUE(seen.ProcOwnedByRoot) << "the program is dumpable";
    }
    // Where this system writes core files at all, the other program's shows it; the
    // program's must not be written.
    if (plain.CoreDumped) {
        EXPECT_FALSE(seen.CoreDumped);
    }
    for (const auto& entry : std::filesystem::directory_iterator(Local.Path()))
        EXPECT_EQ(entry.path().filename().string().rfind("core", 0), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace morva::test
