// The transfer layer over SFTP against a real sshd on loopback: a job spread over several
// sessions (the further ones take only the key session 1 accepted), session 1 made by the
// configured protocol, an interrupt from another thread during an upload, and a session the
// server ended while it was idle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/payload.h"
#include "fixtures/recording_application.h"
#include "fixtures/sftp_daemon.h"
#include "fixtures/temp_file.h"
#include "ftp/ftp_client.h"
#include "net/observe/anti_freeze.h"
#include "platform/component.h"
#include "transfer/configured_session.h"
#include "transfer/ftp_session.h"
#include "transfer/sftp_session.h"
#include "transfer/upload_pool.h"
#include "transfer/uploader.h"

namespace morva::test {
namespace {

// Runs the uploader against a real sshd, with each test's keys, known hosts and files kept in
// temporary folders. SetUp wraps an FTP session in a configured session, gives that to the
// uploader and fills a configuration that selects SFTP, but it does not connect. A test either
// calls Connect itself or lets OnConnectNeeded do it when a session is needed. Tests change
// Configuration first, since each connect reads it as it then stands.
class SftpSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp here, so the daemon and the uploader stay null; the test
        // body does not run, but TearDown still does.
        if (const std::string missing = TSftpDaemon::Unavailable(); !missing.empty()) GTEST_SKIP() << missing;
        Daemon = std::make_unique<TSftpDaemon>();
        Pump.SetIdleTimeOut(50);
        Pump.SetOnlyWhenIdle(false);
        Ftp = TComponent::Create<TIdFTP>(&Owner);
        // Session 1 as the front ends make it: the configuration's protocol decides.
        auto session = std::make_unique<TConfiguredSession>(
            std::make_unique<TFtpSession>(*Ftp), [this](TSessionLogKind, const std::string& AText) { Log.push_back(AText); });
        // Taken before the move below. The uploader owns the session from then on, so this pointer
        // is valid only until TearDown resets Uploader.
        Session = session.get();
        Uploader = std::make_unique<TUploader>(std::move(session));
        Uploader->OnConnectNeeded = [this](TUploader*) { Uploader->Connect(Configuration, TConnectOptions()); };
        Configuration.Protocol = ptSftp;
        Configuration.FtpServerHost = "127.0.0.1";
        Configuration.Port = Daemon->Port();
        Configuration.FtpUserName = TSftpDaemon::User;
        Configuration.KeyFile = Daemon->KeyFile();
        Configuration.RemoteDir = Daemon->Root();
        // Neither file exists at the start, so the server's key is unknown unless a test sets
        // HostKey.
        Configuration.UserKnownHosts = Local.Path() + "/known_hosts";
        Configuration.OwnKnownHosts = Local.Path() + "/own_known_hosts";
        Configuration.Resume = false;
        Session->SetReadTimeout(10000);
    }
    // The session inside the uploader refers to Ftp, so the uploader has to go first.
    void TearDown() override { Uploader.reset(); }

    std::string LocalFile(const std::string& AName, const std::string& AContent) {
        const std::string path = Local.Path() + "/" + AName;
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before the path is returned.
        std::ofstream(path, std::ios::binary).write(AContent.data(), static_cast<std::streamsize>(AContent.size()));
        return path;
    }

    std::unique_ptr<TSftpDaemon> Daemon;
    TTempFolder Local;
    TRecordingApplication Application;
    TIdAntiFreeze Pump{nullptr};
    TComponent Owner{nullptr};
    TIdFTP* Ftp = nullptr;
    TConfiguredSession* Session = nullptr;
    std::unique_ptr<TUploader> Uploader;
    TFtpConfiguration Configuration;
    std::vector<std::string> Log;
};

// No test step calls Connect: the pool's run has session 1 opened through OnConnectNeeded.
TEST_F(SftpSessionTest, AJobOverSeveralSessionsTakesOnlyTheKeySessionOneAccepted) {
    int asked = 0;
    Session->OnHostKeyQuestion = [&](TRemoteSession*, const THostKeyQuestion& AKey) {
        ++asked;
        EXPECT_EQ(AKey.Fingerprint, Daemon->Fingerprint());
        // Trusting once must not store the key, so the further sessions can only get it from
        // session 1. The test checks both: one question in all, and no file of own known hosts.
        return haTrustOnce;
    };
    TUploadPool pool(*Uploader);
    pool.SetConnections(3);
    pool.SetSessionSettings({32768, 32768, 10000, std::string()});
    std::map<int, std::vector<std::string>> lines;
    pool.OnSessionLog = [&](TUploadPool*, int AConnection, TSessionLogKind, const std::string& AText) {
        lines[AConnection].push_back(AText);
    };
    std::vector<std::string> paths;
    // Each file has its own length and seed, from 200000 bytes with seed 10 to 211000 with seed
    // 21, so contents swapped between sessions would show.
    for (int i = 0; i < 12; ++i)
        paths.push_back(LocalFile("f" + std::to_string(i) + ".bin", Payload(200000 + 1000 * i, 10 + i)));
    pool.Add(paths);
    const TQueueResult result = pool.Run();
    EXPECT_TRUE(result.Complete());
    EXPECT_EQ(result.Sent, 12);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(FileContent(Daemon->Root() + "/f" + std::to_string(i) + ".bin"), Payload(200000 + 1000 * i, 10 + i));
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(std::filesystem::exists(Configuration.OwnKnownHosts));
    EXPECT_EQ(lines.size(), 2u);  // sessions 2 and 3
    for (const auto& [connection, log] : lines)
        EXPECT_NE(std::find(log.begin(), log.end(), "Host key " + Daemon->Fingerprint() + " accepted."), log.end())
            << connection;
}

TEST_F(SftpSessionTest, AnInterruptFromAnotherThreadEndsTheUploadAtOnce) {
    // 64 MiB, large enough to be still under way when the interrupt comes.
    const std::string path = LocalFile("large.bin", Payload(512 * 1024 * 1024 / 8, 3));
    Configuration.HostKey = Daemon->Fingerprint();
    Uploader->Connect(Configuration, TConnectOptions());
    ASSERT_TRUE(Session->IsOpen());
    // Atomic because the uploading thread sets it while the other one polls it.
    std::atomic<bool> working{false};
    Uploader->OnWork = [&](TUploader*, bool, std::int64_t) {
        working = true;
        // Slow enough that the interrupt comes in the middle.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    std::thread interrupter([&] {
        while (!working) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Session->Interrupt();
    });
    const TUploadResult result = Uploader->SendFile(path);
    // Joined before the checks, so that Interrupt has returned before the session is looked at and
    // connected again.
    interrupter.join();
    // An interrupt ends the upload as failed, unlike RequestAbort, which gives uoAborted.
    EXPECT_EQ(result.Outcome, uoFailed);
    EXPECT_FALSE(Session->IsOpen());
    // The next connect is a new session that works.
    Uploader->OnWork = nullptr;
    Uploader->Connect(Configuration, TConnectOptions());
    const std::string small = LocalFile("small.bin", "small");
    EXPECT_EQ(Uploader->SendFile(small).Outcome, uoSent);
}

TEST_F(SftpSessionTest, ASessionTheServerEndedWhileIdleIsOpenedAgain) {
    Configuration.HostKey = Daemon->Fingerprint();
    Uploader->Connect(Configuration, TConnectOptions());
    // Shows that the session is alive beforehand, so that its end below comes from the daemon.
    Session->KeepAlive();
    EXPECT_FALSE(Session->EndedWhileIdle());
    int ended = 0;
    Uploader->OnSessionEnded = [&](TUploader*) { ++ended; };
    Daemon->EndSessions();
    // The end of the connection reaches the client with some delay, so it is polled every 20 ms
    // for at most 5 seconds; the check after the loop fails if it never came.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Session->IsOpen() && !Session->EndedWhileIdle() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(Session->IsOpen());
    // Has to open a new session with the same configuration, and the upload that follows proves
    // that it works.
    EXPECT_TRUE(Uploader->EnsureSession());
    const std::string path = LocalFile("again.bin", "again");
    EXPECT_EQ(Uploader->SendFile(path).Outcome, uoSent);
    EXPECT_EQ(FileContent(Daemon->Root() + "/again.bin"), "again");
}

}  // namespace
}  // namespace morva::test
