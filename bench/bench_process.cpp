/*
 * Runs a command as a child process, collecting its output through a pipe and its time and memory
 * use from the kernel's accounting. The parent drains the pipe until end of file or the time
 * limit, and only then reaps the child, so a child with much output cannot block on a full pipe.
 * Separate helpers poll the kernel's TCP tables until a port has no sessions, and take a median.
 */
#include "bench_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace morva::bench {

namespace {

using TClock = std::chrono::steady_clock;

double Since(TClock::time_point AStart) { return std::chrono::duration<double>(TClock::now() - AStart).count(); }

// Whether /proc/net/tcp or tcp6 lists an open connection whose local port is APort.
bool SessionOpen(int APort) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);  // the heading
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const std::size_t colon = local.rfind(':');
            // The port is hexadecimal after the last colon: "0100007F:0015" gives 21.
            if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != APort) continue;
            if (state != "0A" && state != "06")  // neither listening nor in TIME_WAIT
                return true;
        }
    }
    return false;
}

}  // namespace

TProcessRun RunProcess(const std::vector<std::string>& AArgs, double ALimitSeconds) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const TClock::time_point start = TClock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // Parent and child both set the group, so it exists whichever runs first; kill(-pid)
        // depends on it.
        setpgid(0, 0);
        // The copies made by dup2 lack close-on-exec, so they survive execvp while the original
        // pipe ends close.
        dup2(out[1], 1);
        dup2(out[1], 2);
        std::vector<char*> argv;
        for (const std::string& arg : AArgs) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only if execvp fails; the message goes through the pipe into Output.
        std::printf("error cannot run %s: %s\n", argv[0], std::strerror(errno));
        std::fflush(stdout);
        _exit(127);
    }
    setpgid(pid, pid);
    // While the parent held this write end, read would never report end of file.
    close(out[1]);
    TProcessRun run;
    char buffer[4096];
    for (;;) {
        int wait = -1;
        if (ALimitSeconds > 0) {
            const double left = ALimitSeconds - Since(start);
            if (left <= 0) {
                run.TimedOut = true;
                kill(-pid, SIGKILL);
                break;
            }
            // Rounds up: with 0.0004 s left the cast gives 0, and the added 1 ms keeps poll from
            // spinning.
            wait = static_cast<int>(left * 1000) + 1;
        }
        pollfd ready{out[0], POLLIN, 0};
        const int polled = poll(&ready, 1, wait);
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) continue;
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        run.Output.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    rusage usage{};
    // Reaps the child after a kill too, and fills usage for it.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.Seconds = Since(start);
    // Linux gives ru_maxrss in KiB.
    run.PeakRssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    run.CpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.Exited0 = !run.TimedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

bool WaitForNoSessions(int APort, double ALimitSeconds) {
    const TClock::time_point start = TClock::now();
    while (SessionOpen(APort)) {
        if (Since(start) > ALimitSeconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Sorts its own copy: {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5, {3, 1, 2} gives 2, and an empty list
// 0.
double Median(std::vector<double> AValues) {
    if (AValues.empty()) return 0;
    std::sort(AValues.begin(), AValues.end());
    const std::size_t middle = AValues.size() / 2;
    return AValues.size() % 2 ? AValues[middle] : (AValues[middle - 1] + AValues[middle]) / 2;
}

}  // namespace morva::bench
