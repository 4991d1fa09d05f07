#include "ftp/ftp_client.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/errors.h"
#include "common/text.h"
#include "ftp/listing.h"
#include "ftp/simple_server.h"
#include "net/socket/io_handler.h"
#include "platform/deadline.h"

namespace morva {

namespace {

// How long the server's answer to a store command is awaited after a failed data phase.
constexpr std::int32_t SettleTimeout = 3000;
// How long a reply that follows a 426 or 450 without our ABOR is awaited.
constexpr std::int32_t SecondReplyGrace = 1000;
// How long a TLS data connection waits for the server to close it after our close_notify.
constexpr std::int32_t DataCloseTimeout = 10000;

// Frees the data connection when the data phase ends, however it ends.
class TChannelRelease {
public:
    explicit TChannelRelease(std::unique_ptr<TIdTCPConnection>& AChannel) : FChannel(AChannel) {}
    // The reset also leaves FTransferChannel null, which AbortTransfer, SetTransferType and
    // DropDataChannel read as "no data phase running".
    ~TChannelRelease() { FChannel.reset(); }
    TChannelRelease(const TChannelRelease&) = delete;
    TChannelRelease& operator=(const TChannelRelease&) = delete;

private:
    // Refers to the owner's pointer rather than to the channel, so the guard can be set up before
    // the channel is created and frees whatever the pointer holds at the end.
    std::unique_ptr<TIdTCPConnection>& FChannel;
};

// One field of a PASV reply: a decimal number 0..255.
bool ParsePassiveField(std::string_view AField, int& AValue) {
    // The length limit keeps AValue at 999 or less before the range test. "255" passes; "256" and
    // "0255" do not.
    if (AField.empty() || AField.size() > 3) return false;
    AValue = 0;
    for (char c : AField) {
        if (c < '0' || c > '9') return false;
        AValue = AValue * 10 + (c - '0');
    }
    return AValue <= 255;
}

// Turns on a TCP option of the connection's socket; one the system refuses leaves the
// connection as it was.
void SetTcpOption(TIdTCPConnection& AConnection, int AOption) {
    auto* handler = dynamic_cast<TIdIOHandlerSocket*>(AConnection.IOHandler());
    if (!handler || !handler->SocketHandle() || !handler->SocketHandle()->HasSocket()) return;
    int value = 1;
    try {
        handler->SocketHandle()->SetSocketOption(Id_IPPROTO_TCP, AOption, &value, sizeof value);
    } catch (const EIdException&) {
        // the segments go as the system sends them
    }
}

// The connection's blocks leave at once, not held for the acknowledgement of the one before.
void SendAtOnce(TIdTCPConnection& AConnection) { SetTcpOption(AConnection, Id_TCP_NODELAY); }

// A CR or LF inside a command would end it early and start another one.
void CheckCommandLine(const std::string& ALine) {
    if (ALine.find_first_of("\r\n") != std::string::npos) throw EIdException(RSFTPLineBreakInCommand);
}

// The path of a 257 reply: the text between the first quote and the next single one, with a
// doubled quote inside standing for one; empty without such a quoted text.
std::string QuotedPath(const std::string& AText) {
    // A reply text of "/a""b" created, quotes included, gives the path /a"b.
    const std::size_t open = AText.find('"');
    if (open == std::string::npos) return std::string();
    std::string path;
    for (std::size_t i = open + 1; i < AText.size(); ++i) {
        if (AText[i] != '"') {
            path += AText[i];
        } else if (i + 1 < AText.size() && AText[i + 1] == '"') {
            path += '"';
            ++i;
        } else {
            return path;
        }
    }
    return std::string();  // no closing quote
}

bool IsDigitsOnly(std::string_view AText) {
    if (AText.empty()) return false;
    for (const char c : AText)
        if (c < '0' || c > '9') return false;
    return true;
}

// A decimal number of the server's text; false for anything but digits, and for a number
// beyond an int (a server's text is outside input).
bool ParseDigits(std::string_view AText, int& AValue) {
    AValue = 0;
    if (!IsDigitsOnly(AText)) return false;
    for (const char c : AText) {
        if (AValue > (std::numeric_limits<int>::max() - (c - '0')) / 10) return false;
        AValue = AValue * 10 + (c - '0');
    }
    return true;
}

// The port of an EPSV reply's "(|||port|)": the same delimiter four times (a printable
// character other than a digit), no protocol and no address between the first three, and
// a decimal port of 1..65535.
bool ParseExtendedPassive(const std::string& AText, int& APort) {
    const std::size_t open = AText.find('(');
    // Without an opening parenthesis close becomes npos as well, so the single test below covers
    // both.
    const std::size_t close = open == std::string::npos ? open : AText.find(')', open);
    if (close == std::string::npos) return false;
    const std::string_view inner = std::string_view(AText).substr(open + 1, close - open - 1);
    // Four delimiters and one to five port digits make 5 to 9 characters.
    if (inner.size() < 5 || inner.size() > 9) return false;
    const char delimiter = inner[0];
    if (delimiter < 33 || delimiter > 126 || (delimiter >= '0' && delimiter <= '9')) return false;
    if (inner[1] != delimiter || inner[2] != delimiter || inner.back() != delimiter) return false;
    // For "(|||6446|)" inner has 8 characters, and the 4 digits from index 3 on are the port.
    const std::string_view digits = inner.substr(3, inner.size() - 4);
    int port = 0;
    if (digits.size() > 5 || !ParseDigits(digits, port) || port < 1 || port > 65535) return false;
    APort = port;
    return true;
}

// A byte beyond a download's ReadCount came: the download is ended there.
struct TReadCountReached {};

// What a download writes to another stream, up to a count of bytes: of the block that goes
// past the count only the bytes up to it are written, and the download is ended.
class TCountedDest : public TStream {
public:
    TCountedDest(TStream& ADest, std::int64_t ACount) : FDest(ADest), FLeft(ACount) {}
    std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void* ABuffer, std::int64_t ACount) override {
        const std::int64_t keep = std::min(ACount, FLeft);
        if (keep > 0) FDest.WriteBuffer(ABuffer, keep);
        FLeft -= keep;
        if (keep < ACount) throw TReadCountReached{};
        return ACount;
    }
    std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) override { return FDest.Seek(AOffset, AOrigin); }
    void SetSize(std::int64_t) override {}
    std::int64_t Size() override { return FDest.Size(); }

private:
    TStream& FDest;
    std::int64_t FLeft;
};

std::size_t DigestLength(TIdFtpHashAlgorithm AAlgorithm) {
    switch (AAlgorithm) {
        case haSha256:
            return 32;
        case haSha1:
            return 20;
        case haMd5:
            return 16;
        case haSha512:
            return 64;
    }
    return 0;
}

// AText as a digest of ALength bytes in hex, in lower case; empty when it is not one.
std::string HexDigest(const std::string& AText, std::size_t ALength) {
    if (AText.size() != ALength * 2) return std::string();
    std::string digest = AText;
    for (char& c : digest) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::string();
    }
    return digest;
}

bool ParseOffset(std::string_view AText, std::int64_t& AValue) {
    const auto [end, error] = std::from_chars(AText.data(), AText.data() + AText.size(), AValue);
    return error == std::errc() && end == AText.data() + AText.size() && !AText.empty() && AText[0] != '-';
}

// Gives nullptr for a missing handler or one that is not socket-based; the address queries below
// turn that into an empty text.
const TIdSocketHandle* ControlHandle(TIdIOHandler* AHandler) {
    auto* handler = dynamic_cast<TIdIOHandlerSocket*>(AHandler);
    return handler ? handler->SocketHandle() : nullptr;
}

}  // namespace

// --- times and features ---

std::string TIdFtpTime::ToText(bool AWithMilliseconds) const {
    // The text has 14 characters, as in 20240305070809, or 18 with milliseconds. The zero padding
    // matters because FromText cuts the fields by fixed widths.
    char text[32];
    if (AWithMilliseconds)
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.%03d", Year, Month, Day, Hour, Minute, Second,
                      Millisecond);
    else
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", Year, Month, Day, Hour, Minute, Second);
    return text;
}

std::optional<TIdFtpTime> TIdFtpTime::FromText(const std::string& AText) {
    const std::string_view text(AText);
    if (text.size() < 14 || (text.size() > 14 && (text[14] != '.' || text.size() == 15))) return std::nullopt;
    TIdFtpTime time;
    int* fields[] = {&time.Year, &time.Month, &time.Day, &time.Hour, &time.Minute, &time.Second};
    const std::size_t widths[] = {4, 2, 2, 2, 2, 2};
    std::size_t at = 0;
    for (int i = 0; i < 6; ++i) {
        if (!ParseDigits(text.substr(at, widths[i]), *fields[i])) return std::nullopt;
        at += widths[i];
    }
    if (text.size() > 15) {
        // Digits beyond the milliseconds are dropped, however many there are.
        const std::string_view fraction = text.substr(15);
        if (!IsDigitsOnly(fraction)) return std::nullopt;
        std::string millis(fraction.substr(0, 3));
        millis.resize(3, '0');
        ParseDigits(millis, time.Millisecond);
    }
    const std::chrono::year_month_day date{std::chrono::year(time.Year), std::chrono::month(time.Month),
                                           std::chrono::day(time.Day)};
    if (!date.ok() || time.Hour > 23 || time.Minute > 59 || time.Second > 59) return std::nullopt;
    return time;
}

// Takes the fields as UTC, with no zone offset. 1970-01-02 00:00:01.500 gives 86400 + 1 = 86401
// seconds and thus 86401500.
std::int64_t TIdFtpTime::UnixMs() const {
    using namespace std::chrono;
    const sys_days days{year_month_day{year(Year), month(static_cast<unsigned>(Month)), day(static_cast<unsigned>(Day))}};
    const std::int64_t seconds = days.time_since_epoch().count() * 86400 + Hour * 3600 + Minute * 60 + Second;
    return seconds * 1000 + Millisecond;
}

TIdFtpTime TIdFtpTime::FromUnixMs(std::int64_t AValue) {
    const std::chrono::sys_time<std::chrono::milliseconds> point{std::chrono::milliseconds(AValue)};
    // Rounding down rather than toward zero keeps rest between 0 and 86399999 for times before
    // 1970 too: -1 falls on 1969-12-31 with rest 86399999, which is 23:59:59.999.
    const auto days = std::chrono::floor<std::chrono::days>(point);
    const std::chrono::year_month_day date{days};
    const std::int64_t rest = (point - days).count();
    TIdFtpTime time;
    time.Year = static_cast<int>(date.year());
    time.Month = static_cast<int>(static_cast<unsigned>(date.month()));
    time.Day = static_cast<int>(static_cast<unsigned>(date.day()));
    time.Hour = static_cast<int>(rest / 3600000);
    time.Minute = static_cast<int>(rest / 60000 % 60);
    time.Second = static_cast<int>(rest / 1000 % 60);
    time.Millisecond = static_cast<int>(rest % 1000);
    return time;
}

const char* HashAlgorithmName(TIdFtpHashAlgorithm AAlgorithm) {
    switch (AAlgorithm) {
        case haSha256:
            return "SHA-256";
        case haSha1:
            return "SHA-1";
        case haMd5:
            return "MD5";
        case haSha512:
            return "SHA-512";
    }
    return "";
}

std::vector<TIdFtpRangeHash> TIdFtpFeatures::RangeHashes() const {
    std::vector<TIdFtpRangeHash> hashes;
    const std::pair<TIdFtpHashAlgorithm, bool> algorithms[] = {{haSha256, XSha256}, {haSha1, XSha1}, {haMd5, XMd5}};
    for (const auto& [algorithm, xCommand] : algorithms) {
        const bool hashed = std::find(HashAlgorithms.begin(), HashAlgorithms.end(), HashAlgorithmName(algorithm)) !=
                            HashAlgorithms.end();
        if (Hash && RangStream && hashed) hashes.push_back({algorithm, false});
        if (xCommand) hashes.push_back({algorithm, true});
    }
    return hashes;
}

std::vector<TIdFtpRangeHash> TIdFtpFeatures::FileHashes() const {
    std::vector<TIdFtpRangeHash> hashes;
    if (Hash)
        for (const TIdFtpHashAlgorithm algorithm : {haSha512, haSha256, haSha1, haMd5})
            if (std::find(HashAlgorithms.begin(), HashAlgorithms.end(), HashAlgorithmName(algorithm)) !=
                HashAlgorithms.end())
                hashes.push_back({algorithm, false});
    const std::pair<TIdFtpHashAlgorithm, bool> commands[] = {{haSha256, XSha256}, {haSha1, XSha1}, {haMd5, XMd5}};
    for (const auto& [algorithm, offered] : commands)
        if (offered) hashes.push_back({algorithm, true});
    return hashes;
}

TIdFtpFeatures TIdFtpFeatures::Parse(const std::vector<std::string>& AReplyLines) {
    TIdFtpFeatures features;
    for (std::size_t i = 1; i + 1 < AReplyLines.size(); ++i) {
        const std::string line = Trim(AReplyLines[i]);
        if (line.empty()) continue;
        features.Lines.push_back(line);
        const std::size_t space = line.find(' ');
        const std::string name = UpperCase(line.substr(0, space));
        const std::string parameters = space == std::string::npos ? std::string() : Trim(line.substr(space + 1));
        if (name == "MLST") {
            features.Mlst = true;
            std::string facts = parameters;
            while (!facts.empty()) {
                std::string fact = Trim(SplitHead(facts, ";"));
                for (char& c : fact)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                if (!fact.empty() && fact.back() == '*') fact.pop_back();
                if (!fact.empty()) features.MlstFacts.push_back(fact);
            }
        } else if (name == "REST") {
            features.RestStream = features.RestStream || UpperCase(parameters) == "STREAM";
        } else if (name == "RANG") {
            features.RangStream = features.RangStream || UpperCase(parameters) == "STREAM";
        } else {
            if (name == "HASH") {
                std::string algorithms = parameters;
                while (!algorithms.empty()) {
                    std::string algorithm = UpperCase(Trim(SplitHead(algorithms, ";")));
                    if (!algorithm.empty() && algorithm.back() == '*') algorithm.pop_back();
                    if (!algorithm.empty()) features.HashAlgorithms.push_back(algorithm);
                }
            }
            const std::pair<const char*, bool*> flags[] = {{"MFMT", &features.Mfmt}, {"MDTM", &features.Mdtm},
                                                           {"SIZE", &features.Size}, {"UTF8", &features.Utf8},
                                                           {"EPSV", &features.Epsv}, {"HASH", &features.Hash},
                                                           {"XSHA256", &features.XSha256}, {"XSHA1", &features.XSha1},
                                                           {"XMD5", &features.XMd5}};
            for (const auto& [flagName, flag] : flags)
                if (name == flagName) *flag = true;
        }
    }
    return features;
}

// The SOCKS settings are a component owned by this client. Port 21 is the standard FTP control
// port; the qualified call goes straight to the base class, without virtual dispatch during
// construction.
TIdFTP::TIdFTP(TComponent* AOwner)
    : TIdTCPClient(AOwner),
      FProxySettings(std::make_unique<TIdFtpProxySettings>()),
      FListParser(std::make_unique<TIdFtpListParser>()) {
    FSocksInfo = TComponent::Create<TIdSocksInfo>(this);
    TIdTCPClient::SetPort(21);
}

// The data connection goes first, while the object that its callbacks have captured still exists
// in full.
TIdFTP::~TIdFTP() { FTransferChannel.reset(); }

// --- control session ---

void TIdFTP::OpenFtpSession(bool AAutoLogin, std::int32_t ATimeout) {
    TCallInProgress call(*this, true);  // before the failure path below closes anything
    try {
        const std::string host = Host();
        const int port = Port();
        if (FProxySettings->ProxyType() != fpcmNone && !FProxySettings->Host().empty()) {
            SetHost(FProxySettings->Host());
            SetPort(FProxySettings->Port());
        }
        const std::string connectedHost = Host();
        FTlsInUse = false;
        FFeatures.reset();  // a new session may be another server's
        FHashSelected.clear();
        FEpsvRefused = false;
        FPreparedPassive.reset();
        FLoggedIn = false;
        FNamesPrepared = false;
        if (FTlsMode != tlsOff && OwnsIOHandler() && !dynamic_cast<TIdIOHandlerTls*>(IOHandler()))
            SetIOHandler(nullptr);  // a plain handler left from an earlier session
        if (FTlsMode != tlsOff && !IOHandler()) {
            auto* handler = TComponent::Create<TIdIOHandlerTls>(this);
            SetIOHandler(handler);
            handler->OnStatus = OnStatus;
            SetOwnsIOHandler(true);
        }
        if (FSocksInfo->Version() != svNoSocks) {
            if (!IOHandler()) {
                auto* handler = TComponent::Create<TIdIOHandlerSocket>(this);
                SetIOHandler(handler);
                handler->OnStatus = OnStatus;
                SetOwnsIOHandler(true);
            }
            if (auto* handler = dynamic_cast<TIdIOHandlerSocket*>(IOHandler())) handler->SetSocksInfo(FSocksInfo);
        }
        FControlHost = connectedHost;
        FControlPort = Port();
        try {
            OpenConnection(ATimeout == -1 ? ConnectLimit() : ATimeout);
        } catch (...) {
            SetHost(host);
            SetPort(port);
            throw;
        }
        SetHost(host);
        SetPort(port);

        ReadReply({220});
        GreetingReply().Assign(LastReply());
        if (FTlsMode != tlsOff) NegotiateTls(connectedHost);
        if (!AAutoLogin) return;
        SendLogin();
        NotifyAfterLogin();
        SendTransferType();
        SendCommand("SYST", {200, 215, 500});
        ReportStatus(ftpReady, RSFTPStatusReady);
    } catch (...) {
        try {
            // A close by the server has been reported already, and the socket is gone:
            // closing again would report it twice.
            if (!CloseReported()) CloseConnection();
        } catch (...) {
            // the error that ended the session is the one to report
        }
        throw;
    }
}

void TIdFTP::NegotiateTls(const std::string& AHostName) {
    try {
        auto* handler = dynamic_cast<TIdIOHandlerTls*>(IOHandler());
        if (!handler) throw EIdTlsError(RSTlsNeedsOwnHandler);
        if (SendCommand("AUTH TLS", -1) != 234) {
            std::string reply = LastReply().TextCode();
            if (!LastReply().Text().empty()) reply += " " + LastReply().Text().front();
            if (FTlsMode == tlsRequired) throw EIdTlsError(Format(RSTlsRefused, reply));
            ReportStatus(hsStatusText, RSFTPStatusNoTls);
            return;
        }
        // What came behind the 234 was sent in plain, by the server or by someone on the path:
        // read after the handshake it would pass for the replies to USER and PASS.
        if (InputBuffer().UnreadCount() > 0) {
            InputBuffer().Clear();
            throw EIdTlsError(RSTlsDataBeforeHandshake);
        }
        TIdIOHandler::TCall call(*handler);
        handler->SetTrust(FTlsTrust);
        handler->OnUntrustedCertificate = nullptr;
        if (OnUntrustedCertificate)
            handler->OnUntrustedCertificate = [this](TComponent*, const TIdTlsCertificateInfo& ACertificate) {
                return OnUntrustedCertificate(this, ACertificate);
            };
        handler->StartTls(AHostName, WaitLimit());
        FTlsInUse = true;
        FTlsHost = AHostName;
        ReportStatus(hsStatusText, Format(RSFTPStatusTls, handler->Description()));
    } catch (const EIdTlsError& error) {
        ReportStatus(hsStatusText, error.what());
        throw;
    }
}

void TIdFTP::LoginAs(const std::string& AUser, const std::string& APassword) {
    // A 230 to USER means that no password is wanted, and PASS is then not sent.
    if (SendCommand("USER " + AUser, {230, 331}) == 331) SendCommand("PASS " + APassword, 230);
}

void TIdFTP::ProxyLogin() {
    // Without a proxy user name the proxy gets no login of its own.
    if (!FProxySettings->UserName().empty()) LoginAs(FProxySettings->UserName(), FProxySettings->Password());
}

void TIdFTP::SendLogin() {
    const TIdFtpProxySettings& proxy = *FProxySettings;
    switch (proxy.ProxyType()) {
        case fpcmNone:
            LoginAs(FUsername, FPassword);
            break;
        case fpcmUserSite:
            ProxyLogin();
            // User ann on host files logs in as "ann@files"; the proxy takes the server's name
            // from the part after the @.
            LoginAs(FUsername + "@" + Host(), FPassword);
            break;
        case fpcmSite:
            ProxyLogin();
            // The reply is not judged here; whether the proxy reached the server shows in the
            // login that follows.
            SendCommand("SITE " + Host(), -1);
            LoginAs(FUsername, FPassword);
            break;
        case fpcmOpen:
            ProxyLogin();
            SendCommand("OPEN " + Host(), -1);
            LoginAs(FUsername, FPassword);
            break;
        case fpcmUserPass:
            // With user ann, proxy user gw and host files this sends "USER ann@gw@files". The
            // passwords are joined in the same order, and an empty proxy password leaves out its @
            // too.
            if (SendCommand(Format("USER %s@%s@%s", FUsername, proxy.UserName(), Host()), {230, 331}) == 331) {
                if (!proxy.Password().empty())
                    SendCommand("PASS " + FPassword + "@" + proxy.Password(), 230);
                else
                    SendCommand("PASS " + FPassword, 230);
            }
            break;
        case fpcmTransparent:
            ProxyLogin();
            LoginAs(FUsername, FPassword);
            break;
        case fpcmHttpProxyWithFtp:
            throw EIdException(RSCommandNotSupported);
    }
    if (FTlsInUse) {
        // RFC 4217 requires PBSZ before PROT, with size 0 for TLS. PROT P makes the server expect
        // TLS on data connections, which StartDataTls then performs.
        SendCommand("PBSZ 0", 200);
        SendCommand("PROT P", 200);
    }
    FLoggedIn = true;
}

void TIdFTP::PrepareNameEncoding(const std::string& ALine) {
    // The work is done once per session, at the first line after login that holds a byte of 0x80
    // or more; ASCII names need no agreement on encoding.
    if (FNamesPrepared || !FLoggedIn) return;
    if (std::none_of(ALine.begin(), ALine.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return;
    // Set before the exchange, so that a refusal or failure is not repeated for each later name.
    FNamesPrepared = true;
    if (!Features().Utf8) return;
    if (SendCommand("OPTS UTF8 ON", -1) / 100 == 2) return;
    std::string reply = LastReply().TextCode();
    if (!LastReply().Text().empty()) reply += " " + LastReply().Text().front();
    ReportStatus(hsStatusText, Format(RSFTPStatusNoUtf8, reply));
}

void TIdFTP::NotifyAfterLogin() {
    if (OnAfterClientLogin && !EventsDetached()) OnAfterClientLogin(this);
}

void TIdFTP::SendTransferType() { SendCommand(FTransferType == ftASCII ? "TYPE A" : "TYPE I", 200); }

void TIdFTP::SetTransferType(TIdFTPTransferType AValue) {
    // During a data phase the call is ignored altogether: the stored type stays as it is and TYPE
    // is not sent into the running transfer.
    if (AValue == FTransferType || FTransferChannel) return;
    FTransferType = AValue;
    if (IsConnectionOpen()) SendTransferType();
}

void TIdFTP::ChangeRemoteDir(const std::string& ADirectory) { SendCommand("CWD " + ADirectory, {200, 250}); }

void TIdFTP::SetTransfersFollow(bool AValue) {
    FTransfersFollow = AValue;
    if (!AValue) FPreparedPassive.reset();
}

std::int64_t TIdFTP::Size(const std::string& AName) {
    std::string text;
    FPreparedPassive.reset();
    if (FTransfersFollow && FCommandBursts && FPassive) {
        const bool extended = ControlIsIPv6() || UseExtendedPassive();
        const std::vector<TIdFtpBurstReply> replies = SendCommandBurst(
            {{"SIZE " + AName, {213}}, extended ? TIdFtpBurstCommand{"EPSV", {229}} : TIdFtpBurstCommand{"PASV", {227}}});
        int port = 0;
        if (replies[1].Accepted && !extended) {
            std::string ip;
            ReadPassiveReply(ip, port);
            FPreparedPassive.emplace(ip, port);
        } else if (replies[1].Accepted) {
            // A reply that cannot be read prepares nothing: the transfer asks alone, and says so.
            if (ParseExtendedPassive(replies[1].Text, port)) FPreparedPassive.emplace(ControlPeerIP(), port);
        } else if (extended && !ControlIsIPv6() && (replies[1].Code == 500 || replies[1].Code == 502)) {
            FEpsvRefused = true;  // PASV from now on, as when EPSV is refused alone
        }
        if (replies[0].Code != 213) return -1;
        text = Trim(replies[0].Text);
    } else {
        if (SendCommand("SIZE " + AName, {213, 500, 502, 504, 550}) != 213 || LastReply().Text().empty()) return -1;
        text = Trim(LastReply().Text().front());
    }
    std::int64_t value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || value < 0) return -1;
    return value;
}

// --- features, files and directories ---

const TIdFtpFeatures& TIdFTP::Features() {
    TCallInProgress call(*this, true);
    // The answer is cached for as long as the connection is open, so repeated calls cost no round
    // trip. The first call sends FEAT and replaces LastReply.
    if (FFeatures && IsConnectionOpen()) return *FFeatures;
    FFeatures.reset();
    TIdFtpFeatures features;
    // A server that does not know FEAT gets an empty feature set. It is cached like a real one, so
    // the question is not asked again.
    if (SendCommand("FEAT", {211, 500, 502}) == 211) features = TIdFtpFeatures::Parse(LastReply().Lines());
    FFeatures = std::move(features);
    return *FFeatures;
}

void TIdFTP::Noop() { SendCommand("NOOP", 200); }

std::string TIdFTP::MakeDir(const std::string& ADirectory) {
    SendCommand("MKD " + ADirectory, 257);
    // The path is the one the server states, which may be written differently from ADirectory. It
    // is empty when the reply quotes none.
    return LastReply().Text().empty() ? std::string() : QuotedPath(LastReply().Text().front());
}

std::string TIdFTP::PrintWorkingDir() {
    SendCommand("PWD", 257);
    return LastReply().Text().empty() ? std::string() : QuotedPath(LastReply().Text().front());
}

void TIdFTP::RemoveDir(const std::string& ADirectory) { SendCommand("RMD " + ADirectory, 250); }

void TIdFTP::Delete(const std::string& AName) { SendCommand("DELE " + AName, 250); }

void TIdFTP::Rename(const std::string& AFrom, const std::string& ATo) {
    TCallInProgress call(*this, true);
    // A refused second name must not leave the server waiting for RNTO.
    CheckCommandLine(AFrom);
    CheckCommandLine(ATo);
    SendCommand("RNFR " + AFrom, 350);
    SendCommand("RNTO " + ATo, 250);
}

std::optional<TIdFtpTime> TIdFTP::FileModTime(const std::string& AName) {
    if (SendCommand("MDTM " + AName, {213, 500, 502, 504, 550}) != 213 || LastReply().Text().empty())
        return std::nullopt;
    return TIdFtpTime::FromText(Trim(LastReply().Text().front()));
}

std::string TIdFTP::FileModTimeCommand(const std::string& AName, const TIdFtpTime& ATime) {
    CheckCommandLine(AName);  // before FEAT goes out
    const char* command = Features().Mfmt ? "MFMT " : "MDTM ";
    return command + ATime.ToText() + " " + AName;
}

void TIdFTP::SetFileModTime(const std::string& AName, const TIdFtpTime& ATime) {
    TCallInProgress call(*this, true);
    SendCommand(FileModTimeCommand(AName, ATime), 213);
}

std::vector<TIdFtpBurstReply> TIdFTP::SendCommandBurst(const std::vector<TIdFtpBurstCommand>& ACommands) {
    TCallInProgress call(*this, true);
    for (const TIdFtpBurstCommand& command : ACommands) CheckCommandLine(command.Line);
    std::vector<TIdFtpBurstReply> replies;
    auto take = [&](const TIdFtpBurstCommand& ACommand, std::int16_t ACode) {
        TIdFtpBurstReply reply;
        reply.Code = ACode;
        for (const std::string& line : LastReply().Text()) reply.Text += (reply.Text.empty() ? "" : " ") + line;
        reply.Accepted = std::find(ACommand.Accepted.begin(), ACommand.Accepted.end(), ACode) != ACommand.Accepted.end();
        replies.push_back(std::move(reply));
        return replies.back().Accepted || (ACode >= 400 && ACode <= 599);
    };
    if (!FCommandBursts || ACommands.size() < 2) {
        for (const TIdFtpBurstCommand& command : ACommands) take(command, SendCommand(command.Line, -1));
        return replies;
    }
    // One write: the lines leave in one segment, not each held back until the one before it
    // is acknowledged.
    std::string lines;
    for (const TIdFtpBurstCommand& command : ACommands) lines += command.Line + "\r\n";
    WriteText(lines);
    for (const TIdFtpBurstCommand& command : ACommands) {
        // A server that holds each short reply until the one before it is acknowledged
        // (Nagle's rule) gets the acknowledgement at once, not after the system's delay.
        SetTcpOption(*this, Id_TCP_QUICKACK);
        // A server that drops the connection at a burst may do so at every one: the next
        // connection gets one command at a time.
        try {
            ReadReplyLines();
        } catch (const EIdConnClosedGracefully&) {
            FCommandBursts = false;
            throw;
        } catch (const EIdSocketError&) {
            FCommandBursts = false;
            throw;
        }
        if (take(command, static_cast<std::int16_t>(LastReply().NumericCode() & 0xFFFF))) continue;
        FCommandBursts = false;
        try {
            CloseConnection();
        } catch (...) {
            // the connection goes either way
        }
        throw EIdException(RSFTPBurstOutOfStep);
    }
    return replies;
}

std::optional<std::string> TIdFTP::RangeHash(const std::string& AName, const TIdFtpRangeHash& AHash,
                                             std::int64_t ACount) {
    TCallInProgress call(*this, true);
    CheckCommandLine(AName);  // before the first command of the exchange
    const std::string end = std::to_string(ACount);
    if (AHash.XCommand) return XHashDigest(AName, AHash.Algorithm, " 0 " + end);
    if (!SelectHash(AHash.Algorithm)) return std::nullopt;
    // RANG's end is the last byte of the range ("350 Transferring byte range of 1000 bytes
    // starting from 0" answers "RANG 0 999").
    if (SendCommand("RANG 0 " + std::to_string(ACount - 1), -1) != 350) return std::nullopt;
    std::optional<std::string> digest;
    try {
        // The end the reply states may be the last byte hashed or the first one not
        // (ProFTPD: "0-1000" for a file of 1000 bytes): either names ACount bytes here, and
        // the digest decides. ProFTPD 1.3.8 hashes the whole file whatever the range; the
        // caller's file is ACount bytes long, and one that has grown meanwhile is answered
        // with another range.
        std::int64_t last = -1;
        digest = HashCommandDigest(AName, AHash.Algorithm, last);
        if (last != ACount && last != ACount - 1) digest.reset();
        // The range would otherwise hold for the next transfer.
        SendCommand("RANG 1 0", -1);
    } catch (...) {
        // A session that may still hold the range, or whose replies may be out of step, is
        // not used further.
        try {
            if (IsConnectionOpen()) CloseConnection();
        } catch (...) {
            // the first error is the one to report
        }
        throw;
    }
    return digest;
}

std::optional<std::string> TIdFTP::FileHash(const std::string& AName, const TIdFtpRangeHash& AHash) {
    TCallInProgress call(*this, true);
    CheckCommandLine(AName);  // before the first command of the exchange
    if (AHash.XCommand) return XHashDigest(AName, AHash.Algorithm, std::string());
    if (!SelectHash(AHash.Algorithm)) return std::nullopt;
    // Whatever end the reply states, the digest is of the server's whole file: compared with
    // the local one, a file of another size differs.
    std::int64_t last = -1;
    return HashCommandDigest(AName, AHash.Algorithm, last);
}

bool TIdFTP::SelectHash(TIdFtpHashAlgorithm AAlgorithm) {
    const std::string algorithm = HashAlgorithmName(AAlgorithm);
    if (FHashSelected == algorithm) return true;
    FHashSelected.clear();
    if (SendCommand("OPTS HASH " + algorithm, -1) != 200) return false;
    FHashSelected = algorithm;
    return true;
}

std::optional<std::string> TIdFTP::HashCommandDigest(const std::string& AName, TIdFtpHashAlgorithm AAlgorithm,
                                                     std::int64_t& ALast) {
    // "213 <algorithm> <start>-<end> <hex> <name>" on the reply's last line.
    if (SendCommand("HASH " + AName, -1) != 213 || LastReply().Text().empty()) return std::nullopt;
    std::string text = Trim(LastReply().Text().back());
    const std::string named = UpperCase(SplitHead(text, " "));
    const std::string range = SplitHead(text, " ");
    const std::string hex = HexDigest(SplitHead(text, " "), DigestLength(AAlgorithm));
    const std::size_t dash = range.find('-');
    std::int64_t first = -1;
    if (named != HashAlgorithmName(AAlgorithm) || dash == std::string::npos || hex.empty() ||
        !ParseOffset(std::string_view(range).substr(0, dash), first) ||
        !ParseOffset(std::string_view(range).substr(dash + 1), ALast) || first != 0)
        return std::nullopt;
    return hex;
}

std::optional<std::string> TIdFTP::XHashDigest(const std::string& AName, TIdFtpHashAlgorithm AAlgorithm,
                                               const std::string& ARange) {
    // The name is quoted, so that one with spaces is one argument; a quote in it cannot be.
    if (AName.find('"') != std::string::npos) return std::nullopt;
    std::string command = HashAlgorithmName(AAlgorithm);  // "SHA-256": XSHA256
    command.erase(std::remove(command.begin(), command.end(), '-'), command.end());
    const std::int16_t code = SendCommand("X" + command + " \"" + AName + "\"" + ARange, -1);
    if ((code != 250 && code != 213) || LastReply().Text().empty()) return std::nullopt;
    // "250 <hex>", on the reply's last line (ProFTPD: "250-Computing SHA256 digest" first):
    // the digest comes first, whatever text may follow it.
    std::string text = Trim(LastReply().Text().back());
    const std::string digest = HexDigest(SplitHead(text, " "), DigestLength(AAlgorithm));
    return digest.empty() ? std::nullopt : std::optional<std::string>(digest);
}

void TIdFTP::SiteChmod(const std::string& AName, int AMode) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(AMode) & 07777u);
    SendCommand(std::string("SITE CHMOD ") + mode + " " + AName, {200, 250});
}

void TIdFTP::AbortTransfer() {
    TCallInProgress call(*this, false);
    try {
        if (IsConnectionOpen()) {
            WriteTextLine("ABOR");
            // The running upload reads the replies to its store command and to ABOR.
            if (FTransferChannel) FAbortSent = true;
        }
    } catch (...) {
        DropDataChannel();
        throw;
    }
    // Dropped only after FAbortSent is set: the running transfer looks at that flag when its
    // socket call fails, and without it would report the user's abort as an error.
    DropDataChannel();
}

void TIdFTP::DetachForDeferredFree() {
    TIdTCPClient::DetachForDeferredFree();
    if (FTransferChannel) FTransferChannel->DetachForDeferredFree();
    DropDataChannel();
}

void TIdFTP::DropDataChannel() {
    if (!FTransferChannel) return;
    // An active-mode channel may still be waiting for the server to connect, and the cancel ends
    // that wait. The object stays in place for the call that is using it; TChannelRelease frees it
    // later.
    if (auto* listener = dynamic_cast<TIdSimpleServer*>(FTransferChannel.get())) listener->CancelAccept();
    FTransferChannel->DropSocket();
}

void TIdFTP::NotifyAfterGet(TStream& AStream) {
    if (OnAfterGet && !EventsDetached()) OnAfterGet(this, AStream);
}

// --- uploads ---

void TIdFTP::UploadFile(const std::string& ALocalPath, const std::string& ARemoteName, bool AAppend) {
    TFileStream file(ALocalPath, fmOpenRead);
    StoreData(file, ARemoteName, AAppend);
}

void TIdFTP::StoreData(TStream& ASource, const std::string& ARemoteName, bool AAppend) {
    // With no remote name STOU lets the server choose one; AAppend has no effect then.
    if (ARemoteName.empty())
        RunStoreCommand("STOU " + ARemoteName, ASource);
    else if (AAppend)
        RunStoreCommand("APPE " + ARemoteName, ASource);
    else
        RunStoreCommand("STOR " + ARemoteName, ASource);
}

void TIdFTP::RunStoreCommand(const std::string& ACommand, TStream& ASource) {
    TDataTransfer transfer;
    transfer.Source = &ASource;
    RunDataCommand(ACommand, transfer);
}

void TIdFTP::ResumeStoreData(TStream& ASource, const std::string& ARemoteName, std::int64_t AOffset) {
    TDataTransfer transfer;
    transfer.Source = &ASource;
    // An offset above zero is sent as REST and also becomes the read position in ASource, so
    // ASource must be the whole file, not just its remainder.
    transfer.RestartAt = AOffset;
    RunDataCommand("STOR " + ARemoteName, transfer);
}

// --- downloads and listings ---

void TIdFTP::RetrieveData(const std::string& ARemoteName, TStream& ADest, std::int64_t AOffset,
                          std::int64_t ACount) {
    TDataTransfer transfer;
    transfer.Dest = &ADest;
    transfer.RestartAt = AOffset;
    transfer.ReadCount = ACount;
    RunDataCommand("RETR " + ARemoteName, transfer);
    // Our own end of the download is no abort.
    if (FReadCountReached) FTransferAborted = false;
}

std::vector<std::string> TIdFTP::List(const std::string& APath) { return ReceiveListing("LIST", APath); }

std::vector<std::string> TIdFTP::NameList(const std::string& APath) { return ReceiveListing("NLST", APath); }

std::vector<std::string> TIdFTP::MachineList(const std::string& APath) { return ReceiveListing("MLSD", APath); }

std::vector<TIdFtpListItem> TIdFTP::ListItems(const std::string& APath) { return ListItems(APath, Features().Mlst); }

std::vector<TIdFtpListItem> TIdFTP::ListItems(const std::string& APath, bool AMachineList) {
    if (AMachineList) return FListParser->ParseMlsd(MachineList(APath));
    if (APath.empty()) return FListParser->ParseList(List("-a"));
    // LIST's argument is a pattern to some servers, which read "my dir" as two names and
    // "[x]" as a choice of letters: the folder is listed from inside it.
    const std::string back = PrintWorkingDir();
    // Checked before the directory is changed: without a path to return to, the session would be
    // left in APath.
    if (back.empty()) throw EIdException("The server named no current directory to return to");
    ChangeRemoteDir(APath);
    std::vector<std::string> lines;
    try {
        lines = List("-a");
    } catch (...) {
        ChangeRemoteDir(back);
        throw;
    }
    // Restored before parsing, so a parser error cannot leave the session in the listed folder.
    ChangeRemoteDir(back);
    return FListParser->ParseList(lines);
}

std::vector<std::string> TIdFTP::ReceiveListing(const std::string& ACommand, const std::string& APath) {
    TMemoryStream listing;
    TDataTransfer transfer;
    transfer.Dest = &listing;
    // Bounds the memory a listing can take; going past it aborts the transfer and raises
    // EIdDataLimitExceeded.
    transfer.ListingLimit = MaxListingSize;
    RunDataCommand(APath.empty() ? ACommand : ACommand + " " + APath, transfer);
    std::vector<std::string> lines;
    const std::string text = listing.ToString();
    // Splits at LF, drops a CR before it and skips empty lines. A last line without LF still
    // counts: "a\r\nb" gives a and b.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// --- the data connection, shared by both directions ---

void TIdFTP::RunDataCommand(const std::string& ACommand, const TDataTransfer& ATransfer) {
    TCallInProgress call(*this, true);  // before the running transfer's channel is touched
    CheckCommandLine(ACommand);  // before any status, listener or PORT
    PrepareNameEncoding(ACommand);
    FTransferAborted = false;
    FReadCountReached = false;
    FAbortSent = false;
    FStoreSent = false;
    FDataError = nullptr;
    ReportStatus(ftpTransfer, RSFTPStatusStartTransfer);
    try {
        SetStorePhase(spCommands);
        if (FPassive)
            RunPassiveDataPhase(ACommand, ATransfer);
        else
            RunActiveDataPhase(ACommand, ATransfer);
    } catch (...) {
        try {
            SetStorePhase(spIdle);
            ReportStatus(ftpReady, RSFTPStatusDoneTransfer);
            if (FStoreSent && !FAbortSent) SettleStoreReplies();
        } catch (...) {
            // the data phase's error is the one to report
        }
        if (FDataError) std::rethrow_exception(std::exchange(FDataError, nullptr));
        throw;
    }
    SetStorePhase(spFinalReply);
    ReportStatus(ftpReady, RSFTPStatusDoneTransfer);
    try {
        ReadFinalReplies();
    } catch (const EIdReadTimeout&) {
        // The limit has passed already: it is not waited for again. The connection goes, so
        // that a late reply is never read as the next command's.
        SetStorePhase(spIdle);
        try {
            if (IsConnectionOpen()) CloseConnection();
        } catch (...) {
            // the time-out is the error to report
        }
        if (FDataError) std::rethrow_exception(std::exchange(FDataError, nullptr));
        throw;
    } catch (...) {
        // A preliminary reply where the final one was due leaves the final one owed.
        if (!FAbortSent) SettleStoreReplies();
        SetStorePhase(spIdle);
        // The error that made us abort is the one to report.
        if (FDataError) std::rethrow_exception(std::exchange(FDataError, nullptr));
        throw;
    }
    SetStorePhase(spIdle);
    if (FDataError) std::rethrow_exception(std::exchange(FDataError, nullptr));
}

void TIdFTP::SetStorePhase(TIdFtpStorePhase AValue) {
    // Setting the same phase again is not reported, so OnStorePhase signals changes only.
    if (AValue == FStorePhase) return;
    FStorePhase = AValue;
    if (OnStorePhase && !EventsDetached()) OnStorePhase(this, AValue);
}

void TIdFTP::WriteTransferCommand(const std::string& ACommand, std::int64_t ARestartAt) {
    // REST must come directly before the transfer command it applies to. Any reply but 350 stops
    // here, before data could be written at the wrong place.
    if (ARestartAt > 0) SendCommand("REST " + std::to_string(ARestartAt), 350);
    WriteTextLine(ACommand);
    FStoreSent = true;
    // SettleStoreReplies judges by this code what is owed. A 227 or 350 left from the preparation
    // would look like a final reply and end its wait at once.
    LastReply().ClearReply();  // from here on LastReply is the transfer command's
}

void TIdFTP::SettleStoreReplies() {
    if (LastReply().NumericCode() >= 200 || !IsConnectionOpen()) return;
    const std::int32_t readTimeout = ReadTimeout();
    const TDeadline limit = TDeadline::In(readTimeout > 0 ? std::min(readTimeout, SettleTimeout) : SettleTimeout);
    try {
        while (LastReply().NumericCode() < 200) {
            const TDeadline left = limit.Remaining();
            if (left.Milliseconds() == 0) throw EIdReadTimeout(RSReadTimeout);
            SetReadTimeout(left.Milliseconds());
            ReadReply({});
        }
        SetReadTimeout(readTimeout);
    } catch (...) {
        SetReadTimeout(readTimeout);
        try {
            if (IsConnectionOpen()) CloseConnection();
        } catch (...) {
            // the upload's own error is the one to report
        }
    }
}

void TIdFTP::RunPassiveDataPhase(const std::string& ACommand, const TDataTransfer& ATransfer) {
    std::string ip;
    int port = 0;
    if (FPreparedPassive) {
        std::tie(ip, port) = *FPreparedPassive;
        FPreparedPassive.reset();
    } else if (ControlIsIPv6()) {
        EnterExtendedPassiveMode(ip, port);
    } else if (!UseExtendedPassive() || !EnterExtendedPassiveMode(ip, port, true)) {
        EnterPassiveMode(ip, port);
    }
    WriteTransferCommand(ACommand, ATransfer.RestartAt);

    TChannelRelease release(FTransferChannel);
    auto* data = TComponent::Create<TIdTCPClient>(nullptr);
    FTransferChannel.reset(data);
    PrepareDataChannel();
    if (ControlThroughSocks()) {
        // The proxy connects to the server we talk to, by the name we gave it.
        data->SetIOHandler(NewSocksDataHandler(data));
        ip = FControlHost;
    } else if (FTlsInUse) {
        data->SetIOHandler(NewDataTlsHandler(data));
    }
    data->SetHost(ip);
    data->SetPort(port);
    data->OpenConnection(ConnectLimit());
    if (FTransfersFollow) SendAtOnce(*data);
    bool closed = false;
    try {
        if (SendsBeforeReply(ATransfer)) {
            // The server takes the connection as it reads the command: the data and its end
            // are on their way by then, a round trip sooner than after its 150. A refusal
            // (553) leaves them unread, and the reply tells why.
            FPreliminaryOwed = true;
            try {
                TransferData(ATransfer, false);
            } catch (const EIdSocketError&) {
                if (FAbortSent) throw;
                ReadReply({110, 125, 150});  // the server's refusal says more than the reset
                FPreliminaryOwed = false;
                throw;
            }
            data->CloseConnection();
            closed = true;
            if (!FAbortSent) {
                ReadReply({110, 125, 150});
                FPreliminaryOwed = false;
            }
        } else {
            ReadReply({110, 125, 150});
            TransferData(ATransfer, false);
        }
    } catch (...) {
        FPreliminaryOwed = false;
        try {
            if (!closed) data->CloseConnection();
        } catch (...) {
            // the transfer's error is the one to report
        }
        throw;
    }
    if (!closed) data->CloseConnection();
}

bool TIdFTP::SendsBeforeReply(const TDataTransfer& ATransfer) {
    if (!FTransfersFollow || !ATransfer.Source || FTlsInUse || ControlThroughSocks()) return false;
    const std::int64_t left = ATransfer.Source->Size() - std::max<std::int64_t>(ATransfer.RestartAt, 0);
    return left <= EarlyDataLimit;
}

void TIdFTP::RunActiveDataPhase(const std::string& ACommand, const TDataTransfer& ATransfer) {
    FPreparedPassive.reset();
    TChannelRelease release(FTransferChannel);
    auto* listener = TComponent::Create<TIdSimpleServer>(nullptr);
    FTransferChannel.reset(listener);
    PrepareDataChannel();
    if (FTlsInUse) listener->SetHandlerFactory([this](TComponent* AOwner) { return NewDataTlsHandler(AOwner); });
    listener->SetBoundIP(ControlLocalIP());
    // Only the server may deliver the data connection, and only within the time limit.
    listener->SetAllowedPeerIP(ControlPeerIP());
    listener->SetAcceptTimeout(ReadTimeout() > 0 && (FAcceptTimeout <= 0 || FAcceptTimeout > ReadTimeout())
                                   ? ReadTimeout()
                                   : FAcceptTimeout);
    if (ControlThroughSocks()) {
        listener->SetSocks(*dynamic_cast<TIdIOHandlerSocket&>(*IOHandler()).SocksInfo(), FControlHost, FControlPort);
        listener->SetAllowedPeerIP(SocksServerIP());
        listener->OnStatus = [this](TComponent*, TIdStatus AStatus, const std::string& AText) {
            if (AStatus == hsSocksConnecting && OnStatus && !EventsDetached()) OnStatus(this, AStatus, AText);
        };
        try {
            listener->OpenListener();
        } catch (const EIdSocksError& error) {
            throw EIdSocksRequestFailed(Format(RSSocksBindRefused, error.what()));
        }
    } else {
        listener->OpenListener();
    }
    SendPortCommand(listener->ListenIP(), listener->ListenPort());
    WriteTransferCommand(ACommand, ATransfer.RestartAt);
    ReadReply({125, 150});
    AwaitDataPeer(*listener);
    TransferData(ATransfer, true);
}

void TIdFTP::AwaitDataPeer(TIdSimpleServer& AListener) {
    SetStorePhase(spAwaitingPeer);
    AListener.AwaitPeer();
}

TIdIOHandlerSocket* TIdFTP::NewDataTlsHandler(TComponent* AOwner) {
    auto* handler = TComponent::Create<TIdIOHandlerTls>(AOwner);
    // Some servers accept a protected data connection only if it resumes the TLS session of the
    // control connection.
    if (auto* control = dynamic_cast<TIdIOHandlerTls*>(IOHandler())) handler->ResumeSessionOf(*control);
    return handler;
}

void TIdFTP::StartDataTls() {
    if (!FTlsInUse || !FTransferChannel) return;
    auto* handler = dynamic_cast<TIdIOHandlerTls*>(FTransferChannel->IOHandler());
    // In a TLS session a data connection without a TLS handler is an error; it does not fall back
    // to plain text.
    if (!handler) throw EIdTlsError(RSTlsNeedsOwnHandler);
    TIdIOHandler::TCall call(*handler);
    // An active-mode data connection is accepted, yet here too we are the TLS client.
    handler->StartTls(FTlsHost, WaitLimit());
}

void TIdFTP::EndDataTls() {
    // After our abort the data connection is dropped instead.
    if (!FTlsInUse || FAbortSent || !FTransferChannel) return;
    auto* handler = dynamic_cast<TIdIOHandlerTls*>(FTransferChannel->IOHandler());
    if (!handler) return;
    TIdIOHandler::TCall call(*handler);
    // The wait is the shorter of the read timeout and 10000 ms: 3000 stays 3000, 60000 becomes
    // 10000, and a timeout of 0 or less gives 10000.
    handler->EndTls(TDeadline::In(ReadTimeout() > 0 ? std::min(ReadTimeout(), DataCloseTimeout) : DataCloseTimeout));
}

void TIdFTP::TransferData(const TDataTransfer& ATransfer, bool AFromStart) {
    // After our own abort the data socket is gone: the write or read (or the TLS handshake)
    // that fails on it ends the data, and the replies to the transfer command and to ABOR
    // follow as usual.
    try {
        // A transfer goes on while bytes move: every wait for the peer to take or bring more
        // of them has ReadTimeout, and the whole of a listing too.
        if (FTransferChannel->IOHandler()) FTransferChannel->IOHandler()->SetSendTimeout(ReadTimeout());
        FTransferChannel->SetReadTimeout(ReadTimeout());
        std::optional<TReadLimit> listingLimit;
        if (ATransfer.ListingLimit >= 0) listingLimit.emplace(*FTransferChannel);
        StartDataTls();
        SetStorePhase(spData);
        if (ATransfer.Source) {
            if (ATransfer.RestartAt > 0) {
                ATransfer.Source->SetPosition(ATransfer.RestartAt);
                AFromStart = false;
            }
            FTransferChannel->SendStream(*ATransfer.Source, AFromStart, 0, false);
        } else {
            TCountedDest counted(*ATransfer.Dest, ATransfer.ReadCount);
            TStream& dest = ATransfer.ReadCount >= 0 ? counted : *ATransfer.Dest;
            if (ATransfer.RestartAt > 0) dest.SetPosition(ATransfer.RestartAt);
            try {
                FTransferChannel->ReadStream(dest, ATransfer.ListingLimit);
            } catch (const TReadCountReached&) {
                // The rest is not wanted: the transfer is aborted and its replies read.
                FReadCountReached = true;
                AbortTransfer();
                return;
            } catch (const EIdDataLimitExceeded&) {
                // Nothing more is read: the transfer is aborted and its replies read, then
                // the limit is reported.
                FDataError = std::make_exception_ptr(
                    EIdDataLimitExceeded(Format(RSFTPListingTooLarge, ATransfer.ListingLimit)));
                AbortTransfer();
                return;
            }
        }
        EndDataTls();
    } catch (const EIdSocketError&) {
        if (!FAbortSent) throw;
    } catch (const EIdConnClosedGracefully&) {
        if (!FAbortSent) throw;
    } catch (const EIdNotConnected&) {
        if (!FAbortSent) throw;
    } catch (const EIdClosedSocket&) {
        if (!FAbortSent) throw;
    }
}

void TIdFTP::ReadFinalReplies() {
    if (!FAbortSent) {
        const std::int16_t code = ReadReply({225, 226, 250, 426, 450});
        if (code != 426 && code != 450) return;
        FTransferAborted = true;
        // Without our ABOR the 426 or 450 is the transfer command's final reply, and nothing
        // more is owed. Some servers still follow it with a 226 or 225 of their own, at once:
        // that one is read as part of the end, so that the next command does not take it
        // for its own reply.
        if (InputBuffer().UnreadCount() > 0 || FillInputBuffer(false, SecondReplyGrace, false) > 0)
            ReadReply({226, 225});
    } else {
        // Two replies are due whatever the server made of the abort: the transfer command's
        // (226 when the data was already complete, 426, 451 or 425 when it was cut; some
        // servers answer a download whose data had all gone out with a 1xx line) and the
        // ABOR's (226 or 225, or 451 from servers that answer the two the other way round).
        // Both are read before either is judged, so the session stays in step.
        FTransferAborted = true;
        if (std::exchange(FPreliminaryOwed, false)) {
            // Data sent before the transfer command's first reply: that reply comes first,
            // or, where the server refused the command, its only one and then the ABOR's.
            ReadReply({});
            if (LastReply().NumericCode() >= 200) {
                TIdRFCReply storeReply;
                storeReply.Assign(LastReply());
                ReadReply({});
                LastReply().Assign(storeReply);
                if (storeReply.NumericCode() >= 400) RaiseReplyError();
                ReportStatus(ftpAborted, RSFTPStatusAbortTransfer);
                return;
            }
        }
        ReadReply({});
        TIdRFCReply storeReply;
        storeReply.Assign(LastReply());
        ReadReply({});
        auto settled = [](std::int32_t ACode, std::int32_t ALowest = 200) { return ACode >= ALowest && ACode < 500; };
        if (!settled(storeReply.NumericCode(), 100)) {
            LastReply().Assign(storeReply);
            RaiseReplyError();
        }
        if (!settled(LastReply().NumericCode())) RaiseReplyError();
        if (FReadCountReached) return;  // not aborted as far as anyone else is concerned
    }
    ReportStatus(ftpAborted, RSFTPStatusAbortTransfer);
}

void TIdFTP::EnterPassiveMode(std::string& AIP, int& APort) {
    SendCommand("PASV", 227);
    ReadPassiveReply(AIP, APort);
}

void TIdFTP::ReadPassiveReply(std::string& AIP, int& APort) {
    const std::string text = LastReply().Text().empty() ? std::string() : Trim(LastReply().Text().front());
    std::string part;
    const int open = FindText("(", text);
    const int close = FindText(")", text);
    if (open > 0 && close > 0) {
        if (close > open) part = text.substr(static_cast<std::size_t>(open), static_cast<std::size_t>(close - open - 1));
    } else {
        part = text.substr(static_cast<std::size_t>(FindLast(" ", text)));
    }
    // Exactly six fields h1,h2,h3,h4,p1,p2: a seventh means the reply is not what we read it as.
    int fields[6] = {};
    bool valid = std::count(part.begin(), part.end(), ',') == 5;
    for (int& field : fields) valid = ParsePassiveField(SplitHead(part, ","), field) && valid;
    const int port = fields[4] * 256 + fields[5];
    if (!valid || port < 1)
        throw EIdProtocolReplyError(LastReply().NumericCode(),
                                    Format(RSFTPInvalidPassiveReply, LastReply().TextCode() + " " + text));
    // The data connection goes to the server we talk to, whatever address the reply names.
    const std::string peer = ControlPeerIP();
    AIP = !peer.empty() ? peer : Format("%d.%d.%d.%d", fields[0], fields[1], fields[2], fields[3]);
    APort = port;
}

bool TIdFTP::UseExtendedPassive() {
    // A refusal holds until the next session is opened. With epsvOn the command is tried without
    // asking FEAT first.
    if (FEpsvMode == epsvOff || FEpsvRefused) return false;
    return FEpsvMode == epsvOn || Features().Epsv;
}

bool TIdFTP::EnterExtendedPassiveMode(std::string& AIP, int& APort, bool AFallback) {
    if (AFallback) {
        // Only 500 and 502, for a command the server does not have, lead back to PASV; another
        // unexpected code raises an error.
        if (SendCommand("EPSV", {229, 500, 502}) != 229) {
            FEpsvRefused = true;
            return false;
        }
    } else {
        SendCommand("EPSV", 229);
    }
    const std::string text = LastReply().Text().empty() ? std::string() : Trim(LastReply().Text().front());
    int port = 0;
    if (!ParseExtendedPassive(text, port))
        throw EIdProtocolReplyError(LastReply().NumericCode(),
                                    Format(RSFTPInvalidPassiveReply, LastReply().TextCode() + " " + text));
    // The reply carries a port but no address; the host is the one the control connection already
    // reaches.
    AIP = ControlPeerIP();
    APort = port;
    return true;
}

bool TIdFTP::ControlIsIPv6() const { return AddressFamilyOf(ControlPeerIP()) == Id_PF_INET6; }

void TIdFTP::SendPortCommand(const TIdSocketHandle& AHandle) { SendPortCommand(AHandle.IP(), AHandle.Port()); }

void TIdFTP::SendPortCommand(const std::string& AIP, int APort) {
    if (AddressFamilyOf(AIP) == Id_PF_INET6) {
        // The zone of a link-local address means nothing to the server.
        const std::string address = AIP.substr(0, AIP.find('%'));
        SendCommand(Format("EPRT |2|%s|%d|", address, APort), 200);
        return;
    }
    std::string address = AIP;
    for (char& c : address)
        if (c == '.') c = ',';
    SendCommand(Format("PORT %s,%d,%d", address, APort / 256, APort % 256), 200);
}

// Extends the base method so that lines written without SendCommand, such as transfer commands,
// get the line-break test too. The encoding is agreed first, because the server must know it
// before it reads the name.
void TIdFTP::WriteTextLine(const std::string& AText) {
    CheckCommandLine(AText);
    PrepareNameEncoding(AText);
    TIdTCPClient::WriteTextLine(AText);
}

void TIdFTP::PrepareDataChannel() {
    FTransferChannel->SetSendBufferSize(SendBufferSize());
    FTransferChannel->SetRecvBufferSize(RecvBufferSize());
    FTransferChannel->OnWork = OnWork;
    FTransferChannel->OnWorkBegin = OnWorkBegin;
    FTransferChannel->OnWorkEnd = OnWorkEnd;
    FTransferChannel->OnSessionWork = OnSessionWork;
    FTransferChannel->OnSessionWorkBegin = OnSessionWorkBegin;
    FTransferChannel->OnSessionWorkEnd = OnSessionWorkEnd;
}

// This is the address the active-mode listener is bound to, so the server is told to connect to
// the interface that already reaches it.
std::string TIdFTP::ControlLocalIP() const {
    const TIdSocketHandle* handle = ControlHandle(IOHandler());
    return handle ? handle->IP() : std::string();
}

bool TIdFTP::ControlThroughSocks() const {
    auto* handler = dynamic_cast<TIdIOHandlerSocket*>(IOHandler());
    return handler && handler->SocksInfo()->Version() != svNoSocks;
}

TIdIOHandlerSocket* TIdFTP::NewSocksDataHandler(TComponent* AOwner) {
    // With TLS in use the handler does both jobs: it goes through the proxy first, and
    // StartDataTls starts the handshake once the connection stands.
    TIdIOHandlerSocket* handler =
        FTlsInUse ? NewDataTlsHandler(AOwner) : TComponent::Create<TIdIOHandlerSocket>(AOwner);
    // A copy: the data connection's negotiation is its own.
    handler->SocksInfo()->Assign(*dynamic_cast<TIdIOHandlerSocket&>(*IOHandler()).SocksInfo());
    handler->OnStatus = [this](TComponent*, TIdStatus AStatus, const std::string& AText) {
        // Only the SOCKS connecting status is passed on; other status events of the data
        // connection are dropped, as the client reports the transfer itself.
        if (AStatus == hsSocksConnecting && OnStatus && !EventsDetached()) OnStatus(this, AStatus, AText);
    };
    return handler;
}

std::string TIdFTP::SocksServerIP() const {
    try {
        // Despite the name this resolves FControlHost, the host the control session was opened to,
        // and not the SOCKS proxy. A failed lookup gives an empty text instead of an exception.
        return SharedStack()->ResolveHostToIP(FControlHost);
    } catch (const EIdSocketError&) {
        return std::string();
    }
}

// Gives the address at the other end of the control socket, or an empty text without a socket
// handler; EnterPassiveMode then falls back to the address in the reply.
std::string TIdFTP::ControlPeerIP() const {
    const TIdSocketHandle* handle = ControlHandle(IOHandler());
    return handle ? handle->RemoteIP() : std::string();
}

}  // namespace morva
