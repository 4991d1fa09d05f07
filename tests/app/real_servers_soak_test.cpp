// The long series of back-to-back mirror runs against Debian's pyftpdlib in the default
// settings (active mode, two sessions, the default time limit): pyftpdlib stops reading some
// control connections when sessions come and go quickly, and every run must still end, with
// the site intact. Runs outside the main suite (scripts/test --soak); prints each run's time.
#include <gtest/gtest.h>

#include "app/real_servers.h"

namespace morva::test {
namespace {

TEST(PyftpdlibMirrorSoak, TwentyDefaultRunsAllEndWithTheSiteIntact) {
    TBatchOnRealServer batch(std::make_unique<TPyftpdlibServer>());
    batch.Server->MakeFolder("/httpdocs");
    batch.WriteConfig("/httpdocs");
    // A run that waits out the default limit and its retries still ends well within this.
    EXPECT_EQ(MirrorRunsEnd(batch, "/httpdocs", 20, 180000, false), 20);
}

}  // namespace
}  // namespace morva::test
