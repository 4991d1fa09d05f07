/*
 * Captures the thread identifier once, as a constant for later comparison.
 */
#include "common/main_thread.h"

namespace morva {

namespace {
const std::thread::id GMainThreadId = std::this_thread::get_id();
}

std::thread::id MainThreadId() { return GMainThreadId; }

}  // namespace morva
