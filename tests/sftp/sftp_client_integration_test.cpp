// The SFTP client against a real sshd on loopback (tests/fixtures/sftp_daemon.h): host keys
// checked before any login, the logins, the requests the jobs use, the pipelined transfers,
// time limits and the interrupt from another thread.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "fixtures/loopback.h"
#include "fixtures/sftp_daemon.h"
#include "sftp/sftp_client.h"

namespace morva::test {
namespace {

// Binary mode and raw buffer iterators keep every byte, whitespace and zeros included. A file that
// cannot be opened reads as an empty string, so a comparison with expected content fails instead
// of throwing.
std::string ReadAll(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The same count and seed give the same bytes on each run, so a failure can be repeated. Random
// content also shows a block written at the wrong offset, which a repeating pattern could hide.
std::string RandomBytes(std::size_t ACount, unsigned ASeed) {
    std::mt19937 random(ASeed);
    std::string data(ACount, '\0');
    for (char& c : data) c = static_cast<char>(random());
    return data;
}

// A file of the account's, as if it had uploaded it.
void Put(const std::string& APath, const std::string& AContent) {
    // The unnamed stream is destroyed at the end of this statement, so the content is flushed and
    // the file closed before the owner changes.
    std::ofstream(APath, std::ios::binary | std::ios::trunc) << AContent;
    // Giving a file to another account needs root, so this expectation fails for an ordinary user.
    EXPECT_EQ(chown(APath.c_str(), 65534, 65534), 0);
}

// Reading the folder holds a descriptor of its own, which is listed too, so the result is one too
// high. Compare two results with each other; the extra one then cancels out.
int OpenDescriptors() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Gives each test a daemon of its own, so counts taken from its log hold no logins of other tests.
// Clients are locals of the test bodies and are gone before the daemon is destroyed.
class SftpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test meets the null
        // FDaemon.
        if (const std::string missing = TSftpDaemon::Unavailable(); !missing.empty()) GTEST_SKIP() << missing;
        FDaemon = std::make_unique<TSftpDaemon>();
        // The ".." puts the client's folder beside the served root, so the known_hosts files kept
        // here never mix with the files Remote names.
        FDir = FDaemon->Root() + "/../client";
        std::filesystem::create_directories(FDir);
        // With the right pin the key is accepted without a question, so tests that use Connect
        // need no OnHostKey handler.
        FCheck.Pin = FDaemon->Fingerprint();
        FLogin.User = TSftpDaemon::User;
        FLogin.KeyFile = FDaemon->KeyFile();
    }
    // Connects with the key, the pin and a generous hang guard.
    void Connect(TSftpClient& AClient) {
        AClient.SetReadTimeout(10000);
        AClient.Connect("127.0.0.1", FDaemon->Port(), ipAny, FCheck, FLogin);
    }
    std::string Remote(const std::string& AName) const { return FDaemon->Root() + "/" + AName; }
    // Uploads AData as ARemote through WriteFile from AOffset.
    bool Write(TSftpClient& AClient, const std::string& ARemote, const std::string& AData, std::int64_t AOffset,
               std::function<bool(std::int64_t)> AOnSent = [](std::int64_t) { return true; }) {
        // AData is the whole file, not the part still to send: with AOffset 200000 the first byte
        // handed over is AData[200000]. AOffset must not exceed the size of AData, or the unsigned
        // subtraction below wraps around.
        std::size_t at = static_cast<std::size_t>(AOffset);
        return AClient.WriteFile(
            ARemote, AOffset,
            [&](char* ABuffer, std::int64_t ACount) {
                // The last block is cut to what is left; after that each call copies nothing and
                // returns 0.
                const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(ACount), AData.size() - at);
                std::memcpy(ABuffer, AData.data() + at, count);
                at += count;
                return static_cast<std::int64_t>(count);
            },
            AOnSent);
    }

    std::unique_ptr<TSftpDaemon> FDaemon;
    std::string FDir;
    TSshHostCheck FCheck;
    TSshLogin FLogin;
};

TEST_F(SftpClientTest, PipelinedWriteArrivesWholeWithManyRequestsInFlight) {
    TSftpClient client;
    Connect(client);
    // FolderRequestsAndRenames calls PosixRename without asking first, so it depends on the server
    // offering what is checked here.
    EXPECT_TRUE(client.OffersPosixRename());
    // More than the pipeline holds, and not a multiple of a block.
    const std::string data = RandomBytes(TSftpClient::PipelineDepth * TSftpClient::BlockSize * 3 + 12345, 1);
    std::vector<std::int64_t> counts;
    EXPECT_TRUE(Write(client, Remote("big.bin"), data, 0, [&](std::int64_t ASent) {
        counts.push_back(ASent);
        return true;
    }));
    EXPECT_EQ(ReadAll(Remote("big.bin")), data);
    ASSERT_FALSE(counts.empty());
    // The callback gets totals, not block sizes: the last one is the full size, and none may be
    // lower than the one before it.
    EXPECT_EQ(counts.back(), static_cast<std::int64_t>(data.size()));
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));

    // Read back: a range in the middle, and one past the end comes short.
    const auto middle = client.ReadFile(Remote("big.bin"), 100000, 300000, [](std::int64_t) { return true; });
    ASSERT_TRUE(middle);
    EXPECT_EQ(*middle, data.substr(100000, 300000));
    // Starts 10 bytes before the end and asks for 5000: the 10 bytes are a successful result, not
    // an empty one.
    const auto tail = client.ReadFile(Remote("big.bin"), static_cast<std::int64_t>(data.size()) - 10, 5000,
                                      [](std::int64_t) { return true; });
    ASSERT_TRUE(tail);
    EXPECT_EQ(*tail, data.substr(data.size() - 10));
}

TEST_F(SftpClientTest, WriteFromAnOffsetKeepsThePartAndCutsWhatLiesBeyond) {
    TSftpClient client;
    Connect(client);
    const std::string data = RandomBytes(500000, 2);
    // A part on the server whose end is wrong beyond the offset, and longer than the file.
    Put(Remote("part.bin"), data.substr(0, 200000) + std::string(400000, 'x'));
    // The part is 600000 bytes long and the data 500000. Writing from 200000 replaces the wrong
    // bytes up to 500000, but the last 100000 go only if the file is also cut.
    EXPECT_TRUE(Write(client, Remote("part.bin"), data, 200000));
    EXPECT_EQ(ReadAll(Remote("part.bin")), data);
}

TEST_F(SftpClientTest, StoppedWriteWaitsForWhatIsInFlightAndSaysItWasNotWhole) {
    TSftpClient client;
    Connect(client);
    const std::string data = RandomBytes(4 * 1024 * 1024, 3);
    // The callback refuses at the first total of 1000000 or more, well before the 4194304 bytes
    // are through.
    EXPECT_FALSE(Write(client, Remote("stopped.bin"), data, 0, [](std::int64_t ASent) { return ASent < 1000000; }));
    const auto size = std::filesystem::file_size(Remote("stopped.bin"));
    // The exact size is open, because blocks already in flight at the stop still land. It is at
    // least what was reported, and less than the whole shows that the stop worked.
    EXPECT_GE(size, 1000000u);
    EXPECT_LT(size, data.size());
    // The session goes on: every reply was taken.
    EXPECT_EQ(client.Stat(Remote("stopped.bin"))->Size, static_cast<std::int64_t>(size));
}

TEST_F(SftpClientTest, FolderRequestsAndRenames) {
    TSftpClient client;
    Connect(client);
    client.MakeFolder(Remote("site"));
    EXPECT_TRUE(std::filesystem::is_directory(Remote("site")));
    // A folder that already exists is a refusal, so a caller that only wants it to be there has to
    // handle the error.
    EXPECT_THROW(client.MakeFolder(Remote("site")), EIdProtocolReplyError);
    Put(Remote("site/a.html"), "a");
    Put(Remote("site/b.html"), "bb");
    // A fixed time can be compared exactly below, unlike the moment of writing. Setting it takes
    // ownership of the file, which the chown in Put provides.
    client.SetTimes(Remote("site/a.html"), 1600000000);

    std::vector<TSftpName> names = client.ReadFolder(Remote("site"));
    // A server may list names in any order, so they are sorted before being checked by index.
    std::sort(names.begin(), names.end(), [](const TSftpName& A, const TSftpName& B) { return A.Name < B.Name; });
    ASSERT_EQ(names.size(), 2u);  // no "." or ".."
    EXPECT_EQ(names[0].Name, "a.html");
    EXPECT_TRUE(names[0].Attributes.IsFile());
    EXPECT_EQ(names[0].Attributes.Size, 1);
    EXPECT_EQ(names[0].Attributes.ModifiedSeconds, 1600000000);
    EXPECT_EQ(names[1].Attributes.Size, 2);

    // SFTP's own rename does not replace a file; posix-rename does.
    EXPECT_THROW(client.Rename(Remote("site/a.html"), Remote("site/b.html")), EIdProtocolReplyError);
    // The target held "bb" and now reads "a", so it was really replaced.
    client.PosixRename(Remote("site/a.html"), Remote("site/b.html"));
    EXPECT_FALSE(std::filesystem::exists(Remote("site/a.html")));
    EXPECT_EQ(ReadAll(Remote("site/b.html")), "a");
    client.Rename(Remote("site/b.html"), Remote("site/c.html"));
    EXPECT_EQ(ReadAll(Remote("site/c.html")), "a");

    // A missing file is an empty result for Stat but an exception for Remove.
    EXPECT_FALSE(client.Stat(Remote("site/missing")));
    try {
        client.Remove(Remote("site/missing"));
        ADD_FAILURE() << "removed a missing file";
    } catch (const EIdProtocolReplyError& error) {
        EXPECT_EQ(error.ReplyCode(), 550);  // the file's own refusal, not the session's
    }
    EXPECT_THROW(client.RemoveFolder(Remote("site")), EIdProtocolReplyError);  // not empty
    client.Remove(Remote("site/c.html"));
    client.RemoveFolder(Remote("site"));
    EXPECT_FALSE(std::filesystem::exists(Remote("site")));
    // The expected path is made canonical as well, since the root may itself be reached through a
    // symbolic link.
    EXPECT_EQ(client.RealPath(FDaemon->Root() + "/./."), std::filesystem::canonical(FDaemon->Root()).string());
}

// The server's key decides before anything of the account is sent: a refused key leaves no
// login attempt in sshd's log.
TEST_F(SftpClientTest, HostKeyIsCheckedBeforeAnyLogin) {
    struct TCase {
        const char* Name;
        bool Pinned;            // a pin (else the known_hosts files decide)
        bool PinMatches;
        std::string KnownHosts;  // the user's known_hosts
        THostKeyDecision Answer;
        bool Accepted;
        bool Asked;
        // Compared only if the handler runs or the connection is refused. In the two cases that
        // are accepted without a question its value plays no part.
        TSshHostKeyState Asked_State;
    };
    // Where no question is expected the answer is a refusal, so an unexpected question would break
    // the connection. Both changed keys are answered with trust and still refused: no answer
    // overrides a changed key. In "pin differs" the right line in known_hosts does not help
    // either, as the pin goes first.
    const TCase cases[] = {
        {"pin matches", true, true, "", hdRefuse, true, false, hkUnknown},
        {"pin differs", true, false, FDaemon->KnownHostsLine(), hdTrustOnce, false, true, hkChanged},
        {"in known_hosts", false, false, FDaemon->KnownHostsLine(), hdRefuse, true, false, hkUnknown},
        {"other key in known_hosts", false, false, FDaemon->OtherKnownHostsLine(), hdTrustAlways, false, true, hkChanged},
        {"unknown, refused", false, false, "", hdRefuse, false, true, hkUnknown},
        {"unknown, trusted once", false, false, "", hdTrustOnce, true, true, hkUnknown},
    };
    // A running total, because one daemon and one log serve all the cases: it goes 1, 1, 2, 2, 2,
    // 3.
    int logins = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string knownHosts = FDir + "/known_hosts";
        // Truncating removes the line of the case before, which could otherwise decide this one.
        std::ofstream(knownHosts, std::ios::trunc) << c.KnownHosts;
        TSshHostCheck check;
        // 43 base64 characters are the length of a SHA-256 digest without padding, so this pin is
        // well formed and fails as a mismatch, not as unreadable text.
        if (c.Pinned) check.Pin = c.PinMatches ? FDaemon->Fingerprint() : "SHA256:" + std::string(43, 'A');
        check.UserKnownHosts = knownHosts;
        check.OwnKnownHosts = FDir + "/own_known_hosts";
        TSftpClient client;
        client.SetReadTimeout(10000);
        int asked = 0;
        client.OnHostKey = [&](TSftpClient*, const TSshHostKey& AKey) {
            ++asked;
            EXPECT_EQ(AKey.Fingerprint, FDaemon->Fingerprint());
            EXPECT_EQ(AKey.KeyType, "ssh-ed25519");
            EXPECT_EQ(AKey.State, c.Asked_State);
            return c.Answer;
        };
        if (c.Accepted) {
            client.Connect("127.0.0.1", FDaemon->Port(), ipAny, check, FLogin);
            EXPECT_TRUE(client.Connected());
            EXPECT_EQ(client.AcceptedKey(), FDaemon->Fingerprint());
            ++logins;
        } else {
            try {
                client.Connect("127.0.0.1", FDaemon->Port(), ipAny, check, FLogin);
                ADD_FAILURE() << "connected";
            } catch (const ESshHostKeyError& error) {
                EXPECT_EQ(error.Fingerprint(), FDaemon->Fingerprint());
                EXPECT_EQ(error.Changed(), c.Asked_State == hkChanged);
            }
            EXPECT_FALSE(client.Connected());
        }
        EXPECT_EQ(asked, c.Asked ? 1 : 0);
        // Neither trusting once nor answering "always" to a changed key may store anything.
        EXPECT_FALSE(std::filesystem::exists(check.OwnKnownHosts));
        client.Disconnect();
        // Every connection's end is logged; only the accepted ones got as far as a login.
        EXPECT_TRUE(FDaemon->AwaitLog("Accepted publickey", logins));
    }
    const std::string log = FDaemon->Log();
    int requests = 0;
    // Three cases are accepted, so six requests are expected in the whole log. A refused
    // connection that had sent even the user name would raise the count.
    for (std::size_t at = log.find("userauth-request"); at != std::string::npos; at = log.find("userauth-request", at + 1))
        ++requests;
    // Each accepted login: the "none" probe and the key.
    EXPECT_EQ(requests, 2 * logins) << log;
}

TEST_F(SftpClientTest, KeyTrustedAlwaysIsKeptInTheProgramsKnownHosts) {
    TSshHostCheck check;
    // The folder "missing" does not exist: an absent user file must count as holding no keys, not
    // as an error.
    check.UserKnownHosts = FDir + "/missing/known_hosts";
    // Only FDir exists so far, so the client has to create the folders below it before it can save
    // the key.
    check.OwnKnownHosts = FDir + "/config/morva-ftp/known_hosts";
    int asked = 0;
    // Each run has a new client, so only the saved file can carry the decision over: the first run
    // asks, the second finds the key.
    for (int run = 0; run < 2; ++run) {
        TSftpClient client;
        client.SetReadTimeout(10000);
        client.OnHostKey = [&](TSftpClient*, const TSshHostKey&) {
            ++asked;
            return hdTrustAlways;
        };
        client.Connect("127.0.0.1", FDaemon->Port(), ipAny, check, FLogin);
        client.Disconnect();
    }
    EXPECT_EQ(asked, 1);
    // A port other than the standard one is part of the entry, in the bracketed form of
    // known_hosts, so the key counts for this server and not for another on the same host.
    EXPECT_NE(ReadAll(check.OwnKnownHosts).find("[127.0.0.1]:" + std::to_string(FDaemon->Port())), std::string::npos);
    struct stat info {};
    ASSERT_EQ(stat(check.OwnKnownHosts.c_str(), &info), 0);
    // The mask takes the bits of group and others: mode 0600 gives 0, while 0644 would give 044.
    EXPECT_EQ(info.st_mode & 077, 0u);
}

TEST_F(SftpClientTest, Logins) {
    struct TCase {
        const char* Name;
        std::string Password;
        std::string KeyFile;
        std::string Passphrase;
        bool Accepted;
        const char* Logged;  // sshd's line for the attempt that decided
    };
    // The null entries are failures on the client's side, a key that cannot be unlocked and a
    // login with nothing to send, so no line of sshd is looked for.
    const TCase cases[] = {
        {"password", TSftpDaemon::Password, "", "", true, "Accepted password"},
        {"key file", "", FDaemon->KeyFile(), "", true, "Accepted publickey"},
        {"key file with its passphrase", "", FDaemon->LockedKeyFile(), TSftpDaemon::KeyPassphrase, true,
         "Accepted publickey"},
        {"wrong passphrase", "", FDaemon->LockedKeyFile(), "wrong", false, nullptr},
        {"wrong password", "wrong", "", "", false, "Failed password"},
        {"nothing to offer", "", "", "", false, nullptr},
    };
    // Asked without a client or a connection: the key file alone gives the answer.
    EXPECT_FALSE(SshKeyFileNeedsPassphrase(FDaemon->KeyFile()));
    EXPECT_TRUE(SshKeyFileNeedsPassphrase(FDaemon->LockedKeyFile()));
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TSshLogin login;
        login.User = TSftpDaemon::User;
        login.Password = c.Password;
        login.KeyFile = c.KeyFile;
        login.KeyPassphrase = c.Passphrase;
        TSftpClient client;
        client.SetReadTimeout(10000);
        std::vector<std::string> statuses;
        client.OnStatus = [&](TSftpClient*, const std::string& AText) { statuses.push_back(AText); };
        if (c.Accepted) {
            client.Connect("127.0.0.1", FDaemon->Port(), ipAny, FCheck, login);
            EXPECT_TRUE(client.Connected());
            EXPECT_NE(std::find(statuses.begin(), statuses.end(),
                                !c.KeyFile.empty() ? "Authenticated with public key." : "Authenticated with password."),
                      statuses.end());
        } else {
            // A key that cannot be unlocked and an empty login raise the same type as a refusal by
            // the server, so callers need one handler for all.
            EXPECT_THROW(client.Connect("127.0.0.1", FDaemon->Port(), ipAny, FCheck, login), ESshLoginError);
            EXPECT_FALSE(client.Connected());
        }
        // Runs after both branches, so status texts of failed logins must be free of the secrets
        // too.
        for (const std::string& status : statuses) {
            EXPECT_EQ(status.find(TSftpDaemon::Password), std::string::npos);
            EXPECT_EQ(status.find(TSftpDaemon::KeyPassphrase), std::string::npos);
        }
        if (c.Logged) {
            EXPECT_TRUE(FDaemon->AwaitLog(c.Logged)) << FDaemon->Log();
        }
    }
}

// A server that asks for the password its own way only (keyboard-interactive through PAM).
TEST(SftpKeyboardInteractive, ThePasswordAnswersTheServersPrompt) {
    if (const std::string missing = TSftpDaemon::Unavailable(); !missing.empty()) GTEST_SKIP() << missing;
    // The fixture's daemon is started without this mode, so the test runs one of its own.
    TSftpDaemon daemon(TSftpDaemon::pwKeyboardInteractive);
    TSshHostCheck check;
    check.Pin = daemon.Fingerprint();
    for (const bool right : {true, false}) {
        SCOPED_TRACE(right ? "right password" : "wrong password");
        TSshLogin login;
        login.User = TSftpDaemon::User;
        login.Password = right ? TSftpDaemon::Password : "wrong";
        TSftpClient client;
        client.SetReadTimeout(10000);
        std::vector<std::string> statuses;
        client.OnStatus = [&](TSftpClient*, const std::string& AText) { statuses.push_back(AText); };
        if (right) {
            client.Connect("127.0.0.1", daemon.Port(), ipAny, check, login);
            EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Authenticated with keyboard-interactive."),
                      statuses.end());
        } else {
            try {
                client.Connect("127.0.0.1", daemon.Port(), ipAny, check, login);
                ADD_FAILURE() << "logged in";
            } catch (const ESshLoginError& error) {
                // The error names the method that was tried, so the user can see how the server
                // asked for the password.
                EXPECT_NE(std::string(error.what()).find("keyboard-interactive"), std::string::npos) << error.what();
            }
        }
    }
}

TEST_F(SftpClientTest, ConnectionsLeaveNoDescriptorOpen) {
    // Taken after SetUp, so descriptors held for the daemon are in both counts.
    const int before = OpenDescriptors();
    for (int i = 0; i < 3; ++i) {
        TSftpClient client;
        Connect(client);
        client.Disconnect();
    }
    for (int i = 0; i < 3; ++i) {
        TSftpClient dropped;
        Connect(dropped);
        dropped.Drop();
    }
    // With three rounds for each way of ending, a descriptor lost per connection shows as a
    // difference of at least 3.
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(SftpClientTest, ServerGoneWhileIdleIsNoticedWithoutWaiting) {
    TSftpClient client;
    Connect(client);
    // Without this check, a ClosedWhileIdle that is true from the start would pass the test.
    EXPECT_FALSE(client.ClosedWhileIdle());
    FDaemon->EndSessions();
    // The end of the session reaches the client some time after EndSessions, so the test polls,
    // for at most five seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!client.ClosedWhileIdle() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Having noticed the end, the client counts as disconnected, and the next request fails with
    // EIdNotConnected instead of a socket error.
    EXPECT_FALSE(client.Connected());
    EXPECT_THROW(client.Stat("/"), EIdNotConnected);
}

// A peer that accepts and never says a word: the key exchange waits within the limit, and an
// interrupt from another thread ends the wait at once.
TEST(SftpSilentPeer, TimeLimitAndInterruptEndTheWait) {
    // Nothing here calls Accept: the system completes the TCP connection from the listen queue, so
    // the client connects and then waits for a first word that never comes.
    TLoopbackListener listener;
    TSshLogin login;
    login.User = "u";
    login.Password = "p";
    {
        TSftpClient client;
        client.SetReadTimeout(1000);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(client.Connect("127.0.0.1", listener.Port(), ipAny, TSshHostCheck{}, login), EIdReadTimeout);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));  // hang guard
        EXPECT_FALSE(client.Connected());
    }
    {
        TSftpClient client;
        client.SetReadTimeout(0);  // no limit: only the interrupt ends it
        // Set in the connecting thread and read in the other, hence atomic. The interrupt is held
        // back until the wait has begun, so that it has a wait to end.
        std::atomic<bool> waiting{false};
        client.OnWait = [&](TSftpClient*) { waiting = true; };
        std::thread interrupter([&] {
            while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            client.Interrupt();
        });
        // An interrupt raises a different type than a time-out, so callers can tell the two apart.
        EXPECT_THROW(client.Connect("127.0.0.1", listener.Port(), ipAny, TSshHostCheck{}, login), EIdClosedSocket);
        // A std::thread destroyed while still joinable ends the program, and the thread uses
        // locals of this block by reference.
        interrupter.join();
        EXPECT_FALSE(client.Connected());
    }
}

TEST(SftpFingerprint, NormalizedAsSshKeygenPrintsIt) {
    const std::string digits = "uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s";
    struct TCase {
        std::string Text;
        std::string Expected;
    };
    // The prefix may be missing or in lower case, and outer spaces and the "=" padding are
    // dropped. The digits stay as they are, since case matters in base64. Anything else, such as
    // 42 digits, another algorithm or a character outside base64, gives an empty string.
    const TCase cases[] = {
        {"SHA256:" + digits, "SHA256:" + digits},
        {"sha256:" + digits, "SHA256:" + digits},
        {"  " + digits + "=  ", "SHA256:" + digits},
        {"SHA256:" + digits.substr(1), ""},
        {"MD5:" + digits, ""},
        {"SHA256:" + digits.substr(0, 42) + "!", ""},
        {"", ""},
    };
    for (const TCase& c : cases) EXPECT_EQ(NormalizeSshFingerprint(c.Text), c.Expected) << c.Text;
}

}  // namespace
}  // namespace morva::test
