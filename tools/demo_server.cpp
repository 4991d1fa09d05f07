// The throwaway FTP server of scripts/demo: the tests' pure-ftpd (unpacked into the build
// tree) on a free port of 127.0.0.1, with a temporary root holding /httpdocs and one account.
//
//   morva-demo-server [--throttle KIB_PER_S]
//
// Prints host=, port=, user=, password= and root= lines once the server greets, then runs
// until its standard input ends (the demo closed it, or ended in any way) or it gets SIGINT,
// SIGTERM or SIGHUP; then it stops the daemon and removes the temporary root.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "fixtures/ftp_daemon.h"

namespace {

volatile sig_atomic_t Stopped = 0;

void OnSignal(int) { Stopped = 1; }

}  // namespace

int main(int argc, char* argv[]) {
    std::vector<std::string> options;
    if (argc == 3 && std::strcmp(argv[1], "--throttle") == 0) {
        options = {"-T", argv[2]};
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--throttle KIB_PER_S]\n", argv[0]);
        return 2;
    }
    // No SA_RESTART: a signal ends the wait below.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    try {
        morva::test::TFtpDaemon daemon(options);
        std::printf("host=%s\nport=%d\nuser=%s\npassword=%s\nroot=%s\n", daemon.Host().c_str(), daemon.Port(),
                    daemon.User().c_str(), daemon.Password().c_str(), daemon.Root().c_str());
        std::fflush(stdout);
        char buffer[256];
        while (!Stopped) {
            const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
            if (got == 0 || (got < 0 && errno != EINTR)) break;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "morva-demo-server: %s\n", error.what());
        return 1;
    }
    return 0;
}
