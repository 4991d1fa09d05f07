// The plan of a folder job made over several sessions against real servers, pure-ftpd (MLSD)
// and vsftpd (LIST, times asked by MDTM): the same entries, reasons and notices as with session
// 1 alone, over a tree of nested folders with files the server holds already (some changed),
// folders only the server has (with deletions) and new ones; and, its own waits made slow,
// session 1 leaves some of the folders to the others, whose dialogue is told on its thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/payload.h"
#include "fixtures/real_ftp_servers.h"
#include "fixtures/temp_file.h"
#include "transfer/publish_tree.h"
#include "transfer/publisher.h"
#include "transfer/upload_run.h"

namespace morva::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Described(const TPublishPlan& APlan) {
    std::vector<std::string> lines;
    for (const TPublishEntry& entry : APlan.Entries)
        lines.push_back(PublishActionText(entry.Action) + " " + entry.Path + " (" + PublishReasonText(entry.Reason) + ")");
    for (const TPublishNotice& notice : APlan.Notices) lines.push_back(PublishNoticeText(notice));
    return lines;
}

TEST(ParallelPlanOnRealServers, TheSamePlanAsSessionOneAlone) {
    for (const char* name : {"pure-ftpd", "vsftpd"}) {
        SCOPED_TRACE(name);
        const std::unique_ptr<TRealFtpServer> server = StartRealFtpServer(name);
        TTempFolder local;
        const fs::path root = fs::path(local.Path()) / "site";
        const auto older = fs::file_time_type::clock::now() - std::chrono::hours(48);
        for (int folder = 0; folder < 6; ++folder) {
            for (int file = 0; file < 3; ++file) {
                const std::string path = "f" + std::to_string(folder) + "/sub/x" + std::to_string(file) + ".txt";
                const std::string content = Payload(100 + static_cast<std::size_t>(file), folder * 3 + file);
                WriteFile(root / path, content);
                // The server has most of them: the same, one of another size, one older there.
                if (file == 2 && folder % 2 == 0) continue;
                server->PutFile("/site/" + path, file == 1 && folder == 3 ? content + "!" : content);
                fs::last_write_time(server->PathOnServer("/site/" + path),
                                    folder == 4 ? older : fs::last_write_time(root / path) + std::chrono::hours(1));
            }
        }
        WriteFile(root / "new" / "a.txt", "new");
        server->PutFile("/site/gone/deep/old.txt", "old");
        server->PutFile("/site/gone/old2.txt", "old2");

        std::string FurtherSent;
        auto plan = [&](int AConnections, int& AListings, int& AFurtherListings) {
            FurtherSent.clear();
            TUploadRun run(server->Port(), true);
            run.Configuration.FtpServerHost = server->Host();
            run.Configuration.FtpUserName = server->User();
            run.Configuration.FtpPassword = server->Password();
            run.Configuration.RemoteDir = "/";
            EXPECT_TRUE(run.Connect()) << (run.ConnectErrors.empty() ? server->Output() : run.ConnectErrors.front());
            // Session 1 pumps in each wait: slowed there, it cannot answer everything before
            // the further sessions are in.
            if (AConnections > 1)
                run.Application.OnPump = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
            TPublisher publisher(*run.Uploader);
            publisher.SetPlanningSessions(AConnections, {8192, 4096, 10000, std::string()});
            // The further sessions' dialogue comes to this thread, each line with its session.
            const std::thread::id caller = std::this_thread::get_id();
            publisher.OnSessionLog = [&](TPublisher*, int AConnection, TSessionLogKind AKind, const std::string& AText) {
                EXPECT_EQ(std::this_thread::get_id(), caller);
                EXPECT_TRUE(AConnection == 2 || AConnection == 3) << AConnection;
                if (AKind == slSent) FurtherSent += AText;
            };
            TPublishOptions options;
            options.Delete = true;
            const TPublishPlan made = publisher.MakePlan(root.string(), options);
            AListings = run.SentLines("MLSD") + run.SentLines("LIST");
            AFurtherListings = CountLines(FurtherSent, "MLSD") + CountLines(FurtherSent, "LIST");
            return Described(made);
        };
        int alone = 0;
        int spread = 0;
        int none = 0;
        int further = 0;
        const std::vector<std::string> one = plan(1, alone, none);
        const std::vector<std::string> three = plan(3, spread, further);
        EXPECT_EQ(three, one);
        // The server's 16 folders (its root, the published one, six with a "sub", "gone" and
        // its "deep"): session 1 lists them all alone, and leaves some to the others, whose
        // listings are told with their dialogue.
        EXPECT_EQ(alone, 16);
        EXPECT_EQ(none, 0);
        EXPECT_LT(spread, alone);
        EXPECT_EQ(spread + further, alone);
        for (const char* line : {"enviar f3/sub/x1.txt (tamanho diferente)", "enviar f4/sub/x0.txt (mais novo localmente)",
                                 "manter f1/sub/x0.txt (igual)", "enviar f0/sub/x2.txt (novo)",
                                 "apagar gone/deep/old.txt (não existe localmente)"})
            EXPECT_NE(std::find(one.begin(), one.end(), line), one.end()) << line;
    }
}

}  // namespace
}  // namespace morva::test
