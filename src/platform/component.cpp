/*
 * Keeps owner trees and free-notification links consistent while components are destroyed, at once
 * or later. Free deletes an idle component directly and hands one in use to DeferFree, which
 * detaches it now and leaves the deletion to FreeIfDeferred. Both ways end in the destructor,
 * which tells the registered components first, then frees the children, then leaves the owner.
 * Notification links are stored on both sides, so whichever end goes first can remove itself from
 * the other.
 */
#include "platform/component.h"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

#include "common/exception.h"

namespace morva {

namespace {

void Erase(std::vector<TComponent*>& AList, TComponent* AItem) {
    AList.erase(std::remove(AList.begin(), AList.end(), AItem), AList.end());
}

}  // namespace

// Marks a component and everything it owns as being destroyed, before any destructor
// runs, so that Destroying() holds in the destructors of derived classes too.
void TComponent::MarkDestroying() {
    FDestroying = true;
    for (TComponent* child : FComponents) child->MarkDestroying();
}

void TPersistent::Assign(const TPersistent& ASource) { ASource.AssignTo(*this); }

std::string TPersistent::ClassName() const {
    const char* mangled = typeid(*this).name();
    int status = 0;
    // The demangler returns malloc memory, hence std::free as the deleter. When it fails, the
    // mangled name is used.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    // Keeps what follows the last "::": "morva::TComponent" gives "TComponent".
    auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

void TPersistent::AssignTo(TPersistent& ADest) const {
    throw EConvertError("Cannot assign a " + ClassName() + " to a " + ADest.ClassName() + ".");
}

TComponent::TComponent(TComponent* AOwner) {
    if (AOwner) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
    MarkDestroying();
    // Those that refer to this component forget it first; they compare pointers only.
    NotifyFreed();
    while (!FComponents.empty()) {
        // Each child is unlinked before it goes, newest first. With FOwner null, its destructor
        // does not call back into RemoveComponent of this owner.
        TComponent* child = FComponents.back();
        FComponents.pop_back();
        child->FOwner = nullptr;
        if (child->InUse())
            child->DeferFree();
        else
            delete child;
    }
    if (FOwner) FOwner->RemoveComponent(this);
}

void TComponent::NotifyFreed() {
    while (!FFreeNotifies.empty()) {
        // Popped before the call, so the loop holds no iterator when Notification changes the
        // list.
        TComponent* other = FFreeNotifies.back();
        FFreeNotifies.pop_back();
        Erase(other->FFreeNotifies, this);
        other->Notification(this, opRemove);
    }
}

void TComponent::Free(TComponent* AComponent) {
    if (!AComponent) return;
    if (AComponent->InUse()) {
        AComponent->DeferFree();
        return;
    }
    AComponent->MarkDestroying();
    delete AComponent;
}

void TComponent::DeferFree() {
    if (FFreeDeferred) return;
    FFreeDeferred = true;
    // Leaving the owner now keeps the owner's destructor from reaching a component whose call is
    // still running.
    if (FOwner) FOwner->RemoveComponent(this);
    NotifyFreed();
    // Visits the whole subtree with a work list instead of recursion. The children stay owned and
    // are freed when this component is finally deleted.
    std::vector<TComponent*> pending{this};
    while (!pending.empty()) {
        TComponent* component = pending.back();
        pending.pop_back();
        component->DetachForDeferredFree();
        pending.insert(pending.end(), component->FComponents.begin(), component->FComponents.end());
    }
}

void TComponent::FreeIfDeferred() {
    if (!FFreeDeferred || InUse()) return;
    MarkDestroying();
    delete this;
}

void TComponent::InsertComponent(TComponent* AComponent) {
    FComponents.push_back(AComponent);
    AComponent->FOwner = this;
}

void TComponent::RemoveComponent(TComponent* AComponent) {
    Erase(FComponents, AComponent);
    AComponent->FOwner = nullptr;
    // Also while this owner is being destroyed: a derived destructor that frees an owned
    // component learns of it like any other removal.
    Notification(AComponent, opRemove);
}

void TComponent::FreeNotification(TComponent* AComponent) {
    if (!AComponent || AComponent == this) return;
    if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end())
        FFreeNotifies.push_back(AComponent);
    // Each side is checked separately, so registering twice, or from both ends, leaves one link
    // per side.
    if (std::find(AComponent->FFreeNotifies.begin(), AComponent->FFreeNotifies.end(), this) ==
        AComponent->FFreeNotifies.end())
        AComponent->FFreeNotifies.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
    if (!AComponent) return;
    Erase(FFreeNotifies, AComponent);
    Erase(AComponent->FFreeNotifies, this);
}

void TComponent::EndLoading() {
    FLoading = false;
    Loaded();
}

void TComponent::Notification(TComponent*, TOperation) {}

}  // namespace morva
