// The error tree of the network layers, rooted at EIdException, and the
// string table of their message texts.
//
// Construction forms:
//   1. message form (every class):   throw EIdReadTimeout(RSReadTimeout);
//   2. pattern form (every class):   throw EIdInvalidPortRange(Format(RSInvalidPortRange, AMin, AMax));
//      (Format of common/text.h fills %d and %s in order)
//   3. code and message:             throw EIdSocketError(10061, AText);
//                                    throw EIdProtocolReplyError(550, AReplyText);
//   4. headline and number:          throw EIdWS2StubError(Format(RSWS2CallError, "connect"), 10093);
//      with a loader's own text:     throw EIdWS2StubError::WithSystemText(AHeadline, ANumber, dlerror());
//
// Raisers take every fixed text from the string table below, never a literal of their own.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/exception.h"
#include "common/text.h"

namespace morva {

// ---------------------------------------------------------------------------------------
// String table: the message texts, exactly as the system has them. The names follow
// RS + what the text says. Texts with %d or %s are patterns for Format.
// ---------------------------------------------------------------------------------------

// EIdException
inline constexpr const char* RSCommandNotSupported = "Command not supported.";
inline constexpr const char* RSOnlyOneAntiFreeze = "Only one TIdAntiFreeze can exist per application.";
// EIdConnClosedGracefully
inline constexpr const char* RSConnectionClosedGracefully = "Connection Closed Gracefully.";
// EIdAlreadyConnected
inline constexpr const char* RSAlreadyConnected = "Already connected.";
// EIdClosedSocket
inline constexpr const char* RSDisconnected = "Disconnected.";
// EIdReadTimeout
inline constexpr const char* RSReadTimeout = "Read Timeout";
// EIdReadTimeout: the peer took no byte of a send within the connection's limit
inline constexpr const char* RSWriteTimeout = "Write Timeout";
// EIdReadLnMaxLineLengthExceeded
inline constexpr const char* RSReadLnMaxLineLengthExceeded = "Max line length exceeded.";
// EIdInvalidServiceName: the service name
inline constexpr const char* RSInvalidServiceName = "%s is not a valid service.";
// EIdConnectTimeout
inline constexpr const char* RSConnectTimeout = "Connect timed out.";
// EIdAcceptTimeout: the server did not open the data connection in time
inline constexpr const char* RSAcceptTimeout = "Accept timed out.";
// EIdInvalidSocket
inline constexpr const char* RSCannotAllocateSocket = "Cannot allocate socket.";
// EIdSocketError: the error number and its text
inline constexpr const char* RSSocketError = "Socket Error # %d\r\n%s";
// EIdWS2StubError headlines: the library file name; the function's export name
inline constexpr const char* RSWS2LoadError = "Error on loading Winsock2 library (%s)";
inline constexpr const char* RSWS2CallError = "Error on call Winsock2 library function %s";
// EIdStackInitializationFailed
inline constexpr const char* RSWinsockInitializationError = "Winsock Initialization Error.";
// EIdStackSetSizeExceeded
inline constexpr const char* RSSetSizeExceeded = "Set Size Exceeded.";
// EIdCouldNotBindSocket
inline constexpr const char* RSCouldNotBindSocket = "Could not bind socket. Address and port are already in use.";
// EIdCanNotBindPortInRange: ClientPortMin, ClientPortMax
inline constexpr const char* RSCanNotBindPortInRange = "Can not bind in port range (%d - %d)";
// EIdInvalidPortRange: ClientPortMin, ClientPortMax
inline constexpr const char* RSInvalidPortRange = "Invalid Port Range (%d - %d)";
// EIdNotEnoughDataInBuffer
inline constexpr const char* RSNotEnoughDataInBuffer = "Not enough data in buffer.";
// EIdNoDataToRead
inline constexpr const char* RSNoDataToRead = "No data to read.";
// EIdNoDataToRead from SendStream: the bytes read so far, the bytes announced
inline constexpr const char* RSSourceEndedEarly = "No data to read: the source ended after %d of its %d bytes.";
// EIdDataLimitExceeded from ReadStream: the limit in bytes
inline constexpr const char* RSDataLimitExceeded = "More than %d bytes arrived; reading stopped.";
// EIdNotConnected
inline constexpr const char* RSNotConnected = "Not Connected";
inline constexpr const char* RSCallInProgress = "A call is already in progress on this connection.";
// EIdFileNotFound: the file name
inline constexpr const char* RSFileNotFound = "File \"%s\" not found";
// EIdInvalidFTPListingFormat
inline constexpr const char* RSInvalidFTPListingFormat = "Unknown FTP listing format";
// FTP client status texts (ftpReady, ftpTransfer, ftpAborted)
inline constexpr const char* RSFTPStatusReady = "Connection established";
inline constexpr const char* RSFTPStatusStartTransfer = "Starting FTP transfer";
inline constexpr const char* RSFTPStatusDoneTransfer = "Transfer complete";
inline constexpr const char* RSFTPStatusAbortTransfer = "Transfer aborted";
// EIdProtocolReplyError (code 227): a passive reply whose address or port cannot be used;
// the reply's text
inline constexpr const char* RSFTPInvalidPassiveReply = "Invalid passive mode reply: %s";
// EIdException: a command argument (name, password, directory, file name) holding CR or LF
inline constexpr const char* RSFTPLineBreakInCommand = "An FTP command may not contain a line break.";
inline constexpr const char* RSFTPBurstOutOfStep = "The server answered the commands out of step.";
// EIdDataLimitExceeded: a directory listing larger than the limit in bytes
inline constexpr const char* RSFTPListingTooLarge = "The directory listing is larger than %d bytes; the transfer was aborted.";

// EIdTlsError: the TLS layer of a connection and the FTP client's use of it
// the library's reason
inline constexpr const char* RSTlsHandshakeFailed = "TLS handshake failed: %s";
inline constexpr const char* RSTlsPeerClosed = "the server closed the connection";
// the library's reason
inline constexpr const char* RSTlsConnectionFailed = "TLS error on the connection: %s";
// the file, the library's reason
inline constexpr const char* RSTlsCAFileUnusable = "The trusted certificates in %s cannot be read: %s";
// the value as given
inline constexpr const char* RSTlsInvalidFingerprint = "Invalid certificate fingerprint \"%s\" (expected the 64 hex digits of a SHA-256).";
// EIdTlsCertificateRejected: the reason, the certificate's SHA-256 fingerprint
inline constexpr const char* RSTlsCertificateRejected = "The server's certificate was rejected: %s. Its fingerprint is %s";
inline constexpr const char* RSTlsFingerprintMismatch = "it is not the pinned certificate %s";
inline constexpr const char* RSTlsNoCertificate = "the server sent no certificate";
// EIdTlsError from the FTP client: the server's reply to AUTH TLS
inline constexpr const char* RSTlsRefused = "The server refused TLS: %s";
inline constexpr const char* RSTlsNeedsOwnHandler = "TLS needs a TLS I/O handler on the connection.";
// Bytes that came behind the 234 in plain, where only the handshake may follow
inline constexpr const char* RSTlsDataBeforeHandshake =
    "The server sent data in plain after accepting TLS; the session is refused.";
// FTP client status texts of TLS: the protocol and cipher
inline constexpr const char* RSFTPStatusTls = "TLS established (%s)";
inline constexpr const char* RSFTPStatusNoTls = "The server refused TLS: going on without encryption";
inline constexpr const char* RSFTPStatusNoUtf8 = "The server refused UTF-8 names (%s): names go out as they are";

// The SOCKS errors: the proxy's refusals by their reply codes, and its failures to answer
// as the protocol asks.
inline constexpr const char* RSSocksRequestFailed = "Request rejected or failed.";
inline constexpr const char* RSSocksRequestServerFailed = "Request rejected because SOCKS server cannot connect.";
inline constexpr const char* RSSocksRequestIdentFailed =
    "Request rejected because the client program and identd report different user-ids.";
inline constexpr const char* RSSocksUnknownError = "Unknown socks error.";
inline constexpr const char* RSSocksServerRespondError = "Socks server did not respond.";
inline constexpr const char* RSSocksAuthMethodError = "Invalid socks authentication method.";
inline constexpr const char* RSSocksAuthError = "Authentication error to socks server.";
inline constexpr const char* RSSocksServerGeneralError = "General SOCKS server failure.";
inline constexpr const char* RSSocksServerPermissionError = "Connection not allowed by ruleset.";
inline constexpr const char* RSSocksServerNetUnreachableError = "Network unreachable.";
inline constexpr const char* RSSocksServerHostUnreachableError = "Host unreachable.";
inline constexpr const char* RSSocksServerConnectionRefusedError = "Connection refused.";
inline constexpr const char* RSSocksServerTTLExpiredError = "TTL expired.";
inline constexpr const char* RSSocksServerCommandError = "Command not supported.";
inline constexpr const char* RSSocksServerAddressError = "Address type not supported.";
// EIdSocksRequestFailed from the FTP client: an active-mode data connection through the
// proxy failed; the SOCKS error's text
inline constexpr const char* RSSocksBindRefused =
    "The SOCKS proxy did not take the active-mode data connection (%s). Use passive mode.";
// EIdSocksRequestFailed from the FTP client: the address the proxy reports for the data
// connection's peer, and the server's
inline constexpr const char* RSSocksBindStranger =
    "The data connection through the SOCKS proxy came from %s, not from the server (%s).";

// The socket library's number for a call made before the library was started
// (WSANOTINITIALISED), passed with RSWS2CallError.
inline constexpr std::int32_t Id_WSANOTINITIALISED = 10093;

// The operating system's message text for an error number: the C library's text
// (strerror_r) for an errno value; for the socket library's own numbers, which are not
// errno values, the socket library's English text where the system gives one (10093).
std::string SystemErrorMessage(std::int32_t AErrorCode);

// ---------------------------------------------------------------------------------------
// The error tree.
// ---------------------------------------------------------------------------------------

class EIdException : public Exception {
public:
    explicit EIdException(std::string AMessage) : Exception(std::move(AMessage)) {}
};

// Base of the errors that report an orderly end of the connection; never raised itself.
class EIdSilentException : public EIdException { public: using EIdException::EIdException; };
class EIdConnClosedGracefully : public EIdSilentException { public: using EIdSilentException::EIdSilentException; };

class EIdAlreadyConnected : public EIdException { public: using EIdException::EIdException; };
class EIdClosedSocket : public EIdException { public: using EIdException::EIdException; };
class EIdReadTimeout : public EIdException { public: using EIdException::EIdException; };
class EIdReadLnMaxLineLengthExceeded : public EIdException { public: using EIdException::EIdException; };
class EIdInvalidServiceName : public EIdException { public: using EIdException::EIdException; };

// A reply whose code was not among the accepted ones; the message is the reply's text.
class EIdProtocolReplyError : public EIdException {
public:
    using EIdException::EIdException;  // ReplyCode 0
    EIdProtocolReplyError(std::int32_t AReplyCode, std::string AMessage)
        : EIdException(std::move(AMessage)), FReplyCode(AReplyCode) {}

    std::int32_t ReplyCode() const noexcept { return FReplyCode; }

private:
    std::int32_t FReplyCode = 0;
};

class EIdConnectTimeout : public EIdException { public: using EIdException::EIdException; };
class EIdAcceptTimeout : public EIdException { public: using EIdException::EIdException; };
class EIdConnectException : public EIdException { public: using EIdException::EIdException; };

// Base of the SOCKS errors; never raised itself.
class EIdSocksError : public EIdException { public: using EIdException::EIdException; };
class EIdSocksRequestFailed : public EIdSocksError { public: using EIdSocksError::EIdSocksError; };
class EIdSocksRequestServerFailed : public EIdSocksError { public: using EIdSocksError::EIdSocksError; };
class EIdSocksRequestIdentFailed : public EIdSocksError { public: using EIdSocksError::EIdSocksError; };
class EIdSocksUnknownError : public EIdSocksError { public: using EIdSocksError::EIdSocksError; };
class EIdSocksServerRespondError : public EIdSocksError { public: using EIdSocksError::EIdSocksError; };
class EIdSocksAuthMethodError : public EIdSocksError { public: using EIdSocksError::EIdSocksError; };
class EIdSocksAuthError : public EIdSocksError { public: using EIdSocksError::EIdSocksError; };
class EIdSocksServerGeneralError : public EIdSocksError { public: using EIdSocksError::EIdSocksError; };
class EIdSocksServerPermissionError : public EIdSocksError { public: using EIdSocksError::EIdSocksError; };
class EIdSocksServerNetUnreachableError : public EIdSocksError { public: using EIdSocksError::EIdSocksError; };
class EIdSocksServerHostUnreachableError : public EIdSocksError { public: using EIdSocksError::EIdSocksError; };
class EIdSocksServerConnectionRefusedError : public EIdSocksError { public: using EIdSocksError::EIdSocksError; };
class EIdSocksServerTTLExpiredError : public EIdSocksError { public: using EIdSocksError::EIdSocksError; };
class EIdSocksServerCommandError : public EIdSocksError { public: using EIdSocksError::EIdSocksError; };
class EIdSocksServerAddressError : public EIdSocksError { public: using EIdSocksError::EIdSocksError; };

class EIdInvalidSocket : public EIdException { public: using EIdException::EIdException; };

// A failed socket call; the message is "Socket Error # %d\r\n%s" filled by the stack.
class EIdSocketError : public EIdException {
public:
    using EIdException::EIdException;  // SocketErrorCode 0
    EIdSocketError(std::int32_t ASocketErrorCode, std::string AMessage)
        : EIdException(std::move(AMessage)), FSocketErrorCode(ASocketErrorCode) {}

    std::int32_t SocketErrorCode() const noexcept { return FSocketErrorCode; }

private:
    std::int32_t FSocketErrorCode = 0;
};

// The socket library could not be loaded, or one of its functions was called before it
// was loaded. Message: the headline when the number is 0, else headline + ": " + the
// system's text for the number.
class EIdWS2StubError : public EIdException {
public:
    // Message form: the message is also the headline; no system error.
    explicit EIdWS2StubError(std::string AMessage);
    // Headline-and-number form; the system text is SystemErrorMessage(ASystemErrorCode).
    EIdWS2StubError(std::string AHeadline, std::int32_t ASystemErrorCode);

    // A failure whose text comes from elsewhere than the number, such as the dynamic
    // loader's dlerror(): message = headline, then ": " and the text when it is not empty.
    static EIdWS2StubError WithSystemText(std::string AHeadline, std::int32_t ASystemErrorCode,
                                          std::string ASystemErrorText);

    std::int32_t SystemErrorCode() const noexcept { return FSystemErrorCode; }
    const std::string& SystemErrorText() const noexcept { return FSystemErrorText; }
    const std::string& Headline() const noexcept { return FHeadline; }

private:
    EIdWS2StubError(std::string AHeadline, std::int32_t ASystemErrorCode, std::string ASystemErrorText);

    std::int32_t FSystemErrorCode = 0;
    std::string FSystemErrorText;
    std::string FHeadline;
};

// Base of the stack errors; never raised itself.
class EIdStackError : public EIdException { public: using EIdException::EIdException; };
class EIdStackInitializationFailed : public EIdStackError { public: using EIdStackError::EIdStackError; };
class EIdStackSetSizeExceeded : public EIdStackError { public: using EIdStackError::EIdStackError; };

// Base of the socket handle errors; never raised itself.
class EIdSocketHandleError : public EIdException { public: using EIdException::EIdException; };
class EIdCouldNotBindSocket : public EIdSocketHandleError { public: using EIdSocketHandleError::EIdSocketHandleError; };
class EIdCanNotBindPortInRange : public EIdSocketHandleError { public: using EIdSocketHandleError::EIdSocketHandleError; };
class EIdInvalidPortRange : public EIdSocketHandleError { public: using EIdSocketHandleError::EIdSocketHandleError; };

// Base of the connection errors; never raised itself.
class EIdTCPConnectionError : public EIdException { public: using EIdException::EIdException; };
class EIdNotEnoughDataInBuffer : public EIdTCPConnectionError { public: using EIdTCPConnectionError::EIdTCPConnectionError; };
class EIdNoDataToRead : public EIdTCPConnectionError { public: using EIdTCPConnectionError::EIdTCPConnectionError; };
class EIdDataLimitExceeded : public EIdTCPConnectionError { public: using EIdTCPConnectionError::EIdTCPConnectionError; };
class EIdNotConnected : public EIdTCPConnectionError { public: using EIdTCPConnectionError::EIdTCPConnectionError; };
class EIdFileNotFound : public EIdTCPConnectionError { public: using EIdTCPConnectionError::EIdTCPConnectionError; };

// The TLS layer failed (handshake, protocol, configuration); the message says why.
class EIdTlsError : public EIdException { public: using EIdException::EIdException; };
// The server's certificate failed the trust check; the message names the reason and the
// certificate's fingerprint.
class EIdTlsCertificateRejected : public EIdTlsError { public: using EIdTlsError::EIdTlsError; };

class EIdInvalidFTPListingFormat : public EIdException { public: using EIdException::EIdException; };

}  // namespace morva
