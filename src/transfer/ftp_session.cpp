#include "transfer/ftp_session.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "common/errors.h"
#include "net/socket/io_handler.h"
#include "net/tls/tls_io_handler.h"

namespace morva {

namespace {

std::string ReplyText(TIdFTP& AFtp) {
    std::string text;
    for (const std::string& line : AFtp.LastReply().Text()) text += (text.empty() ? "" : " ") + line;
    return text;
}

// The listing's final reply says the server left entries out ("226 Output truncated to
// 10000 matches").
bool Truncated(TIdFTP& AFtp) {
    for (const std::string& line : AFtp.LastReply().Text()) {
        std::string lower = line;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower.find("truncated") != std::string::npos) return true;
    }
    return false;
}

// The socket value of a connection, or none.
TSocket SocketOf(const TIdTCPConnection* AConnection) {
    if (!AConnection) return InvalidSocket;
    const auto* handler = dynamic_cast<const TIdIOHandlerSocket*>(AConnection->IOHandler());
    if (!handler || !handler->SocketHandle() || !handler->SocketHandle()->HasSocket()) return InvalidSocket;
    return handler->SocketHandle()->OsSocket();
}

// The part of a download that starts at ABase, as far as ALimit bytes of it; bytes beyond
// are counted, not kept.
class TPartStream : public TStream {
public:
    TPartStream(std::int64_t ABase, std::int64_t ALimit) : FBase(ABase), FLimit(ALimit), FPosition(ABase) {}
    std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void* ABuffer, std::int64_t ACount) override {
        const auto* bytes = static_cast<const char*>(ABuffer);
        const std::int64_t keep = std::clamp<std::int64_t>(FLimit - static_cast<std::int64_t>(FData.size()), 0, ACount);
        FData.append(bytes, static_cast<std::size_t>(keep));
        FCount += ACount;
        FPosition += ACount;
        return ACount;
    }
    std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) override {
        const std::int64_t from = AOrigin == soBeginning ? 0 : AOrigin == soCurrent ? FPosition : FBase + FCount;
        FPosition = from + AOffset;
        return FPosition;
    }
    void SetSize(std::int64_t) override {}
    std::int64_t Size() override { return FBase + FCount; }
    const std::string& Data() const { return FData; }
    std::int64_t Count() const { return FCount; }

private:
    std::int64_t FBase;
    std::int64_t FLimit;
    std::int64_t FPosition;
    std::int64_t FCount = 0;
    std::string FData;
};

TRemoteKind KindOf(TIdFtpListKind AKind) {
    switch (AKind) {
        case lkFile:
            return rkFile;
        case lkFolder:
            return rkFolder;
        case lkLink:
            return rkLink;
        case lkOther:
            break;
    }
    return rkOther;
}

TRemoteTimePrecision PrecisionOf(TIdFtpListPrecision APrecision) {
    switch (APrecision) {
        case lpNone:
            break;
        case lpDay:
            return rtDay;
        case lpMinute:
            return rtMinute;
        case lpSecond:
            return rtSecond;
        case lpMillisecond:
            return rtMillisecond;
    }
    return rtNone;
}

TTrustQuestion TrustQuestionOf(const TIdTlsCertificateInfo& ACertificate) {
    TTrustQuestion question;
    question.Host = ACertificate.Host;
    question.Subject = ACertificate.Subject;
    question.Issuer = ACertificate.Issuer;
    question.ValidFrom = ACertificate.ValidFrom;
    question.ValidUntil = ACertificate.ValidUntil;
    question.Fingerprint = ACertificate.Fingerprint;
    question.Reason = ACertificate.Reason;
    question.Expired = ACertificate.Expired;
    question.OtherHost = ACertificate.OtherHost;
    question.PinnedFingerprint = ACertificate.PinnedFingerprint;
    return question;
}

}  // namespace

TFtpSession::TFtpSession(TIdFTP& AFtp) : FFtp(AFtp) {
    FFtp.OnUntrustedCertificate = [this](TComponent*, const TIdTlsCertificateInfo& ACertificate) {
        return OnTrustQuestion && OnTrustQuestion(this, TrustQuestionOf(ACertificate));
    };
}

TFtpSession::~TFtpSession() { FFtp.OnUntrustedCertificate = nullptr; }

TRemoteEntry RemoteEntryOf(const TIdFtpListItem& AItem) {
    TRemoteEntry entry;
    entry.Name = AItem.Name;
    entry.Kind = KindOf(AItem.Kind);
    entry.LinkTarget = AItem.LinkTarget;
    entry.Size = AItem.Size;
    entry.SizeExact = AItem.SizeExact;
    if (AItem.ModTime) entry.ModifiedMs = AItem.ModTime->UnixMs();
    entry.Precision = PrecisionOf(AItem.Precision);
    entry.TimeUtc = AItem.ModTimeUtc;
    entry.Unique = AItem.Unique;
    return entry;
}

void TFtpSession::NoticeLoss() {
    // A connection that the server closed or reset without the failed call noticing it (a
    // reset reported by a read leaves the socket open) is noticed now, without waiting.
    try {
        if (FFtp.IsConnectionOpen()) FFtp.FillInputBuffer(false, 0, false);
    } catch (...) {
        // a connection that fails even this is lost; the upload's own error is the one told
        FFtp.DropSocket();
    }
}

bool TFtpSession::EndedWhileIdle() {
    if (!FFtp.IsConnectionOpen()) return false;
    try {
        // Polls only: whatever the server sent unasked passes the intercept on its way in, so
        // the log shows it; a close ends the polls, a reset raises.
        while (FFtp.FillInputBuffer(false, 0, false) > 0) {
        }
        if (FFtp.InputBuffer().UnreadCount() > 0) {
            // Read as the reply it is (a "421 ..."), not as the answer to the next command. A
            // reply that is not whole is not waited for.
            const std::int32_t readTimeout = FFtp.ReadTimeout();
            FFtp.SetReadTimeout(1);
            try {
                FFtp.ReadReplyLines();
            } catch (const EIdException&) {
                // the rest of it stays away, or the connection ended meanwhile
            }
            FFtp.SetReadTimeout(readTimeout);
            return true;
        }
        return !FFtp.IsConnectionOpen();
    } catch (const EIdException&) {
        return true;  // closed or reset: what could be read, was
    }
}

std::string TFtpSession::TrustedByDecision() const {
    const auto* handler = dynamic_cast<const TIdIOHandlerTls*>(FFtp.IOHandler());
    return handler ? handler->TrustedByDecision() : std::string();
}

void TFtpSession::NoteSockets() {
    FControlSocket = SocketOf(&FFtp);
    FDataSocket = SocketOf(FFtp.TransferChannel());
}

void TFtpSession::Interrupt() {
    for (std::atomic<TSocket>* socket : {&FDataSocket, &FControlSocket}) {
        const TSocket value = socket->exchange(InvalidSocket);
        if (value != InvalidSocket) SocketClose(value);
    }
}

bool TFtpSession::IsOpen() const { return FFtp.IsConnectionOpen(); }

void TFtpSession::Close() {
    if (FFtp.IsConnectionOpen()) FFtp.CloseConnection();
}

TRemoteListing TFtpSession::List(const std::string& APath) {
    std::vector<TIdFtpListItem> items;
    TRemoteListing listing;
    if (FFtp.Features().Mlst || APath.empty()) {
        items = FFtp.ListItems(APath);
        listing.Truncated = Truncated(FFtp);
    } else {
        if (FHome.empty()) FHome = FFtp.PrintWorkingDir();
        if (FHome.empty()) throw EIdException("The server named no current directory to return to");
        FFtp.ChangeRemoteDir(APath);
        try {
            items = FFtp.ListItems();
            listing.Truncated = Truncated(FFtp);
        } catch (...) {
            ReturnHome();
            throw;
        }
        ReturnHome();
    }
    listing.Aborted = FFtp.TransferAborted();
    const TIdFtpListParser& parser = FFtp.ListParser();
    listing.UnreadLines = static_cast<int>(parser.SkippedLines().size());
    if (parser.ListedFolder()) listing.FolderUnique = parser.ListedFolder()->Unique;
    if (parser.ParentFolder()) listing.ParentUnique = parser.ParentFolder()->Unique;
    listing.Entries.reserve(items.size());
    for (const TIdFtpListItem& item : items) listing.Entries.push_back(RemoteEntryOf(item));
    return listing;
}

void TFtpSession::ReturnHome() {
    try {
        FFtp.ChangeRemoteDir(FHome);
    } catch (...) {
        // A session left in another folder would store and delete there: it goes.
        try {
            if (FFtp.IsConnectionOpen()) FFtp.CloseConnection();
        } catch (...) {
            // the refusal is the error told
        }
        throw;
    }
}

std::int64_t TFtpSession::FileSize(const std::string& APath) { return FFtp.Size(APath); }

std::optional<std::string> TFtpSession::ReadBack(const std::string& APath, std::int64_t AStart,
                                                 std::int64_t ACount) {
    TPartStream part(AStart, ACount);
    FFtp.RetrieveData(APath, part, AStart, ACount);
    if (FFtp.TransferAborted() || part.Count() != ACount) return std::nullopt;
    return part.Data();
}

bool TFtpSession::AsksFileTime() { return !FFtp.Features().Mlst && FFtp.Features().Mdtm; }

std::optional<std::int64_t> TFtpSession::FileTime(const std::string& APath) {
    const std::optional<TIdFtpTime> time = FFtp.FileModTime(APath);
    if (!time) return std::nullopt;
    return time->UnixMs();
}

bool TFtpSession::SetsFileTime() { return FFtp.Features().Mfmt || FFtp.Features().Mdtm; }

void TFtpSession::SetFileTime(const std::string& APath, std::int64_t AModifiedMs) {
    FFtp.SetFileModTime(APath, TIdFtpTime::FromUnixMs(AModifiedMs));
}

void TFtpSession::MakeFolder(const std::string& APath) { FFtp.MakeDir(APath); }

void TFtpSession::RemoveFolder(const std::string& APath) { FFtp.RemoveDir(APath); }

void TFtpSession::Delete(const std::string& APath) { FFtp.Delete(APath); }

void TFtpSession::Rename(const std::string& AFrom, const std::string& ATo) { FFtp.Rename(AFrom, ATo); }

bool TFtpSession::RenameOnto(const std::string& AFrom, const std::string& ATo, bool ATargetExists) {
    FFtp.SendCommand("RNFR " + AFrom, 350);
    if (FFtp.SendCommand("RNTO " + ATo, {250, 450, 451, 550, 553}) == 250) return true;
    // Some servers do not rename over an existing file.
    if (!ATargetExists) throw EIdProtocolReplyError(FFtp.LastReply().NumericCode(), ReplyText(FFtp));
    return false;
}

}  // namespace morva
