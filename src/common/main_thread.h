// Identity of the thread that started the program.
#pragma once

#include <thread>

namespace morva {

// The identifier of the program's first thread, taken while static objects are
// initialised (before main() runs, on the thread that runs main()).
std::thread::id MainThreadId();

}  // namespace morva
