/*
 * Offers blocking socket calls with Winsock error numbers on top of non-blocking descriptors.
 * Callers hold plain values, which a locked table maps to shared entries. A call acquires its
 * entry, tries the system call and, if that would block, polls the descriptor together with the
 * entry's wake descriptor, so that SocketClose in another thread ends the wait. Because the call
 * shares the entry, the system cannot give the descriptor number to a new file while the call
 * still uses it. Failures return a marker value and leave their number in the thread's last error.
 */
#include "platform/socket_api.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>

#include "platform/socket_binding.h"

namespace morva {

namespace {

// One number per thread, so a failure elsewhere cannot overwrite what this thread is about to
// read. Success does not clear it.
thread_local int GLastError = 0;

int Fail(int ANumber) {
    GLastError = ANumber;
    return SocketErrorResult;
}

int FailErrno(int AErrno) { return Fail(ErrnoToSocketError(AErrno)); }

// One open socket: its descriptor and the event descriptor that SocketClose signals to
// wake the calls waiting on it. Shared by the table and by every call in progress; the
// last holder closes both descriptors.
struct TSocketEntry {
    int Fd = -1;
    int WakeFd = -1;
    // Set before the wake is signalled, so a waiter that wakes finds it true.
    std::atomic<bool> Closed{false};
    // True while SocketConnect runs on this socket; SocketShutdown reads it to refuse.
    std::atomic<bool> Connecting{false};
    // The failure of a send that had queued part of its buffer: that send returned its
    // count, and the next send reports this number (the system would say only "broken pipe").
    std::atomic<int> PendingSendError{0};

    TSocketEntry(int AFd, int AWakeFd) : Fd(AFd), WakeFd(AWakeFd) {}
    // A copy would close the same two descriptors a second time.
    TSocketEntry(const TSocketEntry&) = delete;
    TSocketEntry& operator=(const TSocketEntry&) = delete;

    ~TSocketEntry() {
        try {
            LibClose(Fd);
            LibClose(WakeFd);
        } catch (...) {
            // The library is already released (program end): the process takes them.
        }
    }

    void Wake() {
        const std::uint64_t one = 1;
        try {
            // The counter is not read back anywhere, so the descriptor stays readable: one write
            // wakes all calls waiting now and any that start to wait later.
            [[maybe_unused]] ssize_t written = LibWrite(WakeFd, &one, sizeof one);
        } catch (...) {
        }
    }
};

using TEntryRef = std::shared_ptr<TSocketEntry>;

// The open sockets, ordered by value (values only grow, so appending keeps the order).
// Constant-initialised: the table outlives every object constructed at run time, so the
// clean-up at program end may still use it.
constinit std::mutex GTableLock;
constinit std::vector<std::pair<TSocket, TEntryRef>> GTable;
// Guarded by GTableLock. Since values are not handed out again, a stale value fails the look-up
// instead of reaching a newer socket.
constinit TSocket GNextSocket = 1;

auto FindSlot(TSocket ASocket) {
    // The caller must hold GTableLock. This finds the first slot not below ASocket, so callers
    // must compare the value too: with 3 and 7 open, asking for 5 gives the slot of 7.
    return std::lower_bound(GTable.begin(), GTable.end(), ASocket,
                            [](const std::pair<TSocket, TEntryRef>& AItem, TSocket AValue) {
                                return AItem.first < AValue;
                            });
}

// The entry of an open socket, held for the duration of a call; nullptr with 10038 for a
// closed or unknown value.
TEntryRef Acquire(TSocket ASocket) {
    // The lock covers the look-up only. The returned reference keeps the entry alive afterwards,
    // so a call that waits does not hold up the table.
    std::lock_guard<std::mutex> guard(GTableLock);
    auto slot = FindSlot(ASocket);
    if (slot == GTable.end() || slot->first != ASocket) {
        GLastError = Id_WSAENOTSOCK;
        return nullptr;
    }
    return slot->second;
}

// Gives a new descriptor its socket value.
TSocket Register(int AFd) {
    // Register owns AFd from here on: when no wake descriptor can be made, AFd is closed and the
    // caller has nothing to release.
    const int wakeFd = LibEventFd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        // Saved first, because closing may change errno.
        const int error = errno;
        LibClose(AFd);
        FailErrno(error);
        return InvalidSocket;
    }
    auto entry = std::make_shared<TSocketEntry>(AFd, wakeFd);
    std::lock_guard<std::mutex> guard(GTableLock);
    // Number and append happen under one lock; otherwise two threads could append out of order and
    // break the binary search.
    const TSocket value = GNextSocket++;
    GTable.emplace_back(value, std::move(entry));
    return value;
}

// Waits until the descriptor is ready for AEvents. 0 when ready; -1 with 10038 when the
// socket was closed, or with the failure of the wait.
int AwaitReady(TSocketEntry& AEntry, short AEvents) {
    for (;;) {
        // Filled anew each round, so no result of an earlier poll is left in revents.
        pollfd fds[2] = {{AEntry.Fd, AEvents, 0}, {AEntry.WakeFd, POLLIN, 0}};
        const int result = LibPoll(fds, 2, -1);
        if (result < 0) {
            if (errno == EINTR) continue;
            return FailErrno(errno);
        }
        // The close is tested first, so a socket that is both ready and closed counts as closed.
        if (AEntry.Closed.load(std::memory_order_acquire) || fds[1].revents != 0) return Fail(Id_WSAENOTSOCK);
        // Errors and hang-ups count as ready too; the caller's next attempt then gets the actual
        // failure from the system.
        if (fds[0].revents != 0) return 0;
    }
}

bool WouldBlock(int AErrno) { return AErrno == EAGAIN || AErrno == EWOULDBLOCK; }

// A simple call on the descriptor of ASocket: AOperation(fd) returns the system result.
template <class TOperation>
int OnDescriptor(TSocket ASocket, TOperation AOperation) {
    // Held until the return, so the descriptor stays open through AOperation even if another
    // thread closes the socket meanwhile.
    TEntryRef entry = Acquire(ASocket);
    if (!entry) return SocketErrorResult;
    if (AOperation(entry->Fd) != 0) return FailErrno(errno);
    return 0;
}

// Receives (or sends) once the descriptor is ready: ATransfer(fd) returns the system
// result of one non-blocking attempt.
template <class TTransfer>
int TransferWhenReady(TSocketEntry& AEntry, short AEvents, TTransfer ATransfer) {
    for (;;) {
        // The attempt comes before any wait, so available data costs no poll. Readiness can also
        // vanish before the next attempt, when another thread took the data; the loop then waits
        // again.
        const ssize_t result = ATransfer(AEntry.Fd);
        if (result >= 0) return static_cast<int>(result);
        const int error = errno;
        if (error == EINTR) continue;
        if (!WouldBlock(error)) return FailErrno(error);
        if (AwaitReady(AEntry, AEvents) != 0) return SocketErrorResult;
    }
}

}  // namespace

// Several system errors share one number, such as EACCES with EPERM and ENOBUFS with ENOMEM, so
// the mapping cannot be reversed. An errno without a case is passed through unchanged and keeps
// its system value.
int ErrnoToSocketError(int AErrno) {
    switch (AErrno) {
        case EINTR: return Id_WSAEINTR;
        case EBADF: return Id_WSAEBADF;
        case EACCES: return Id_WSAEACCES;
        case EPERM: return Id_WSAEACCES;
        case EFAULT: return Id_WSAEFAULT;
        case EINVAL: return Id_WSAEINVAL;
        case EMFILE: return Id_WSAEMFILE;
        case ENFILE: return Id_WSAEMFILE;
        case EAGAIN: return Id_WSAEWOULDBLOCK;
#if EWOULDBLOCK != EAGAIN
        // Compiled only where the two values differ, since a repeated case label is an error.
        case EWOULDBLOCK: return Id_WSAEWOULDBLOCK;
#endif
        case EINPROGRESS: return Id_WSAEINPROGRESS;
        case EALREADY: return Id_WSAEALREADY;
        case ENOTSOCK: return Id_WSAENOTSOCK;
        case EDESTADDRREQ: return Id_WSAEDESTADDRREQ;
        case EMSGSIZE: return Id_WSAEMSGSIZE;
        case EPROTOTYPE: return Id_WSAEPROTOTYPE;
        case ENOPROTOOPT: return Id_WSAENOPROTOOPT;
        case EPROTONOSUPPORT: return Id_WSAEPROTONOSUPPORT;
        case ESOCKTNOSUPPORT: return Id_WSAESOCKTNOSUPPORT;
        case EOPNOTSUPP: return Id_WSAEOPNOTSUPP;
        case EPFNOSUPPORT: return Id_WSAEPFNOSUPPORT;
        case EAFNOSUPPORT: return Id_WSAEAFNOSUPPORT;
        case EADDRINUSE: return Id_WSAEADDRINUSE;
        case EADDRNOTAVAIL: return Id_WSAEADDRNOTAVAIL;
        case ENETDOWN: return Id_WSAENETDOWN;
        case ENETUNREACH: return Id_WSAENETUNREACH;
        case ENETRESET: return Id_WSAENETRESET;
        case ECONNABORTED: return Id_WSAECONNABORTED;
        case ECONNRESET: return Id_WSAECONNRESET;
        case ENOBUFS: return Id_WSAENOBUFS;
        case ENOMEM: return Id_WSAENOBUFS;
        case EISCONN: return Id_WSAEISCONN;
        case ENOTCONN: return Id_WSAENOTCONN;
        case ESHUTDOWN: return Id_WSAESHUTDOWN;
        // Writing to a connection that can no longer send is reported like a socket shut down for
        // sending.
        case EPIPE: return Id_WSAESHUTDOWN;
        case ETOOMANYREFS: return Id_WSAETOOMANYREFS;
        case ETIMEDOUT: return Id_WSAETIMEDOUT;
        case ECONNREFUSED: return Id_WSAECONNREFUSED;
        case ELOOP: return Id_WSAELOOP;
        case ENAMETOOLONG: return Id_WSAENAMETOOLONG;
        case EHOSTDOWN: return Id_WSAEHOSTDOWN;
        case EHOSTUNREACH: return Id_WSAEHOSTUNREACH;
        case ENOTEMPTY: return Id_WSAENOTEMPTY;
        default: return AErrno;
    }
}

// AErrno matters only for EAI_SYSTEM, where the resolver leaves the real cause in errno. Resolver
// codes without a case become the non-recoverable error.
int ResolverToSocketError(int AResolverError, int AErrno) {
    switch (AResolverError) {
        case EAI_NONAME: return Id_WSAHOST_NOT_FOUND;
        case EAI_AGAIN: return Id_WSATRY_AGAIN;
        case EAI_FAIL: return Id_WSANO_RECOVERY;
#ifdef EAI_NODATA
        case EAI_NODATA: return Id_WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY: return Id_WSANO_DATA;
#endif
        case EAI_MEMORY: return Id_WSAENOBUFS;
        case EAI_FAMILY: return Id_WSAEAFNOSUPPORT;
        case EAI_SOCKTYPE: return Id_WSAESOCKTNOSUPPORT;
        case EAI_BADFLAGS: return Id_WSAEINVAL;
        case EAI_SYSTEM: return ErrnoToSocketError(AErrno);
        default: return Id_WSANO_RECOVERY;
    }
}

int SocketLastError() { return GLastError; }
void SetSocketLastError(int AError) { GLastError = AError; }

bool SocketSetAdd(TSocketSet& ASet, TSocket ASocket) {
    // A socket already present is a success and takes no second slot, even in a full set. False
    // means only that there was no room.
    if (SocketSetContains(ASet, ASocket)) return true;
    if (ASet.Count >= static_cast<std::uint32_t>(SocketSetSize)) return false;
    ASet.Slots[ASet.Count++] = ASocket;
    return true;
}

bool SocketSetContains(const TSocketSet& ASet, TSocket ASocket) {
    // Limits the search to the array even when Count holds a larger number.
    const std::uint32_t count = std::min<std::uint32_t>(ASet.Count, SocketSetSize);
    return std::find(ASet.Slots, ASet.Slots + count, ASocket) != ASet.Slots + count;
}

TSocket SocketOpen(int AFamily, int AType, int AProtocol) {
    // Non-blocking, because all waiting is done in AwaitReady, where a close can interrupt it.
    // Close-on-exec keeps the descriptor out of programs the process starts.
    const int fd = LibSocket(AFamily, AType | SOCK_NONBLOCK | SOCK_CLOEXEC, AProtocol);
    if (fd < 0) {
        FailErrno(errno);
        return InvalidSocket;
    }
    return Register(fd);
}

int SocketBind(TSocket ASocket, const sockaddr* AAddress, socklen_t ALength) {
    return OnDescriptor(ASocket, [&](int AFd) { return LibBind(AFd, AAddress, ALength); });
}

int SocketConnect(TSocket ASocket, const sockaddr* AAddress, socklen_t ALength) {
    TEntryRef entry = Acquire(ASocket);
    if (!entry) return SocketErrorResult;
    // The descriptor does not block: start the connect, then wait for its outcome or for
    // the close of the socket.
    struct TConnecting {
        TSocketEntry& Entry;
        // Tied to the scope, so the flag is cleared on every return below, failures included.
        explicit TConnecting(TSocketEntry& AEntry) : Entry(AEntry) { Entry.Connecting.store(true); }
        ~TConnecting() { Entry.Connecting.store(false); }
    } connecting(*entry);
    if (LibConnect(entry->Fd, AAddress, ALength) == 0) return 0;
    const int error = errno;
    if (error != EINPROGRESS) return FailErrno(error);
    // Writable means only that the attempt has finished; SO_ERROR then tells whether it succeeded.
    if (AwaitReady(*entry, POLLOUT) != 0) return SocketErrorResult;
    int outcome = 0;
    socklen_t length = sizeof outcome;
    if (LibGetSockOpt(entry->Fd, SOL_SOCKET, SO_ERROR, &outcome, &length) != 0) return FailErrno(errno);
    // The option delivers an errno value, so it takes the same translation as a failed call.
    if (outcome != 0) return FailErrno(outcome);
    return 0;
}

int SocketListen(TSocket ASocket, int ABacklog) {
    return OnDescriptor(ASocket, [&](int AFd) { return LibListen(AFd, ABacklog); });
}

TSocket SocketAccept(TSocket ASocket, sockaddr* AAddress, socklen_t* ALength) {
    TEntryRef entry = Acquire(ASocket);
    if (!entry) return InvalidSocket;
    for (;;) {
        // Linux does not pass the listener's non-blocking state on to accepted sockets, so both
        // flags are requested here.
        const int fd = LibAccept4(entry->Fd, AAddress, ALength, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) return Register(fd);
        const int error = errno;
        if (error == EINTR) continue;
        if (!WouldBlock(error)) {
            FailErrno(error);
            return InvalidSocket;
        }
        // Another thread may accept the connection first; the next round then finds none and waits
        // again.
        if (AwaitReady(*entry, POLLIN) != 0) return InvalidSocket;
    }
}

int SocketReceive(TSocket ASocket, void* ABuffer, int ALength, int AFlags) {
    // A negative length would become a huge size in the cast below.
    if (ALength < 0) return Fail(Id_WSAEFAULT);
    TEntryRef entry = Acquire(ASocket);
    if (!entry) return SocketErrorResult;
    // Returns as soon as something has arrived, possibly less than ALength. On a stream, 0 for a
    // non-empty buffer means the peer ended its sending.
    return TransferWhenReady(*entry, POLLIN, [&](int AFd) {
        return LibRecv(AFd, ABuffer, static_cast<size_t>(ALength), AFlags | MSG_DONTWAIT);
    });
}

int SocketReceiveFrom(TSocket ASocket, void* ABuffer, int ALength, int AFlags, sockaddr* AFrom,
                      socklen_t* AFromLength) {
    if (ALength < 0) return Fail(Id_WSAEFAULT);
    TEntryRef entry = Acquire(ASocket);
    if (!entry) return SocketErrorResult;
    return TransferWhenReady(*entry, POLLIN, [&](int AFd) {
        return LibRecvFrom(AFd, ABuffer, static_cast<size_t>(ALength), AFlags | MSG_DONTWAIT, AFrom, AFromLength);
    });
}

int SocketSend(TSocket ASocket, const void* ABuffer, int ALength, int AFlags) {
    if (ALength < 0) return Fail(Id_WSAEFAULT);
    TEntryRef entry = Acquire(ASocket);
    if (!entry) return SocketErrorResult;
    const char* data = static_cast<const char*>(ABuffer);
    // The exchange takes the stored failure and clears it, so it is reported once. This call sends
    // nothing of its own buffer.
    if (const int pending = entry->PendingSendError.exchange(0); pending != 0) return Fail(pending);
    if ((AFlags & SocketSendNoWait) != 0) {
        // SocketSendNoWait is this layer's own flag and is removed before the system sees the
        // rest. MSG_NOSIGNAL makes a broken connection return EPIPE instead of raising SIGPIPE.
        const int flags = (AFlags & ~SocketSendNoWait) | MSG_NOSIGNAL | MSG_DONTWAIT;
        for (;;) {
            const ssize_t result = LibSend(entry->Fd, data, static_cast<size_t>(ALength), flags);
            // May be less than ALength. With no room at all the call fails as would-block instead
            // of waiting.
            if (result >= 0) return static_cast<int>(result);
            if (errno != EINTR) return FailErrno(errno);
        }
    }
    int sent = 0;
    // Unlike a receive, a waiting send goes on until the whole buffer is queued. The test stands
    // at the end so that a zero length still makes one system call.
    do {
        const int result = TransferWhenReady(*entry, POLLOUT, [&](int AFd) {
            return LibSend(AFd, data + sent, static_cast<size_t>(ALength - sent), AFlags | MSG_NOSIGNAL | MSG_DONTWAIT);
        });
        if (result < 0) {
            if (sent == 0) return SocketErrorResult;
            // Of 100 bytes, 60 are queued and then the connection is reset: this call returns 60
            // and the next send fails with the reset's number. If the socket is closed in between,
            // the next send fails at Acquire instead.
            entry->PendingSendError.store(GLastError);
            return sent;
        }
        sent += result;
    } while (sent < ALength);
    return sent;
}

int SocketSendTo(TSocket ASocket, const void* ABuffer, int ALength, int AFlags, const sockaddr* ATo,
                 socklen_t AToLength) {
    if (ALength < 0) return Fail(Id_WSAEFAULT);
    TEntryRef entry = Acquire(ASocket);
    if (!entry) return SocketErrorResult;
    // One transfer without a loop over the rest, since a datagram is sent as a unit. A failure
    // stored by SocketSend is neither reported nor cleared here.
    return TransferWhenReady(*entry, POLLOUT, [&](int AFd) {
        return LibSendTo(AFd, ABuffer, static_cast<size_t>(ALength), AFlags | MSG_NOSIGNAL | MSG_DONTWAIT, ATo,
                         AToLength);
    });
}

int SocketShutdown(TSocket ASocket, int AHow) {
    TEntryRef entry = Acquire(ASocket);
    if (!entry) return SocketErrorResult;
    // A socket still connecting is not connected: shutting it down fails and leaves the
    // connect alone (on Linux it would abort the connect with a reset), so that only the
    // close ends a connect, as the callers expect.
    if (entry->Connecting.load()) return Fail(Id_WSAENOTCONN);
    if (LibShutdown(entry->Fd, AHow) != 0) return FailErrno(errno);
    return 0;
}

int SocketClose(TSocket ASocket) {
    TEntryRef entry;
    {
        std::lock_guard<std::mutex> guard(GTableLock);
        auto slot = FindSlot(ASocket);
        if (slot == GTable.end() || slot->first != ASocket) return Fail(Id_WSAENOTSOCK);
        // Taken out under the lock, so when two threads close the same value, one gets the entry
        // and the other fails with 10038.
        entry = std::move(slot->second);
        GTable.erase(slot);
    }
    // The flag goes before the wake; in the other order a woken call could still read it as false.
    entry->Closed.store(true, std::memory_order_release);
    entry->Wake();
    // The descriptor is closed here, or by the last call still using it.
    return 0;
}

int SocketLocalName(TSocket ASocket, sockaddr* AAddress, socklen_t* ALength) {
    return OnDescriptor(ASocket, [&](int AFd) { return LibGetSockName(AFd, AAddress, ALength); });
}

int SocketPeerName(TSocket ASocket, sockaddr* AAddress, socklen_t* ALength) {
    return OnDescriptor(ASocket, [&](int AFd) { return LibGetPeerName(AFd, AAddress, ALength); });
}

int SocketSetOption(TSocket ASocket, int ALevel, int AOptionName, const void* AValue, socklen_t ALength) {
    return OnDescriptor(ASocket, [&](int AFd) { return LibSetSockOpt(AFd, ALevel, AOptionName, AValue, ALength); });
}

int SocketGetOption(TSocket ASocket, int ALevel, int AOptionName, void* AValue, socklen_t* ALength) {
    return OnDescriptor(ASocket, [&](int AFd) { return LibGetSockOpt(AFd, ALevel, AOptionName, AValue, ALength); });
}

// Does a Winsock select with poll. On success the sets are rewritten in place to hold only the
// ready sockets; on failure they keep what the caller put in. A null timeout waits without limit,
// a zero one only looks.
int SocketSelect(TSocketSet* ARead, TSocketSet* AWrite, TSocketSet* AExcept, const timeval* ATimeout) {
    TSocketSet* sets[3] = {ARead, AWrite, AExcept};
    const short events[3] = {POLLIN, POLLOUT, POLLPRI};
    // A hang-up or error makes a socket readable and writable, so the caller's next receive or
    // send meets the failure. For the third set only POLLPRI counts.
    const short ready[3] = {POLLIN | POLLHUP | POLLERR, POLLOUT | POLLHUP | POLLERR, POLLPRI};

    // Checked before the loops below index Slots by Count.
    for (TSocketSet* set : sets)
        if (set && set->Count > static_cast<std::uint32_t>(SocketSetSize)) return Fail(Id_WSAEINVAL);
    if (ATimeout && (ATimeout->tv_sec < 0 || ATimeout->tv_usec < 0)) return Fail(Id_WSAEINVAL);

    // One poll entry per distinct socket, then one per wake descriptor.
    std::vector<TSocket> sockets;
    std::vector<TEntryRef> entries;
    std::vector<pollfd> fds;
    for (int s = 0; s < 3; ++s) {
        if (!sets[s]) continue;
        for (std::uint32_t i = 0; i < sets[s]->Count; ++i) {
            const TSocket socket = sets[s]->Slots[i];
            auto known = std::find(sockets.begin(), sockets.end(), socket);
            if (known == sockets.end()) {
                TEntryRef entry = Acquire(socket);
                // One closed or unknown socket fails the whole call before any waiting.
                if (!entry) return SocketErrorResult;
                sockets.push_back(socket);
                fds.push_back({entry->Fd, events[s], 0});
                entries.push_back(std::move(entry));
            } else {
                // A socket in several sets shares one poll entry: in the read and write sets it
                // waits for POLLIN | POLLOUT.
                fds[static_cast<std::size_t>(known - sockets.begin())].events |= events[s];
            }
        }
    }
    const std::size_t count = entries.size();
    // The wake descriptor of socket i sits at count + i: with three sockets, entries 0 to 2 are
    // the sockets and 3 to 5 their wakes.
    for (const TEntryRef& entry : entries) fds.push_back({entry->WakeFd, POLLIN, 0});

    using TClock = std::chrono::steady_clock;
    TClock::time_point deadline{};
    if (ATimeout) {
        const auto limit = std::chrono::seconds(ATimeout->tv_sec) + std::chrono::microseconds(ATimeout->tv_usec);
        // Rounded up to whole milliseconds, so 300 microseconds wait 1 ms instead of becoming a
        // poll; zero stays zero.
        deadline = TClock::now() + std::chrono::ceil<std::chrono::milliseconds>(limit);
    }
    int result;
    for (;;) {
        int waitMs = -1;
        if (ATimeout) {
            // Worked out again each round, so a signal that interrupts the poll does not lengthen
            // the whole wait.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count();
            // The lower bound matters: poll takes a negative time as no limit, so a deadline
            // already passed must give 0.
            waitMs = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
        }
        result = LibPoll(fds.data(), fds.size(), waitMs);
        if (result >= 0) break;
        if (errno != EINTR) return FailErrno(errno);
    }

    // A socket closed during the wait fails the call instead of being reported as ready. This runs
    // before the sets are rewritten.
    for (std::size_t i = 0; i < count; ++i)
        if (fds[count + i].revents != 0 || entries[i]->Closed.load(std::memory_order_acquire))
            return Fail(Id_WSAENOTSOCK);

    int total = 0;
    for (int s = 0; s < 3; ++s) {
        TSocketSet* set = sets[s];
        if (!set) continue;
        std::uint32_t kept = 0;
        for (std::uint32_t i = 0; i < set->Count; ++i) {
            const TSocket socket = set->Slots[i];
            const auto index = static_cast<std::size_t>(std::find(sockets.begin(), sockets.end(), socket) - sockets.begin());
            // Compacts in place; kept never passes i, so no unread slot is overwritten. Slots 4,
            // 5, 6 with only 6 ready become 6 with a Count of 1. After a time-out nothing is kept.
            if ((fds[index].revents & ready[s]) != 0) set->Slots[kept++] = socket;
        }
        set->Count = kept;
        // Counts per set, as select does: a socket ready for both reading and writing adds 2.
        total += static_cast<int>(kept);
    }
    return total;
}

int SocketLookupHostAddresses(const std::string& AHost, std::vector<in_addr>& AAddresses) {
    AAddresses.clear();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = LibGetAddrInfo(AHost.c_str(), nullptr, &hints, &found);
    if (result != 0) return Fail(ResolverToSocketError(result, errno));
    const auto release = [](addrinfo* AList) { LibFreeAddrInfo(AList); };
    // Frees the resolver's list on each return below.
    std::unique_ptr<addrinfo, decltype(release)> guard(found, release);
    for (const addrinfo* item = found; item; item = item->ai_next)
        if (item->ai_family == AF_INET && item->ai_addr)
            AAddresses.push_back(reinterpret_cast<const sockaddr_in*>(item->ai_addr)->sin_addr);
    // The look-up worked but gave no usable address, so success guarantees at least one element.
    if (AAddresses.empty()) return Fail(Id_WSANO_DATA);
    return 0;
}

int SocketLookupHost(const std::string& AHost, in_addr& AAddress) {
    std::vector<in_addr> addresses;
    if (SocketLookupHostAddresses(AHost, addresses) != 0) return SocketErrorResult;
    // There is a first element, because the call above fails on an empty result. AAddress is left
    // alone on failure.
    AAddress = addresses.front();
    return 0;
}

int SocketLookupAddress(const in_addr& AAddress, std::string& AName) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = AAddress;
    char name[NI_MAXHOST] = {};
    // NI_NAMEREQD makes an address without a name fail; otherwise the number itself would come
    // back as text.
    const int result = LibGetNameInfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, name, sizeof name,
                                      nullptr, 0, NI_NAMEREQD);
    if (result != 0) return Fail(ResolverToSocketError(result, errno));
    AName = name;
    return 0;
}

int SocketLookupHostTexts(const std::string& AHost, std::vector<std::string>& AAddresses) {
    AAddresses.clear();
    addrinfo hints{};
    // Both address families are asked for, unlike SocketLookupHostAddresses, and the results are
    // returned as numeric text.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = LibGetAddrInfo(AHost.c_str(), nullptr, &hints, &found);
    if (result != 0) return Fail(ResolverToSocketError(result, errno));
    const auto release = [](addrinfo* AList) { LibFreeAddrInfo(AList); };
    std::unique_ptr<addrinfo, decltype(release)> guard(found, release);
    for (const addrinfo* item = found; item; item = item->ai_next) {
        if (!item->ai_addr || (item->ai_family != AF_INET && item->ai_family != AF_INET6)) continue;
        char text[NI_MAXHOST] = {};
        // An address that cannot be written as text is skipped and the others still count.
        if (LibGetNameInfo(item->ai_addr, item->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        // Drops repeats but keeps the resolver's order.
        if (std::find(AAddresses.begin(), AAddresses.end(), text) == AAddresses.end()) AAddresses.emplace_back(text);
    }
    if (AAddresses.empty()) return Fail(Id_WSANO_DATA);
    return 0;
}

bool SocketAddressFromIPv6Text(const std::string& AText, std::uint16_t APort, sockaddr_in6& AAddress) {
    // IPv6 text contains a colon, so host names and dotted IPv4 text are turned away without
    // calling the resolver.
    if (AText.find(':') == std::string::npos) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    // Parses the text only; no name query goes out, so this does not wait on the network.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (LibGetAddrInfo(AText.c_str(), nullptr, &hints, &found) != 0) return false;
    const auto release = [](addrinfo* AList) { LibFreeAddrInfo(AList); };
    std::unique_ptr<addrinfo, decltype(release)> guard(found, release);
    if (!found || !found->ai_addr || found->ai_family != AF_INET6) return false;
    // The whole structure is copied, so a scope given in the text is kept. The port comes
    // afterwards, because the copy would overwrite it.
    std::memcpy(&AAddress, found->ai_addr, sizeof AAddress);
    AAddress.sin6_port = LibHtons(APort);
    return true;
}

std::string SocketIPv6Text(const sockaddr_in6& AAddress) {
    char text[NI_MAXHOST] = {};
    // NI_NUMERICHOST gives the address itself and asks for no name; a failure yields an empty
    // string.
    if (LibGetNameInfo(reinterpret_cast<const sockaddr*>(&AAddress), sizeof AAddress, text, sizeof text, nullptr, 0,
                       NI_NUMERICHOST) != 0)
        return std::string();
    return text;
}

int SocketHostName(char* ABuffer, int ALength) {
    // Zero leaves no room for a terminator, and a negative length would turn into a huge size
    // below.
    if (ALength <= 0) return Fail(Id_WSAEFAULT);
    if (LibGetHostName(ABuffer, static_cast<size_t>(ALength)) != 0) return FailErrno(errno);
    return 0;
}

bool SocketServiceByName(const std::string& AName, std::uint16_t& APort) {
    servent entry{};
    servent* found = nullptr;
    char buffer[1024];
    // An unknown service can return 0 with found left null, so both are tested. The null protocol
    // matches any, and the reentrant form keeps its strings in the local buffer.
    if (LibGetServByNameR(AName.c_str(), nullptr, &entry, buffer, sizeof buffer, &found) != 0 || !found) return false;
    // The port is stored in network order in an int; the cast keeps its 16 bits for the
    // conversion.
    APort = LibNtohs(static_cast<std::uint16_t>(found->s_port));
    return true;
}

std::vector<std::string> SocketServiceByPort(std::uint16_t APort) {
    std::vector<std::string> names;
    servent entry{};
    servent* found = nullptr;
    char buffer[1024];
    if (LibGetServByPortR(LibHtons(APort), nullptr, &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return names;
    // The official name comes first, then the aliases. They are copied into strings because found
    // points into the local buffer.
    names.emplace_back(found->s_name);
    for (char** alias = found->s_aliases; alias && *alias; ++alias) names.emplace_back(*alias);
    return names;
}

int SocketCleanup() {
    std::vector<std::pair<TSocket, TEntryRef>> open;
    {
        std::lock_guard<std::mutex> guard(GTableLock);
        // The swap empties the table in one step under the lock, and the wakes happen outside it.
        // Idle entries close their descriptors when open goes out of scope, those in use when
        // their last call ends. GNextSocket is not reset, so old values stay invalid.
        open.swap(GTable);
    }
    for (auto& item : open) {
        item.second->Closed.store(true, std::memory_order_release);
        item.second->Wake();
    }
    return 0;
}

}  // namespace morva
