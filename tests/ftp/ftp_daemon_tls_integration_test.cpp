// The FTP client over TLS against a real FTP daemon on loopback that serves TLS with a
// certificate made by the test: uploads in both modes, aborts, session resumption on the data
// connections, the trust checks, and a server without TLS.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "fixtures/ftp_daemon.h"
#include "ftp/daemon_client.h"
#include "fixtures/loopback.h"
#include "fixtures/payload.h"
#include "fixtures/temp_file.h"
#include "fixtures/tls_certificate.h"
#include "ftp/ftp_client.h"
#include "net/observe/intercept.h"

namespace morva::test {
namespace {

const char* ModeName(bool APassive) { return APassive ? "passive" : "active"; }

// A client for the daemon that records its status texts and the control dialogue its log
// intercept sees; not yet connected.
class TlsClient {
public:
    TlsClient(const TFtpDaemon& ADaemon, bool APassive, TIdFtpTlsMode AMode, const TIdTlsTrust& ATrust) {
        PointAtDaemon(*Ftp, ADaemon, APassive);
        Ftp->SetTlsMode(AMode);
        Ftp->SetTlsTrust(ATrust);
        Ftp->OnStatus = [this](TComponent*, TIdStatus, const std::string& AText) { Statuses.push_back(AText); };
        Log->SetReplaceCRLF(false);
        Log->SetActive(true);
        Log->OnSent = [this](TComponent*, const std::string&, const std::string& AData) { Sent += AData; };
        Log->OnReceived = [this](TComponent*, const std::string&, const std::string& AData) { Received += AData; };
        Ftp->SetIntercept(Log.get());
    }

    bool Reported(const std::string& APrefix) const {
        return std::any_of(Statuses.begin(), Statuses.end(),
                           [&](const std::string& AText) { return AText.rfind(APrefix, 0) == 0; });
    }

    std::unique_ptr<TIdLogEvent> Log{TComponent::Create<TIdLogEvent>(nullptr)};
    std::unique_ptr<TIdFTP> Ftp{TComponent::Create<TIdFTP>(nullptr)};
    std::vector<std::string> Statuses;
    std::string Sent;
    std::string Received;
};

TIdTlsTrust Pin(const TTlsCertificate& ACertificate) { return {"sha256:" + ACertificate.Fingerprint(), ""}; }

// A daemon serving TLS with its own certificate; with ATls12Only capped at TLS 1.2.
struct TlsDaemon {
    explicit TlsDaemon(int ALevel, bool ATls12Only = false)
        : Daemon(Start(Certificate, ALevel, ATls12Only)) {}

    static TFtpDaemon Start(const TTlsCertificate& ACertificate, int ALevel, bool ATls12Only) {
        std::optional<TEnvironmentScope> cap;
        if (ATls12Only) cap.emplace("OPENSSL_CONF", ACertificate.Tls12OnlyConfigPath());
        return TFtpDaemon(ACertificate.DaemonOptions(ALevel));
    }

    TTlsCertificate Certificate;
    TFtpDaemon Daemon;
};

// Level 3: the daemon refuses a data connection without TLS. The daemon issues no TLS 1.3
// session tickets, so only its TLS 1.2 sessions can be resumed: capped at TLS 1.2 it shows
// that every data connection resumes the control connection's session.
TEST(FtpDaemonTls, FilesArriveByteIdenticalOverTlsInBothModes) {
    const std::vector<std::size_t> sizes = {0, 1, 16384, 16385, 1024 * 1024 + 7};
    for (bool tls12 : {false, true}) {
        SCOPED_TRACE(tls12 ? "TLS 1.2" : "TLS 1.3");
        TlsDaemon server(3, tls12);
        for (bool passive : {false, true}) {
            SCOPED_TRACE(ModeName(passive));
            TlsClient client(server.Daemon, passive, tlsRequired, Pin(server.Certificate));
            client.Ftp->OpenFtpSession(true, 10000);
            ASSERT_TRUE(client.Ftp->TlsInUse());
            EXPECT_TRUE(client.Reported(tls12 ? "TLS established (TLSv1.2, " : "TLS established (TLSv1.3, "));
            client.Ftp->ChangeRemoteDir("/httpdocs");
            for (std::size_t size : sizes) {
                SCOPED_TRACE("size " + std::to_string(size));
                const std::string content = Payload(size, static_cast<std::uint32_t>(size) + 3);
                TTempFile local(content);
                bool dataProtected = false;
                bool resumed = false;
                client.Ftp->OnWorkBegin = [&](TComponent*, TWorkMode, std::int64_t) {
                    auto* handler = dynamic_cast<TIdIOHandlerTls*>(client.Ftp->TransferChannel()->IOHandler());
                    dataProtected = handler && handler->TlsActive();
                    resumed = handler && handler->SessionReused();
                };
                const std::string name = "tls" + std::to_string(size) + ".bin";
                client.Ftp->UploadFile(local.Path(), name);
                EXPECT_FALSE(client.Ftp->TransferAborted());
                EXPECT_TRUE(dataProtected);
                if (tls12) {
                    EXPECT_TRUE(resumed) << "the data connection did not resume the control session";
                }
                const std::optional<std::string> stored = server.Daemon.FileOnServer("/httpdocs/" + name);
                ASSERT_TRUE(stored.has_value());
                EXPECT_EQ(stored->size(), content.size());
                EXPECT_TRUE(*stored == content);
            }
            EXPECT_EQ(client.Statuses.back(), "Transfer complete");
            // The log intercept sits above TLS: it sees the dialogue in plain text.
            const std::string user = server.Daemon.User();
            EXPECT_NE(client.Sent.find("AUTH TLS\r\nUSER " + user + "\r\n"), std::string::npos) << client.Sent;
            EXPECT_NE(client.Sent.find("PBSZ 0\r\nPROT P\r\nTYPE I\r\nSYST\r\n"), std::string::npos) << client.Sent;
            EXPECT_NE(client.Received.find("\r\n234 "), std::string::npos) << client.Received;
        }
    }
}

// Aborting from the progress handler over TLS: ABOR goes over the protected control
// connection, the data connection is dropped, and the session goes on with further uploads.
TEST(FtpDaemonTls, UploadsAndAnAbortOnOneSession) {
    TlsDaemon server(3);
    const std::string big = Payload(16 * 1024 * 1024, 5);
    TTempFile bigFile(big);
    for (bool passive : {false, true}) {
        SCOPED_TRACE(ModeName(passive));
        TlsClient client(server.Daemon, passive, tlsRequired, Pin(server.Certificate));
        client.Ftp->OpenFtpSession(true, 10000);
        client.Ftp->ChangeRemoteDir("/httpdocs");
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const std::string first = Payload(300000, 20 + round);
            TTempFile firstFile(first);
            client.Ftp->UploadFile(firstFile.Path(), "first.bin");
            EXPECT_EQ(server.Daemon.FileOnServer("/httpdocs/first.bin"), std::optional<std::string>(first));

            bool aborted = false;
            client.Ftp->OnWork = [&](TComponent*, TWorkMode, std::int64_t ACount) {
                if (!aborted && ACount >= 512 * 1024) {
                    aborted = true;
                    client.Ftp->AbortTransfer();
                }
            };
            client.Ftp->UploadFile(bigFile.Path(), "big.bin");
            client.Ftp->OnWork = nullptr;
            EXPECT_TRUE(aborted);
            EXPECT_TRUE(client.Ftp->TransferAborted());
            EXPECT_EQ(client.Statuses.back(), "Transfer aborted");
            const std::optional<std::string> partial = server.Daemon.FileOnServer("/httpdocs/big.bin");
            if (partial) {
                EXPECT_LT(partial->size(), big.size());
            }

            const std::string after = Payload(200000, 40 + round);
            TTempFile afterFile(after);
            client.Ftp->UploadFile(afterFile.Path(), "after.bin");
            EXPECT_FALSE(client.Ftp->TransferAborted());
            EXPECT_EQ(server.Daemon.FileOnServer("/httpdocs/after.bin"), std::optional<std::string>(after));
        }
        // Still in step: a command gets its own reply.
        EXPECT_EQ(client.Ftp->Size("after.bin"), 200000);
        EXPECT_NE(client.Sent.find("ABOR\r\n"), std::string::npos);
    }
}

// The certificate is accepted by its pin in every written form, or as signed by an
// authority of ca_file for the host connected to; any other certificate, or none of these,
// ends the session after AUTH TLS with nothing more sent, and the status names the reason
// and the certificate's fingerprint.
TEST(FtpDaemonTls, TrustChecksDecideBeforeTheLogin) {
    TlsDaemon server(1);
    TTlsCertificate other;
    std::string lowerPlain;
    for (char c : server.Certificate.Fingerprint())
        if (c != ':') lowerPlain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Case {
        const char* Name;
        TIdTlsTrust Trust;
        std::optional<std::string> Rejection;  // none: accepted
    };
    const std::vector<Case> cases = {
        {"pin with colons", {"sha256:" + server.Certificate.Fingerprint(), ""}, std::nullopt},
        {"pin in lower case without colons", {"SHA256:" + lowerPlain, ""}, std::nullopt},
        {"ca_file with the server's certificate", {"", server.Certificate.CertificatePath()}, std::nullopt},
        {"pin of another certificate", {"sha256:" + other.Fingerprint(), ""},
         "it is not the pinned certificate sha256:" + other.Fingerprint()},
        {"a pin wins over a ca_file that would accept", {"sha256:" + other.Fingerprint(),
                                                          server.Certificate.CertificatePath()},
         "it is not the pinned certificate sha256:" + other.Fingerprint()},
        {"ca_file of another certificate", {"", other.CertificatePath()}, "self-signed certificate"},
        {"the system's authorities", {"", ""}, "self-signed certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TlsClient client(server.Daemon, true, tlsRequired, c.Trust);
        if (!c.Rejection) {
            client.Ftp->OpenFtpSession(true, 10000);
            EXPECT_TRUE(client.Ftp->TlsInUse());
            EXPECT_TRUE(client.Ftp->IsConnectionOpen());
            continue;
        }
        EXPECT_THROW(client.Ftp->OpenFtpSession(true, 10000), EIdTlsCertificateRejected);
        EXPECT_EQ(client.Sent, "AUTH TLS\r\n");
        EXPECT_FALSE(client.Ftp->IsConnectionOpen());
        const std::string expected = std::string("The server's certificate was rejected: ") + *c.Rejection +
                                     ". Its fingerprint is sha256:" + server.Certificate.Fingerprint();
        EXPECT_TRUE(client.Reported(expected)) << ::testing::PrintToString(client.Statuses);
    }
}

// With ca_file the certificate must also name the host connected to, by name or address.
TEST(FtpDaemonTls, CertificateMustNameTheHost) {
    struct Case {
        const char* Names;  // the certificate's alternative names
        const char* Host;
        const char* Rejection;  // nullptr: accepted
    };
    const std::vector<Case> cases = {
        {"DNS:localhost", "localhost", nullptr},
        {"IP:127.0.0.1", "127.0.0.1", nullptr},
        {"DNS:ftp.example.com", "localhost", "hostname mismatch"},
        {"DNS:localhost", "127.0.0.1", "IP address mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Names) + " for " + c.Host);
        TTlsCertificate certificate(c.Names);
        TFtpDaemon daemon(certificate.DaemonOptions(1));
        TlsClient client(daemon, true, tlsRequired, {"", certificate.CertificatePath()});
        client.Ftp->SetHost(c.Host);
        if (!c.Rejection) {
            client.Ftp->OpenFtpSession(true, 10000);
            EXPECT_TRUE(client.Ftp->TlsInUse());
            continue;
        }
        EXPECT_THROW(client.Ftp->OpenFtpSession(true, 10000), EIdTlsCertificateRejected);
        EXPECT_EQ(client.Sent, "AUTH TLS\r\n");
        EXPECT_TRUE(client.Reported(std::string("The server's certificate was rejected: ") + c.Rejection))
            << ::testing::PrintToString(client.Statuses);
    }
}

// Passes one control connection through to the daemon (plain POSIX sockets in a thread)
// and records every byte the client sends on it: what crosses the network.
class ControlRelay {
public:
    explicit ControlRelay(int ATargetPort) : FTargetPort(ATargetPort), FThread([this] { Run(); }) {}
    ~ControlRelay() {
        FStop = true;
        FThread.join();
    }
    int Port() const { return FListener.Port(); }
    std::string ClientBytes() const {
        std::lock_guard<std::mutex> lock(FMutex);
        return FClientBytes;
    }

private:
    void Run() {
        const int client = FListener.Accept(10000);
        if (client < 0) return;
        const int server = ConnectTo(FTargetPort);
        pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        char block[65536];
        for (bool open = server >= 0; open && !FStop;) {
            if (::poll(ends, 2, 50) <= 0) continue;
            for (int from = 0; from < 2 && open; ++from) {
                if (!(ends[from].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t count = ::recv(ends[from].fd, block, sizeof block, 0);
                open = count > 0;
                if (!open) break;
                if (from == 0) {
                    std::lock_guard<std::mutex> lock(FMutex);
                    FClientBytes.append(block, static_cast<std::size_t>(count));
                }
                for (ssize_t sent = 0; sent < count && open;) {
                    const ssize_t result = ::send(ends[1 - from].fd, block + sent, static_cast<std::size_t>(count - sent),
                                                  MSG_NOSIGNAL);
                    open = result > 0;
                    sent += std::max<ssize_t>(result, 0);
                }
            }
        }
        CloseFd(client);
        if (server >= 0) CloseFd(server);
    }

    TLoopbackListener FListener;
    int FTargetPort;
    std::atomic<bool> FStop{false};
    mutable std::mutex FMutex;
    std::string FClientBytes;
    std::thread FThread;  // last: starts after every other member exists
};

// What the client sends on the control connection, seen on the way to the daemon: in plain
// the account name and password are there to read; over TLS only AUTH TLS is, then TLS
// records (handshake 22, application data 23, alert 21) and nothing readable.
TEST(FtpDaemonTls, ThePasswordNeverCrossesTheNetworkInTheClear) {
    TlsDaemon server(1);
    for (TIdFtpTlsMode mode : {tlsOff, tlsRequired}) {
        SCOPED_TRACE(mode == tlsOff ? "off" : "required");
        ControlRelay relay(server.Daemon.Port());
        {
            TlsClient client(server.Daemon, true, mode, Pin(server.Certificate));
            client.Ftp->SetPort(relay.Port());
            client.Ftp->OpenFtpSession(true, 10000);
            client.Ftp->ChangeRemoteDir("/httpdocs");
            const std::string content = Payload(70000, 8);
            TTempFile local(content);
            client.Ftp->UploadFile(local.Path(), "relayed.bin");
            EXPECT_EQ(server.Daemon.FileOnServer("/httpdocs/relayed.bin"), std::optional<std::string>(content));
            client.Ftp->CloseConnection();
        }
        const std::string wire = relay.ClientBytes();
        const bool passwordSeen = wire.find(server.Daemon.Password()) != std::string::npos;
        if (mode == tlsOff) {
            EXPECT_TRUE(passwordSeen) << wire;
            continue;
        }
        EXPECT_FALSE(passwordSeen);
        EXPECT_EQ(wire.find("USER"), std::string::npos);
        EXPECT_EQ(wire.find("relayed.bin"), std::string::npos);
        ASSERT_EQ(wire.rfind("AUTH TLS\r\n", 0), 0u);
        // The rest is whole TLS records, one after another.
        std::size_t at = 10;
        while (at + 5 <= wire.size()) {
            const unsigned type = static_cast<unsigned char>(wire[at]);
            EXPECT_TRUE(type >= 20 && type <= 23) << "record type " << type << " at " << at;
            EXPECT_EQ(static_cast<unsigned char>(wire[at + 1]), 3);
            at += 5 + static_cast<unsigned char>(wire[at + 3]) * 256u + static_cast<unsigned char>(wire[at + 4]);
        }
        EXPECT_EQ(at, wire.size());
    }
}

// tls = auto against a server without TLS: the refusal is reported and the session and the
// upload go on in plain.
TEST(FtpDaemonTls, AutoGoesOnInPlainWhenTheServerRefuses) {
    TFtpDaemon daemon;
    for (bool passive : {false, true}) {
        SCOPED_TRACE(ModeName(passive));
        TlsClient client(daemon, passive, tlsAuto, {});
        client.Ftp->OpenFtpSession(true, 10000);
        EXPECT_FALSE(client.Ftp->TlsInUse());
        EXPECT_TRUE(client.Reported("The server refused TLS: going on without encryption"));
        client.Ftp->ChangeRemoteDir("/httpdocs");
        const std::string content = Payload(100000, 9);
        TTempFile local(content);
        client.Ftp->UploadFile(local.Path(), "plain.bin");
        EXPECT_EQ(daemon.FileOnServer("/httpdocs/plain.bin"), std::optional<std::string>(content));
        EXPECT_EQ(client.Sent.rfind("AUTH TLS\r\nUSER ", 0), 0u) << client.Sent;
        EXPECT_EQ(client.Sent.find("PBSZ"), std::string::npos);
        EXPECT_EQ(client.Sent.find("PROT"), std::string::npos);
    }
}

// A daemon that demands TLS refuses a plain login; tls = auto takes TLS where it is offered.
TEST(FtpDaemonTls, AutoTakesTlsWhereItIsOffered) {
    TlsDaemon server(2);
    TlsClient client(server.Daemon, true, tlsAuto, Pin(server.Certificate));
    client.Ftp->OpenFtpSession(true, 10000);
    EXPECT_TRUE(client.Ftp->TlsInUse());
    client.Ftp->ChangeRemoteDir("/httpdocs");
    const std::string content = Payload(50000, 4);
    TTempFile local(content);
    client.Ftp->UploadFile(local.Path(), "auto.bin");
    EXPECT_EQ(server.Daemon.FileOnServer("/httpdocs/auto.bin"), std::optional<std::string>(content));
}

}  // namespace
}  // namespace morva::test

namespace morva::test {
namespace {

// A certificate nobody vouches for goes to OnUntrustedCertificate before a byte follows the
// handshake: refused, the session ends as without the event; trusted, the session and its
// data connections (which then pin it) go on. A changed pin is told and refused whatever
// the answer, naming both certificates.
TEST(FtpDaemonTls, UntrustedCertificateIsDecidedBeforeTheLogin) {
    TTlsCertificate other("DNS:elsewhere.example");
    struct Case {
        const char* Name;
        bool OtherCertificate;  // the daemon serves the certificate for another host
        TIdTlsTrust Trust;
        bool Answer;
        bool Opens;
    };
    for (bool otherHost : {false, true}) {
        TTlsCertificate own;
        const TTlsCertificate& served = otherHost ? other : own;
        TFtpDaemon daemon(served.DaemonOptions(3));
        const std::vector<Case> cases = {
            {"refused", otherHost, {}, false, false},
            {"trusted", otherHost, {}, true, true},
            {"pin changed, trusted all the same", otherHost, {"sha256:" + std::string(64, 'a'), ""}, true, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.Name) + (otherHost ? ", certificate of another host" : ""));
            TlsClient client(daemon, true, tlsRequired, c.Trust);
            std::vector<TIdTlsCertificateInfo> asked;
            std::string sentWhenAsked;
            client.Ftp->OnUntrustedCertificate = [&](TComponent* ASender, const TIdTlsCertificateInfo& AInfo) {
                EXPECT_EQ(ASender, client.Ftp.get());
                asked.push_back(AInfo);
                sentWhenAsked = client.Sent;
                return c.Answer;
            };
            if (c.Opens) {
                client.Ftp->OpenFtpSession(true, 10000);
                client.Ftp->ChangeRemoteDir("/httpdocs");
                for (bool passive : {false, true}) {
                    client.Ftp->SetPassive(passive);
                    TTempFile local(Payload(70000, passive ? 1 : 2));
                    client.Ftp->UploadFile(local.Path(), ModeName(passive));
                    EXPECT_EQ(daemon.FileOnServer(std::string("/httpdocs/") + ModeName(passive))->size(), 70000u);
                }
            } else {
                EXPECT_THROW(client.Ftp->OpenFtpSession(true, 10000), EIdTlsCertificateRejected);
                EXPECT_FALSE(client.Ftp->IsConnectionOpen());
                EXPECT_EQ(client.Sent, "AUTH TLS\r\n");
            }
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(sentWhenAsked, "AUTH TLS\r\n");  // no USER, no PASS before the answer
            const TIdTlsCertificateInfo& info = asked[0];
            EXPECT_EQ(info.Host, daemon.Host());
            EXPECT_EQ(info.Fingerprint, "sha256:" + served.Fingerprint());
            EXPECT_EQ(info.Subject, "CN=localhost");
            EXPECT_EQ(info.Issuer, "CN=localhost");
            EXPECT_FALSE(info.Expired);
            EXPECT_EQ(info.OtherHost, otherHost);
            EXPECT_NE(info.ValidUntil.find(" UTC"), std::string::npos) << info.ValidUntil;
            if (!c.Trust.Fingerprint.empty()) {
                const std::string pinned = "sha256:" + std::string("AA") + [] {
                    std::string rest;
                    for (int i = 1; i < 32; ++i) rest += ":AA";
                    return rest;
                }();
                EXPECT_EQ(info.PinnedFingerprint, pinned);
                EXPECT_TRUE(client.Reported("The server's certificate was rejected: it is not the pinned certificate " +
                                            pinned + ". Its fingerprint is sha256:" + served.Fingerprint()))
                    << ::testing::PrintToString(client.Statuses);
            } else {
                EXPECT_EQ(info.PinnedFingerprint, "");
                EXPECT_EQ(info.Reason, "self-signed certificate");
            }
        }
    }
}

}  // namespace
}  // namespace morva::test
