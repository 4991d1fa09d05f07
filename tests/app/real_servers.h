// Batch runs of the program against the real servers of fixtures/real_ftp_servers.h: the
// account in a configuration file of a temporary home, and back-to-back --mirror runs that
// change a few local files each time.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QProcess>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/batch_program.h"
#include "fixtures/payload.h"
#include "fixtures/real_ftp_servers.h"
#include "fixtures/temp_file.h"

namespace morva::test {

class TBatchOnRealServer {
public:
    explicit TBatchOnRealServer(std::unique_ptr<TRealFtpServer> AServer)
        : Server(std::move(AServer)), Config(Home.Path() + "/morva-ftp.conf") {}

    // The account with ARemoteDir as its folder; AExtra is added to the [server] section.
    void WriteConfig(const std::string& ARemoteDir, const std::string& AExtra = "") const {
        WriteFile(Config, "[server]\nhost=" + Server->Host() + "\nport=" + std::to_string(Server->Port()) +
                              "\nuser=" + Server->User() + "\npassword=" + Server->Password() +
                              "\nremote_dir=" + ARemoteDir + "\n" + AExtra);
        ASSERT_EQ(chmod(Config.c_str(), 0600), 0);
    }

    TProgramRun Run(const QStringList& AArguments, int ALimitMs = 60000) const {
        QProcess program;
        StartProgram(program, Config, Home.Path(), AArguments, QString::fromStdString(Local.Path()), QString(),
                     Variables);
        return FinishProgram(program, ALimitMs);
    }

    std::unique_ptr<TRealFtpServer> Server;
    TTempFolder Home;
    TTempFolder Local;  // the runs' working folder
    std::string Config;
    std::map<std::string, std::string> Variables;  // set in the program's environment
};

// A site of a few hundred small files in nested folders, as a tree (batch_program.h).
inline TTree ManySmallFiles() {
    TTree tree;
    for (int folder = 0; folder < 8; ++folder) {
        const std::string name = "pasta" + std::to_string(folder) + "/";
        tree[name] = "";
        tree[name + "sub/"] = "";
        for (int file = 0; file < 40; ++file) {
            const std::string path = name + (file % 2 ? "sub/" : "") + "arquivo" + std::to_string(file) + ".html";
            const auto seed = static_cast<std::uint32_t>(folder * 100 + file);
            tree[path] = Payload(200 + static_cast<std::size_t>(seed % 37) * 97, seed);
        }
    }
    tree["index.html"] = "<h1>inicio</h1>";
    return tree;
}

// ARuns runs of "--batch --mirror site" into ARemoteDir, the first one sending the whole
// site and each further one after three changed files and a new one; each run must end (past
// ALimitMs it is killed), with 0 and the server's folder equal to the local site. Each run's
// time is printed. With AStopAtFailure the runs end at the first one that fails; else all of
// them run and the failed ones are counted. How many ended well.
inline int MirrorRunsEnd(TBatchOnRealServer& ABatch, const std::string& ARemoteDir, int ARuns, int ALimitMs,
                         bool AStopAtFailure) {
    const std::string site = ABatch.Local.Path() + "/site";
    TTree tree = ManySmallFiles();
    WriteTree(site, tree);
    int ended = 0;
    for (int run = 1; run <= ARuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        if (run > 1) {
            for (int change = 0; change < 3; ++change) {
                const std::string path = "pasta" + std::to_string((run + change) % 8) + "/arquivo" +
                                         std::to_string((run * 7 + change) % 40 / 2 * 2) + ".html";
                tree[path] = Payload(tree[path].size() + 1 + static_cast<std::size_t>(run),
                                     static_cast<std::uint32_t>(1000 * run + change));
            }
            tree["novos/"] = "";
            tree["novos/rodada" + std::to_string(run) + ".txt"] = "rodada " + std::to_string(run);
            WriteTree(site, tree);
        }
        const TProgramRun result = ABatch.Run({"--batch", "--mirror", "site"}, ALimitMs);
        std::printf("run %d: %.2f s, exit %d\n", run, result.Seconds, result.ExitCode);
        std::fflush(stdout);
        const bool intact = ReadTree(ABatch.Server->PathOnServer(ARemoteDir)) == tree;
        EXPECT_EQ(result.ExitCode, 0);
        EXPECT_TRUE(intact) << "the server's folder differs from the local site";
        if (result.ExitCode != 0 || !intact) {
            // Each session's last lines of dialogue ("[2] ->> ..." a further one's): where the
            // run stopped.
            std::string sessions;
            std::istringstream log(result.Errors);
            std::map<std::string, std::vector<std::string>> last;
            for (std::string line; std::getline(log, line);) {
                const bool further = line.size() > 4 && line[0] == '[' && line[2] == ']';
                const std::string dialogue = further ? line.substr(4) : line;
                if (!dialogue.starts_with("->> ") && !dialogue.starts_with("<<- ")) continue;
                auto& lines = last[further ? line.substr(0, 3) : "[1]"];
                lines.push_back(line);
                if (lines.size() > 4) lines.erase(lines.begin());
            }
            for (const auto& [session, lines] : last)
                for (const std::string& line : lines) sessions += line + "\n";
            const std::string server = ABatch.Server->Output();
            ADD_FAILURE() << "the log's last lines:\n"
                          << result.Errors.substr(result.Errors.size() > 2000 ? result.Errors.size() - 2000 : 0)
                          << "\neach session's last lines:\n"
                          << sessions << "the server's last lines:\n"
                          << server.substr(server.size() > 2000 ? server.size() - 2000 : 0);
        }
        if (result.ExitCode == 0 && intact)
            ++ended;
        else if (AStopAtFailure)
            break;
    }
    std::printf("%d of %d runs ended with the site intact\n", ended, ARuns);
    return ended;
}

}  // namespace morva::test
