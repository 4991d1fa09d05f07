// The TLS I/O handler under a connection, against a small TLS server of the test's own
// (OpenSSL on a plain POSIX socket in a thread): decrypted bytes the connection has not
// taken yet count as readable, close_notify is sent at the end, and the fingerprint forms.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "fixtures/loopback.h"
#include "fixtures/tls_certificate.h"
#include "net/core/connection_peer.h"
#include "net/core/tcp_connection.h"
#include "net/tls/tls_io_handler.h"

namespace morva::test {
namespace {

TEST(TlsFingerprint, AcceptedFormsAndRefusals) {
    const std::string hex = "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";
    std::string colons;
    for (std::size_t i = 0; i < hex.size(); i += 2) colons += (i ? ":" : "") + hex.substr(i, 2);
    std::string upper = colons;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"sha256:" + hex, "sha256:" + hex},
        {"sha256:" + colons, "sha256:" + hex},
        {"SHA256:" + upper, "sha256:" + hex},
        {hex, "sha256:" + hex},                      // bare: 64 digits can only be a SHA-256
        {upper, "sha256:" + hex},                    // as openssl prints the digits
        {"sha256 Fingerprint=" + upper, "sha256:" + hex},  // openssl's whole line
        {"SHA256 Fingerprint=" + upper, "sha256:" + hex},
        {"sha1:" + hex, ""},                         // another algorithm
        {"sha256:" + hex.substr(1), ""},             // a digit short
        {"sha256:" + hex + "0", ""},                 // a digit long
        {"sha256:" + colons.substr(0, 94) + ":", ""},  // a colon where a digit belongs
        {"sha256:" + colons.substr(1) + "9", ""},    // colons out of place
        {"sha256:" + hex.substr(0, 63) + "g", ""},   // not hex
        {"sha256: " + hex, ""},
        {"", ""},
    };
    for (const auto& [text, normal] : cases) EXPECT_EQ(NormalizeTlsFingerprint(text), normal) << text;
}

// A TLS server for one connection: sends AGreeting in one record after the handshake, and
// then ABroken unencrypted on the socket when given, then reads until the client's
// close_notify or the end of the socket; or, with ACloseAfterSending, closes the socket at
// once (without close_notify).
class TinyTlsServer {
public:
    TinyTlsServer(const TTlsCertificate& ACertificate, std::string AGreeting, std::string ABroken = std::string(),
                  bool ACloseAfterSending = false)
        : FContext(SSL_CTX_new(TLS_server_method()), SSL_CTX_free), FGreeting(std::move(AGreeting)),
          FBroken(std::move(ABroken)), FCloseAfterSending(ACloseAfterSending) {
        SSL_CTX_use_certificate_file(FContext.get(), ACertificate.CertificatePath().c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(FContext.get(), ACertificate.KeyPath().c_str(), SSL_FILETYPE_PEM);
        FThread = std::thread([this] { Serve(); });
    }
    ~TinyTlsServer() { FThread.join(); }

    int Port() const { return FListener.Port(); }
    // Read only after the client has closed (the destructor joins).
    std::string Received;
    bool CloseNotifySeen = false;

private:
    void Serve() {
        const int fd = FListener.Accept(5000);
        if (fd < 0) return;
        SSL* ssl = SSL_new(FContext.get());
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1 && SSL_write(ssl, FGreeting.data(), static_cast<int>(FGreeting.size())) > 0) {
            if (!FBroken.empty() && write(fd, FBroken.data(), FBroken.size()) < 0) ADD_FAILURE() << "write failed";
            char block[4096];
            int count = 0;
            while (!FCloseAfterSending && (count = SSL_read(ssl, block, sizeof block)) > 0) Received.append(block, static_cast<std::size_t>(count));
            CloseNotifySeen = !FCloseAfterSending && SSL_get_error(ssl, count) == SSL_ERROR_ZERO_RETURN;
            if (CloseNotifySeen) SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        close(fd);
    }

    TLoopbackListener FListener;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> FContext;
    std::string FGreeting;
    std::string FBroken;
    bool FCloseAfterSending;
    std::thread FThread;
};

// Two lines in one record, read through a receive block of 4 bytes: the rest of the record
// waits decrypted in the handler while the socket has nothing more, and must still count
// as readable, or the second line would wait for the time-out.
TEST(TlsIOHandler, DecryptedBytesNotYetTakenAreReadable) {
    TTlsCertificate certificate;
    TinyTlsServer server(certificate, "220 first line\r\n220 second line\r\n");
    {
        auto client = std::unique_ptr<TIdTCPClient>(TComponent::Create<TIdTCPClient>(nullptr));
        auto* handler = TComponent::Create<TIdIOHandlerTls>(client.get());
        handler->SetTrust({"sha256:" + certificate.Fingerprint(), ""});
        client->SetIOHandler(handler);
        client->SetHost("127.0.0.1");
        client->SetPort(server.Port());
        client->SetRecvBufferSize(4);
        client->SetReadTimeout(2000);
        client->OpenConnection(5000);
        handler->StartTls("127.0.0.1", TDeadline::In(5000));
        EXPECT_EQ(handler->PeerFingerprint(), "sha256:" + certificate.Fingerprint());
        EXPECT_EQ(client->ReadTextLine(), "220 first line");
        EXPECT_EQ(client->ReadTextLine(), "220 second line");
        client->WriteText("QUIT\r\n");
        handler->EndTls(TDeadline::In(5000));
        client->CloseConnection();
    }
    EXPECT_EQ(server.Received, "QUIT\r\n");
    EXPECT_TRUE(server.CloseNotifySeen);
}

// A client that trusts ACertificate, connected to AServer over TLS, with the greeting read.
std::unique_ptr<TIdTCPClient> GreetedTlsClient(const TTlsCertificate& ACertificate, const TinyTlsServer& AServer,
                                               TIdIOHandlerTls*& AHandler) {
    auto client = std::unique_ptr<TIdTCPClient>(TComponent::Create<TIdTCPClient>(nullptr));
    AHandler = TComponent::Create<TIdIOHandlerTls>(client.get());
    AHandler->SetTrust({"sha256:" + ACertificate.Fingerprint(), ""});
    client->SetIOHandler(AHandler);
    client->SetHost("127.0.0.1");
    client->SetPort(AServer.Port());
    client->SetReadTimeout(5000);
    client->OpenConnection(5000);
    AHandler->StartTls("127.0.0.1", TDeadline::In(5000));
    EXPECT_EQ(client->ReadTextLine(), "220 ready");
    return client;
}

// A record the engine cannot decrypt, after a good one: whether the connection sends or
// receives next, it learns the engine's reason as a TLS error (never as a socket number of
// a socket that did not fail), and the connection is closed.
TEST(TlsIOHandler, ABrokenRecordIsATlsErrorForTheSendAsForTheReceive) {
    // Application-data records (TLS 1.2 on the wire) of 32 bytes that are no records of this
    // session; two, so that the engine fails on the first with the second still unread.
    const std::string record = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, '\x5a');
    const std::string broken = record + record;
    for (const bool sendFirst : {true, false}) {
        SCOPED_TRACE(sendFirst ? "send" : "receive");
        TTlsCertificate certificate;
        TinyTlsServer server(certificate, "220 ready\r\n", broken);
        TIdIOHandlerTls* handler = nullptr;
        const auto client = GreetedTlsClient(certificate, server, handler);
        ASSERT_TRUE(handler->WaitReadable(5000));  // the broken record has come: readable as an end
        const std::string text = ErrorText<EIdTlsError>([&] {
            if (sendFirst)
                client->WriteText("NOOP\r\n");
            else
                client->ReadTextLine();
        });
        EXPECT_EQ(text.rfind("TLS error on the connection: ", 0), 0u) << text;
        EXPECT_FALSE(handler->IsHandlerConnected());
    }
}

// Only the socket's end is an end. A broken record that is the last thing to have come,
// with the socket still open, leaves the engine's input empty: it is still the TLS error
// it is, not a graceful close (a download would otherwise end early as if complete).
TEST(TlsIOHandler, ABrokenRecordIsNoEndOnlyTheSocketsEndIs) {
    struct Case {
        std::string Name;
        std::string Broken;
        bool Close;
        std::string Expected;  // the start of what the next read raises
    };
    const std::string record = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, '\x5a');
    const Case cases[] = {
        {"one broken record, the socket open", record, false, "TLS error on the connection: "},
        {"one broken record, then the socket's end", record, true, "TLS error on the connection: "},
        {"the socket's end without close_notify", "", true, "Connection Closed Gracefully."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTlsCertificate certificate;
        TinyTlsServer server(certificate, "220 ready\r\n", c.Broken, c.Close);
        TIdIOHandlerTls* handler = nullptr;
        const auto client = GreetedTlsClient(certificate, server, handler);
        const std::string text = AnyErrorText([&] { client->ReadTextLine(); });
        EXPECT_EQ(text.rfind(c.Expected, 0), 0u) << text;
        client->CloseConnection();
    }
}

}  // namespace
}  // namespace morva::test
