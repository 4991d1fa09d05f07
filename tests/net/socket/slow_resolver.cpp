// A stand-in for the system socket library whose name lookups are slow: it defines only
// getaddrinfo and leaves every other function to the C library it depends on. A name of
// the form "<ms>.slow.test" is answered with 127.0.0.1 after <ms> milliseconds,
// "<ms>.both.slow.test" with ::1 and then 127.0.0.1 (a dual-stack host),
// "<ms>.fail.slow.test" with "no such name" and "<ms>.again.slow.test" with "temporary
// failure" after that time; any other name goes to the real lookup at once. Tests load it as the socket library to play a slow name server.
#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern "C" int getaddrinfo(const char* ANode, const char* AService, const addrinfo* AHints, addrinfo** AResult) {
    using TLookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto real = reinterpret_cast<TLookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    const char* suffix = ANode ? std::strstr(ANode, ".slow.test") : nullptr;
    if (!suffix || suffix[std::strlen(".slow.test")] != '\0') return real(ANode, AService, AHints, AResult);
    char* end = nullptr;
    const long delay = std::strtol(ANode, &end, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (std::strncmp(end, ".fail", 5) == 0) return EAI_NONAME;
    if (std::strncmp(end, ".again", 6) == 0) return EAI_AGAIN;
    if (std::strncmp(end, ".both", 5) == 0) {
        addrinfo* six = nullptr;
        addrinfo* four = nullptr;
        if (real("::1", AService, AHints, &six) != 0) six = nullptr;
        if (real("127.0.0.1", AService, AHints, &four) != 0) four = nullptr;
        if (!six) {
            *AResult = four;
            return four ? 0 : EAI_NONAME;
        }
        addrinfo* tail = six;
        while (tail->ai_next) tail = tail->ai_next;
        tail->ai_next = four;
        *AResult = six;
        return 0;
    }
    return real("127.0.0.1", AService, AHints, AResult);
}
