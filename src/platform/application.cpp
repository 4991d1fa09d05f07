/*
 * Runs the message pump of the installed application object and, once it has returned, rethrows
 * the first error a handler parked during it.
 */
#include "platform/application.h"

#include <utility>

namespace morva {

namespace {
TApplication* GApplication = nullptr;
}

TApplication* Application() { return GApplication; }
void SetApplication(TApplication* AApplication) { GApplication = AApplication; }

void TApplication::ProcessMessages() {
    DoProcessMessages();
    RethrowCarried();
}

void TApplication::ProcessOneMessage() {
    if (HasPendingMessage()) DoProcessOneMessage();
    RethrowCarried();
}

void TApplication::CarryException(std::exception_ptr AError) {
    if (!FCarried) FCarried = std::move(AError);
}

void TApplication::RethrowCarried() {
    // The exchange empties the slot before the throw, so a parked error is raised once.
    if (FCarried) std::rethrow_exception(std::exchange(FCarried, nullptr));
}

}  // namespace morva
