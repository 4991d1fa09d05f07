// Run-time binding of the system socket library.
//
// The socket layer does not call the C library's socket functions by link: it loads the
// library at run time (LoadAndStartup, at the first construction of the socket stack)
// and calls every function through a function variable. Each variable starts at a stub
// of its own; the stub's first call looks the function up by its export name
// (BindEntry), stores the address in the variable and then runs the function with the
// caller's arguments, so that every later call goes straight to the library.
//
// A call made before the library is loaded fails with EIdWS2StubError
// ("Error on call Winsock2 library function %s", number 10093), and so does a call of a
// function the loaded library does not export (with the loader's text). A library that
// cannot be loaded fails with "Error on loading Winsock2 library (%s)" filled with its
// file name.
//
// Every variable is one std::atomic function pointer: two threads binding the same
// entry at once both store the same address.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace morva {

// The entries of the binding table, in table order; an entry's position is the number
// its stub passes to BindEntry.
enum TBindingEntry {
    beSocket,
    beBind,
    beConnect,
    beListen,
    beAccept4,
    beRecv,
    beRecvFrom,
    beSend,
    beSendTo,
    beShutdown,
    beClose,
    bePoll,
    beGetSockName,
    beGetPeerName,
    beSetSockOpt,
    beGetSockOpt,
    beGetAddrInfo,
    beFreeAddrInfo,
    beGetNameInfo,
    beGetHostName,
    beGetServByNameR,
    beGetServByPortR,
    beHtons,
    beNtohs,
    beHtonl,
    beNtohl,
    beInetAddr,
    beEventFd,
    beWrite,
    beCount
};

// Looks up the export of entry AEntry in the loaded library, stores its address in the
// entry's function variable and returns it. Raises EIdWS2StubError when no library is
// loaded (number 10093) or when the library lacks the export. Called by the stubs.
void* BindEntry(int AEntry);

// One function variable of the table, seen without its function type.
class TBindingSlot {
public:
    constexpr TBindingSlot(int AEntry, const char* AExportName) : FEntry(AEntry), FExportName(AExportName) {}

    int Entry() const { return FEntry; }
    const char* ExportName() const { return FExportName; }

    // The address the variable holds now, and whether that is the entry's stub.
    virtual void* Current() const = 0;
    virtual bool AtStub() const = 0;

protected:
    ~TBindingSlot() = default;

private:
    friend void* BindEntry(int AEntry);
    friend void ResetBindings();

    virtual void Store(void* AAddress) = 0;
    virtual void ResetToStub() = 0;

    int FEntry;
    const char* FExportName;
};

template <int IEntry, class TSignature>
class TBoundFunction;

// The function variable of entry IEntry, for a function of type R(A...). Calling the
// object calls the function the variable points at.
template <int IEntry, class R, class... A>
class TBoundFunction<IEntry, R(A...)> final : public TBindingSlot {
public:
    using TAddress = R (*)(A...);
    static_assert(std::atomic<TAddress>::is_always_lock_free, "a function variable must be one indivisible value");

    constexpr explicit TBoundFunction(const char* AExportName)
        : TBindingSlot(IEntry, AExportName), FAddress(&Stub) {}

    R operator()(A... AArgs) const { return FAddress.load(std::memory_order_acquire)(AArgs...); }

    TAddress Address() const { return FAddress.load(std::memory_order_acquire); }
    static TAddress StubAddress() { return &Stub; }

    void* Current() const override { return reinterpret_cast<void*>(Address()); }
    bool AtStub() const override { return Address() == &Stub; }

private:
    // Binds the entry, then runs the library function with the caller's arguments and
    // hands its result back unchanged.
    static R Stub(A... AArgs) {
        auto address = reinterpret_cast<TAddress>(BindEntry(IEntry));
        return address(AArgs...);
    }

    void Store(void* AAddress) override {
        FAddress.store(reinterpret_cast<TAddress>(AAddress), std::memory_order_release);
    }
    void ResetToStub() override { FAddress.store(&Stub, std::memory_order_release); }

    std::atomic<TAddress> FAddress;
};

// The function variables, named for the library functions they reach.
extern TBoundFunction<beSocket, int(int, int, int)> LibSocket;
extern TBoundFunction<beBind, int(int, const sockaddr*, socklen_t)> LibBind;
extern TBoundFunction<beConnect, int(int, const sockaddr*, socklen_t)> LibConnect;
extern TBoundFunction<beListen, int(int, int)> LibListen;
extern TBoundFunction<beAccept4, int(int, sockaddr*, socklen_t*, int)> LibAccept4;
extern TBoundFunction<beRecv, ssize_t(int, void*, size_t, int)> LibRecv;
extern TBoundFunction<beRecvFrom, ssize_t(int, void*, size_t, int, sockaddr*, socklen_t*)> LibRecvFrom;
extern TBoundFunction<beSend, ssize_t(int, const void*, size_t, int)> LibSend;
extern TBoundFunction<beSendTo, ssize_t(int, const void*, size_t, int, const sockaddr*, socklen_t)> LibSendTo;
extern TBoundFunction<beShutdown, int(int, int)> LibShutdown;
extern TBoundFunction<beClose, int(int)> LibClose;
extern TBoundFunction<bePoll, int(pollfd*, nfds_t, int)> LibPoll;
extern TBoundFunction<beGetSockName, int(int, sockaddr*, socklen_t*)> LibGetSockName;
extern TBoundFunction<beGetPeerName, int(int, sockaddr*, socklen_t*)> LibGetPeerName;
extern TBoundFunction<beSetSockOpt, int(int, int, int, const void*, socklen_t)> LibSetSockOpt;
extern TBoundFunction<beGetSockOpt, int(int, int, int, void*, socklen_t*)> LibGetSockOpt;
extern TBoundFunction<beGetAddrInfo, int(const char*, const char*, const addrinfo*, addrinfo**)> LibGetAddrInfo;
extern TBoundFunction<beFreeAddrInfo, void(addrinfo*)> LibFreeAddrInfo;
extern TBoundFunction<beGetNameInfo, int(const sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int)>
    LibGetNameInfo;
extern TBoundFunction<beGetHostName, int(char*, size_t)> LibGetHostName;
extern TBoundFunction<beGetServByNameR, int(const char*, const char*, servent*, char*, size_t, servent**)>
    LibGetServByNameR;
extern TBoundFunction<beGetServByPortR, int(int, const char*, servent*, char*, size_t, servent**)>
    LibGetServByPortR;
extern TBoundFunction<beHtons, std::uint16_t(std::uint16_t)> LibHtons;
extern TBoundFunction<beNtohs, std::uint16_t(std::uint16_t)> LibNtohs;
extern TBoundFunction<beHtonl, std::uint32_t(std::uint32_t)> LibHtonl;
extern TBoundFunction<beNtohl, std::uint32_t(std::uint32_t)> LibNtohl;
extern TBoundFunction<beInetAddr, in_addr_t(const char*)> LibInetAddr;
extern TBoundFunction<beEventFd, int(unsigned int, int)> LibEventFd;
extern TBoundFunction<beWrite, ssize_t(int, const void*, size_t)> LibWrite;

// The table: entry AEntry (0 .. beCount - 1).
const TBindingSlot& BindingSlot(int AEntry);

// The file name of the socket library to load; by default the platform's C library
// ("libc.so.6"). Takes effect at the next load.
std::string SocketLibraryName();
void SetSocketLibraryName(std::string AName);

// The handle of the loaded library, or nullptr.
void* LibraryHandle();

// What the start-up reports: the version the caller will use and the highest the layer
// supports (the high byte is the minor version, the low byte the major one).
struct TSocketStartupData {
    std::uint16_t Version = 0;
    std::uint16_t HighVersion = 0;
};

// The highest version the start-up accepts (2.2).
inline constexpr std::uint16_t SocketLayerVersion = 0x0202;
// The start-up's result for a version below 1.0 (WSAVERNOTSUPPORTED).
inline constexpr int Id_WSAVERNOTSUPPORTED = 10092;

// Loads the socket library and starts the socket layer with the requested version.
// Returns 0 at once when the library is already loaded; otherwise 0 on success or the
// start-up's error number. A library that cannot be loaded raises EIdWS2StubError with
// "Error on loading Winsock2 library (%s)" filled with SocketLibraryName() and the
// loader's text; LibraryHandle() then stays nullptr.
int LoadAndStartup(std::uint16_t AVersion, TSocketStartupData& AData);

// Forgets the library handle and points every function variable back at its stub.
void ResetBindings();

// Releases the library (at most once, taken with an atomic exchange) and resets the
// bindings; does nothing when no library is loaded.
void UnloadLibrary();

}  // namespace morva
