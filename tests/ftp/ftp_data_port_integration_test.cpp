// Which connections bind before they connect. A port bound before the connect is held for
// every peer, through TIME_WAIT too: back-to-back data connections ran out of local ports.
// A connection that asks for neither a local address nor a port binds nothing (the connect
// chooses both), one that asks for an address alone leaves its port to the connect, and one
// that asks for a port or a range still binds it. Counted through a socket library that
// records every bind.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "fixtures/ftp_daemon.h"
#include "fixtures/loopback.h"
#include "fixtures/payload.h"
#include "fixtures/temp_file.h"
#include "ftp/daemon_client.h"
#include "ftp/ftp_client.h"
#include "net/socket/io_handler.h"
#include "platform/socket_binding.h"

namespace morva::test {
namespace {

const bool GRecordedBinds = (SetSocketLibraryName(MORVA_BIND_RECORDER), true);

struct TBindCounts {
    int Binds = 0;
    int WithoutPort = 0;  // of them, with the port left to the connect
};

TBindCounts RecordedBinds() {
    void* library = ::dlopen(MORVA_BIND_RECORDER, RTLD_NOW | RTLD_NOLOAD);
    if (!library) return {-1, -1};
    using TCount = int (*)();
    const auto binds = reinterpret_cast<TCount>(::dlsym(library, "morva_recorded_binds"));
    const auto withoutPort = reinterpret_cast<TCount>(::dlsym(library, "morva_recorded_binds_without_port"));
    TBindCounts counts{binds(), withoutPort()};
    ::dlclose(library);
    return counts;
}

// A local port that was free a moment ago.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(DataPort, AConnectBindsOnlyWhatItIsAskedToBind) {
    ASSERT_TRUE(GRecordedBinds);
    // The stack is loaded, so that its own start-up binds nothing counted below.
    TLoopbackListener listener;
    {
        TIdIOHandlerSocket handler(nullptr);
        handler.OpenHandler();
        handler.ConnectHandler("127.0.0.1", listener.Port(), "", 0, 0, 0, -1);
        test::CloseFd(listener.Accept());
    }
    const int port = FreePort();
    struct Case {
        const char* Name;
        std::string IP;
        int Port, PortMin, PortMax;
        TBindCounts Expected;
    };
    const Case cases[] = {
        {"neither address nor port", "", 0, 0, 0, {0, 0}},
        {"an address alone", "127.0.0.1", 0, 0, 0, {1, 1}},
        {"a port", "", port, 0, 0, {1, 0}},
        {"an address and a port", "127.0.0.1", port, 0, 0, {1, 0}},
        {"a port range", "", 0, port, port, {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const TBindCounts before = RecordedBinds();
        ASSERT_GE(before.Binds, 0) << "the recording socket library is not loaded";
        TIdIOHandlerSocket handler(nullptr);
        handler.OpenHandler();
        handler.ConnectHandler("127.0.0.1", listener.Port(), c.IP, c.Port, c.PortMin, c.PortMax, -1);
        const TBindCounts after = RecordedBinds();
        EXPECT_EQ(after.Binds - before.Binds, c.Expected.Binds);
        EXPECT_EQ(after.WithoutPort - before.WithoutPort, c.Expected.WithoutPort);
        // Connected all the same, from a local port of its own (the asked one when asked).
        EXPECT_TRUE(handler.IsHandlerConnected());
        EXPECT_EQ(handler.SocketHandle()->IP(), "127.0.0.1");
        EXPECT_GT(handler.SocketHandle()->Port(), 0);
        if (c.Port != 0 || c.PortMin != 0) {
            EXPECT_EQ(handler.SocketHandle()->Port(), port);
        }
        test::CloseFd(listener.Accept());
        handler.CloseHandler();
    }
}

// Against the daemon: a passive session binds nothing at all, neither for its control
// connection nor for its data connections; an active one binds only its listeners.
TEST(DataPort, PassiveUploadsBindNothingAndActiveOnesOnlyTheirListeners) {
    ASSERT_TRUE(GRecordedBinds);
    for (const bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        TFtpDaemon daemon;
        std::unique_ptr<TIdFTP> ftp{TComponent::Create<TIdFTP>(nullptr)};
        PointAtDaemon(*ftp, daemon, passive);
        const TBindCounts before = RecordedBinds();
        ftp->OpenFtpSession(true, 10000);
        ftp->ChangeRemoteDir("/httpdocs");
        const int uploads = 4;
        for (int i = 0; i < uploads; ++i) {
            const std::string content = Payload(20000 + i, static_cast<std::uint32_t>(i));
            TTempFile local(content);
            ftp->UploadFile(local.Path(), "f" + std::to_string(i) + ".bin");
            EXPECT_TRUE(daemon.FileOnServer("/httpdocs/f" + std::to_string(i) + ".bin") == content) << i;
        }
        const TBindCounts after = RecordedBinds();
        EXPECT_EQ(after.Binds - before.Binds, passive ? 0 : uploads);
        EXPECT_EQ(after.WithoutPort - before.WithoutPort, 0);
    }
}

}  // namespace
}  // namespace morva::test
