// The error tree: every class, its base classes and its exact message text.
#include "common/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace morva {
namespace {

// One row: how the error is made, the message it must carry, and which bases it must be
// caught by (each check catches it by that base and fails if it does not match).
struct TErrorRow {
    // Shown through SCOPED_TRACE when a check fails. Where one class fills several rows, a suffix
    // such as "load" or "call" tells them apart.
    std::string Name;
    // Stored as a callable and not as a ready exception, because one row is thrown three times:
    // once for the message and the listed bases, and twice through CaughtAs.
    std::function<void()> Raise;
    // Expected from both Message() and what(), line breaks included, so a "\r\n" inside a socket
    // error's text has to match exactly.
    std::string Message;
    // Holds the bases between the class and EIdException that the row asserts. An empty list
    // asserts nothing further; it does not claim that other bases are absent, which
    // SilentAndSiblingBasesDoNotOverlap checks for some pairs.
    std::vector<std::function<bool(const EIdException&)>> Bases;
};

// Builds a predicate for TErrorRow::Bases. The cast is done on the address, so a mismatch yields
// nullptr and the answer is false, where a cast to a reference would throw std::bad_cast. The
// answer is true for T itself as well as for classes derived from it.
template <class T>
std::function<bool(const EIdException&)> Is() {
    return [](const EIdException& AError) { return dynamic_cast<const T*>(&AError) != nullptr; };
}

// Returns a callable that constructs a new T at each call, so a row can be thrown repeatedly. The
// arguments are taken by value and captured by copy, since the callable outlives this call. A
// string literal is held as a pointer, which works because literals live as long as the program.
template <class T, class... TArgs>
std::function<void()> Raise(TArgs... AArgs) {
    // The lambda is not mutable, so T receives the stored arguments as const and they stay intact
    // for the next throw. A nested Format(...) already ran when the row was built.
    return [=] { throw T(AArgs...); };
}

// Catching through a base works as well as the dynamic_cast.
template <class TBase>
bool CaughtAs(const std::function<void()>& ARaise) {
    // The handlers are tried in order: TBase gets the first chance, and the catch-all keeps any
    // other exception from leaving the function and ending the test.
    try {
        ARaise();
    } catch (const TBase&) {
        return true;
    } catch (...) {
    }
    // Reached when ARaise threw something that is not a TBase, and also when it threw nothing.
    return false;
}

// The table is a function-local static: the first call builds it, and later calls get the same
// vector by reference.
const std::vector<TErrorRow>& Rows() {
    // Two groups of rows need care. EIdSocketError with 11004 and an empty text must give "Socket
    // Error # 11004\r\n", so the line break stays with nothing after it. EIdWS2StubError with
    // number 0 must give its headline alone, while 10093 adds ": " and the system text; there the
    // class completes the message itself, whereas the other formatted rows pass in the final text.
    static const std::vector<TErrorRow> rows = {
        {"EIdException command", Raise<EIdException>(RSCommandNotSupported), "Command not supported.",
         {}},
        {"EIdException anti-freeze", Raise<EIdException>(RSOnlyOneAntiFreeze),
         "Only one TIdAntiFreeze can exist per application.", {}},
        {"EIdConnClosedGracefully", Raise<EIdConnClosedGracefully>(RSConnectionClosedGracefully),
         "Connection Closed Gracefully.", {Is<EIdSilentException>()}},
        {"EIdAlreadyConnected", Raise<EIdAlreadyConnected>(RSAlreadyConnected), "Already connected.", {}},
        {"EIdClosedSocket", Raise<EIdClosedSocket>(RSDisconnected), "Disconnected.", {}},
        {"EIdReadTimeout", Raise<EIdReadTimeout>(RSReadTimeout), "Read Timeout", {}},
        {"EIdReadLnMaxLineLengthExceeded", Raise<EIdReadLnMaxLineLengthExceeded>(RSReadLnMaxLineLengthExceeded),
         "Max line length exceeded.", {}},
        {"EIdInvalidServiceName", Raise<EIdInvalidServiceName>(Format(RSInvalidServiceName, "ftpx")),
         "ftpx is not a valid service.", {}},
        {"EIdProtocolReplyError", Raise<EIdProtocolReplyError>(530, std::string("Login incorrect.")),
         "Login incorrect.", {}},
        {"EIdConnectTimeout", Raise<EIdConnectTimeout>(RSConnectTimeout), "Connect timed out.", {}},
        {"EIdConnectException", Raise<EIdConnectException>(std::string("Socket Error # 10061\r\nConnection refused.")),
         "Socket Error # 10061\r\nConnection refused.", {}},
        {"EIdInvalidSocket", Raise<EIdInvalidSocket>(RSCannotAllocateSocket), "Cannot allocate socket.", {}},
        {"EIdSocketError", Raise<EIdSocketError>(10054, Format(RSSocketError, 10054, "Connection reset by peer.")),
         "Socket Error # 10054\r\nConnection reset by peer.", {}},
        {"EIdSocketError empty text", Raise<EIdSocketError>(11004, Format(RSSocketError, 11004, "")),
         "Socket Error # 11004\r\n", {}},
        {"EIdWS2StubError load", Raise<EIdWS2StubError>(Format(RSWS2LoadError, "WS2_32.DLL"), 0),
         "Error on loading Winsock2 library (WS2_32.DLL)", {}},
        {"EIdWS2StubError call", Raise<EIdWS2StubError>(Format(RSWS2CallError, "connect"), 10093),
         "Error on call Winsock2 library function connect: "
         "Either the application has not called WSAStartup, or WSAStartup failed.",
         {}},
        {"EIdStackInitializationFailed", Raise<EIdStackInitializationFailed>(RSWinsockInitializationError),
         "Winsock Initialization Error.", {Is<EIdStackError>()}},
        {"EIdStackSetSizeExceeded", Raise<EIdStackSetSizeExceeded>(RSSetSizeExceeded), "Set Size Exceeded.",
         {Is<EIdStackError>()}},
        {"EIdCouldNotBindSocket", Raise<EIdCouldNotBindSocket>(RSCouldNotBindSocket),
         "Could not bind socket. Address and port are already in use.", {Is<EIdSocketHandleError>()}},
        {"EIdCanNotBindPortInRange", Raise<EIdCanNotBindPortInRange>(Format(RSCanNotBindPortInRange, 5000, 5010)),
         "Can not bind in port range (5000 - 5010)", {Is<EIdSocketHandleError>()}},
        {"EIdInvalidPortRange", Raise<EIdInvalidPortRange>(Format(RSInvalidPortRange, 6000, 5000)),
         "Invalid Port Range (6000 - 5000)", {Is<EIdSocketHandleError>()}},
        {"EIdNotEnoughDataInBuffer", Raise<EIdNotEnoughDataInBuffer>(RSNotEnoughDataInBuffer),
         "Not enough data in buffer.", {Is<EIdTCPConnectionError>()}},
        {"EIdNoDataToRead", Raise<EIdNoDataToRead>(RSNoDataToRead), "No data to read.",
         {Is<EIdTCPConnectionError>()}},
        {"EIdNotConnected", Raise<EIdNotConnected>(RSNotConnected), "Not Connected", {Is<EIdTCPConnectionError>()}},
        {"EIdFileNotFound", Raise<EIdFileNotFound>(Format(RSFileNotFound, "a.txt")), "File \"a.txt\" not found",
         {Is<EIdTCPConnectionError>()}},
        {"EIdTlsError", Raise<EIdTlsError>(Format(RSTlsHandshakeFailed, RSTlsPeerClosed)),
         "TLS handshake failed: the server closed the connection", {}},
        {"EIdTlsCertificateRejected",
         Raise<EIdTlsCertificateRejected>(Format(RSTlsCertificateRejected, RSTlsNoCertificate, "unknown")),
         "The server's certificate was rejected: the server sent no certificate. Its fingerprint is unknown",
         {Is<EIdTlsError>()}},
        {"EIdInvalidFTPListingFormat", Raise<EIdInvalidFTPListingFormat>(RSInvalidFTPListingFormat),
         "Unknown FTP listing format", {}},
        {"EIdSocksRequestFailed", Raise<EIdSocksRequestFailed>(RSSocksRequestFailed), "Request rejected or failed.",
         {Is<EIdSocksError>()}},
        {"EIdSocksRequestServerFailed", Raise<EIdSocksRequestServerFailed>(RSSocksRequestServerFailed),
         "Request rejected because SOCKS server cannot connect.", {Is<EIdSocksError>()}},
        {"EIdSocksRequestIdentFailed", Raise<EIdSocksRequestIdentFailed>(RSSocksRequestIdentFailed),
         "Request rejected because the client program and identd report different user-ids.",
         {Is<EIdSocksError>()}},
        {"EIdSocksUnknownError", Raise<EIdSocksUnknownError>(RSSocksUnknownError), "Unknown socks error.",
         {Is<EIdSocksError>()}},
        {"EIdSocksServerRespondError", Raise<EIdSocksServerRespondError>(RSSocksServerRespondError),
         "Socks server did not respond.", {Is<EIdSocksError>()}},
        {"EIdSocksAuthMethodError", Raise<EIdSocksAuthMethodError>(RSSocksAuthMethodError),
         "Invalid socks authentication method.", {Is<EIdSocksError>()}},
        {"EIdSocksAuthError", Raise<EIdSocksAuthError>(RSSocksAuthError), "Authentication error to socks server.",
         {Is<EIdSocksError>()}},
        {"EIdSocksServerGeneralError", Raise<EIdSocksServerGeneralError>(RSSocksServerGeneralError),
         "General SOCKS server failure.", {Is<EIdSocksError>()}},
        {"EIdSocksServerPermissionError", Raise<EIdSocksServerPermissionError>(RSSocksServerPermissionError),
         "Connection not allowed by ruleset.", {Is<EIdSocksError>()}},
        {"EIdSocksServerNetUnreachableError",
         Raise<EIdSocksServerNetUnreachableError>(RSSocksServerNetUnreachableError), "Network unreachable.",
         {Is<EIdSocksError>()}},
        {"EIdSocksServerHostUnreachableError",
         Raise<EIdSocksServerHostUnreachableError>(RSSocksServerHostUnreachableError), "Host unreachable.",
         {Is<EIdSocksError>()}},
        {"EIdSocksServerConnectionRefusedError",
         Raise<EIdSocksServerConnectionRefusedError>(RSSocksServerConnectionRefusedError), "Connection refused.",
         {Is<EIdSocksError>()}},
        {"EIdSocksServerTTLExpiredError", Raise<EIdSocksServerTTLExpiredError>(RSSocksServerTTLExpiredError),
         "TTL expired.", {Is<EIdSocksError>()}},
        {"EIdSocksServerCommandError", Raise<EIdSocksServerCommandError>(RSSocksServerCommandError),
         "Command not supported.", {Is<EIdSocksError>()}},
        {"EIdSocksServerAddressError", Raise<EIdSocksServerAddressError>(RSSocksServerAddressError),
         "Address type not supported.", {Is<EIdSocksError>()}},
        // The never-raised bases exist and take a message like every class.
        {"EIdSilentException", Raise<EIdSilentException>(std::string("s")), "s", {}},
        {"EIdSocksError", Raise<EIdSocksError>(std::string("k")), "k", {}},
        {"EIdStackError", Raise<EIdStackError>(std::string("t")), "t", {}},
        {"EIdSocketHandleError", Raise<EIdSocketHandleError>(std::string("h")), "h", {}},
        {"EIdTCPConnectionError", Raise<EIdTCPConnectionError>(std::string("c")), "c", {}},
    };
    return rows;
}

// The checks are EXPECT and not ASSERT, so one failing row does not hide the results of the rows
// after it.
TEST(ErrorsTest, EveryClassCarriesItsExactTextAndIsCaughtByItsBases) {
    for (const TErrorRow& row : Rows()) {
        // In force until the end of this loop pass, so failures in the handler and in the checks
        // after it carry the row's name.
        SCOPED_TRACE(row.Name);
        // Stays false if Raise returns without throwing; the checks inside the handler are then
        // skipped, and this flag reports it.
        bool caught = false;
        try {
            row.Raise();
        } catch (const EIdException& error) {
            caught = true;
            EXPECT_EQ(error.Message(), row.Message);
            // Compared by characters, because EXPECT_EQ on two C strings would compare their
            // addresses. Code that catches std::exception sees just what(), so it has to agree
            // with Message().
            EXPECT_STREQ(error.what(), row.Message.c_str());
            // The predicates carry no name, so the index is printed instead; base 0 is the first
            // entry in the row's list.
            for (std::size_t i = 0; i < row.Bases.size(); ++i) EXPECT_TRUE(row.Bases[i](error)) << "base " << i;
        }
        EXPECT_TRUE(caught) << "not an EIdException";
        // Every error is also the base Exception and a std::exception.
        EXPECT_TRUE(CaughtAs<Exception>(row.Raise));
        // A handler for a base matches just when that base is public and unambiguous, so this
        // would also notice a second std::exception entering the hierarchy by another path.
        EXPECT_TRUE(CaughtAs<std::exception>(row.Raise));
    }
}

// The table shows which bases a class has; this test shows which ones it lacks. A false result
// comes from CaughtAs swallowing the exception that did not match TBase.
TEST(ErrorsTest, SilentAndSiblingBasesDoNotOverlap) {
    // A graceful close is silent; other errors are not.
    EXPECT_TRUE(CaughtAs<EIdSilentException>(Raise<EIdConnClosedGracefully>(RSConnectionClosedGracefully)));
    EXPECT_FALSE(CaughtAs<EIdSilentException>(Raise<EIdReadTimeout>(RSReadTimeout)));
    // EIdNotConnected sits under EIdTCPConnectionError, so this check would fail if that whole
    // family were derived from EIdSilentException.
    EXPECT_FALSE(CaughtAs<EIdSilentException>(Raise<EIdNotConnected>(RSNotConnected)));
    // The connection, stack, handle and SOCKS families stay apart.
    EXPECT_FALSE(CaughtAs<EIdTCPConnectionError>(Raise<EIdSocketError>(10054, std::string("x"))));
    // A handler for EIdStackError therefore does not see an EIdSocketError; code that wants both
    // has to catch both or a common base.
    EXPECT_FALSE(CaughtAs<EIdStackError>(Raise<EIdSocketError>(10054, std::string("x"))));
    // The table has this class caught as EIdStackError; here it must not pass for the handle
    // family as well.
    EXPECT_FALSE(CaughtAs<EIdSocketHandleError>(Raise<EIdStackSetSizeExceeded>(RSSetSizeExceeded)));
    EXPECT_FALSE(CaughtAs<EIdSocksError>(Raise<EIdConnectTimeout>(RSConnectTimeout)));
    EXPECT_FALSE(CaughtAs<EIdTCPConnectionError>(Raise<EIdReadTimeout>(RSReadTimeout)));
    // The two "Command not supported." texts are one text in two classes.
    EXPECT_STREQ(RSCommandNotSupported, RSSocksServerCommandError);
}

// With number 0 there is no system text to add, so the message must end with the headline: no ": "
// may trail after it.
TEST(ErrorsTest, StubErrorWithNumberZeroIsTheHeadlineAlone) {
    EIdWS2StubError error(Format(RSWS2LoadError, "WS2_32.DLL"), 0);
    EXPECT_EQ(error.Message(), "Error on loading Winsock2 library (WS2_32.DLL)");
    EXPECT_EQ(error.Headline(), "Error on loading Winsock2 library (WS2_32.DLL)");
    EXPECT_EQ(error.SystemErrorCode(), 0);
    EXPECT_EQ(error.SystemErrorText(), "");
}

// The message is put together as headline, ": " and system text, and the two parts stay readable
// on their own.
TEST(ErrorsTest, StubErrorWithNumberAddsTheSystemText) {
    // Built with the named constant and checked below against the literal 10093, so a changed
    // constant fails here too.
    EIdWS2StubError error(Format(RSWS2CallError, "connect"), Id_WSANOTINITIALISED);
    EXPECT_EQ(error.Headline(), "Error on call Winsock2 library function connect");
    EXPECT_EQ(error.SystemErrorCode(), 10093);
    EXPECT_EQ(error.SystemErrorText(), "Either the application has not called WSAStartup, or WSAStartup failed.");
    EXPECT_EQ(error.Message(), error.Headline() + ": " + error.SystemErrorText());
}

// The wording for ENOENT depends on the platform's C library, so the expected text is taken from
// std::strerror and not written out.
TEST(ErrorsTest, StubErrorWithAnErrnoNumberTakesTheCLibraryText) {
    EIdWS2StubError error(Format(RSWS2LoadError, "libc.so.6"), ENOENT);
    EXPECT_EQ(error.SystemErrorCode(), ENOENT);
    EXPECT_EQ(error.SystemErrorText(), std::strerror(ENOENT));
    // The std::string around the second operand is needed: a literal plus the char* from strerror
    // would be an addition of two pointers and would not compile.
    EXPECT_EQ(error.Message(), "Error on loading Winsock2 library (libc.so.6): " + std::string(std::strerror(ENOENT)));
}

// WithSystemText keeps the number but takes the caller's text in place of the one looked up from
// it. ENOENT alone would give the C library's wording, which does not name the library that failed
// to load.
TEST(ErrorsTest, StubErrorWithTheLoadersText) {
    const std::string loaderText = "libnothing.so: cannot open shared object file: No such file or directory";
    EIdWS2StubError error = EIdWS2StubError::WithSystemText(Format(RSWS2LoadError, "libnothing.so"), ENOENT, loaderText);
    EXPECT_EQ(error.SystemErrorCode(), ENOENT);
    EXPECT_EQ(error.SystemErrorText(), loaderText);
    EXPECT_EQ(error.Headline(), "Error on loading Winsock2 library (libnothing.so)");
    EXPECT_EQ(error.Message(), "Error on loading Winsock2 library (libnothing.so): " + loaderText);

    // An empty text must leave out the separator too, giving "H" and not "H: ".
    EIdWS2StubError noText = EIdWS2StubError::WithSystemText("H", 0, "");
    EXPECT_EQ(noText.Message(), "H");
}

// With a message and no number the whole text counts as the headline, and the system error fields
// hold their empty values, 0 and "".
TEST(ErrorsTest, StubErrorMessageFormHasNoSystemError) {
    EIdWS2StubError error(std::string("just a message"));
    EXPECT_EQ(error.Message(), "just a message");
    EXPECT_EQ(error.Headline(), "just a message");
    EXPECT_EQ(error.SystemErrorCode(), 0);
    EXPECT_EQ(error.SystemErrorText(), "");
}

// The error is thrown as its own class and caught by a base reference, so the object is not sliced
// and its reply code can still be reached by a cast.
TEST(ErrorsTest, ProtocolReplyErrorKeepsEveryLineAndTheFullCode) {
    const std::string text = "First line of the refusal\r\nsecond line\r\nlast line";
    try {
        throw EIdProtocolReplyError(1234, text);  // the full code, not truncated to three digits
    } catch (const EIdException& error) {
        EXPECT_EQ(error.Message(), text);
        auto* reply = dynamic_cast<const EIdProtocolReplyError*>(&error);
        // ASSERT and not EXPECT, because the next line dereferences the pointer.
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->ReplyCode(), 1234);
    }
    // Built from text alone, the error reports code 0.
    EXPECT_EQ(EIdProtocolReplyError(std::string("only text")).ReplyCode(), 0);
}

// The number is passed twice, once as the field and once to Format for the text; the class is not
// shown to derive one from the other, so callers have to keep the two equal.
TEST(ErrorsTest, SocketErrorCarriesItsCode) {
    try {
        throw EIdSocketError(10038, Format(RSSocketError, 10038, "Socket operation on non-socket."));
    } catch (const EIdSocketError& error) {
        EXPECT_EQ(error.SocketErrorCode(), 10038);
        EXPECT_EQ(error.Message(), "Socket Error # 10038\r\nSocket operation on non-socket.");
    }
    // A code of 0 is a code like any other (not mistaken for a pattern).
    EXPECT_EQ(EIdSocketError(0, "zero").SocketErrorCode(), 0);
    // Without a code the field is 0 as well, so SocketErrorCode() alone cannot tell a missing code
    // from a code of 0.
    EXPECT_EQ(EIdSocketError(std::string("no code")).SocketErrorCode(), 0);
}

// Throwing and storing an exception may copy it, so the added fields have to travel with the
// message.
TEST(ErrorsTest, ErrorsCopyWithTheirFields) {
    EIdSocketError original(10053, "abort");
    EIdSocketError copy = original;
    EXPECT_EQ(copy.SocketErrorCode(), 10053);
    EXPECT_EQ(copy.Message(), "abort");

    // make_exception_ptr stores an object of its argument's static type. Passing the
    // EIdWS2StubError directly keeps the full class; passing it through a base reference would
    // slice off the headline and the number.
    auto held = std::make_exception_ptr(EIdWS2StubError("H", 10093));
    try {
        std::rethrow_exception(held);
    } catch (const EIdWS2StubError& error) {
        // Headline() is compared because Message() would be longer here: 10093 has a system text
        // that follows "H: ".
        EXPECT_EQ(error.Headline(), "H");
        EXPECT_EQ(error.SystemErrorCode(), 10093);
    }
}

TEST(ErrorsTest, SystemErrorMessage) {
    EXPECT_EQ(SystemErrorMessage(EACCES), std::strerror(EACCES));
    EXPECT_EQ(SystemErrorMessage(10093), "Either the application has not called WSAStartup, or WSAStartup failed.");
    // The wording for an unknown number is left to the platform; the test asks just that the text
    // is not empty.
    EXPECT_FALSE(SystemErrorMessage(987654).empty());
}

}  // namespace
}  // namespace morva
