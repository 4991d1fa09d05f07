// The message pump that blocking network calls run at fixed points, so that the window
// stays responsive while the one UI thread waits on the network.
#pragma once

#include <cstdint>

#include "net/core/component.h"

namespace morva {

class TIdAntiFreezeBase : public TIdBaseComponent {
public:
    // The new pump becomes the one in force (CurrentPump), replacing any earlier one.
    explicit TIdAntiFreezeBase(TComponent* AOwner);
    // Leaves no pump in force, whichever pump was.
    ~TIdAntiFreezeBase() override;

    bool Active() const { return FActive; }
    void SetActive(bool AValue) { FActive = AValue; }
    bool ApplicationHasPriority() const { return FApplicationHasPriority; }
    void SetApplicationHasPriority(bool AValue) { FApplicationHasPriority = AValue; }
    std::int32_t IdleTimeOut() const { return FIdleTimeOut; }
    // At least 1: every wait is cut into slices of this length, so a slice of 0 or less
    // would never count a wait down.
    void SetIdleTimeOut(std::int32_t AValue) { FIdleTimeOut = AValue < 1 ? 1 : AValue; }
    bool OnlyWhenIdle() const { return FOnlyWhenIdle; }
    void SetOnlyWhenIdle(bool AValue) { FOnlyWhenIdle = AValue; }

    virtual void PumpMessages() = 0;

    // True when a pump is in force and active and the caller is the main thread.
    static bool PumpInUse();
    // Pumps once when the pump is in use and the caller found nothing to do (AIdle),
    // or the pump does not wait for idle points, or AOverride is set.
    static void ProcessIfNeeded(bool AIdle, bool AOverride);
    // How many pumps are running on the stack now: window handlers run at depth 1 and more.
    // Always 0 on a thread other than the main one.
    static int PumpDepth();

private:
    bool FActive = true;
    bool FApplicationHasPriority = true;
    std::int32_t FIdleTimeOut = 250;
    bool FOnlyWhenIdle = true;
};

// Pumps through the application object: every pending message, or at most one when
// the application does not have priority.
class TIdAntiFreeze : public TIdAntiFreezeBase {
public:
    using TIdAntiFreezeBase::TIdAntiFreezeBase;
    void PumpMessages() override;
};

// The pump in force, or none.
TIdAntiFreezeBase* CurrentPump();

}  // namespace morva
