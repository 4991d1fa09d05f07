// The folder-publish benchmark: a tree of 1,000 files (10 MiB in all, 3 levels of folders)
// published to a local pure-ftpd whose root is on tmpfs, by our publisher (transfer layer,
// one session, no window) and by lftp's "mirror -R" (one connection), side by side, in
// passive and active mode: the first run into an empty folder, and a second run with nothing
// changed. Each round starts from empty folders; after every run the server's tree is
// compared with the local one byte for byte.
//
//   morva_publish_bench [--rounds 5] [--dir /dev/shm]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_process.h"
#include "fixtures/ftp_daemon.h"
#include "fixtures/payload.h"
#include "fixtures/temp_file.h"
#include "ftp/ftp_client.h"
#include "platform/component.h"
#include "transfer/publisher.h"
#include "transfer/ftp_session.h"
#include "transfer/uploader.h"

namespace morva::bench {
namespace {

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

// The steady clock cannot jump when the system time is adjusted, so differences between two
// readings stay valid.
double SecondsSince(TClock::time_point AStart) { return std::chrono::duration<double>(TClock::now() - AStart).count(); }

// 10 folders of 10 folders, each of the 100 with 10 files: 1,000 files of sizes spread
// around 10 KiB, 10 MiB in all.
void MakeTree(const fs::path& ARoot) {
    // Counts through all the folders without a reset, from 0 to 999, so size and content depend on
    // the file's place in the whole tree.
    int index = 0;
    for (int a = 0; a < 10; ++a) {
        for (int b = 0; b < 10; ++b) {
            const fs::path folder = ARoot / ("d" + std::to_string(a)) / ("e" + std::to_string(b));
            fs::create_directories(folder);
            for (int c = 0; c < 10; ++c, ++index) {
                // The remainder lies in 0 to 2000, which gives sizes from 9485 to 11485 bytes.
                // Index 0 gives 9485; index 1 gives 7919 % 2001 = 1916, so 11401. The 1000 is
                // subtracted last because the arithmetic is unsigned and must not drop below zero.
                const std::size_t size = 10485 + static_cast<std::size_t>((index * 7919) % 2001) - 1000;
                const std::string bytes = test::Payload(size, static_cast<std::uint32_t>(index + 1));
                // The stream is a temporary, closed at the end of the statement, so the bytes are
                // written out before Tree reads the file back.
                std::ofstream(folder / ("f" + std::to_string(c) + ".html"), std::ios::binary)
                    .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            }
        }
    }
}

// Maps each path relative to ARoot to the file's content, or to "/" for a folder. Relative keys
// let the local and the server's tree be compared with ==, which catches missing, extra and
// changed files as well as missing folders; the map's sorting makes the directory's order
// irrelevant. The full content of the tree is held in memory.
std::map<std::string, std::string> Tree(const fs::path& ARoot) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(ARoot))
        tree[fs::relative(entry.path(), ARoot).string()] = entry.is_directory() ? "/" : test::FileContent(entry.path());
    return tree;
}

// Our publisher on one session: connect, plan, run, quit. Throws when the job fails.
double PublishOurs(const test::TFtpDaemon& ADaemon, const fs::path& ALocal, bool APassive) {
    const TClock::time_point start = TClock::now();
    // Declared before the uploader, so that the session, which refers to *ftp, is destroyed before
    // the owner.
    TComponent owner(nullptr);
    TIdFTP* ftp = TComponent::Create<TIdFTP>(&owner);
    TUploader uploader(std::make_unique<TFtpSession>(*ftp));
    TFtpConfiguration configuration;
    configuration.FtpServerHost = ADaemon.Host();
    configuration.Port = ADaemon.Port();
    configuration.FtpUserName = ADaemon.User();
    configuration.FtpPassword = ADaemon.Password();
    // The parent of the target: the local folder is called "site", and RunBenchmark looks for the
    // result in /httpdocs/site.
    configuration.RemoteDir = "/httpdocs";
    configuration.Resume = false;
    TConnectOptions options;
    options.Passive = APassive;
    uploader.Connect(configuration, options);
    TPublisher publisher(uploader);
    // Planning happens inside the timed span, so the second run's time includes finding out that
    // nothing changed.
    const TPublishResult result = publisher.Run(publisher.MakePlan(ALocal.string(), TPublishOptions{}));
    if (!result.Complete()) throw std::runtime_error("publish failed: " + result.ErrorText);
    ftp->CloseConnection();
    return SecondsSince(start);
}

// Runs lftp as a process of its own and returns the time RunProcess measured. A retry limit of 1
// makes a failing operation end instead of being repeated, and the final quit ends lftp after the
// mirror.
double MirrorWithLftp(const test::TFtpDaemon& ADaemon, const fs::path& ALocal, const std::string& ARemote,
                      bool APassive) {
    const std::string script = std::string("set ftp:ssl-allow no; set net:max-retries 1; set ftp:passive-mode ") +
                               (APassive ? "on" : "off") + "; mirror -R " + ALocal.string() + " " + ARemote + "; quit";
    const std::vector<std::string> args = {
        "lftp", "-u",          ADaemon.User() + "," + ADaemon.Password(), "-p", std::to_string(ADaemon.Port()), "-e",
        script, ADaemon.Host()};
    const TProcessRun run = RunProcess(args);
    // Only the first 500 characters of the output go into the message, since a mirror can report a
    // lot.
    if (!run.Exited0) throw std::runtime_error("lftp failed: " + run.Output.substr(0, 500));
    return run.Seconds;
}

int RunBenchmark(int ARounds, const std::string& ADir) {
    const fs::path work = fs::path(ADir) / ("morva-publish-bench-" + std::to_string(getpid()));
    fs::create_directories(work);
    const fs::path local = work / "site";
    MakeTree(local);
    // Taken once, since the local tree stays the same for all rounds; every server tree is
    // compared with this copy.
    const std::map<std::string, std::string> expected = Tree(local);
    int failures = 0;
    {
        // The inner block ends the daemon's life before the work folder, which holds its files, is
        // removed below.
        test::TFtpDaemon daemon({}, work.string());
        // per path and mode: first-run and second-run times
        std::map<std::string, std::vector<double>> first, second;
        for (int round = 0; round < ARounds; ++round) {
            for (const bool passive : {true, false}) {
                const std::string mode = passive ? "passive" : "active";
                for (const std::string path : {"morva", "lftp"}) {
                    const std::string key = path + " " + mode;
                    const std::string remote = path == "morva" ? "/httpdocs/site" : "/httpdocs/site-lftp";
                    std::error_code error;
                    // Only the folder of the path about to run is emptied, once before its two
                    // runs, so run 0 starts from nothing and run 1 finds what run 0 left. The
                    // error code keeps a failed removal from throwing.
                    fs::remove_all(daemon.PathOnServer(remote), error);
                    for (int run = 0; run < 2; ++run) {
                        // Caught per run, so one failure is counted and the remaining runs still
                        // take place.
                        try {
                            const double seconds = path == "morva" ? PublishOurs(daemon, local, passive)
                                                                   : MirrorWithLftp(daemon, local, remote, passive);
                            (run == 0 ? first : second)[key].push_back(seconds);
                            // Compared after the time was taken, so reading both trees back does
                            // not count.
                            if (Tree(daemon.PathOnServer(remote)) != expected) {
                                std::printf("FAILED: %s run %d: the server's tree differs\n", key.c_str(), run + 1);
                                ++failures;
                            }
                        } catch (const std::exception& e) {
                            std::printf("FAILED: %s run %d: %s\n", key.c_str(), run + 1, e.what());
                            ++failures;
                        }
                    }
                }
            }
        }
        std::printf("\nPublish a tree of 1,000 files (10 MiB, 3 levels), one connection, %d round(s), median seconds\n",
                    ARounds);
        std::printf("%-16s %10s %10s %10s %10s\n", "path", "first", "x lftp", "second", "x lftp");
        for (const char* mode : {"passive", "active"}) {
            // Ratios are against lftp in the same mode: with medians of 0.5 s for ours and 1.0 s
            // for lftp the column shows 0.50, and lftp's own row shows 1.00.
            const std::string reference = std::string("lftp ") + mode;
            for (const char* path : {"morva", "lftp"}) {
                const std::string key = std::string(path) + " " + mode;
                // Indexing creates an empty list for a key that has no times. Without this check
                // Median would be given an empty list; when lftp has no times in a mode, both rows
                // of that mode are left out.
                if (first[key].empty() || second[key].empty() || first[reference].empty() || second[reference].empty())
                    continue;
                const double one = Median(first[key]), two = Median(second[key]);
                std::printf("%-16s %10.3f %10.2f %10.3f %10.2f\n", key.c_str(), one, one / Median(first[reference]),
                            two, two / Median(second[reference]));
            }
        }
    }
    // With the error code, a failed cleanup does not replace the benchmark's result by an
    // exception.
    std::error_code error;
    fs::remove_all(work, error);
    return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace morva::bench

int main(int argc, char** argv) {
    using namespace morva::bench;
    std::vector<std::string> args(argv + 1, argv + argc);
    int rounds = 5;
    std::string dir = "/dev/shm";
    // Reads option and value in pairs and stops before a lone last word: "--rounds 3 --dir"
    // handles one pair, and the odd count of 3 then leads to the usage text.
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--rounds") {
            // Zero and negative counts become 1, so there is at least one round.
            rounds = std::max(1, std::stoi(args[i + 1]));
        } else if (args[i] == "--dir") {
            dir = args[i + 1];
        } else {
            args.push_back("");  // odd: usage
            break;
        }
    }
    if (args.size() % 2) {
        std::fprintf(stderr, "usage: %s [--rounds 5] [--dir /dev/shm]\n", argv[0]);
        return 2;
    }
    // Catches what ends the benchmark as a whole, such as a work folder that cannot be created.
    // The exit status is then 1, the same as for counted failures, while 2 stands for wrong usage.
    try {
        return RunBenchmark(rounds, dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}
