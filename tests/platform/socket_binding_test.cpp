// Run-time binding of the socket library: stubs, binding at the first call, loading
// failures, release. Each test sets up the library state it needs.
#include "platform/socket_binding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <sys/auxv.h>

#include "common/errors.h"
#include "platform/socket_api.h"

namespace morva {
namespace {

// Taken while static objects are initialised, before any test runs.
void* const GHandleAtStart = LibraryHandle();

void LoadLibrary() {
    TSocketStartupData data;
    ASSERT_EQ(LoadAndStartup(SocketLayerVersion, data), 0);
    ASSERT_NE(LibraryHandle(), nullptr);
}

bool AllAtStubs() {
    for (int entry = 0; entry < beCount; ++entry)
        if (!BindingSlot(entry).AtStub()) return false;
    return true;
}

// Restores the default library name when a test changed it.
class SocketBindingTest : public ::testing::Test {
protected:
    void SetUp() override { FDefaultName = SocketLibraryName(); }
    void TearDown() override {
        UnloadLibrary();
        SetSocketLibraryName(FDefaultName);
    }

    std::string FDefaultName;
};

TEST_F(SocketBindingTest, DefaultLibraryIsTheCLibraryAndNothingLoadsItUnasked) {
    EXPECT_EQ(FDefaultName, "libc.so.6");
    EXPECT_EQ(GHandleAtStart, nullptr);
}

TEST_F(SocketBindingTest, CallsBeforeLoadingFailWithTheFunctionNameAndStayAtTheStub) {
    UnloadLibrary();
    ASSERT_EQ(LibraryHandle(), nullptr);
    sockaddr_in address{};
    char buffer[8];
    const std::vector<std::pair<const TBindingSlot*, std::function<void()>>> calls = {
        {&LibSocket, [] { LibSocket(AF_INET, SOCK_STREAM, 0); }},
        {&LibConnect, [&] { LibConnect(-1, reinterpret_cast<sockaddr*>(&address), sizeof address); }},
        {&LibRecv, [&] { LibRecv(-1, buffer, sizeof buffer, 0); }},
        {&LibClose, [] { LibClose(-1); }},
        {&LibHtons, [] { LibHtons(21); }},
        {&LibGetAddrInfo, [] { LibGetAddrInfo("localhost", nullptr, nullptr, nullptr); }},
    };
    for (const auto& [slot, call] : calls) {
        const std::string name = slot->ExportName();
        try {
            call();
            ADD_FAILURE() << name << " ran without a library";
        } catch (const EIdWS2StubError& error) {
            EXPECT_EQ(error.Headline(), "Error on call Winsock2 library function " + name);
            EXPECT_EQ(error.SystemErrorCode(), 10093) << name;
            EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
        }
        EXPECT_TRUE(slot->AtStub()) << name;
    }
    // The socket layer lets the stub error through.
    EXPECT_THROW(SocketOpen(AF_INET, SOCK_STREAM, 0), EIdWS2StubError);
}

TEST_F(SocketBindingTest, FirstCallBindsTheLibraryFunctionAndLaterCallsGoStraightThrough) {
    UnloadLibrary();
    LoadLibrary();
    ASSERT_TRUE(LibHtons.AtStub());
    // The stub hands the library's result back unchanged.
    EXPECT_EQ(LibHtons(0x1234), htons(0x1234));
    ASSERT_FALSE(LibHtons.AtStub());
    // The C library is bound through the default scope, where a sanitizer's interceptor
    // of a function comes before the library's own.
    EXPECT_EQ(LibHtons.Current(), ::dlsym(RTLD_DEFAULT, "htons"));

    // A failing call through the stub still reports the library's own failure.
    ASSERT_TRUE(LibConnect.AtStub());
    sockaddr_in address{};
    errno = 0;
    EXPECT_EQ(LibConnect(-1, reinterpret_cast<sockaddr*>(&address), sizeof address), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(LibConnect.Current(), ::dlsym(RTLD_DEFAULT, "connect"));
    // Later calls go to that address, not through the stub again.
    EXPECT_EQ(LibConnect.Address()(-1, reinterpret_cast<sockaddr*>(&address), sizeof address), -1);
    EXPECT_NE(LibConnect.Address(), decltype(LibConnect)::StubAddress());
    // Entries not called yet are still at their stubs.
    EXPECT_TRUE(LibSendTo.AtStub());
}

TEST_F(SocketBindingTest, ThreadsBindingTheSameEntryAtOnceAllGetTheFunction) {
    UnloadLibrary();
    LoadLibrary();
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (std::uint32_t i = 0; i < 1000; ++i)
                if (LibHtonl(i + static_cast<std::uint32_t>(t)) != htonl(i + static_cast<std::uint32_t>(t)))
                    ++wrong;
        });
    }
    go.store(true);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(LibHtonl.Current(), ::dlsym(RTLD_DEFAULT, "htonl"));
}

TEST_F(SocketBindingTest, LoadingWhenLoadedReturnsZeroWithoutStartingAgain) {
    UnloadLibrary();
    LoadLibrary();
    void* handle = LibraryHandle();
    TSocketStartupData data;
    // A version the start-up would refuse: no start-up runs, so no refusal.
    EXPECT_EQ(LoadAndStartup(0x0000, data), 0);
    EXPECT_EQ(LibraryHandle(), handle);
}

TEST_F(SocketBindingTest, StartupRefusesAVersionBelowOne) {
    UnloadLibrary();
    TSocketStartupData data;
    EXPECT_EQ(LoadAndStartup(0x0000, data), Id_WSAVERNOTSUPPORTED);
    UnloadLibrary();
    EXPECT_EQ(LoadAndStartup(0x0101, data), 0);
    EXPECT_EQ(data.Version, 0x0101);
    EXPECT_EQ(data.HighVersion, 0x0202);
}

TEST_F(SocketBindingTest, LibraryThatCannotBeLoadedNamesItsFile) {
    UnloadLibrary();
    const std::string missing = "libmorva-no-such-socket-library.so.7";
    SetSocketLibraryName(missing);
    TSocketStartupData data;
    try {
        LoadAndStartup(SocketLayerVersion, data);
        FAIL() << "a missing library was loaded";
    } catch (const EIdWS2StubError& error) {
        EXPECT_EQ(error.Headline(), "Error on loading Winsock2 library (" + missing + ")");
        // The loader's own text (which names the file too) follows the headline.
        EXPECT_FALSE(error.SystemErrorText().empty());
        EXPECT_EQ(std::string(error.what()), error.Headline() + ": " + error.SystemErrorText());
    }
    EXPECT_EQ(LibraryHandle(), nullptr);
    // A later attempt loads again.
    SetSocketLibraryName(FDefaultName);
    LoadLibrary();
}

TEST_F(SocketBindingTest, FunctionTheLibraryDoesNotExportFailsWithTheStubError) {
    // The dynamic loader is a library without dependencies: it exports no socket calls.
    Dl_info loader{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(::getauxval(AT_BASE)), &loader), 0);
    ASSERT_NE(loader.dli_fname, nullptr);
    UnloadLibrary();
    SetSocketLibraryName(loader.dli_fname);
    LoadLibrary();
    try {
        LibSocket(AF_INET, SOCK_STREAM, 0);
        FAIL() << "called a function the library does not have";
    } catch (const EIdWS2StubError& error) {
        EXPECT_EQ(error.Headline(), "Error on call Winsock2 library function socket");
        EXPECT_FALSE(error.SystemErrorText().empty());
    }
    EXPECT_TRUE(LibSocket.AtStub());
}

TEST_F(SocketBindingTest, UnloadingResetsEveryVariableAndASecondUnloadDoesNothing) {
    UnloadLibrary();
    LoadLibrary();
    LibNtohs(1);
    LibClose(-1);
    ASSERT_FALSE(AllAtStubs());
    UnloadLibrary();
    EXPECT_EQ(LibraryHandle(), nullptr);
    EXPECT_TRUE(AllAtStubs());
    UnloadLibrary();
    EXPECT_EQ(LibraryHandle(), nullptr);
    EXPECT_TRUE(AllAtStubs());
    EXPECT_THROW(LibNtohs(1), EIdWS2StubError);
}

TEST_F(SocketBindingTest, ResetBindingsPointsEveryVariableAtItsStub) {
    UnloadLibrary();
    LoadLibrary();
    LibHtons(1);
    ResetBindings();
    EXPECT_TRUE(AllAtStubs());
    EXPECT_EQ(LibraryHandle(), nullptr);
}

TEST(SocketBindingTable, EntriesAreInTableOrderWithTheirExportNames) {
    EXPECT_EQ(BindingSlot(beSocket).ExportName(), std::string("socket"));
    EXPECT_EQ(BindingSlot(beClose).ExportName(), std::string("close"));
    for (int entry = 0; entry < beCount; ++entry) {
        EXPECT_EQ(BindingSlot(entry).Entry(), entry);
        EXPECT_NE(std::string(BindingSlot(entry).ExportName()), "");
    }
}

}  // namespace
}  // namespace morva
