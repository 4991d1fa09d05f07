// The component model the network layers are built on: persistent objects that can be
// copied into each other, and components that form owner trees (an owner frees what
// it owns) and tell each other when they are destroyed (free notification).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace morva {

// An object whose settings can be copied from another object. Assigning a source of a
// kind the target does not know raises EConvertError.
class TPersistent {
public:
    virtual ~TPersistent() = default;

    // Copies ASource into this object: ASource.AssignTo(*this) unless overridden.
    virtual void Assign(const TPersistent& ASource);

    // The class name shown in conversion errors.
    virtual std::string ClassName() const;

protected:
    // Copies this object into ADest; the base raises "Cannot assign a X to a Y.".
    virtual void AssignTo(TPersistent& ADest) const;
};

enum TOperation { opInsert, opRemove };

class TComponent : public TPersistent {
public:
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;

    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    // Creates a component of type T owned by AOwner; the owner frees it with itself.
    // With no owner the caller must free it (hold it in a std::unique_ptr).
    template <class T, class... Args>
    static T* Create(TComponent* AOwner, Args&&... AArgs) {
        return new T(AOwner, std::forward<Args>(AArgs)...);
    }

    // Frees a component early (before its owner): it leaves its owner, tells those that
    // registered for its free notification, and frees what it owns. Destroying() holds
    // for it and what it owns from the start, in the destructors of derived classes too
    // (also when the owner frees it; a plain delete marks it only in ~TComponent).
    static void Free(TComponent* AComponent);

    TComponent* Owner() const { return FOwner; }
    const std::vector<TComponent*>& Components() const { return FComponents; }

    const std::string& Name() const { return FName; }
    void SetName(std::string AName) { FName = std::move(AName); }

    // Asks AComponent to call this component's Notification(AComponent, opRemove) when
    // it is destroyed. Both sides forget each other when either goes.
    void FreeNotification(TComponent* AComponent);
    void RemoveFreeNotification(TComponent* AComponent);

    // Loading from a stored form: while Loading() holds, setters may only remember
    // values; EndLoading() calls Loaded() so that they can be applied.
    bool Loading() const { return FLoading; }
    void BeginLoading() { FLoading = true; }
    void EndLoading();

    bool Destroying() const { return FDestroying; }
    // True for a component whose free waits for a call of it to end (see InUse).
    bool FreeDeferred() const { return FFreeDeferred; }

    // A component freed while in use forgets the outside world at once: event handlers
    // and references to other components. Called for it and everything it owns.
    virtual void DetachForDeferredFree() {}

protected:
    // True while a call of this component is running further up the stack (a blocking
    // call that runs the message pump, whose handlers may free the component). A free
    // then detaches it at once (owner, free notifications, DetachForDeferredFree) and the
    // destruction waits for FreeIfDeferred, called when the call ends.
    virtual bool InUse() const { return false; }
    // Destroys this component when its free was deferred and it is no longer in use.
    // Nothing of the component may be touched after this call.
    void FreeIfDeferred();

    // Called when a component this one registered with (or an owned one) goes away.
    virtual void Notification(TComponent* AComponent, TOperation AOperation);
    virtual void Loaded() {}

private:
    void MarkDestroying();
    void DeferFree();
    // Tells those that registered for this component's free notification, and forgets them.
    void NotifyFreed();
    void InsertComponent(TComponent* AComponent);
    void RemoveComponent(TComponent* AComponent);

    TComponent* FOwner = nullptr;
    std::vector<TComponent*> FComponents;
    std::vector<TComponent*> FFreeNotifies;
    std::string FName;
    bool FLoading = false;
    bool FDestroying = false;
    bool FFreeDeferred = false;
};

}  // namespace morva
