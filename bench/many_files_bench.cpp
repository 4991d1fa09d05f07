// The many-files benchmark: a set of small files (1,000 of 10 kB, 100 of 1 MB by default)
// uploaded to a local pure-ftpd with its root on tmpfs by the transfer layer with 1, 2 and 4
// sessions, by the real window on the offscreen platform (the files handed over as the
// command line hands them), and by lftp (mput in one session, mirror -R -P 1 and -P 4) and
// curl (-T "{a,b,...}" over one connection), in passive and active mode.
//
// Every path runs as a process of its own and is timed from its start to its end, connect
// and login included; after each run every file is checked on the server. The table shows
// each path's median, the lowest and highest time of the rounds, milliseconds per file and
// the highest peak RSS of its process. A run over the limit is killed: a reference's shows as
// such (curl 7.88 in passive mode may wait on its own one-second timer before a data
// connection), ours counts as failed.
//
//   morva_many_files_bench [--sets 1000x10k,100x1M] [--rounds 5] [--dir /dev/shm] [--limit 60]
//                          [--tools layer,window,lftp-mput,lftp-mirror,curl]
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/principal.h"
#include "bench_process.h"
#include "app/qt_application.h"
#include "fixtures/ftp_daemon.h"
#include "transfer/ftp_session.h"
#include "transfer/upload_pool.h"

namespace morva::bench {
namespace {

// Both places that build one fill it by position, so the order of the fields matters.
struct TServer {
    std::string Host;
    int Port = 0;
    std::string User;
    std::string Password;
};

// ---------------------------------------------------------------------------------------
// Child side: one job, exit status 0 when every file was reported sent.

// The files of a folder, sorted.
std::vector<std::string> FilesIn(const std::string& AFolder) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(AFolder))
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    // A directory iterator gives its entries in no fixed order. Sorting makes each path that takes
    // its list from here send the files in the same order in each round.
    std::sort(files.begin(), files.end());
    return files;
}

// Puts the account into the environment of this child process only. The window branch of RunChild
// passes the account on in no other way, so this has to run before the window is built.
void SetAccount(const TServer& AServer, int AConnections) {
    setenv("MORVA_FTP_CONFIG", "/nonexistent/morva-ftp.conf", 1);
    setenv("MORVA_FTP_HOST", AServer.Host.c_str(), 1);
    setenv("MORVA_FTP_PORT", std::to_string(AServer.Port).c_str(), 1);
    setenv("MORVA_FTP_USER", AServer.User.c_str(), 1);
    setenv("MORVA_FTP_PASSWORD", AServer.Password.c_str(), 1);
    setenv("MORVA_FTP_CONNECTIONS", std::to_string(AConnections).c_str(), 1);
    // A child inherits the variables of the shell that started the benchmark. These are cleared so
    // that the user's own settings don't change what is measured.
    for (const char* name : {"MORVA_FTP_REMOTE_DIR", "MORVA_FTP_PROXY_TYPE", "MORVA_FTP_VERIFY", "MORVA_FTP_RESUME",
                             "MORVA_FTP_TLS", "XDG_STATE_HOME"})
        unsetenv(name);
    setenv("HOME", "/nonexistent", 1);  // no resume records
}

// The application object of a program without a window: nothing to pump, nothing to show.
class TPlainApplication : public TApplication {
public:
    // Registers itself for as long as it lives. RunChild declares it first in the layer branch, so
    // it is destroyed last, after the pool, the uploader and the component.
    TPlainApplication() { SetApplication(this); }
    ~TPlainApplication() override { SetApplication(nullptr); }
    bool HasPendingMessage() override { return false; }
    void Terminate() override { FTerminated = true; }
    bool Terminated() const override { return FTerminated; }
    // Printed instead of shown, because the parent collects standard output and quotes it when the
    // run fails.
    void MessageBox(const std::string& AText, const std::string&, TMessageBoxIcon) override {
        std::printf("box %s\n", AText.c_str());
    }
    void ShowException(const std::exception& AError) override { std::printf("error %s\n", AError.what()); }
    // The function is dropped, not queued: whatever is posted through here never runs in layer
    // mode.
    void CallLater(int, std::function<void()>) override {}  // nothing is aborted here

protected:
    void DoProcessMessages() override {}
    void DoProcessOneMessage() override {}

private:
    bool FTerminated = false;
};

// Sends all files of AFolder in one of the two modes and turns the outcome into the exit status,
// which is how the parent learns whether the program itself believes it succeeded. The parent then
// compares the contents on its own.
int RunChild(const std::string& AMode, bool APassive, int AConnections, const std::string& AFolder,
             const TServer& AServer) {
    const std::vector<std::string> files = FilesIn(AFolder);
    SetAccount(AServer, AConnections);
    // No file count equals -1, so a branch that leaves without setting this ends with status 1.
    int sent = -1;
    if (AMode == "layer") {
        // The transfer layer with the component's class defaults: no window, no Qt, no pump.
        TPlainApplication application;
        // The order of these declarations counts: locals are destroyed in reverse, so the pool
        // goes first, then the uploader that it refers to, and the owner of the FTP component
        // after both.
        TComponent owner(nullptr);
        auto* ftp = TComponent::Create<TIdFTP>(&owner);
        TUploader uploader(std::make_unique<TFtpSession>(*ftp));
        TUploadPool pool(uploader);
        TFtpConfiguration config;
        config.FtpServerHost = AServer.Host;
        config.Port = AServer.Port;
        config.FtpUserName = AServer.User;
        config.FtpPassword = AServer.Password;
        TConnectOptions options;
        options.Passive = APassive;
        // The handler holds references to config and options, so both must be filled in and alive
        // while the pool runs. Connecting happens inside the timed process, as it does for the
        // other tools.
        uploader.OnConnectNeeded = [&](TUploader*) { uploader.Connect(config, options); };
        pool.SetConnections(AConnections);
        (void)pool.Add(files);
        try {
            const TQueueResult result = pool.Run();
            // An incomplete result is turned into -1, whatever it sent, and the counts go to the
            // output: with 998 of 1000 files sent the line starts "error 998 of 1000 sent".
            sent = result.Complete() ? result.Sent : -1;
            if (sent < 0)
                std::printf("error %d of %d sent; %s\n", result.Sent, result.Total,
                            result.Last ? result.Last->ErrorText.c_str() : "");
        } catch (const std::exception& error) {
            std::printf("error %s\n", error.what());
        }
    } else if (AMode == "window") {
        // The real window, shown offscreen, given the files as the command line gives them.
        int argc = 1;
        // A writable array, because argv takes char* and not a literal. QApplication keeps
        // references to argc and argv, so they must live as long as it does.
        char name[] = "morva-bench";
        char* argv[] = {name, nullptr};
        // Qt picks its platform when QApplication is constructed, so this has to come before it.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication qt(argc, argv);
        TQtApplication application("MORVA FTP");
        std::vector<std::string> boxes;
        // A message box is the sign that the job is over: its text is kept and the event loop
        // ends, whether it tells of success or of an error. Nobody is there to answer a real one.
        application.OnMessageBox = [&](const std::string& AText, const std::string&, TMessageBoxIcon) {
            boxes.push_back(AText);
            QApplication::quit();
        };
        TFrmPrincipal window;
        window.ChkBxConexaoPassiva->setChecked(APassive);
        window.show();
        QStringList paths;
        for (const std::string& file : files) paths << QString::fromStdString(file);
        window.UploadFiles(paths);
        // Returns once a box has called quit(). A window that shows none stays here until the
        // parent's time limit kills the process.
        QApplication::exec();
        const std::string expected = std::to_string(files.size()) + " arquivos transmitidos com sucesso!";
        // Success is exactly one box with exactly this text, for 1000 files "1000 arquivos
        // transmitidos com sucesso!". If the window's message is reworded, this text must change
        // with it, or each window run counts as failed.
        if (boxes.size() == 1 && boxes.front() == expected) sent = static_cast<int>(files.size());
        if (sent < 0 && !boxes.empty()) std::printf("error %s\n", boxes.front().c_str());
    } else {
        std::printf("error unknown mode %s\n", AMode.c_str());
        return 1;
    }
    return sent == static_cast<int>(files.size()) ? 0 : 1;
}

// ---------------------------------------------------------------------------------------
// Parent side.

struct TPath {
    // Also the key under which RunBenchmark collects times, memory and timeouts, so two paths must
    // not share a name.
    std::string Name;
    std::string Tool;  // layer, window, lftp-mput, lftp-mirror, curl
    // The -P value for lftp mirror and the number of sessions for our own paths. The commands for
    // lftp mput and curl don't use it.
    int Connections;
    bool Passive;
    // Decides what a run over the limit means: a note in the table for a foreign tool, a failure
    // for ours.
    bool Reference() const { return Tool != "layer" && Tool != "window"; }
};

// Nine paths for each of the two modes, 18 in all: four by foreign tools, three of the transfer
// layer and two of the window. The table keeps this order.
std::vector<TPath> Paths() {
    std::vector<TPath> paths;
    for (bool passive : {true, false}) {
        const std::string mode = passive ? ", passive" : ", active";
        paths.push_back({"lftp mput" + mode, "lftp-mput", 1, passive});
        paths.push_back({"lftp mirror -R -P 1" + mode, "lftp-mirror", 1, passive});
        paths.push_back({"lftp mirror -R -P 4" + mode, "lftp-mirror", 4, passive});
        paths.push_back({"curl -T {...}" + mode, "curl", 1, passive});
        for (int connections : {1, 2, 4})
            paths.push_back({"transfer layer, " + std::to_string(connections) + " conn" + mode, "layer", connections,
                             passive});
        for (int connections : {1, 2})
            paths.push_back({"window offscreen, " + std::to_string(connections) + " conn" + mode, "window",
                             connections, passive});
    }
    return paths;
}

std::vector<std::string> CommandOf(const TPath& APath, const std::string& AFolder, const TServer& AServer) {
    const std::string url = "ftp://" + AServer.Host + ":" + std::to_string(AServer.Port);
    // lftp wants the user and the password joined by a comma, curl by a colon.
    const std::string login = AServer.User + "," + AServer.Password;
    const std::string passive = std::string("set ftp:passive-mode ") + (APath.Passive ? "on" : "off") + "; ";
    // With cmd:fail-exit lftp stops at the first command that fails. Otherwise a failed cd would
    // be followed by an mput into the wrong remote folder.
    if (APath.Tool == "lftp-mput")
        return {"lftp", "-u", login, "-e",
                passive + "set cmd:fail-exit yes; cd /httpdocs; lcd " + AFolder + "; mput *; quit", url};
    if (APath.Tool == "lftp-mirror")
        return {"lftp", "-u", login, "-e",
                passive + "set cmd:fail-exit yes; mirror -R -P " + std::to_string(APath.Connections) + " " + AFolder +
                    " /httpdocs; quit",
                url};
    if (APath.Tool == "curl") {
        // curl expands "{/d/a,/d/b}" itself and uploads both files in one process, so the paths
        // must not contain commas or braces. The whole list is a single argument, which Linux
        // limits to 128 KiB: at about 46 bytes a path, 1000 files take some 46,000.
        std::string names;
        for (const std::string& file : FilesIn(AFolder)) names += (names.empty() ? "" : ",") + file;
        std::vector<std::string> args{"curl", "-sS", "-T", "{" + names + "}", "--user",
                                      AServer.User + ":" + AServer.Password};
        if (APath.Passive)
            args.push_back("--ftp-pasv");
        else
            args.insert(args.end(), {"-P", "-"});
        // The slash at the end makes curl add each local file's name to the URL.
        args.push_back(url + "/httpdocs/");
        return args;
    }
    // The link leads to the running program, so the child is this same binary wherever it was
    // started from. The order of the arguments must match the indices that main reads after
    // "--child".
    return {"/proc/self/exe", "--child", APath.Tool, APath.Passive ? "passive" : "active",
            std::to_string(APath.Connections), AFolder, AServer.Host, std::to_string(AServer.Port), AServer.User,
            AServer.Password};
}

// Fills a file with bytes of its own (the seed), so that a file sent under another's name shows.
void MakeFile(const std::string& APath, std::size_t ASize, std::uint64_t ASeed) {
    std::string bytes(ASize, '\0');
    // The steps below would keep a zero state at zero for good. The multiplier is odd, so
    // different seeds give different states, and only one of the 2^64 seeds gives zero.
    std::uint64_t state = 0x9E3779B97F4A7C15ull ^ (ASeed * 0xFF51AFD7ED558CCDull);
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state);
    }
    std::FILE* file = std::fopen(APath.c_str(), "wb");
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
        throw std::runtime_error("cannot write " + APath);
    std::fclose(file);
}

// Reads the whole file into memory. One that can't be opened comes back empty, so a file missing
// on the server differs from an original of at least one byte.
std::string Content(const std::string& APath) {
    std::string content;
    std::FILE* file = std::fopen(APath.c_str(), "rb");
    if (!file) return content;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
    std::fclose(file);
    return content;
}

struct TSet {
    int Count;
    std::size_t Size;
    // The text as given on the command line, used in messages and as the name of the set's folder.
    std::string Label;
};

// For each set it makes the files, runs the paths round by round, compares what arrived and prints
// a table. The result is 0 only if no run failed; a foreign tool's timeouts don't count as
// failures.
int RunBenchmark(const std::vector<TSet>& ASets, const std::vector<std::string>& ATools, int ARounds,
                 double ALimitSeconds, const std::string& ADir) {
    const std::string work = ADir + "/morva-many-" + std::to_string(getpid());
    std::filesystem::create_directories(work);
    struct TCleanup {
        std::string Dir;
        // Runs on an exception too, so the files don't stay behind in ADir. The overload with an
        // error code is used because a destructor must not throw.
        ~TCleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(Dir, ignored);
        }
    } cleanup{work};
    test::TFtpDaemon daemon({}, ADir);
    const TServer server{daemon.Host(), daemon.Port(), daemon.User(), daemon.Password()};
    std::printf("pure-ftpd on %s:%d, root %s; files in %s; %d rounds\n\n", server.Host.c_str(), server.Port,
                daemon.Root().c_str(), work.c_str(), ARounds);
    int failures = 0;
    std::vector<TPath> paths = Paths();
    // An empty list keeps all paths. The filter goes by tool, so "curl" keeps its passive and its
    // active row, and a name that matches no tool selects nothing.
    if (!ATools.empty())
        std::erase_if(paths, [&](const TPath& APath) {
            return std::find(ATools.begin(), ATools.end(), APath.Tool) == ATools.end();
        });
    for (const TSet& set : ASets) {
        const std::string folder = work + "/" + set.Label;
        std::filesystem::create_directories(folder);
        std::vector<std::string> names;
        for (int i = 0; i < set.Count; ++i) {
            char name[32];
            // The fixed width makes the sorted order the numeric one: 7 gives f00007.bin, which
            // comes before f00010.bin.
            std::snprintf(name, sizeof name, "f%05d.bin", i);
            names.emplace_back(name);
            MakeFile(folder + "/" + name, set.Size, static_cast<std::uint64_t>(i + 1));
        }
        std::map<std::string, std::vector<double>> seconds;
        std::map<std::string, double> peakRss;
        std::map<std::string, int> timedOut;
        for (int round = 0; round < ARounds; ++round) {
            std::vector<TPath> order = paths;
            // Odd rounds run backwards, so that a path doesn't always follow the same neighbour
            // and inherit its effects.
            if (round % 2) std::reverse(order.begin(), order.end());
            for (const TPath& path : order) {
                // A file left from the previous run would pass the comparison even if this run
                // sent nothing, and lftp mirror could skip it as already there. Removing a file
                // that doesn't exist is not an error.
                for (const std::string& name : names) std::filesystem::remove(daemon.PathOnServer("/httpdocs/" + name));
                const TProcessRun run = RunProcess(CommandOf(path, folder, server), ALimitSeconds);
                // A killed client's session may still be writing: the next run starts after it.
                if (!WaitForNoSessions(server.Port)) std::printf("note: a session of %s outlived it\n", path.Name.c_str());
                // Such a run adds no time and its files aren't compared, so the median comes from
                // the remaining rounds alone.
                if (run.TimedOut && path.Reference()) {
                    ++timedOut[path.Name];
                    continue;
                }
                int wrong = 0;
                for (const std::string& name : names)
                    wrong += Content(daemon.PathOnServer("/httpdocs/" + name)) != Content(folder + "/" + name);
                // Both tests are needed: a program can report success although a file arrived
                // damaged, or report failure although each file is right. Only runs that pass both
                // enter the table.
                if (!run.Exited0 || wrong) {
                    ++failures;
                    std::printf("FAILED %s, %s, round %d: %s, %d files wrong; %s\n", path.Name.c_str(),
                                set.Label.c_str(), round + 1,
                                run.TimedOut ? "over the limit" : run.Exited0 ? "reported sent" : "reported failed",
                                wrong, run.Output.substr(0, 500).c_str());
                    continue;
                }
                seconds[path.Name].push_back(run.Seconds);
                peakRss[path.Name] = std::max(peakRss[path.Name], run.PeakRssMiB);
            }
            // Progress goes to standard error, so redirected standard output holds just the
            // results.
            std::fprintf(stderr, "  %s: round %d of %d done\n", set.Label.c_str(), round + 1, ARounds);
        }
        std::printf("%d files of %zu bytes (process start to end, connect and login included)\n", set.Count, set.Size);
        std::printf("%-38s %9s %17s %10s %12s\n", "path", "median s", "lowest-highest s", "ms/file", "peak RSS");
        for (const TPath& path : paths) {
            const std::vector<double>& times = seconds[path.Name];
            // A path can have this line and a normal row: with 2 of 5 rounds over the limit, the
            // row shows the other three if they passed.
            if (timedOut[path.Name] > 0)
                std::printf("%-38s %d of %d rounds over the %.0f s limit\n", path.Name.c_str(), timedOut[path.Name],
                            ARounds, ALimitSeconds);
            if (times.empty()) {
                if (timedOut[path.Name] == 0) std::printf("%-38s %9s\n", path.Name.c_str(), "failed");
                continue;
            }
            // The check above guarantees at least one time; with none, both iterators would be the
            // end and could not be dereferenced.
            const auto [low, high] = std::minmax_element(times.begin(), times.end());
            char spread[40];
            std::snprintf(spread, sizeof spread, "%.3f-%.3f", *low, *high);
            const double median = Median(times);
            std::printf("%-38s %9.3f %17s %10.2f %8.1f MiB\n", path.Name.c_str(), median, spread,
                        median * 1000 / set.Count, peakRss[path.Name]);
        }
        std::printf("\n");
        // Frees the space before the next set is written; with the default /dev/shm these files
        // occupy memory.
        std::filesystem::remove_all(folder);
    }
    std::printf("Content check: %d failed runs\n", failures);
    return failures == 0 ? 0 : 1;
}

// "1000x10k" -> 1000 files of 10,000 bytes; "100x1M" -> 100 of 1,000,000.
TSet ParseSet(const std::string& AText) {
    const std::size_t x = AText.find('x');
    if (x == std::string::npos) throw std::runtime_error("a set is COUNTxSIZE: " + AText);
    std::string size = AText.substr(x + 1);
    // Without a suffix the number is in bytes: "5x300" means five files of 300. A count or size
    // that doesn't start with a number makes the conversion throw, which main reports.
    std::size_t unit = 1;
    if (!size.empty() && (size.back() == 'k' || size.back() == 'M')) {
        unit = size.back() == 'k' ? 1000 : 1000000;
        size.pop_back();
    }
    return {std::stoi(AText.substr(0, x)), static_cast<std::size_t>(std::stoull(size)) * unit, AText};
}

}  // namespace
}  // namespace morva::bench

int main(int argc, char** argv) {
    using namespace morva::bench;
    std::vector<std::string> args(argv + 1, argv + argc);
    // Comes before the options are parsed, because a child's arguments are positional and not name
    // and value pairs.
    if (!args.empty() && args[0] == "--child") {
        // --child MODE PASSIVE CONNECTIONS FOLDER HOST PORT USER PASSWORD
        const TServer server{args.at(5), std::stoi(args.at(6)), args.at(7), args.at(8)};
        return RunChild(args.at(1), args.at(2) == "passive", std::stoi(args.at(3)), args.at(4), server);
    }
    std::vector<TSet> sets;
    int rounds = 5;
    std::string dir = "/dev/shm";
    std::vector<std::string> tools;
    double limit = 60;
    const char* usage =
        "usage: %s [--sets 1000x10k,100x1M] [--rounds 5] [--dir /dev/shm] [--limit 60]\n"
        "          [--tools layer,window,lftp-mput,lftp-mirror,curl]\n";
    // Options come in pairs, so an odd number of arguments means that a value or a name is
    // missing.
    if (args.size() % 2) {
        std::fprintf(stderr, usage, argv[0]);
        return 2;
    }
    // "a,b,c" -> {"a", "b", "c"}
    auto split = [](const std::string& AText) {
        std::vector<std::string> items;
        for (std::size_t from = 0; from < AText.size();) {
            std::size_t to = AText.find(',', from);
            if (to == std::string::npos) to = AText.size();
            items.push_back(AText.substr(from, to - from));
            // Steps over the comma. "a," gives just "a", while "a,,b" gives an empty item in the
            // middle.
            from = to + 1;
        }
        return items;
    };
    try {
        for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
            if (args[i] == "--sets") {
                // Sets add up when the option is repeated, whereas a second --tools replaces the
                // first.
                for (const std::string& set : split(args[i + 1])) sets.push_back(ParseSet(set));
            } else if (args[i] == "--tools") {
                tools = split(args[i + 1]);
            } else if (args[i] == "--limit") {
                limit = std::stod(args[i + 1]);
            } else if (args[i] == "--rounds") {
                // Zero or a negative number becomes one round.
                rounds = std::max(1, std::stoi(args[i + 1]));
            } else if (args[i] == "--dir") {
                dir = args[i + 1];
            } else {
                std::fprintf(stderr, usage, argv[0]);
                return 2;
            }
        }
        // The defaults apply only when no set was given, so naming one replaces both.
        if (sets.empty()) sets = {ParseSet("1000x10k"), ParseSet("100x1M")};
        return RunBenchmark(sets, tools, rounds, limit, dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}
