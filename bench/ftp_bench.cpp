// The upload benchmark: curl against our FTP component with its class defaults, with the
// window's settings and a live Qt pump, and the real window on the offscreen platform, all
// uploading the same random files to a local pure-ftpd whose root is on tmpfs; and curl over
// TLS against our component over TLS, both to a second pure-ftpd that demands TLS.
//
// Without arguments it runs everything and prints two tables. Every upload runs in a child
// process of its own (this program again, or curl), so that peak RSS is per path; the rounds
// alternate the paths, and each uploaded file's hash is checked against the local file.
//
//   morva_ftp_bench [--sizes 8,512] [--rounds 5] [--dir /dev/shm]
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/principal.h"
#include "bench_process.h"
#include "app/qt_application.h"
#include "fixtures/ftp_daemon.h"
#include "fixtures/tls_certificate.h"
#include "ftp/ftp_client.h"
#include "net/observe/anti_freeze.h"
#include "platform/stream.h"

namespace morva::bench {
namespace {

using TClock = std::chrono::steady_clock;

double SecondsSince(TClock::time_point AStart) {
    return std::chrono::duration<double>(TClock::now() - AStart).count();
}

// The CPU time (user and system) this process has used so far, in seconds.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Child: the CPU time of the part that was timed, reported next to its seconds.
double GTimedCpuSeconds = 0;

struct TServer {
    std::string Host;
    int Port = 0;
    std::string User;
    std::string Password;
    std::string Fingerprint;  // a TLS server's certificate as "sha256:..."; empty: plain
    std::string CAFile;       // the same certificate as a file, for curl
};

// ---------------------------------------------------------------------------------------
// Child side: one upload (or the pump-gap measurements), result on standard output.

// The Qt application of a child: the offscreen platform and the Qt application object.
class TQtChild {
public:
    TQtChild() : FApp((qputenv("QT_QPA_PLATFORM", "offscreen"), FArgc), FArgv), FApplication("MORVA FTP") {}
    // Runs AWork from inside a live event loop, as a click handler runs.
    void RunInEventLoop(const std::function<void()>& AWork) {
        QTimer::singleShot(0, [&] {
            AWork();
            QCoreApplication::quit();
        });
        QApplication::exec();
    }
    TQtApplication& Application() { return FApplication; }

private:
    int FArgc = 1;
    char FName[16] = "morva-bench";
    char* FArgv[2] = {FName, nullptr};
    QApplication FApp;
    TQtApplication FApplication;
};

void Configure(TIdFTP& AFtp, const TServer& AServer, bool APassive) {
    AFtp.SetHost(AServer.Host);
    AFtp.SetPort(AServer.Port);
    AFtp.SetUsername(AServer.User);
    AFtp.SetPassword(AServer.Password);
    AFtp.SetPassive(APassive);
}

// Connect, log in, change to /httpdocs and upload: the time of all of it.
double TimedSession(TIdFTP& AFtp, const std::string& AFile) {
    const double cpu = CpuSeconds();
    const auto start = TClock::now();
    AFtp.OpenFtpSession(true, -1);
    AFtp.ChangeRemoteDir("/httpdocs");
    AFtp.SetTransferType(ftBinary);
    AFtp.UploadFile(AFile, std::filesystem::path(AFile).filename().string(), false);
    const double seconds = SecondsSince(start);
    GTimedCpuSeconds = CpuSeconds() - cpu;
    return seconds;
}

// The FTP component as the class makes it: 32 KiB blocks, no pump, no application object.
double UploadWithClassDefaults(const TServer& AServer, const std::string& AFile, bool APassive) {
    std::unique_ptr<TIdFTP> ftp(TComponent::Create<TIdFTP>(nullptr));
    Configure(*ftp, AServer, APassive);
    return TimedSession(*ftp, AFile);
}

// The FTP component with the window's 4096-byte sends and nothing else of the window: no
// pump, no handlers. What the sends of that size cost by themselves.
double UploadInWindowBlocks(const TServer& AServer, const std::string& AFile, bool APassive) {
    std::unique_ptr<TIdFTP> ftp(TComponent::Create<TIdFTP>(nullptr));
    Configure(*ftp, AServer, APassive);
    ftp->SetSendBufferSize(4096);
    return TimedSession(*ftp, AFile);
}

// The component as the class makes it, over TLS (required, the certificate pinned).
double UploadOverTlsWithClassDefaults(const TServer& AServer, const std::string& AFile, bool APassive) {
    std::unique_ptr<TIdFTP> ftp(TComponent::Create<TIdFTP>(nullptr));
    Configure(*ftp, AServer, APassive);
    ftp->SetTlsMode(tlsRequired);
    ftp->SetTlsTrust({AServer.Fingerprint, ""});
    const double seconds = TimedSession(*ftp, AFile);
    if (!ftp->TlsInUse()) throw std::runtime_error("the upload did not use TLS");
    return seconds;
}

// The window's FTP component (4096-byte sends, its pump, its log and its three work
// handlers) driven directly inside a live Qt event loop; the window stays hidden.
double UploadWithWindowSettings(const TServer& AServer, const std::string& AFile, bool APassive) {
    TQtChild qt;
    TFrmPrincipal window;
    Configure(*window.IdFTPMorva, AServer, APassive);
    double seconds = -1;
    std::string error;
    qt.RunInEventLoop([&] {
        try {
            seconds = TimedSession(*window.IdFTPMorva, AFile);
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    if (!error.empty()) throw std::runtime_error(error);
    return seconds;
}

// The real window, shown on the offscreen platform, driven through "Enviar Arquivo" with
// the file dialog answered; the time from the click to the success box.
double UploadThroughWindow(const TServer& AServer, const std::string& AFile, bool APassive) {
    setenv("MORVA_FTP_CONFIG", "/nonexistent/morva-ftp.conf", 1);
    setenv("MORVA_FTP_HOST", AServer.Host.c_str(), 1);
    setenv("MORVA_FTP_PORT", std::to_string(AServer.Port).c_str(), 1);
    setenv("MORVA_FTP_USER", AServer.User.c_str(), 1);
    setenv("MORVA_FTP_PASSWORD", AServer.Password.c_str(), 1);
    unsetenv("MORVA_FTP_REMOTE_DIR");
    unsetenv("MORVA_FTP_PROXY_TYPE");
    TQtChild qt;
    std::vector<std::string> boxes;
    qt.Application().OnMessageBox = [&](const std::string& AText, const std::string&, TMessageBoxIcon) {
        boxes.push_back(AText);
    };
    TFrmPrincipal window;
    window.UploadOpenDialog1.OnExecute = [&](const TOpenDialog&) { return std::optional<std::string>(AFile); };
    window.ChkBxConexaoPassiva->setChecked(APassive);
    window.show();
    double seconds = -1;
    qt.RunInEventLoop([&] {
        const double cpu = CpuSeconds();
        const auto start = TClock::now();
        window.UploadButton->click();
        seconds = SecondsSince(start);
        GTimedCpuSeconds = CpuSeconds() - cpu;
    });
    if (boxes != std::vector<std::string>{"Arquivo transmitido com sucesso!"})
        throw std::runtime_error("the window showed " + (boxes.empty() ? std::string("no box") : boxes.front()));
    return seconds;
}

// The window's pump that also notes the longest time between two of its calls.
class TTimedPump : public TIdAntiFreeze {
public:
    using TIdAntiFreeze::TIdAntiFreeze;
    void PumpMessages() override {
        Mark();
        TIdAntiFreeze::PumpMessages();
    }
    void Start() {
        FLast = TClock::now();
        FLongest = 0;
    }
    // The longest gap since Start, the end of the operation included, in ms.
    double Stop() {
        Mark();
        return FLongest * 1000;
    }

private:
    void Mark() {
        const auto now = TClock::now();
        FLongest = std::max(FLongest, std::chrono::duration<double>(now - FLast).count());
        FLast = now;
    }
    TClock::time_point FLast = TClock::now();
    double FLongest = 0;
};

int ListenOnLoopback(int ABacklog, int& APort) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, ABacklog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    APort = ntohs(address.sin_port);
    return fd;
}

int ConnectNoWait(int APort) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(APort));
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

// The longest gap between two pump calls in three waits, with the window's pump settings
// and a live Qt event loop: a whole upload session, a connect that is never answered and a
// send to a peer that stops reading.
void MeasurePumpGaps(const TServer& AServer, const std::string& AFile) {
    TQtChild qt;
    TFrmPrincipal window;  // its handlers are attached to the component used below
    TTimedPump pump(nullptr);  // made after the window's, so it is the one in force
    pump.SetIdleTimeOut(50);
    pump.SetOnlyWhenIdle(false);
    qt.RunInEventLoop([&] {
        auto report = [](const char* AName, double AGap, const std::string& AOutcome) {
            std::printf("gap\t%s\t%.1f\t%s\n", AName, AGap, AOutcome.c_str());
        };
        auto outcome = [](const std::function<void()>& AWork) -> std::string {
            try {
                AWork();
                return "completed";
            } catch (const std::exception& e) {
                std::string text = e.what();
                std::replace(text.begin(), text.end(), '\r', ' ');
                std::replace(text.begin(), text.end(), '\n', ' ');
                return text;
            }
        };

        for (bool passive : {false, true}) {
            TIdFTP& ftp = *window.IdFTPMorva;
            Configure(ftp, AServer, passive);
            pump.Start();
            std::string result = outcome([&] { TimedSession(ftp, AFile); });
            report(passive ? "upload session (connect, login, STOR), passive" : "upload session (connect, login, STOR), active",
                   pump.Stop(), result);
            outcome([&] { ftp.CloseConnection(); });
        }

        {
            // A listener whose queue is full: the kernel drops further connection requests.
            int port = 0;
            const int listener = ListenOnLoopback(0, port);
            std::vector<int> fillers{ConnectNoWait(port), ConnectNoWait(port), ConnectNoWait(port)};
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::unique_ptr<TIdTCPClient> client(TComponent::Create<TIdTCPClient>(nullptr));
            client->SetHost("127.0.0.1");
            client->SetPort(port);
            pump.Start();
            std::string result = outcome([&] { client->OpenConnection(2000); });
            report("connect to an address that never answers (2 s limit)", pump.Stop(), result);
            for (int fd : fillers) close(fd);
            close(listener);
        }

        {
            int port = 0;
            const int listener = ListenOnLoopback(1, port);
            std::unique_ptr<TIdTCPClient> client(TComponent::Create<TIdTCPClient>(nullptr));
            client->SetHost("127.0.0.1");
            client->SetPort(port);
            client->SetSendBufferSize(4096);
            client->OpenConnection();
            const int peer = accept(listener, nullptr, nullptr);
            // The peer reads nothing and resets the connection after two seconds.
            std::thread resetter([peer] {
                std::this_thread::sleep_for(std::chrono::seconds(2));
                linger reset{1, 0};
                setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                close(peer);
            });
            TMemoryStream data;
            data.SetSize(256 << 20);
            pump.Start();
            std::string result = outcome([&] { client->SendStream(data); });
            report("send to a server that stops reading (reset after 2 s)", pump.Stop(), result);
            resetter.join();
            close(listener);
        }
    });
}

int RunChild(const std::vector<std::string>& AArgs) {
    // --child MODE PASSIVE FILE HOST PORT USER PASSWORD [FINGERPRINT]
    const std::string& mode = AArgs.at(0);
    const bool passive = AArgs.at(1) == "passive";
    const std::string& file = AArgs.at(2);
    const TServer server{AArgs.at(3), std::stoi(AArgs.at(4)), AArgs.at(5), AArgs.at(6),
                         AArgs.size() > 7 ? AArgs.at(7) : std::string(), std::string()};
    try {
        if (mode == "gaps") {
            MeasurePumpGaps(server, file);
            return 0;
        }
        double seconds = mode == "defaults" ? UploadWithClassDefaults(server, file, passive)
                         : mode == "blocks" ? UploadInWindowBlocks(server, file, passive)
                         : mode == "pumped" ? UploadWithWindowSettings(server, file, passive)
                         : mode == "window" ? UploadThroughWindow(server, file, passive)
                         : mode == "tls"    ? UploadOverTlsWithClassDefaults(server, file, passive)
                                            : throw std::runtime_error("unknown mode " + mode);
        std::printf("cpu %.6f\nseconds %.6f\n", GTimedCpuSeconds, seconds);
        return 0;
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
        return 1;
    }
}

// ---------------------------------------------------------------------------------------
// Parent side.

struct TRun {
    bool Ok = false;
    double Seconds = 0;
    double CpuSeconds = 0;  // of the timed part; curl: of the whole process
    double PeakRssMiB = 0;
    std::string Output;
};

// Runs a path's process; the child reports its timed part as "seconds N" and "cpu N".
TRun RunPath(const std::vector<std::string>& AArgs) {
    const TProcessRun process = bench::RunProcess(AArgs);
    TRun run;
    run.Output = process.Output;
    run.PeakRssMiB = process.PeakRssMiB;
    const std::size_t at = run.Output.rfind("seconds ");
    run.Ok = process.Exited0 && at != std::string::npos;
    if (run.Ok) run.Seconds = std::stod(run.Output.substr(at + 8));
    const std::size_t cpuAt = run.Output.rfind("cpu ");
    run.CpuSeconds = cpuAt != std::string::npos ? std::stod(run.Output.substr(cpuAt + 4)) : process.CpuSeconds;
    return run;
}

// A fast 64-bit hash of a file's bytes: enough to tell a changed, lost or shifted byte.
std::uint64_t FileHash(const std::string& APath) {
    const int fd = open(APath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::vector<std::uint64_t> block(1 << 17);
    std::uint64_t hash = 0x9E3779B97F4A7C15ull;
    std::uint64_t length = 0;
    ssize_t n;
    while ((n = read(fd, block.data(), block.size() * 8)) > 0) {
        const std::size_t words = static_cast<std::size_t>(n) / 8;
        for (std::size_t i = 0; i < words; ++i) {
            hash = (hash ^ block[i]) * 0xFF51AFD7ED558CCDull;
            hash ^= hash >> 32;
        }
        for (std::size_t i = words * 8; i < static_cast<std::size_t>(n); ++i) {
            hash = (hash ^ reinterpret_cast<unsigned char*>(block.data())[i]) * 0xC4CEB9FE1A85EC53ull;
        }
        length += static_cast<std::uint64_t>(n);
    }
    close(fd);
    return hash ^ length;
}

void MakeRandomFile(const std::string& APath, std::int64_t ASize) {
    const int fd = open(APath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + APath);
    std::vector<std::uint64_t> block(1 << 17);
    std::uint64_t state = 0x2545F4914F6CDD1Dull ^ static_cast<std::uint64_t>(ASize);
    for (std::int64_t done = 0; done < ASize;) {
        for (std::uint64_t& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(ASize - done, block.size() * 8));
        if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("cannot write " + APath);
        done += static_cast<std::int64_t>(n);
    }
    close(fd);
}

struct TPath {
    std::string Name;
    std::string Mode;       // curl, defaults, blocks, pumped, window; over TLS: curl-tls, tls
    bool Passive;
    double Target;          // highest ratio to the reference; 0: none
    std::string Reference;  // the curl path compared with; empty for curl itself
};

const std::vector<TPath> Paths = {
    {"curl -T (passive)", "curl", true, 0, ""},
    {"curl -P - (active)", "curl", false, 0, ""},
    {"component, class defaults, passive", "defaults", true, 1.0, "curl -T (passive)"},
    {"component, class defaults, active", "defaults", false, 1.0, "curl -P - (active)"},
    {"component, 4096-byte sends, passive", "blocks", true, 0, "curl -T (passive)"},
    {"window settings + Qt pump, passive", "pumped", true, 1.3, "curl -T (passive)"},
    {"window settings + Qt pump, active", "pumped", false, 1.3, "curl -P - (active)"},
    {"real window offscreen, passive", "window", true, 1.5, "curl -T (passive)"},
    {"real window offscreen, active", "window", false, 1.5, "curl -P - (active)"},
    {"curl --ssl-reqd -T (passive)", "curl-tls", true, 0, ""},
    // Debian 12's curl cannot upload in active mode over TLS (it fails with "sa_addr
    // inet_ntop() failed"), so our active row is compared with curl's passive one.
    {"component over TLS, passive", "tls", true, 1.3, "curl --ssl-reqd -T (passive)"},
    {"component over TLS, active", "tls", false, 1.3, "curl --ssl-reqd -T (passive)"},
};

bool OverTls(const TPath& APath) { return APath.Mode == "curl-tls" || APath.Mode == "tls"; }

std::vector<std::string> CommandOf(const TPath& APath, const std::string& AFile, const TServer& AServer) {
    if (APath.Mode == "curl" || APath.Mode == "curl-tls") {
        std::vector<std::string> args{"curl", "-sS", "-T", AFile, "--user", AServer.User + ":" + AServer.Password,
                                      "-w", "seconds %{time_total}\n"};
        // Explicit TLS on the control and the data connections, the certificate checked.
        if (APath.Mode == "curl-tls") args.insert(args.end(), {"--ssl-reqd", "--cacert", AServer.CAFile});
        if (APath.Passive)
            args.push_back("--ftp-pasv");
        else
            args.insert(args.end(), {"-P", "-"});
        args.push_back("ftp://" + AServer.Host + ":" + std::to_string(AServer.Port) + "/httpdocs/");
        return args;
    }
    std::vector<std::string> args{"/proc/self/exe", "--child", APath.Mode, APath.Passive ? "passive" : "active",
                                  AFile, AServer.Host, std::to_string(AServer.Port), AServer.User, AServer.Password};
    if (!AServer.Fingerprint.empty()) args.push_back(AServer.Fingerprint);
    return args;
}

int RunBenchmark(const std::vector<std::int64_t>& ASizesMiB, int ARounds, const std::string& ADir) {
    const std::string work = ADir + "/morva-bench-" + std::to_string(getpid());
    std::filesystem::create_directories(work);
    struct TCleanup {
        std::string Dir;
        ~TCleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(Dir, ignored);
        }
    } cleanup{work};

    test::TFtpDaemon daemon({}, ADir);
    const TServer server{daemon.Host(), daemon.Port(), daemon.User(), daemon.Password(), "", ""};
    // The TLS paths' daemon demands TLS on the control and the data connections.
    test::TTlsCertificate certificate;
    test::TFtpDaemon tlsDaemon(certificate.DaemonOptions(3), ADir);
    const TServer tlsServer{tlsDaemon.Host(), tlsDaemon.Port(), tlsDaemon.User(), tlsDaemon.Password(),
                            "sha256:" + certificate.Fingerprint(), certificate.CertificatePath()};
    std::printf("pure-ftpd on %s:%d, root %s; over TLS on port %d, root %s; files in %s; %d rounds, medians\n\n",
                server.Host.c_str(), server.Port, daemon.Root().c_str(), tlsServer.Port, tlsDaemon.Root().c_str(),
                work.c_str(), ARounds);

    int failures = 0;
    int checked = 0;
    std::map<std::string, std::map<std::int64_t, double>> worstRss;  // path -> size -> peak RSS
    std::vector<std::string> targetLines;

    for (std::int64_t sizeMiB : ASizesMiB) {
        const std::string file = work + "/upload-" + std::to_string(sizeMiB) + "MiB.bin";
        MakeRandomFile(file, sizeMiB << 20);
        const std::uint64_t hash = FileHash(file);
        const std::string remote = "/httpdocs/" + std::filesystem::path(file).filename().string();
        const std::string onServer = daemon.PathOnServer(remote);
        const std::string onTlsServer = tlsDaemon.PathOnServer(remote);

        std::map<std::string, std::vector<double>> seconds, rss, cpu;
        std::map<std::string, std::map<int, double>> secondsInRound;
        for (int round = 0; round < ARounds; ++round) {
            // Alternate the order from round to round, so that no path always follows another.
            std::vector<TPath> order = Paths;
            if (round % 2) std::reverse(order.begin(), order.end());
            for (const TPath& path : order) {
                const std::string& target = OverTls(path) ? onTlsServer : onServer;
                std::filesystem::remove(target);
                TRun run = RunPath(CommandOf(path, file, OverTls(path) ? tlsServer : server));
                const bool intact = run.Ok && FileHash(target) == hash;
                ++checked;
                if (!intact) {
                    ++failures;
                    std::printf("FAILED %s, %lld MiB, round %d: %s%s\n", path.Name.c_str(),
                                static_cast<long long>(sizeMiB), round + 1, run.Ok ? "hash differs; " : "",
                                run.Output.c_str());
                    continue;
                }
                seconds[path.Name].push_back(run.Seconds);
                secondsInRound[path.Name][round] = run.Seconds;
                cpu[path.Name].push_back(run.CpuSeconds);
                rss[path.Name].push_back(run.PeakRssMiB);
            }
            std::fprintf(stderr, "  %lld MiB: round %d of %d done\n", static_cast<long long>(sizeMiB), round + 1,
                         ARounds);
        }
        std::filesystem::remove(onServer);
        std::filesystem::remove(onTlsServer);
        std::filesystem::remove(file);

        std::printf("Upload of %lld MiB (connect, login, CWD, STOR; MB = 10^6 bytes; x curl: to curl in the same mode,\n"
                    "over TLS to curl over TLS in passive mode; rounds: lowest-highest ratio within a round)\n",
                    static_cast<long long>(sizeMiB));
        std::printf("%-36s %9s %9s %7s %11s %9s %7s %11s\n", "path", "median s", "MB/s", "x curl", "rounds", "target",
                    "CPU s", "peak RSS");
        for (const TPath& path : Paths) {
            const std::vector<double>& times = seconds[path.Name];
            if (times.empty()) {
                std::printf("%-36s %9s\n", path.Name.c_str(), "failed");
                continue;
            }
            const double median = Median(times);
            const double curlMedian = path.Reference.empty() ? median : Median(seconds[path.Reference]);
            const double ratio = curlMedian > 0 ? median / curlMedian : 0;
            // The spread: the lowest and highest ratio to curl's time of the same round.
            const auto& reference = secondsInRound[path.Reference.empty() ? path.Name : path.Reference];
            double low = 0, high = 0;
            for (const auto& [round, time] : secondsInRound[path.Name]) {
                const auto other = reference.find(round);
                if (other == reference.end() || other->second <= 0) continue;
                const double r = time / other->second;
                low = low == 0 ? r : std::min(low, r);
                high = std::max(high, r);
            }
            char spread[32];
            std::snprintf(spread, sizeof spread, "%.2f-%.2f", low, high);
            const double peak = *std::max_element(rss[path.Name].begin(), rss[path.Name].end());
            worstRss[path.Name][sizeMiB] = peak;
            double target = path.Target;
            if (path.Mode == "defaults" && sizeMiB <= 8) target = 0.8;
            char targetText[32] = "-";
            if (target > 0)
                std::snprintf(targetText, sizeof targetText, "%s%.1f", ratio <= target ? "<=" : "MISS ", target);
            std::printf("%-36s %9.4f %9.1f %7.2f %11s %9s %7.3f %7.1f MiB\n", path.Name.c_str(), median,
                        static_cast<double>(sizeMiB << 20) / 1e6 / median, ratio, spread, targetText,
                        Median(cpu[path.Name]), peak);
        }
        std::printf("\n");
    }

    if (ASizesMiB.size() >= 2) {
        const std::int64_t small = ASizesMiB.front(), large = ASizesMiB.back();
        std::printf("Peak RSS, %lld MiB upload - %lld MiB upload (target < 4 MiB)\n", static_cast<long long>(large),
                    static_cast<long long>(small));
        for (const TPath& path : Paths) {
            auto& sizes = worstRss[path.Name];
            if (!sizes.count(small) || !sizes.count(large)) continue;
            const double delta = sizes[large] - sizes[small];
            std::printf("%-36s %+8.1f MiB %s\n", path.Name.c_str(), delta, delta < 4 ? "" : "MISS");
        }
        std::printf("\n");
    }
    std::printf("Hash check: %d uploads, %d failed\n\n", checked, failures);

    // The pump gaps, with the smallest file.
    const std::string file = work + "/gaps-" + std::to_string(ASizesMiB.front()) + "MiB.bin";
    MakeRandomFile(file, ASizesMiB.front() << 20);
    TRun gaps = RunPath({"/proc/self/exe", "--child", "gaps", "active", file, server.Host,
                            std::to_string(server.Port), server.User, server.Password});
    std::printf("Longest gap between two pump calls (window pump: IdleTimeOut 50 ms; target <= 60 ms)\n");
    std::printf("%-60s %9s  %s\n", "wait", "gap ms", "outcome");
    bool gapsSeen = false;
    std::size_t from = 0;
    while (from < gaps.Output.size()) {
        std::size_t to = gaps.Output.find('\n', from);
        if (to == std::string::npos) to = gaps.Output.size();
        const std::string line = gaps.Output.substr(from, to - from);
        from = to + 1;
        if (line.rfind("gap\t", 0) != 0) continue;
        const std::size_t a = line.find('\t', 4), b = line.find('\t', a + 1);
        const double gap = std::stod(line.substr(a + 1, b - a - 1));
        std::printf("%-60s %9.1f  %s%s\n", line.substr(4, a - 4).c_str(), gap, gap <= 60 ? "" : "MISS; ",
                    line.substr(b + 1).c_str());
        gapsSeen = true;
    }
    if (!gapsSeen) {
        std::printf("FAILED: %s\n", gaps.Output.c_str());
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace morva::bench

int main(int argc, char** argv) {
    using namespace morva::bench;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--child") return RunChild({args.begin() + 1, args.end()});

    std::vector<std::int64_t> sizes{8, 512};
    int rounds = 5;
    std::string dir = "/dev/shm";
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--sizes") {
            sizes.clear();
            std::size_t from = 0;
            while (from < args[i + 1].size()) {
                std::size_t to = args[i + 1].find(',', from);
                if (to == std::string::npos) to = args[i + 1].size();
                sizes.push_back(std::stoll(args[i + 1].substr(from, to - from)));
                from = to + 1;
            }
            std::sort(sizes.begin(), sizes.end());
        } else if (args[i] == "--rounds") {
            rounds = std::max(1, std::stoi(args[i + 1]));
        } else if (args[i] == "--dir") {
            dir = args[i + 1];
        } else {
            std::fprintf(stderr, "usage: %s [--sizes 8,512] [--rounds 5] [--dir /dev/shm]\n", argv[0]);
            return 2;
        }
    }
    if (args.size() % 2) {
        std::fprintf(stderr, "usage: %s [--sizes 8,512] [--rounds 5] [--dir /dev/shm]\n", argv[0]);
        return 2;
    }
    try {
        return RunBenchmark(sizes, rounds, dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}
