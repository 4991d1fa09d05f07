/*
 * Speaks TLS as a client over the handler's socket, with the OpenSSL engine kept between two
 * memory buffers so that every socket read, write and wait stays in this class. Arriving bytes go
 * from the socket through FReceiveBlock and FIncoming to the engine, and their plain text collects
 * in FPlain for the caller. Outgoing data is encrypted into FOutgoing and then flushed to the
 * socket. Until StartTls has completed the handshake and accepted the certificate, reads and
 * writes pass to the plain base handler. Trust, and a session to resume, must be set before
 * StartTls. Failures are recorded first and reported by the next send or receive.
 */
#include "net/tls/tls_io_handler.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>

#include "common/errors.h"
#include "common/text.h"
#include "platform/deadline.h"

namespace morva {

namespace {

// One socket read may bring several records or only part of one; the engine finds the boundaries.
constexpr int ReceiveBlockSize = 64 * 1024;
constexpr int DecryptBlockSize = 16 * 1024;  // one record's worth

// The library's reasons queued on this thread, oldest first; they are taken off the queue.
std::string LibraryReason() {
    std::string text;
    // Draining the whole queue matters beyond the message: SSL_get_error looks at this queue, so a
    // leftover entry could make a later, harmless result look like a failure.
    while (unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        if (!text.empty()) text += "; ";
        text += line;
    }
    return text.empty() ? std::string("unknown reason") : text;
}

// Two digits per byte with a colon between: the bytes 171 and 15 give "AB:0F", and a 32-byte
// digest gives 95 characters.
std::string HexBytes(const unsigned char* ABytes, unsigned ACount) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned i = 0; i < ACount; ++i) {
        if (i > 0) text += ':';
        text += digits[ABytes[i] >> 4];
        text += digits[ABytes[i] & 0x0F];
    }
    return text;
}

std::shared_ptr<SSL_CTX> MakeContext(const TIdTlsTrust& ATrust) {
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context) throw EIdTlsError(Format(RSTlsHandshakeFailed, LibraryReason()));
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    // The certificate is judged after the handshake (CheckPeer), so that a rejection can
    // name the reason and the certificate; nothing is sent over the connection before.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    // With a pin, CheckPeer compares only the fingerprint and never asks for the chain's verdict,
    // so no authorities need loading.
    if (!ATrust.Fingerprint.empty()) return context;
    if (!ATrust.CAFile.empty()) {
        if (SSL_CTX_load_verify_locations(context.get(), ATrust.CAFile.c_str(), nullptr) != 1)
            throw EIdTlsError(Format(RSTlsCAFileUnusable, ATrust.CAFile, LibraryReason()));
    } else if (SSL_CTX_set_default_verify_paths(context.get()) != 1) {
        throw EIdTlsError(Format(RSTlsCAFileUnusable, "the system's store", LibraryReason()));
    }
    return context;
}

// "sha256:AB:CD:..." for a fingerprint in the normal form, as peers' fingerprints are shown.
std::string DisplayedFingerprint(const std::string& ANormal) {
    // Expects the output of NormalizeTlsFingerprint: the loop takes digits in pairs and relies on
    // their even count. "sha256:ab12..." becomes "sha256:AB:12...".
    const std::string hex = ANormal.substr(ANormal.find(':') + 1);
    std::string text = "sha256:";
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (i > 0) text += ':';
        text += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
        text += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
    }
    return text;
}

std::string NameText(const X509_NAME* AName) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return std::string();
    // Leaving out ASN1_STRFLGS_ESC_MSB keeps letters outside ASCII readable instead of turning
    // them into backslash escapes.
    X509_NAME_print_ex(bio, AName, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The data still belongs to the BIO, so it is copied before BIO_free.
    std::string text(data, static_cast<std::size_t>(std::max(size, 0L)));
    BIO_free(bio);
    return text;
}

std::string TimeText(const ASN1_TIME* ATime) {
    struct tm parts {};
    // A missing or unparsable time gives an empty text rather than an error, since the result is
    // only for display.
    if (!ATime || ASN1_TIME_to_tm(ATime, &parts) != 1) return std::string();
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// Fills in what the certificate itself tells; the fingerprint, the reason and the pin are added by
// CheckPeer's decide.
TIdTlsCertificateInfo DescribeCertificate(X509* ACertificate, const std::string& AHostName) {
    TIdTlsCertificateInfo info;
    info.Host = AHostName;
    info.Subject = NameText(X509_get_subject_name(ACertificate));
    info.Issuer = NameText(X509_get_issuer_name(ACertificate));
    info.ValidFrom = TimeText(X509_get0_notBefore(ACertificate));
    info.ValidUntil = TimeText(X509_get0_notAfter(ACertificate));
    // Expired is also set for a certificate whose validity has not begun yet.
    info.Expired = X509_cmp_current_time(X509_get0_notAfter(ACertificate)) < 0 ||
                   X509_cmp_current_time(X509_get0_notBefore(ACertificate)) > 0;
    const bool numeric = SharedStack()->IsNumericIP(AHostName);
    // The checks return 1 only for a match, so a failed check counts as another host too. Without
    // a host name there is nothing to compare and the flag stays false.
    info.OtherHost = !AHostName.empty() && (numeric ? X509_check_ip_asc(ACertificate, AHostName.c_str(), 0)
                                                    : X509_check_host(ACertificate, AHostName.c_str(), 0, 0, nullptr)) != 1;
    return info;
}

}  // namespace

// Gives "sha256:" and 64 lowercase digits, or an empty text for anything else, so two fingerprints
// can be compared as plain strings. StartTls uses the empty result to recognise an unusable pin.
std::string NormalizeTlsFingerprint(const std::string& AText) {
    constexpr std::string_view prefix = "sha256:";
    // As openssl prints it ("sha256 Fingerprint=AB:CD:..."), with our prefix, or bare:
    // 64 hex digits can only be a SHA-256.
    std::string lower = AText;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string body = AText;
    for (std::string_view head : {std::string_view("sha256 fingerprint="), prefix})
        if (lower.rfind(head, 0) == 0) {
            // Lowercasing changed no lengths, so the prefix length found in the lowercase copy
            // also fits the original text.
            body = AText.substr(head.size());
            break;
        }
    std::string hex;
    const bool colons = body.find(':') != std::string::npos;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(body[i]);
        // With colons, every third character is one and nothing else.
        if (colons && i % 3 == 2) {
            if (c != ':') return std::string();
            continue;
        }
        if (!std::isxdigit(c)) return std::string();
        hex += static_cast<char>(std::tolower(c));
    }
    // 32 pairs and 31 colons make 95 characters. The size check catches a trailing colon, which
    // the loop accepts: 96 characters would still yield 64 digits.
    if (hex.size() != 64 || (colons && body.size() != 95)) return std::string();
    return std::string(prefix) + hex;
}

TIdIOHandlerTls::~TIdIOHandlerTls() { CloseHandler(); }

void TIdIOHandlerTls::SetTrust(const TIdTlsTrust& AValue) {
    FTrust = AValue;
    FContext.reset();  // made anew for the new trust at the next handshake
    // A session carries the verification result of the handshake that made it, so one obtained
    // under the old trust must not be resumed under the new.
    FResume.reset();
}

// Prepares this handler for a StartTls that resumes the control connection's session. Context and
// session are shared by reference count, so they outlive AControl. If AControl has no TLS yet,
// both may stay empty and StartTls makes a full handshake.
void TIdIOHandlerTls::ResumeSessionOf(const TIdIOHandlerTls& AControl) {
    FTrust = AControl.FTrust;
    // A certificate the user trusted for the session is the data connections' pin.
    if (!AControl.FTrustedByDecision.empty()) FTrust.Fingerprint = AControl.FTrustedByDecision;
    FContext = AControl.FContext;
    FResume.reset();
    if (AControl.FSsl) {
        // SSL_get1_session adds a reference, which the deleter gives back.
        if (SSL_SESSION* session = SSL_get1_session(AControl.FSsl.get())) FResume.reset(session, SSL_SESSION_free);
    }
}

void TIdIOHandlerTls::OpenHandler() {
    ResetTls();
    TIdIOHandlerSocket::OpenHandler();
}

// Clears what belongs to one connection. FTrust, FContext and FResume stay, because the next
// handshake needs them.
void TIdIOHandlerTls::ResetTls() {
    FSsl.reset();
    // After SSL_set_bio the engine owns both buffers and has just freed them, so the pointers are
    // only cleared.
    FIncoming = nullptr;
    FOutgoing = nullptr;
    FActive = false;
    FEnded = false;
    FSocketEnded = false;
    FFailed = false;
    FFailure = 0;
    FFailureText.clear();
    FPlain.clear();
    FPlainStart = 0;
    FPeerFingerprint.clear();
    FTrustedByDecision.clear();
}

void TIdIOHandlerTls::StartTls(const std::string& AHostName, TDeadline ALimit) {
    if (!IsHandlerConnected()) throw EIdClosedSocket(RSDisconnected);
    ResetTls();
    ERR_clear_error();
    // A malformed pin fails here, before anything is sent, instead of showing up later as a
    // mismatch.
    if (!FTrust.Fingerprint.empty() && NormalizeTlsFingerprint(FTrust.Fingerprint).empty())
        throw EIdTlsError(Format(RSTlsInvalidFingerprint, FTrust.Fingerprint));
    if (!FContext) FContext = MakeContext(FTrust);
    FSsl.reset(SSL_new(FContext.get()));
    FIncoming = BIO_new(BIO_s_mem());
    FOutgoing = BIO_new(BIO_s_mem());
    if (!FSsl || !FIncoming || !FOutgoing) {
        // Ownership passes to the engine only with SSL_set_bio below, so up to here the buffers
        // must be freed by hand; BIO_free accepts null.
        BIO_free(FIncoming);
        BIO_free(FOutgoing);
        ResetTls();
        throw EIdTlsError(Format(RSTlsHandshakeFailed, LibraryReason()));
    }
    BIO_set_mem_eof_return(FIncoming, -1);  // empty means "more to come" until the socket ends
    SSL_set_bio(FSsl.get(), FIncoming, FOutgoing);
    SSL_set_connect_state(FSsl.get());
    const bool numeric = SharedStack()->IsNumericIP(AHostName);
    // The server name extension is meant for host names, so a dotted address is not announced.
    if (!numeric && !AHostName.empty()) SSL_set_tlsext_host_name(FSsl.get(), AHostName.c_str());
    // The expected name becomes part of the engine's verification, and a mismatch appears in the
    // verdict that CheckPeer reads. A pin replaces this check.
    if (FTrust.Fingerprint.empty() && !AHostName.empty()) {
        X509_VERIFY_PARAM* param = SSL_get0_param(FSsl.get());
        if (numeric)
            X509_VERIFY_PARAM_set1_ip_asc(param, AHostName.c_str());
        else
            X509_VERIFY_PARAM_set1_host(param, AHostName.c_str(), 0);
    }
    // This is only an offer: the server may decline it, and a full handshake follows.
    if (FResume) SSL_set_session(FSsl.get(), FResume.get());

    const TDeadline limit = ALimit.Restarted();
    // Each turn lets the engine go as far as its input allows, sends what it produced, then waits
    // for more input. The limit covers the whole handshake, as each wait gets only the time that
    // remains.
    for (;;) {
        const int result = SSL_do_handshake(FSsl.get());
        // Read before any other library call, which could change the error queue it depends on.
        const int error = SSL_get_error(FSsl.get(), result);
        // Flushed before the result is judged: on success the last handshake message may still be
        // pending, on failure the alert that tells the peer why.
        if (!FlushOutgoing()) SharedStack()->RaiseSocketFailure(FFailure);
        if (result == 1) break;
        // The output buffer grows as needed, so a healthy engine can only be waiting for input;
        // any other error ends the handshake.
        if (error != SSL_ERROR_WANT_READ) {
            const bool closed = BIO_eof(FIncoming) && ERR_peek_error() == 0;
            const std::string reason = closed ? std::string(RSTlsPeerClosed) : LibraryReason();
            CloseHandler();
            throw EIdTlsError(Format(RSTlsHandshakeFailed, reason));
        }
        // False means only that time ran out. A socket failure returns true with FFailed set,
        // hence the separate check below.
        if (!FeedIncoming(limit.Remaining())) throw EIdReadTimeout(RSReadTimeout);
        if (FFailed) SharedStack()->RaiseSocketFailure(FFailure);
    }
    CheckPeer(AHostName);
    // Set last, after CheckPeer has raised for a rejected peer, so no caller data passes through
    // the engine before the certificate is accepted.
    FActive = true;
}

void TIdIOHandlerTls::CheckPeer(const std::string& AHostName) {
    X509* certificate = SSL_get0_peer_certificate(FSsl.get());
    // Always throws, so the code after a call to it can rely on the tested condition. The
    // fingerprint is copied before the handler is closed.
    auto reject = [this](const std::string& AReason) {
        const std::string fingerprint = FPeerFingerprint.empty() ? std::string("unknown") : FPeerFingerprint;
        CloseHandler();
        throw EIdTlsCertificateRejected(Format(RSTlsCertificateRejected, AReason, fingerprint));
    };
    if (!certificate) reject(RSTlsNoCertificate);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) reject(LibraryReason());
    FPeerFingerprint = "sha256:" + HexBytes(digest, length);
    // The handler decides on a certificate nobody vouches for; a changed pin is only told.
    auto decide = [&](const std::string& AReason, const std::string& APinned) {
        if (!OnUntrustedCertificate) return false;
        TIdTlsCertificateInfo info = DescribeCertificate(certificate, AHostName);
        info.Fingerprint = FPeerFingerprint;
        info.Reason = AReason;
        info.PinnedFingerprint = APinned;
        return OnUntrustedCertificate(this, info) && APinned.empty();
    };
    if (!FTrust.Fingerprint.empty()) {
        // Both sides are normalised, so a pin may be given in any accepted notation. A match is
        // sufficient by itself: chain, dates and host name are not consulted.
        if (NormalizeTlsFingerprint(FPeerFingerprint) != NormalizeTlsFingerprint(FTrust.Fingerprint)) {
            const std::string pinned = DisplayedFingerprint(NormalizeTlsFingerprint(FTrust.Fingerprint));
            const std::string reason = Format(RSTlsFingerprintMismatch, pinned);
            decide(reason, pinned);
            reject(reason);
        }
        return;
    }
    // Covers the chain, the dates and the name set in StartTls. The handshake went on despite a
    // bad verdict because the context uses SSL_VERIFY_NONE.
    const long verdict = SSL_get_verify_result(FSsl.get());
    if (verdict == X509_V_OK) return;
    const std::string reason = X509_verify_cert_error_string(verdict);
    if (!decide(reason, std::string())) reject(reason);
    // Remembered so that ResumeSessionOf can pin it for further connections; ResetTls forgets it.
    FTrustedByDecision = FPeerFingerprint;
}

void TIdIOHandlerTls::EndTls(TDeadline ALimit) {
    if (!FActive || !IsHandlerConnected()) return;
    // This only places close_notify in FOutgoing; the flush sends it.
    SSL_shutdown(FSsl.get());
    if (!FlushOutgoing()) return;
    // Closes the sending side alone, so the peer sees the end while its remaining bytes can still
    // be read.
    SharedStack()->SockShutdown(SocketHandle()->OsSocket(), Id_SD_SEND);
    // What the peer still sends (its own close_notify, a session ticket) is read and
    // dropped: closing with unread bytes would end the connection with a reset.
    const TDeadline limit = ALimit.Restarted();
    while (IsHandlerConnected()) {
        // The base class's wait is used because these bytes are dropped without being decrypted.
        // The loop ends at the limit, at the peer's close or on an error.
        if (!TIdIOHandlerSocket::WaitReadable(limit.Remaining())) return;
        FReceiveBlock.resize(ReceiveBlockSize);
        if (SocketHandle()->ReceiveData(FReceiveBlock.data(), ReceiveBlockSize, 0) <= 0) return;
    }
}

bool TIdIOHandlerTls::SessionReused() const { return FSsl && SSL_session_reused(FSsl.get()) == 1; }

// For example "TLSv1.3, TLS_AES_256_GCM_SHA384"; empty before the engine exists.
std::string TIdIOHandlerTls::Description() const {
    if (!FSsl) return std::string();
    return std::string(SSL_get_version(FSsl.get())) + ", " + SSL_get_cipher_name(FSsl.get());
}

// Records without raising, so that plain text decrypted earlier can still be delivered before
// FailedResult reports the failure.
void TIdIOHandlerTls::Fail(int ASocketError) {
    FFailed = true;
    FFailure = ASocketError;
}

// True when nothing is left to send and no failure is recorded. The data pointer refers to the
// BIO's own memory, so the buffer is reset only after the send.
bool TIdIOHandlerTls::FlushOutgoing() {
    char* data = nullptr;
    const long pending = BIO_get_mem_data(FOutgoing, &data);
    if (pending <= 0) return !FFailed;
    if (FFailed) return false;
    if (!IsHandlerConnected()) {
        Fail(Id_WSAENOTSOCK);
        return false;
    }
    // The socket handle's send queues all of it, servicing the window while it waits.
    const int sent = SocketHandle()->SendData(data, static_cast<int>(std::min<long>(pending, INT_MAX)), 0, SendTimeout());
    // A partial send is a failure as well: the peer would hold a broken record, and the stream
    // could not continue from there.
    if (sent != pending) {
        Fail(sent < 0 ? SocketLastError() : Id_WSAECONNABORTED);
        return false;
    }
    (void)BIO_reset(FOutgoing);
    return true;
}

// False means only that the limit passed. True means something changed: bytes arrived, the socket
// ended or a failure was recorded, and the caller has to find out which.
bool TIdIOHandlerTls::FeedIncoming(TDeadline ALimit) {
    if (!TIdIOHandlerSocket::WaitReadable(ALimit)) return false;
    if (!IsHandlerConnected()) {  // closed by a handler during the wait
        Fail(Id_WSAENOTSOCK);
        return true;
    }
    FReceiveBlock.resize(ReceiveBlockSize);
    const int received = SocketHandle()->ReceiveData(FReceiveBlock.data(), ReceiveBlockSize, 0);
    if (received > 0)
        BIO_write(FIncoming, FReceiveBlock.data(), received);
    else if (received == 0) {
        FSocketEnded = true;
        BIO_set_mem_eof_return(FIncoming, 0);  // the engine now sees the end of the socket
    }
    else
        Fail(SocketLastError());
    return true;
}

// True when there is something to report: plain text, the end or a failure. False when the engine
// needs more bytes from the socket.
bool TIdIOHandlerTls::Decrypt() {
    // The buffer restarts only once everything in it has been read; otherwise new text is appended
    // behind the unread part.
    if (FPlainStart == FPlain.size()) {
        FPlain.clear();
        FPlainStart = 0;
    }
    const std::size_t used = FPlain.size();
    FPlain.resize(used + DecryptBlockSize);
    const int result = SSL_read(FSsl.get(), FPlain.data() + used, DecryptBlockSize);
    // Cuts the block back to what was really decrypted: 100 bytes leave used + 100, while an error
    // leaves the earlier content unchanged.
    FPlain.resize(used + static_cast<std::size_t>(std::max(result, 0)));
    const int error = SSL_get_error(FSsl.get(), result);
    FlushOutgoing();  // the engine may have answered something (a key update)
    if (result > 0) return true;
    switch (error) {
        case SSL_ERROR_WANT_READ:
            return false;
        case SSL_ERROR_ZERO_RETURN:
            FEnded = true;  // close_notify
            return true;
        default:
            // The socket ended without close_notify, or the records are broken (also when
            // they were the last bytes that came, with the socket still open).
            if (FSocketEnded) {
                ERR_clear_error();
                FEnded = true;
            } else {
                // The saved text makes FailedResult raise a TLS error instead of returning a
                // socket error number.
                FFailureText = LibraryReason();
                Fail(Id_WSAECONNABORTED);
            }
            return true;
    }
}

// Readable means that ReceiveBytes can answer at once, with data, the end or a failure. Bytes on
// the socket are not enough, as they may be part of a record or carry no data for the caller.
bool TIdIOHandlerTls::WaitReadable(TDeadline ALimit) {
    if (!FActive) return TIdIOHandlerSocket::WaitReadable(ALimit);
    for (bool first = true;; first = false) {
        // Bytes the engine holds already count as readable, whatever the socket says.
        if (PlainCount() > 0 || FEnded || FFailed || Decrypt()) return true;
        const TDeadline wait = ALimit.Remaining();
        // The first pass tries the socket even with a limit of 0. If such a poll fetches half a
        // record, the second pass still cannot decrypt it and returns false instead of waiting.
        if (wait.Milliseconds() == 0 && !first) return false;
        if (!FeedIncoming(wait)) return false;
    }
}

int TIdIOHandlerTls::ReceiveBytes(void* ABuffer, int ALength) {
    if (!FActive) return TIdIOHandlerSocket::ReceiveBytes(ABuffer, ALength);
    if (!IsHandlerConnected()) throw EIdClosedSocket(RSDisconnected);
    // This wait has no limit; a caller that needs one calls WaitReadable first.
    if (PlainCount() == 0 && !FEnded && !FFailed) WaitReadable(TDeadline::Unlimited());
    if (PlainCount() > 0) {
        // With 100 bytes held and ALength 30, this call returns 30 and the next ones serve the
        // other 70 without touching the engine. A recorded failure or end is reported only once
        // FPlain is used up.
        const std::size_t count = std::min(PlainCount(), static_cast<std::size_t>(std::max(ALength, 0)));
        std::memcpy(ABuffer, FPlain.data() + FPlainStart, count);
        FPlainStart += count;
        return static_cast<int>(count);
    }
    if (FFailed) return FailedResult();
    return 0;
}

int TIdIOHandlerTls::SendBytes(const void* ABuffer, int ALength) {
    if (!FActive) return TIdIOHandlerSocket::SendBytes(ABuffer, ALength);
    if (!IsHandlerConnected()) throw EIdClosedSocket(RSDisconnected);
    // A length of 0 creates no record, but pending output is still flushed and 0 returned.
    if (!FFailed && ALength > 0) {
        // The engine's output is memory: the write is taken whole, then sent.
        if (SSL_write(FSsl.get(), ABuffer, ALength) <= 0) {
            FFailureText = LibraryReason();
            Fail(Id_WSAECONNABORTED);
        }
    }
    if (FFailed || !FlushOutgoing()) return FailedResult();
    return ALength;
}

// A failure of the TLS engine closes the handler and raises with its reason. A socket failure is
// returned as on a plain connection, -1 with the number in the last socket error, and repeats on
// later calls because FFailed stays set until ResetTls.
int TIdIOHandlerTls::FailedResult() {
    if (!FFailureText.empty()) {
        const std::string reason = FFailureText;
        CloseHandler();
        throw EIdTlsError(Format(RSTlsConnectionFailed, reason));
    }
    SetSocketLastError(FFailure);
    return Id_SOCKET_ERROR;
}

}  // namespace morva
