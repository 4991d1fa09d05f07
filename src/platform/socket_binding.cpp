/*
 * Binds the C library's socket, resolver and byte-order functions at run time through one typed
 * slot for each. LoadAndStartup opens the configured library and publishes its handle; BindEntry
 * then looks up one export by name and stores its address in the slot. Until a handle is
 * published, BindEntry raises EIdWS2StubError. UnloadLibrary and ResetBindings withdraw the handle
 * and put the slots back to their stubs. A mutex covers loading and the library name, while
 * binding reads only atomics.
 */
#include "platform/socket_binding.h"

#include <cerrno>
#include <mutex>
#include <utility>

#include <dlfcn.h>

#if __has_include(<gnu/lib-names.h>)
#include <gnu/lib-names.h>
#endif

#include "common/errors.h"

namespace morva {

// The variables start at their stubs (constant initialisation: they are usable before
// any other static object is constructed).
constinit TBoundFunction<beSocket, int(int, int, int)> LibSocket("socket");
// The text is the exact export name given to dlsym, which checks no types, so the signature beside
// it must match the C prototype.
constinit TBoundFunction<beBind, int(int, const sockaddr*, socklen_t)> LibBind("bind");
constinit TBoundFunction<beConnect, int(int, const sockaddr*, socklen_t)> LibConnect("connect");
constinit TBoundFunction<beListen, int(int, int)> LibListen("listen");
constinit TBoundFunction<beAccept4, int(int, sockaddr*, socklen_t*, int)> LibAccept4("accept4");
constinit TBoundFunction<beRecv, ssize_t(int, void*, size_t, int)> LibRecv("recv");
constinit TBoundFunction<beRecvFrom, ssize_t(int, void*, size_t, int, sockaddr*, socklen_t*)> LibRecvFrom(
    "recvfrom");
constinit TBoundFunction<beSend, ssize_t(int, const void*, size_t, int)> LibSend("send");
constinit TBoundFunction<beSendTo, ssize_t(int, const void*, size_t, int, const sockaddr*, socklen_t)> LibSendTo(
    "sendto");
constinit TBoundFunction<beShutdown, int(int, int)> LibShutdown("shutdown");
constinit TBoundFunction<beClose, int(int)> LibClose("close");
constinit TBoundFunction<bePoll, int(pollfd*, nfds_t, int)> LibPoll("poll");
constinit TBoundFunction<beGetSockName, int(int, sockaddr*, socklen_t*)> LibGetSockName("getsockname");
constinit TBoundFunction<beGetPeerName, int(int, sockaddr*, socklen_t*)> LibGetPeerName("getpeername");
constinit TBoundFunction<beSetSockOpt, int(int, int, int, const void*, socklen_t)> LibSetSockOpt("setsockopt");
constinit TBoundFunction<beGetSockOpt, int(int, int, int, void*, socklen_t*)> LibGetSockOpt("getsockopt");
constinit TBoundFunction<beGetAddrInfo, int(const char*, const char*, const addrinfo*, addrinfo**)>
    LibGetAddrInfo("getaddrinfo");
constinit TBoundFunction<beFreeAddrInfo, void(addrinfo*)> LibFreeAddrInfo("freeaddrinfo");
constinit TBoundFunction<beGetNameInfo, int(const sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int)>
    LibGetNameInfo("getnameinfo");
constinit TBoundFunction<beGetHostName, int(char*, size_t)> LibGetHostName("gethostname");
// The reentrant form writes its strings into the caller's buffer instead of static storage shared
// by threads.
constinit TBoundFunction<beGetServByNameR, int(const char*, const char*, servent*, char*, size_t, servent**)>
    LibGetServByNameR("getservbyname_r");
constinit TBoundFunction<beGetServByPortR, int(int, const char*, servent*, char*, size_t, servent**)>
    LibGetServByPortR("getservbyport_r");
constinit TBoundFunction<beHtons, std::uint16_t(std::uint16_t)> LibHtons("htons");
constinit TBoundFunction<beNtohs, std::uint16_t(std::uint16_t)> LibNtohs("ntohs");
constinit TBoundFunction<beHtonl, std::uint32_t(std::uint32_t)> LibHtonl("htonl");
constinit TBoundFunction<beNtohl, std::uint32_t(std::uint32_t)> LibNtohl("ntohl");
constinit TBoundFunction<beInetAddr, in_addr_t(const char*)> LibInetAddr("inet_addr");
constinit TBoundFunction<beEventFd, int(unsigned int, int)> LibEventFd("eventfd");
constinit TBoundFunction<beWrite, ssize_t(int, const void*, size_t)> LibWrite("write");

namespace {

// In the order of TBindingEntry.
TBindingSlot* const GBindingTable[beCount] = {
    &LibSocket,      &LibBind,        &LibConnect,        &LibListen,        &LibAccept4,     &LibRecv,
    &LibRecvFrom,    &LibSend,        &LibSendTo,         &LibShutdown,      &LibClose,       &LibPoll,
    &LibGetSockName, &LibGetPeerName, &LibSetSockOpt,     &LibGetSockOpt,    &LibGetAddrInfo, &LibFreeAddrInfo,
    &LibGetNameInfo, &LibGetHostName, &LibGetServByNameR, &LibGetServByPortR, &LibHtons,      &LibNtohs,
    &LibHtonl,       &LibNtohl,       &LibInetAddr,       &LibEventFd,       &LibWrite};

#ifdef LIBC_SO
constexpr const char* DefaultLibraryName = LIBC_SO;
#else
constexpr const char* DefaultLibraryName = "libc.so.6";
#endif

// Null means not loaded.
std::atomic<void*> GLibraryHandle{nullptr};
// The process's own C library is bound through the default symbol scope, where a tool
// that watches the socket calls (a sanitizer's interceptors, a preloaded library) comes
// first; any other library is bound from its own exports.
std::atomic<bool> GDefaultScope{false};

// Serialises loading and the library name. Constant-initialised, so it outlives every
// object that is constructed at run time.
constinit std::mutex GLoadLock;

std::mutex& LoadLock() { return GLoadLock; }

// Hands out a reference to the shared string, so callers hold LoadLock() while they use it. It is
// built on first use, so it also works during static initialisation.
std::string& LibraryNameSetting() {
    static std::string name = DefaultLibraryName;
    return name;
}

// dlerror clears its message when read, so the text is copied at once and a second call would
// return an empty one.
std::string LoaderText() {
    const char* text = ::dlerror();
    return text ? text : "";
}

}  // namespace

// AEntry indexes the table unchecked and must lie in 0 .. beCount - 1.
const TBindingSlot& BindingSlot(int AEntry) { return *GBindingTable[AEntry]; }

std::string SocketLibraryName() {
    std::lock_guard<std::mutex> guard(LoadLock());
    return LibraryNameSetting();
}

// Has no effect on a library already loaded; the name is read at the next load that finds no
// handle.
void SetSocketLibraryName(std::string AName) {
    std::lock_guard<std::mutex> guard(LoadLock());
    LibraryNameSetting() = std::move(AName);
}

void* LibraryHandle() { return GLibraryHandle.load(std::memory_order_acquire); }

// Takes no lock: threads binding the same entry at once look up the same name and store the same
// address.
void* BindEntry(int AEntry) {
    TBindingSlot& slot = *GBindingTable[AEntry];
    void* handle = LibraryHandle();
    if (!handle) throw EIdWS2StubError(Format(RSWS2CallError, slot.ExportName()), Id_WSANOTINITIALISED);
    ::dlerror();
    // With the default scope the handle only proves that loading took place; the search itself
    // starts at the program's global symbols.
    void* address = ::dlsym(GDefaultScope.load(std::memory_order_acquire) ? RTLD_DEFAULT : handle, slot.ExportName());
    if (!address) {
        // The library has no such export: the call must not go anywhere.
        std::string text = LoaderText();
        throw EIdWS2StubError::WithSystemText(Format(RSWS2CallError, slot.ExportName()), ENOSYS, text);
    }
    slot.Store(address);
    return address;
}

int LoadAndStartup(std::uint16_t AVersion, TSocketStartupData& AData) {
    std::lock_guard<std::mutex> guard(LoadLock());
    if (LibraryHandle()) return 0;
    const std::string name = LibraryNameSetting();
    // dlopen need not set errno, so a stale value is cleared first; the reported number may
    // therefore be 0.
    errno = 0;
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call. RTLD_LOCAL keeps
    // the exports out of the global scope.
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Saved before LoaderText(), whose calls may change errno.
        const int number = errno;
        std::string text = LoaderText();
        throw EIdWS2StubError::WithSystemText(Format(RSWS2LoadError, name), number, text);
    }
    // Stored before the handle, so a thread that sees the new handle also sees the matching scope.
    // The comparison is by text: a full path to the same C library counts as another library.
    GDefaultScope.store(name == DefaultLibraryName, std::memory_order_release);
    GLibraryHandle.store(handle, std::memory_order_release);

    // The layer's own start-up: agree on a version (major in the low byte).
    AData.HighVersion = SocketLayerVersion;
    if ((AVersion & 0xFF) < 1) {
        AData.Version = 0;
        return Id_WSAVERNOTSUPPORTED;
    }
    // Above means later than 2.2. 0x0202 (2.2) and 0x0101 (1.1) are returned as requested; 0x0302
    // (2.3) and 0x0003 (3.0) get SocketLayerVersion. 0x0200 has major 0 and was refused before
    // this line.
    const bool above = (AVersion & 0xFF) > 2 || ((AVersion & 0xFF) == 2 && (AVersion >> 8) > 2);
    AData.Version = above ? SocketLayerVersion : AVersion;
    return 0;
}

// Forgets the handle without closing the library. The handle goes first, so that BindEntry raises
// instead of refilling a slot that was just reset.
void ResetBindings() {
    GLibraryHandle.store(nullptr, std::memory_order_release);
    // Visits all beCount places, so a new TBindingEntry value needs its slot in the table; a
    // missing one would be a null pointer here.
    for (TBindingSlot* slot : GBindingTable) slot->ResetToStub();
}

void UnloadLibrary() {
    // The exchange gives the handle to one caller only, so overlapping unloads close it once.
    void* handle = GLibraryHandle.exchange(nullptr, std::memory_order_acq_rel);
    if (!handle) return;
    ::dlclose(handle);
    ResetBindings();
}

}  // namespace morva
