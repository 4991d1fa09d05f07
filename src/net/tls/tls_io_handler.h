// TLS for a connection: a socket I/O handler that, once StartTls has run the handshake as
// the client, carries the connection's bytes encrypted. The TLS engine works on memory
// buffers only; every byte it produces or needs goes through the socket handle's own waits,
// so the window stays serviced and an abort (a dropped socket) ends a wait as it does in
// plain. Until StartTls, and with TLS never started, the handler is the plain socket one.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/socket/io_handler.h"

namespace morva {

// How the server's certificate is trusted.
struct TIdTlsTrust {
    // "sha256:" and the certificate's SHA-256 (of its DER form) in hex, with or without
    // colons: that certificate and no other is accepted, whoever signed it.
    std::string Fingerprint;
    // Without a fingerprint: the authorities of this PEM file, or the system's when empty.
    // The certificate must name the host connected to.
    std::string CAFile;
};

// A server certificate as the user is shown it, when it is to be judged.
struct TIdTlsCertificateInfo {
    std::string Host;         // the name or address connected to
    std::string Subject;      // one line each, as "CN=localhost, O=..."
    std::string Issuer;
    std::string ValidFrom;    // "2026-12-15 18:21:43 UTC"
    std::string ValidUntil;
    std::string Fingerprint;  // "sha256:" and the upper-case hex bytes with colons
    std::string Reason;       // why it is not trusted, in the library's words
    bool Expired = false;     // or not valid yet
    bool OtherHost = false;   // it does not name Host
    // Set when a pin is configured and this certificate is another: it is refused whatever
    // the handler answers, which is told so that it can warn.
    std::string PinnedFingerprint;
};

// Raised after the handshake, before any byte is sent over the connection, for a
// certificate that the pin refuses or that the authorities do not trust. True trusts it for
// this connection (and the data connections that resume it); false refuses it as without
// the event.
using TIdTlsCertificateEvent = std::function<bool(TComponent* ASender, const TIdTlsCertificateInfo& ACertificate)>;

// "sha256:" and 64 lower-case hex digits for a fingerprint in the accepted forms: 64 hex
// digits in upper or lower case, with colons between bytes or none, bare, after "sha256:"
// or after openssl's "sha256 Fingerprint="; empty for anything else.
std::string NormalizeTlsFingerprint(const std::string& AText);

class TIdIOHandlerTls : public TIdIOHandlerSocket {
public:
    using TIdIOHandlerSocket::TIdIOHandlerSocket;
    ~TIdIOHandlerTls() override;

    const TIdTlsTrust& Trust() const { return FTrust; }
    void SetTrust(const TIdTlsTrust& AValue);

    // Takes the TLS settings of AControl and offers its session on the next handshake, so
    // that a server which demands it sees the data connection resume the control session.
    void ResumeSessionOf(const TIdIOHandlerTls& AControl);
    // Runs the handshake as the client within ALimit (counted from the first handshake
    // step) and checks the server's certificate against Trust for AHostName. Raises
    // EIdTlsError, EIdTlsCertificateRejected (having sent nothing after the handshake),
    // EIdReadTimeout.
    void StartTls(const std::string& AHostName, TDeadline ALimit);
    // Sends close_notify, ends sending and reads what the peer still sends until it closes,
    // within ALimit (counted once sending has ended), so that the peer sees a complete end
    // and no reset.
    void EndTls(TDeadline ALimit);

    bool TlsActive() const { return FActive; }
    bool SessionReused() const;
    // The server certificate's fingerprint in the form Trust accepts, upper case with
    // colons; empty before a handshake.
    const std::string& PeerFingerprint() const { return FPeerFingerprint; }
    // The certificate OnUntrustedCertificate trusted for this connection; empty when none was.
    const std::string& TrustedByDecision() const { return FTrustedByDecision; }
    // Protocol and cipher, such as "TLSv1.3, TLS_AES_256_GCM_SHA384".
    std::string Description() const;

    TIdTlsCertificateEvent OnUntrustedCertificate;

    void OpenHandler() override;
    using TIdIOHandlerSocket::WaitReadable;
    bool WaitReadable(TDeadline ALimit) override;
    int ReceiveBytes(void* ABuffer, int ALength) override;
    int SendBytes(const void* ABuffer, int ALength) override;

private:
    struct TFreeSsl {
        void operator()(SSL* ASsl) const { SSL_free(ASsl); }
    };
    struct TFreeSession {
        void operator()(SSL_SESSION* ASession) const { SSL_SESSION_free(ASession); }
    };

    void ResetTls();
    // Judges the server's certificate after the handshake (the host name was set before it).
    void CheckPeer(const std::string& AHostName);
    // Sends what the engine has written; false when the socket failed (FFailed set).
    bool FlushOutgoing();
    // Waits within ALimit for socket bytes and hands them to the engine; false on time-out.
    bool FeedIncoming(TDeadline ALimit);
    // Lets the engine decrypt what it has into FPlain; true when that gave data or an end.
    bool Decrypt();
    std::size_t PlainCount() const { return FPlain.size() - FPlainStart; }
    // Ends the connection as failed with ASocketError (the socket number reported to the
    // caller) and the library's reason.
    void Fail(int ASocketError);
    // How a receive or a send reports the failure, through one channel each: a failure of
    // the engine (FFailureText holds its reason) closes the connection and raises
    // EIdTlsError with that reason; a failure of the socket returns -1 with its number set
    // as the last error, for the connection to handle as a plain socket's.
    int FailedResult();

    TIdTlsTrust FTrust;
    std::shared_ptr<SSL_CTX> FContext;
    std::shared_ptr<SSL_SESSION> FResume;
    std::unique_ptr<SSL, TFreeSsl> FSsl;
    BIO* FIncoming = nullptr;  // owned by FSsl
    BIO* FOutgoing = nullptr;  // owned by FSsl
    bool FActive = false;
    bool FEnded = false;        // the peer closed (close_notify or end of the socket)
    bool FSocketEnded = false;  // the socket's end was read (an empty buffer is no end)
    bool FFailed = false;
    int FFailure = 0;           // the socket number of the failure
    std::string FFailureText;   // the library's reason, when it gave one
    std::vector<char> FPlain;   // decrypted, not yet taken
    std::size_t FPlainStart = 0;
    std::vector<char> FReceiveBlock;
    std::string FPeerFingerprint;
    std::string FTrustedByDecision;
};

}  // namespace morva
