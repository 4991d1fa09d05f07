// The SFTP benchmark: uploads to the tests' sshd (OpenSSH, internal-sftp, a private
// configuration on a free loopback port; tests/fixtures/sftp_daemon.h) by our transfer layer
// and by the references, side by side in every round (the order reversed every other round):
//
//   one file of --size MiB (default 256):
//     OpenSSH sftp -b (put)          the reference
//     curl -T sftp://                Debian's curl (libssh2)
//     transfer layer, 1 session      TUploader on TSftpSession, in this process
//   --files COUNT of --file-size bytes (default 1000 of 10 kB), into an empty folder:
//     OpenSSH sftp -b (put dir/*)    one session, the reference
//     curl -T "{a,b,...}"            one connection
//     transfer layer, 1 session      each file after the other on one session
//     program, 4 sessions            morva-ftp --batch --mirror with [upload] connections=4
//
// Each path is timed from before its connect to after its last file, the login included:
// the references as processes of their own, the transfer layer in this process. Every
// uploaded file is compared with the local one. It prints each path's median, lowest and
// highest seconds, MB/s and the ratio of the medians to OpenSSH's; exits non-zero when an
// upload failed or arrived damaged.
//
//   morva_sftp_bench [--rounds 3] [--size 256] [--files 1000] [--file-size 10000] [--dir /dev/shm]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_process.h"
#include "fixtures/payload.h"
#include "fixtures/sftp_daemon.h"
#include "fixtures/temp_file.h"
#include "transfer/ftp_configuration.h"
#include "transfer/sftp_session.h"
#include "transfer/uploader.h"

namespace morva::bench {
namespace {

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

double SecondsSince(TClock::time_point AStart) { return std::chrono::duration<double>(TClock::now() - AStart).count(); }

struct TBench {
    int Rounds = 3;
    int SizeMiB = 256;
    int Files = 1000;
    std::size_t FileSize = 10000;
    std::string Dir = "/dev/shm";
};

// What a path does once: it uploads into ARemote (an empty folder of the account's) and
// returns its seconds, or throws.
using TPath = std::function<double(const std::string& ARemote)>;

std::vector<std::string> SshOptions(const test::TSftpDaemon& ADaemon) {
    return {"-F", "/dev/null", "-i", ADaemon.KeyFile(), "-o", "StrictHostKeyChecking=no", "-o",
            "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "BatchMode=yes", "-P",
            std::to_string(ADaemon.Port())};
}

double RunOrThrow(const std::vector<std::string>& AArgs) {
    const TProcessRun run = RunProcess(AArgs, 600);
    if (!run.Exited0) throw std::runtime_error(AArgs[0] + " failed: " + run.Output);
    return run.Seconds;
}

// OpenSSH's sftp with a batch of commands.
double Sftp(const test::TSftpDaemon& ADaemon, const std::string& ACommands, const fs::path& AWork) {
    const fs::path batch = AWork / "sftp.batch";
    std::ofstream(batch) << ACommands;
    std::vector<std::string> args{"sftp", "-q", "-b", batch.string()};
    for (const std::string& option : SshOptions(ADaemon)) args.push_back(option);
    args.push_back(std::string(test::TSftpDaemon::User) + "@127.0.0.1");
    return RunOrThrow(args);
}

// curl's SFTP upload of AFiles (one, or a brace list) into ARemote.
double Curl(const test::TSftpDaemon& ADaemon, const std::vector<std::string>& AFiles, const std::string& ARemote) {
    std::string files;
    for (const std::string& file : AFiles) files += (files.empty() ? "" : ",") + file;
    if (AFiles.size() > 1) files = "{" + files + "}";
    return RunOrThrow({"curl", "-s", "-S", "-k", "--key", ADaemon.KeyFile(), "--pubkey", ADaemon.KeyFile() + ".pub", "-T",
                       files, "sftp://" + std::string(test::TSftpDaemon::User) + "@127.0.0.1:" +
                                  std::to_string(ADaemon.Port()) + ARemote + "/"});
}

// Our transfer layer on one session: connect, log in, send the files one after another.
double Ours(const test::TSftpDaemon& ADaemon, const std::vector<std::string>& AFiles, const std::string& ARemote) {
    const TClock::time_point start = TClock::now();
    TUploader uploader(std::make_unique<TSftpSession>(TSessionLogEvent()));
    TFtpConfiguration configuration;
    configuration.Protocol = ptSftp;
    configuration.FtpServerHost = "127.0.0.1";
    configuration.Port = ADaemon.Port();
    configuration.FtpUserName = test::TSftpDaemon::User;
    configuration.KeyFile = ADaemon.KeyFile();
    configuration.HostKey = ADaemon.Fingerprint();
    configuration.RemoteDir = ARemote;
    configuration.Resume = false;
    uploader.Session().SetReadTimeout(30000);
    uploader.Connect(configuration, TConnectOptions());
    for (const std::string& file : AFiles) {
        const TUploadResult result = uploader.SendFile(file);
        if (result.Outcome != uoSent) throw std::runtime_error("our upload of " + file + " failed: " + result.ErrorText);
    }
    uploader.Session().Close();
    return SecondsSince(start);
}

// The program itself: a folder job over ASessions sessions.
double Program(const test::TSftpDaemon& ADaemon, const fs::path& ALocal, const std::string& ARemote, int ASessions,
               const fs::path& AWork) {
    const fs::path config = AWork / "morva-ftp.conf";
    std::ofstream(config) << "[server]\nprotocol=sftp\nhost=127.0.0.1\nport=" << ADaemon.Port() << "\nuser="
                          << test::TSftpDaemon::User << "\nremote_dir=" << ARemote
                          << "\n[upload]\nresume=off\nconnections=" << ASessions << "\n[sftp]\nhost_key="
                          << ADaemon.Fingerprint() << "\nkey_file=" << ADaemon.KeyFile() << "\n";
    return RunOrThrow({"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + AWork.string(), "LC_ALL=C.UTF-8",
                       MORVA_FTP_PROGRAM, "--config", config.string(), "--batch", "--mirror", ALocal.string()});
}

// An empty folder of the account's on the server.
std::string EmptyRemote(const test::TSftpDaemon& ADaemon, const std::string& AName) {
    const fs::path folder = fs::path(ADaemon.Root()) / AName;
    fs::remove_all(folder);
    fs::create_directory(folder);
    if (chown(folder.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown " + folder.string());
    return folder.string();
}

bool SameFiles(const fs::path& ALocal, const std::string& ARemote) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(ALocal)) {
        if (!entry.is_regular_file()) continue;
        ++count;
        if (test::FileContent((fs::path(ARemote) / entry.path().filename()).string()) != test::FileContent(entry.path().string()))
            return false;
    }
    std::size_t there = 0;
    for (const auto& entry : fs::directory_iterator(ARemote)) there += entry.is_regular_file();
    return count > 0 && there == count;
}

// Runs every path of the table once per round and prints the rows; false when one failed.
bool Table(const std::string& ATitle, const std::vector<std::pair<std::string, TPath>>& APaths, const TBench& ABench,
           const test::TSftpDaemon& ADaemon, const fs::path& ALocal, double ABytes) {
    std::map<std::string, std::vector<double>> seconds;
    bool ok = true;
    for (int round = 0; round < ABench.Rounds; ++round) {
        std::vector<std::size_t> order(APaths.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = round % 2 ? order.size() - 1 - i : i;
        for (const std::size_t index : order) {
            const auto& [name, path] = APaths[index];
            const std::string remote = EmptyRemote(ADaemon, "bench");
            try {
                const double time = path(remote);
                if (!SameFiles(ALocal, remote)) throw std::runtime_error("the files on the server differ");
                seconds[name].push_back(time);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "%s, %s: %s\n", ATitle.c_str(), name.c_str(), error.what());
                ok = false;
            }
        }
    }
    std::printf("\n%s, %d rounds (median, lowest, highest):\n", ATitle.c_str(), ABench.Rounds);
    std::printf("  %-32s %9s %9s %9s %10s %8s\n", "path", "median s", "low s", "high s", "MB/s", "ratio");
    const std::vector<double>& reference = seconds[APaths.front().first];
    const double referenceMedian = reference.empty() ? 0 : Median(reference);
    for (const auto& [name, path] : APaths) {
        const std::vector<double>& times = seconds[name];
        if (times.empty()) {
            std::printf("  %-32s failed\n", name.c_str());
            continue;
        }
        const double median = Median(times);
        std::printf("  %-32s %9.3f %9.3f %9.3f %10.1f %7.2fx\n", name.c_str(), median,
                    *std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end()),
                    ABytes / median / 1e6, referenceMedian > 0 ? median / referenceMedian : 0.0);
    }
    return ok;
}

int Run(const TBench& ABench) {
    test::TSftpDaemon daemon;
    const fs::path work = fs::path(ABench.Dir) / ("morva-sftp-bench-" + std::to_string(getpid()));
    fs::create_directories(work);
    bool ok = true;
    {
        // One large file.
        const fs::path local = work / "one";
        fs::create_directories(local);
        const std::string file = (local / "big.bin").string();
        {
            const std::string block = test::Payload(1 << 20, 7);
            std::ofstream out(file, std::ios::binary);
            for (int i = 0; i < ABench.SizeMiB; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        const std::vector<std::pair<std::string, TPath>> paths = {
            {"OpenSSH sftp", [&](const std::string& ARemote) { return Sftp(daemon, "put " + file + " " + ARemote + "/\n", work); }},
            {"curl sftp://", [&](const std::string& ARemote) { return Curl(daemon, {file}, ARemote); }},
            {"transfer layer, 1 session", [&](const std::string& ARemote) { return Ours(daemon, {file}, ARemote); }},
        };
        ok = Table(std::to_string(ABench.SizeMiB) + " MiB, one file", paths, ABench, daemon, local,
                   static_cast<double>(ABench.SizeMiB) * (1 << 20)) && ok;
        fs::remove_all(local);
    }
    {
        // Many small files.
        const fs::path local = work / "many";
        fs::create_directories(local);
        std::vector<std::string> files;
        for (int i = 0; i < ABench.Files; ++i) {
            files.push_back((local / ("f" + std::to_string(i) + ".html")).string());
            const std::string bytes = test::Payload(ABench.FileSize, static_cast<std::uint32_t>(i + 1));
            std::ofstream(files.back(), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        const std::vector<std::pair<std::string, TPath>> paths = {
            {"OpenSSH sftp", [&](const std::string& ARemote) {
                 return Sftp(daemon, "put " + local.string() + "/* " + ARemote + "/\n", work);
             }},
            {"curl sftp://", [&](const std::string& ARemote) { return Curl(daemon, files, ARemote); }},
            {"transfer layer, 1 session", [&](const std::string& ARemote) { return Ours(daemon, files, ARemote); }},
            {"program --mirror, 4 sessions", [&](const std::string& ARemote) {
                 return Program(daemon, local, ARemote, 4, work);
             }},
        };
        ok = Table(std::to_string(ABench.Files) + " files of " + std::to_string(ABench.FileSize) + " bytes", paths,
                   ABench, daemon, local, static_cast<double>(ABench.Files) * static_cast<double>(ABench.FileSize)) &&
             ok;
    }
    fs::remove_all(work);
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace morva::bench

int main(int argc, char** argv) {
    morva::bench::TBench bench;
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i + 1 < args.size() + 1 && i < args.size(); i += 2) {
        if (i + 1 >= args.size()) {
            std::fprintf(stderr, "usage: %s [--rounds 3] [--size 256] [--files 1000] [--file-size 10000] [--dir /dev/shm]\n",
                         argv[0]);
            return 2;
        }
        const std::string& value = args[i + 1];
        if (args[i] == "--rounds")
            bench.Rounds = std::stoi(value);
        else if (args[i] == "--size")
            bench.SizeMiB = std::stoi(value);
        else if (args[i] == "--files")
            bench.Files = std::stoi(value);
        else if (args[i] == "--file-size")
            bench.FileSize = std::stoul(value);
        else if (args[i] == "--dir")
            bench.Dir = value;
        else {
            std::fprintf(stderr, "usage: %s [--rounds 3] [--size 256] [--files 1000] [--file-size 10000] [--dir /dev/shm]\n",
                         argv[0]);
            return 2;
        }
    }
    try {
        return morva::bench::Run(bench);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sftp bench: %s\n", error.what());
        return 1;
    }
}
