// The platform's component model: owner trees, free notification, persistent copying.
#include "platform/component.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/exception.h"

namespace morva {
namespace {

// Every construction, destruction and notification, in order.
std::vector<std::string>& Log() {
    // The list is built on first use and then shared by the whole test program, so tests clear it
    // before the steps whose entries they compare.
    static std::vector<std::string> log;
    return log;
}

// A component that logs its life and may refer to one other component, clearing the
// reference when it learns that the other goes.
class TProbe : public TComponent {
public:
    TProbe(TComponent* AOwner, std::string AName) : TComponent(AOwner) {
        SetName(std::move(AName));
        Log().push_back("create " + Name());
    }
    // Logs whether the destroying flag was already set when this body began: it is after
    // TComponent::Free or when an owner frees the probe, but not when a unique_ptr deletes it
    // directly.
    ~TProbe() override {
        Log().push_back("destroy " + Name() + (Destroying() ? " (destroying)" : ""));
        // Must happen in this body: the object is still a TProbe here, so the part's removal
        // reaches the Notification override below. Once the base destructor runs, virtual calls no
        // longer get there.
        if (FreeOnDestroy) TComponent::Free(FreeOnDestroy);
    }

    // The old link is dropped before the new one is made, otherwise the former target would still
    // notify this probe when it dies. Passing null just clears the reference.
    void SetTarget(TComponent* ATarget) {
        if (FTarget) RemoveFreeNotification(FTarget);
        FTarget = ATarget;
        if (FTarget) FTarget->FreeNotification(this);
    }
    TComponent* Target() const { return FTarget; }

    // Freed by this probe's own destructor (an owned part it lets go early).
    TComponent* FreeOnDestroy = nullptr;

protected:
    // An owner gets this call for a component it owns as well as for a registered target, so the
    // entry is logged before asking which pointer, if either, matches.
    void Notification(TComponent* AComponent, TOperation AOperation) override {
        TComponent::Notification(AComponent, AOperation);
        if (AOperation == opRemove) {
            Log().push_back(Name() + " notified of " + AComponent->Name());
            // Without this, a later SetTarget would call RemoveFreeNotification with a pointer to
            // a destroyed component.
            if (AComponent == FTarget) FTarget = nullptr;
            // Keeps the destructor from freeing the part a second time when the part has gone
            // earlier by another way.
            if (AComponent == FreeOnDestroy) FreeOnDestroy = nullptr;
        }
    }
    void Loaded() override { Log().push_back("loaded " + Name()); }

private:
    TComponent* FTarget = nullptr;
};

class ComponentTest : public ::testing::Test {
protected:
    // Probes still alive at the end of a test log their destruction after its last check; those
    // entries must not leak into the next test.
    void SetUp() override { Log().clear(); }
};

// Builds the expected log from literals, so that EXPECT_EQ compares two vectors of strings and
// prints both on a mismatch.
std::vector<std::string> L(std::initializer_list<const char*> AItems) {
    return std::vector<std::string>(AItems.begin(), AItems.end());
}

TEST_F(ComponentTest, OwnerFreesWhatItOwnsAndTheirChildren) {
    auto owner = std::make_unique<TProbe>(nullptr, "owner");
    auto* a = TComponent::Create<TProbe>(owner.get(), "a");
    auto* b = TComponent::Create<TProbe>(owner.get(), "b");
    auto* a1 = TComponent::Create<TProbe>(a, "a1");
    EXPECT_EQ(a->Owner(), owner.get());
    EXPECT_EQ(a1->Owner(), a);
    EXPECT_EQ(owner->Components(), (std::vector<TComponent*>{a, b}));
    EXPECT_EQ(a->Components(), (std::vector<TComponent*>{a1}));
    Log().clear();

    // Owned components go in reverse order of creation, b before a. a1 follows a because a logs in
    // its own destructor body, and its children are freed only afterwards by the base destructor.
    // No "owner notified" entries appear, since the owner's TProbe part has ended by then.
    owner.reset();
    // Each component once, the owned ones after the owner's own destructor started; the
    // owner's children are gone before the owner is.
    EXPECT_EQ(Log(), L({"destroy owner", "destroy b (destroying)", "destroy a (destroying)",
                        "destroy a1 (destroying)"}));
}

TEST_F(ComponentTest, EarlyFreeLeavesTheOwnerWhichIsNotified) {
    auto owner = std::make_unique<TProbe>(nullptr, "owner");
    auto* a = TComponent::Create<TProbe>(owner.get(), "a");
    auto* b = TComponent::Create<TProbe>(owner.get(), "b");
    auto* a1 = TComponent::Create<TProbe>(a, "a1");
    (void)a1;
    Log().clear();

    // The owner hears of it last, after a1 is gone. The name can still be read at that point
    // because it belongs to the TComponent part of a.
    TComponent::Free(a);
    EXPECT_EQ(owner->Components(), (std::vector<TComponent*>{b}));
    EXPECT_EQ(Log(), L({"destroy a (destroying)", "destroy a1 (destroying)", "owner notified of a"}));
    Log().clear();

    // The owner frees only what it still owns: nothing twice.
    owner.reset();
    EXPECT_EQ(Log(), L({"destroy owner", "destroy b (destroying)"}));
}

TEST_F(ComponentTest, FreeOfNothingDoesNothing) { TComponent::Free(nullptr); }

TEST_F(ComponentTest, ComponentWithoutOwnerIsFreedByItsHolder) {
    std::unique_ptr<TProbe> alone(TComponent::Create<TProbe>(nullptr, "alone"));
    EXPECT_EQ(alone->Owner(), nullptr);
    auto* child = TComponent::Create<TProbe>(alone.get(), "child");
    (void)child;
    Log().clear();
    alone.reset();
    EXPECT_EQ(Log(), L({"destroy alone", "destroy child (destroying)"}));
}

TEST_F(ComponentTest, ReferrerLearnsWhenItsTargetIsDestroyed) {
    auto referrer = std::make_unique<TProbe>(nullptr, "referrer");
    auto target = std::make_unique<TProbe>(nullptr, "target");
    referrer->SetTarget(target.get());
    ASSERT_EQ(referrer->Target(), target.get());
    Log().clear();

    target.reset();
    EXPECT_EQ(referrer->Target(), nullptr);
    EXPECT_EQ(Log(), L({"destroy target", "referrer notified of target"}));
    Log().clear();
    referrer.reset();
    EXPECT_EQ(Log(), L({"destroy referrer"}));
}

TEST_F(ComponentTest, TargetLearnsWhenItsReferrerIsDestroyedAndForgetsIt) {
    auto referrer = std::make_unique<TProbe>(nullptr, "referrer");
    auto target = std::make_unique<TProbe>(nullptr, "target");
    referrer->SetTarget(target.get());
    Log().clear();

    // SetTarget registered the referrer with the target only, yet the target is told too: a free
    // notification links both sides.
    referrer.reset();
    EXPECT_EQ(Log(), L({"destroy referrer", "target notified of referrer"}));
    Log().clear();
    // The target no longer knows the destroyed referrer: destroying it tells nobody.
    target.reset();
    EXPECT_EQ(Log(), L({"destroy target"}));
}

TEST_F(ComponentTest, RemovedFreeNotificationIsNotSent) {
    auto referrer = std::make_unique<TProbe>(nullptr, "referrer");
    auto first = std::make_unique<TProbe>(nullptr, "first");
    auto second = std::make_unique<TProbe>(nullptr, "second");
    referrer->SetTarget(first.get());
    referrer->SetTarget(second.get());  // unregisters from the first
    Log().clear();

    first.reset();
    EXPECT_EQ(Log(), L({"destroy first"}));
    EXPECT_EQ(referrer->Target(), second.get());
    // Shows that leaving the first target did not disturb the link to the second, which still
    // clears the reference.
    second.reset();
    EXPECT_EQ(referrer->Target(), nullptr);
}

TEST_F(ComponentTest, RegisteringTwiceNotifiesOnce) {
    auto referrer = std::make_unique<TProbe>(nullptr, "referrer");
    auto target = std::make_unique<TProbe>(nullptr, "target");
    target->FreeNotification(referrer.get());
    target->FreeNotification(referrer.get());
    // The same pair from the other side. As the link is already mutual, this adds no second
    // notification.
    referrer->FreeNotification(target.get());
    target->FreeNotification(target.get());  // itself: ignored
    target->FreeNotification(nullptr);       // none: ignored
    Log().clear();
    target.reset();
    EXPECT_EQ(Log(), L({"destroy target", "referrer notified of target"}));
}

TEST_F(ComponentTest, SiblingsThatReferToEachOtherGoWithTheirOwner) {
    auto owner = std::make_unique<TProbe>(nullptr, "owner");
    auto* first = TComponent::Create<TProbe>(owner.get(), "first");
    auto* second = TComponent::Create<TProbe>(owner.get(), "second");
    first->SetTarget(second);
    second->SetTarget(first);
    Log().clear();

    owner.reset();
    // The later sibling goes first; the earlier one hears of it and clears its reference,
    // so that nothing is told about a component that is already gone.
    EXPECT_EQ(Log(), L({"destroy owner", "destroy second (destroying)", "first notified of second",
                        "destroy first (destroying)"}));
}

TEST_F(ComponentTest, OwnerThatRefersToItsChildLearnsOfItsEarlyFree) {
    auto owner = std::make_unique<TProbe>(nullptr, "owner");
    auto* child = TComponent::Create<TProbe>(owner.get(), "child");
    // The owner now has two ties to the child, as its owner and as a registered referrer. The free
    // must clear both the pointer and the entry in Components.
    owner->SetTarget(child);
    Log().clear();
    TComponent::Free(child);
    EXPECT_EQ(owner->Target(), nullptr);
    EXPECT_TRUE(owner->Components().empty());
}

TEST_F(ComponentTest, DerivedDestructorThatFreesAnOwnedPartNotifiesItself) {
    auto owner = std::make_unique<TProbe>(nullptr, "owner");
    auto* part = TComponent::Create<TProbe>(owner.get(), "part");
    owner->FreeOnDestroy = part;
    Log().clear();

    // Ownership is released first because Free deletes the object; a unique_ptr still holding it
    // would delete it again. Unlike with reset, the owner logs "(destroying)" here.
    TComponent::Free(owner.release());
    EXPECT_EQ(Log(), L({"destroy owner (destroying)", "destroy part (destroying)", "owner notified of part"}));
}

TEST_F(ComponentTest, ConstructorThatThrowsLeavesTheOwner) {
    struct TFailing : TComponent {
        // The base constructor has already entered the component in its owner when this throws.
        // The language then runs only the TComponent destructor, which has to take the entry out
        // again, or the owner would keep a dangling pointer.
        explicit TFailing(TComponent* AOwner) : TComponent(AOwner) { throw std::runtime_error("no"); }
    };
    auto owner = std::make_unique<TProbe>(nullptr, "owner");
    EXPECT_THROW(TComponent::Create<TFailing>(owner.get()), std::runtime_error);
    EXPECT_TRUE(owner->Components().empty());
}

TEST_F(ComponentTest, LoadingThenLoaded) {
    TProbe probe(nullptr, "p");
    EXPECT_FALSE(probe.Loading());
    probe.BeginLoading();
    EXPECT_TRUE(probe.Loading());
    // Drops "create p", so that the single entry left to compare comes from EndLoading calling
    // Loaded.
    Log().clear();
    probe.EndLoading();
    EXPECT_FALSE(probe.Loading());
    EXPECT_EQ(Log(), L({"loaded p"}));
}

// --- TPersistent ---------------------------------------------------------------------------

class TSettings : public TPersistent {
public:
    int Value = 0;
    // Copies from a type it knows and passes others to the base, which asks the source to copy
    // itself through AssignTo. If the source cannot either, the base AssignTo raises
    // EConvertError.
    void Assign(const TPersistent& ASource) override {
        if (auto* other = dynamic_cast<const TSettings*>(&ASource)) {
            Value = other->Value;
            return;
        }
        TPersistent::Assign(ASource);
    }
};

// Overrides neither direction, so it fails both as a source and as a destination.
class TOther : public TPersistent {};

// A source that knows how to copy itself into TSettings.
class TExporter : public TPersistent {
public:
    // Differs from the 0 that TSettings starts with, so a copy that did nothing would show.
    int Value = 7;

protected:
    void AssignTo(TPersistent& ADest) const override {
        if (auto* settings = dynamic_cast<TSettings*>(&ADest)) {
            settings->Value = Value;
            return;
        }
        TPersistent::AssignTo(ADest);
    }
};

TEST(PersistentTest, AssignFromAKnownSourceCopies) {
    TSettings a;
    TSettings b;
    b.Value = 42;
    a.Assign(b);
    EXPECT_EQ(a.Value, 42);
}

TEST(PersistentTest, SourceCanCopyItselfThroughAssignTo) {
    TSettings settings;
    TExporter exporter;
    settings.Assign(exporter);
    EXPECT_EQ(settings.Value, 7);
}

TEST(PersistentTest, AssignFromAnUnsupportedSourceRaisesConvertError) {
    TSettings settings;
    TOther other;
    try {
        settings.Assign(other);
        FAIL() << "no error";
    } catch (const EConvertError& error) {
        EXPECT_EQ(error.Message(), "Cannot assign a TOther to a TSettings.");
    }
    TExporter exporter;
    // The exporter is asked, but its cast to TSettings fails for a TOther, so it falls back to the
    // base AssignTo, which raises.
    EXPECT_THROW(other.Assign(exporter), EConvertError);
    EXPECT_EQ(settings.Value, 0);
}

TEST(PersistentTest, ClassNameIsTheUnqualifiedClassName) {
    TSettings settings;
    // Both classes sit in an unnamed namespace inside morva; neither qualifier may show up in the
    // name, which also goes into the conversion error's text.
    EXPECT_EQ(settings.ClassName(), "TSettings");
    TProbe probe(nullptr, "p");
    EXPECT_EQ(probe.ClassName(), "TProbe");
}

}  // namespace
}  // namespace morva
