// A stand-in for the system socket library that counts binds: it defines only bind, which
// counts the call (and whether the socket asked for its port to be chosen at the connect)
// before the C library binds; every other function goes to the C library it depends on.
// Tests load it as the socket library and read the counts with dlsym.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

namespace {

std::atomic<int> GBinds{0};
std::atomic<int> GBindsWithoutPort{0};

}  // namespace

extern "C" int bind(int ASocket, const sockaddr* AAddress, socklen_t ALength) {
    using TBind = int (*)(int, const sockaddr*, socklen_t);
    static const auto real = reinterpret_cast<TBind>(::dlsym(RTLD_NEXT, "bind"));
    GBinds.fetch_add(1);
    int noPort = 0;
    socklen_t length = sizeof noPort;
    if (::getsockopt(ASocket, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &noPort, &length) == 0 && noPort != 0)
        GBindsWithoutPort.fetch_add(1);
    return real(ASocket, AAddress, ALength);
}

extern "C" int morva_recorded_binds() { return GBinds.load(); }
extern "C" int morva_recorded_binds_without_port() { return GBindsWithoutPort.load(); }
