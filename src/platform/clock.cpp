/*
 * Reads the steady clock, sleeps the thread and formats local time.
 */
#include "platform/clock.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace morva {

std::int64_t MonotonicMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SleepMs(std::int32_t AMilliseconds) {
    if (AMilliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(AMilliseconds));
}

std::string NowText() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // The reentrant form fills the struct above, so threads formatting at once do not share
    // localtime's static result.
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%d/%m/%Y %H:%M:%S", &local);
    return text;
}

}  // namespace morva
