// The throwaway FTP server of scripts/demo: the tests' pure-ftpd (unpacked into the build
// tree) on a free port of 127.0.0.1, with a temporary root holding /httpdocs and one account.
//
//   morva-demo-server [--throttle KIB_PER_S] [--tls]
//
// With --tls the server demands explicit TLS on the control and the data connections, with
// a self-signed certificate made for the run. Prints host=, port=, user=, password=, with
// --tls fingerprint= (the certificate's, to pin), and root= lines once the server greets, then runs
// until its standard input ends (the demo closed it, or ended in any way) or it gets SIGINT,
// SIGTERM or SIGHUP; then it stops the daemon and removes the temporary root.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/ftp_daemon.h"
#include "fixtures/tls_certificate.h"

namespace {

volatile sig_atomic_t Stopped = 0;

void OnSignal(int) { Stopped = 1; }

}  // namespace

int main(int argc, char* argv[]) {
    std::vector<std::string> options;
    bool tls = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--throttle") == 0 && i + 1 < argc) {
            options.insert(options.end(), {"-T", argv[++i]});
        } else if (std::strcmp(argv[i], "--tls") == 0) {
            tls = true;
        } else {
            std::fprintf(stderr, "usage: %s [--throttle KIB_PER_S] [--tls]\n", argv[0]);
            return 2;
        }
    }
    // No SA_RESTART: a signal ends the wait below.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    try {
        std::unique_ptr<morva::test::TTlsCertificate> certificate;
        if (tls) {
            certificate = std::make_unique<morva::test::TTlsCertificate>();
            const std::vector<std::string> serveTls = certificate->DaemonOptions(3);
            options.insert(options.end(), serveTls.begin(), serveTls.end());
        }
        morva::test::TFtpDaemon daemon(options);
        std::printf("host=%s\nport=%d\nuser=%s\npassword=%s\n", daemon.Host().c_str(), daemon.Port(),
                    daemon.User().c_str(), daemon.Password().c_str());
        if (certificate) std::printf("fingerprint=sha256:%s\n", certificate->Fingerprint().c_str());
        std::printf("root=%s\n", daemon.Root().c_str());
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
