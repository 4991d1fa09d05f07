// The watch benchmark: the program itself (--batch --watch --mirror) keeping a tree published
// to a local pure-ftpd whose root is on tmpfs. It measures the watching process's memory
// (resident now and at its peak, after the first mirror and after the edits), its CPU while
// nothing changes (ticks of /proc/PID/stat over ten seconds), and the latency from a file's
// save to the file whole on the server, one edit at a time and for a burst of 200 new files.
// Beside it, the reference: what a watcher that compares the whole folder again at each
// change (a --mirror run per save) costs in time and memory for the same edit.
//
//   morva_watch_bench --tree DIR [--rounds 10] [--dir /dev/shm]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "fixtures/ftp_daemon.h"
#include "fixtures/temp_file.h"

namespace morva::bench {
namespace {

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

// The steady clock keeps a change of the system's time out of the measurements.
double SecondsSince(TClock::time_point AStart) { return std::chrono::duration<double>(TClock::now() - AStart).count(); }

// Reads until end of file, so it also works on /proc files, whose size is given as zero. A file
// that cannot be opened gives an empty string, which lets the log be polled before the child has
// created it.
std::string ReadAll(const std::string& APath) {
    std::ifstream file(APath, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A field of /proc/PID/status in KiB ("VmHWM", "VmRSS").
double StatusMiB(pid_t APid, const std::string& AField) {
    std::ifstream status("/proc/" + std::to_string(APid) + "/status");
    std::string line;
    // The colon makes the name match whole. strtod skips the blanks after it and stops at the
    // unit: "VmRSS:   20480 kB" gives 20480 / 1024 = 20 MiB.
    while (std::getline(status, line))
        if (line.rfind(AField + ":", 0) == 0) return std::strtod(line.c_str() + AField.size() + 1, nullptr) / 1024.0;
    // Reached when the process is gone or has no such field.
    return 0;
}

// User and system ticks of a process so far.
long CpuTicks(pid_t APid) {
    const std::string stat = ReadAll("/proc/" + std::to_string(APid) + "/stat");
    // The command name is in parentheses and may hold spaces: the fields start after it.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // The first field left after the name is the state, number 3 of the stat line; user time is
    // number 14 and system time number 15.
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stol(field);
        if (index == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

// Owns one child process, from the fork in the constructor until Terminate or the destructor reaps
// it. The child's standard error goes to a file, which the parent polls to learn how far the child
// has come.
class TWatchRun {
public:
    // AArgs[0] must be the program's path, because execve does not search PATH. AEnvironment is
    // the child's whole environment: nothing is inherited from the benchmark's.
    TWatchRun(const std::vector<std::string>& AArgs, const std::vector<std::string>& AEnvironment,
              const std::string& AErrors)
        : FErrors(AErrors) {
        FPid = fork();
        if (FPid < 0) throw std::runtime_error("fork failed");
        if (FPid == 0) {
            const int errors = open(AErrors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(errors, 2);
            // The child's standard output is dropped so that it cannot mix with the benchmark's
            // table.
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            std::vector<char*> args;
            for (const std::string& arg : AArgs) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            std::vector<char*> environment;
            for (const std::string& item : AEnvironment) environment.push_back(const_cast<char*>(item.c_str()));
            environment.push_back(nullptr);
            execve(args[0], args.data(), environment.data());
            // Reached only if execve fails. _exit leaves out the exit handlers and the flushing of
            // stdio buffers, which the child holds as copies of the parent's.
            _exit(127);
        }
    }
    // Covers early returns and exceptions: the child is killed and reaped. After Terminate the
    // process number may belong to another process, so FEnded keeps it from being signalled.
    ~TWatchRun() {
        if (FPid > 0 && !FEnded) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
    }
    pid_t Pid() const { return FPid; }
    std::string Errors() const { return ReadAll(FErrors); }
    // Searches the whole log every 20 ms, so a text written before the call counts too. False
    // means the limit passed without it.
    bool WaitForLog(const std::string& AText, double ALimitSeconds) const {
        const auto start = TClock::now();
        while (Errors().find(AText) == std::string::npos) {
            if (SecondsSince(start) > ALimitSeconds) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Asks the child to end and waits for it without a limit. Gives its exit code, or -1 when a
    // signal killed it; TBatchRun::Exec returns 0 for a watch that was interrupted.
    int Terminate() {
        kill(FPid, SIGTERM);
        int status = 0;
        waitpid(FPid, &status, 0);
        FEnded = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t FPid = -1;
    bool FEnded = false;
    std::string FErrors;
};

// Waits until the server's copy of ARemote is AContent; the seconds it took, or -1.
double UntilOnServer(const test::TFtpDaemon& ADaemon, const std::string& ARemote, const std::string& AContent,
                     TClock::time_point AStart, double ALimitSeconds = 30) {
    for (;;) {
        // The whole content is compared, so a file still being uploaded does not count. The limit
        // runs from AStart, not from this call: callers that pass the same start share one limit.
        if (ADaemon.FileOnServer(ARemote) == AContent) return SecondsSince(AStart);
        if (SecondsSince(AStart) > ALimitSeconds) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The temporary stream closes at the end of the statement, so the content has been handed to the
// system when this returns.
void Write(const fs::path& APath, const std::string& AContent) {
    std::ofstream(APath, std::ios::binary).write(AContent.data(), static_cast<std::streamsize>(AContent.size()));
}

int Main(int argc, char* argv[]) {
    std::string tree;
    int rounds = 10;
    std::string dir = fs::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    // Options are taken in pairs; a last one without a value is ignored. At least one round is
    // kept, even for a value that is not a number, because the worst latency is read from lists
    // that must not be empty.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--tree")
            tree = argv[i + 1];
        else if (option == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--dir")
            dir = argv[i + 1];
    }
    if (tree.empty() || !fs::is_directory(tree)) {
        std::fprintf(stderr, "morva_watch_bench: --tree DIR names the tree to watch\n");
        return 2;
    }
    // The daemon and the work folder are declared before the watch, so on an early return the
    // watch is killed while both still exist.
    test::TFtpDaemon daemon({}, dir);
    test::TTempFolder work;
    const fs::path site = fs::path(work.Path()) / "site";
    // The edits below write into the tree, so the watch gets a copy and the caller's folder stays
    // as it was.
    fs::copy(tree, site, fs::copy_options::recursive);
    int files = 0;
    int folders = 0;
    for (const auto& item : fs::recursive_directory_iterator(site)) (item.is_directory() ? folders : files) += 1;
    // The edit rounds need this file. It is added after the count, so the printed totals are those
    // of the tree as given.
    if (!fs::exists(site / "index.php")) Write(site / "index.php", "<?php\n");
    const std::string config = work.Path() + "/morva-ftp.conf";
    Write(config, "[server]\nhost=" + daemon.Host() + "\nport=" + std::to_string(daemon.Port()) + "\nuser=" +
                      daemon.User() + "\npassword=" + daemon.Password() + "\n");
    chmod(config.c_str(), 0600);
    // Home and state lie in the work folder, and the bus address leads nowhere, which keeps the
    // desktop's keyring out of the run. The reference run below names these entries by index, so a
    // new one must be added there too.
    const std::vector<std::string> environment = {"HOME=" + work.Path(), "XDG_STATE_HOME=" + work.Path() + "/state",
                                                  "LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin",
                                                  "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"};
    std::printf("tree: %d files in %d folders (%s)\n", files, folders, tree.c_str());

    // The watch: the first mirror, then idle, then the edits.
    const std::string errors = work.Path() + "/watch.txt";
    TWatchRun watch({MORVA_FTP_PROGRAM, "--config", config, "--batch", "--watch", "--mirror", site.string()},
                    environment, errors);
    const auto started = TClock::now();
    // TBatchRun::Watch logs this text only after its first mirror has succeeded, so its appearance
    // marks the end of that mirror.
    if (!watch.WaitForLog("Observando \"", 600)) {
        std::fprintf(stderr, "the watch did not start:\n%s\n", watch.Errors().c_str());
        return 1;
    }
    const double mirrorSeconds = SecondsSince(started);
    int onServer = 0;
    for (const auto& item : fs::recursive_directory_iterator(daemon.PathOnServer("/httpdocs")))
        onServer += item.is_regular_file() ? 1 : 0;
    const std::string log = watch.Errors();
    const std::size_t published = log.find("Pasta publicada: ");
    std::printf("first mirror: %s (%d files on the server)\n",
                published == std::string::npos ? "?" : log.substr(published, log.find('\n', published) - published).c_str(),
                onServer);
    // VmRSS is the memory resident at this moment; VmHWM is the highest so far, so the peak read
    // at the end includes the first mirror's.
    const double afterMirrorRss = StatusMiB(watch.Pid(), "VmRSS");
    const double afterMirrorPeak = StatusMiB(watch.Pid(), "VmHWM");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long ticksBefore = CpuTicks(watch.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(10));
    // With 100 ticks per second, a difference of 5 over the ten seconds is 0.5% of one core.
    const long idleTicks = CpuTicks(watch.Pid()) - ticksBefore;

    // One edit at a time, each waited for on the server.
    const fs::path edited = site / "index.php";
    std::vector<double> latencies;
    for (int round = 0; round < rounds; ++round) {
        // Each round appends to the file, so the copy already on the server can never pass for the
        // new one.
        const std::string content = ReadAll(edited.string()) + "\n// edit " + std::to_string(round) + "\n";
        // Taken before the write: the latency includes the save, the watcher's settling time and
        // the upload.
        const auto saved = TClock::now();
        Write(edited, content);
        const double latency = UntilOnServer(daemon, "/httpdocs/index.php", content, saved);
        if (latency < 0) {
            std::fprintf(stderr, "edit %d did not reach the server:\n%s\n", round, watch.Errors().c_str());
            return 1;
        }
        latencies.push_back(latency);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // 200 new files at once.
    const auto burstStart = TClock::now();
    fs::create_directories(site / "lote");
    for (int i = 0; i < 200; ++i) Write(site / "lote" / (std::to_string(i) + ".html"), "<p>" + std::to_string(i) + "</p>");
    double burst = 0;
    // Each wait is measured from burstStart, so the value left by the last file is the time at
    // which all 200 had been seen. A file that does not arrive leaves -1, which ends the loop and
    // makes the exit code 1.
    for (int i = 0; burst >= 0 && i < 200; ++i)
        burst = UntilOnServer(daemon, "/httpdocs/lote/" + std::to_string(i) + ".html", "<p>" + std::to_string(i) + "</p>",
                              burstStart);
    // Files on the server do not show how many jobs brought them; this summary does. A burst split
    // over several jobs only gets a warning and leaves the exit code alone.
    if (!watch.WaitForLog("Alterações enviadas: 200 arquivos enviados", 30))
        std::fprintf(stderr, "the burst did not end as one job of 200\n");
    const double endRss = StatusMiB(watch.Pid(), "VmRSS");
    const double endPeak = StatusMiB(watch.Pid(), "VmHWM");
    // The memory is read before this, while /proc still has the process. The watch must end before
    // the reference rounds, or it would send their edits itself.
    const int status = watch.Terminate();

    // The reference: the whole folder compared again (a --mirror run) for one edit.
    std::vector<double> mirrorLatencies;
    std::vector<double> mirrorPeaks;
    // At most five rounds, as each one runs a whole mirror: 10 rounds asked for give 5 here, 3
    // give 3.
    for (int round = 0; round < std::min(rounds, 5); ++round) {
        const std::string content = ReadAll(edited.string()) + "\n// mirror " + std::to_string(round) + "\n";
        const auto saved = TClock::now();
        Write(edited, content);
        const TProcessRun run =
            RunProcess({"env", "-i", environment[0], environment[1], environment[2], environment[3], environment[4],
                        MORVA_FTP_PROGRAM, "--config", config, "--batch", "--mirror", site.string()},
                       300);
        if (!run.Exited0 || daemon.FileOnServer("/httpdocs/index.php") != content) {
            std::fprintf(stderr, "the reference mirror failed:\n%s\n", run.Output.c_str());
            return 1;
        }
        // Covers the program's start, its login, the comparison of the tree, the upload and its
        // exit.
        mirrorLatencies.push_back(SecondsSince(saved));
        mirrorPeaks.push_back(run.PeakRssMiB);
    }

    std::printf("first mirror of the tree: %.1f s\n", mirrorSeconds);
    std::printf("\n%-44s %12s %12s\n", "", "--watch", "--mirror/save");
    std::printf("%-44s %9.1f MiB %12s\n", "resident after the first mirror", afterMirrorRss, "");
    std::printf("%-44s %9.1f MiB %8.1f MiB\n", "peak resident after the first mirror", afterMirrorPeak,
                Median(mirrorPeaks));
    std::printf("%-44s %9.1f MiB %12s\n", "resident after the edits and the burst", endRss, "");
    std::printf("%-44s %9.1f MiB %12s\n", "peak resident at the end", endPeak, "");
    std::printf("%-44s %8ld tk %12s\n", "CPU ticks in 10 s with nothing changing", idleTicks, "");
    std::printf("%-44s %10.3f s %10.3f s\n", "save -> on the server, median", Median(latencies),
                Median(mirrorLatencies));
    std::printf("%-44s %10.3f s %10.3f s\n", "save -> on the server, worst", *std::max_element(latencies.begin(), latencies.end()),
                *std::max_element(mirrorLatencies.begin(), mirrorLatencies.end()));
    std::printf("%-44s %10.3f s %12s\n", "200 new files -> all on the server", burst, "");
    std::printf("(%d edits; clock ticks at %ld per second; the watch ended with %d)\n", rounds, sysconf(_SC_CLK_TCK),
                status);
    // Success needs both a watch that ended with 0 and a burst that arrived whole.
    return status == 0 && burst >= 0 ? 0 : 1;
}

}  // namespace
}  // namespace morva::bench

int main(int argc, char* argv[]) {
    // Catching here makes sure the stack is unwound, so the destructor of a running watch ends its
    // process.
    try {
        return morva::bench::Main(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "morva_watch_bench: %s\n", error.what());
        return 1;
    }
}
