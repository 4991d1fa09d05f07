// The phases the uploader reports through a whole upload with its size check, in both
// modes, and the FTP component's store phase while the active-mode listener waits for the
// server: the phase that lets an abort end that wait at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures/payload.h"
#include "fixtures/temp_file.h"
#include "fixtures/ftp_script.h"
#include "transfer/upload_run.h"

namespace morva::test {
namespace {

TEST(UploadPhases, AWholeUploadGoesThroughEveryPhaseInOrder) {
    for (bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        const std::string content = Payload(300000, 8);
        TLocalFile file("phases.bin", content);
        // The server takes its time before it opens the data connection of an active upload.
        Steps upload = passive ? DataConnectionOpened(true, "STOR phases.bin")
                               : Steps{Peer::Expect("PORT "), Peer::Reply("200 PORT ok"), Peer::Expect("STOR phases.bin"),
                                       Peer::Reply("150 Go ahead"), Peer::Pause(300), Peer::ConnectData()};
        upload.insert(upload.end(), {Peer::ReadData(), Peer::Reply("226 Transfer complete."),
                                     Peer::Expect("SIZE phases.bin"), Peer::Reply("213 300000")});
        Peer peer(Join(Session(), upload));
        TUploadRun run(peer.Port(), passive);
        std::vector<TTransferPhase> phases;
        run.Uploader->OnPhase = [&](TUploader* ASender, TTransferPhase APhase) {
            EXPECT_EQ(ASender, run.Uploader.get());
            EXPECT_EQ(ASender->Phase(), APhase);
            phases.push_back(APhase);
        };
        std::vector<TIdFtpStorePhase> storePhases;  // as seen by the pump, repeats left out
        run.Application.OnPump = [&] {
            if (storePhases.empty() || storePhases.back() != run.Ftp->StorePhase())
                storePhases.push_back(run.Ftp->StorePhase());
        };
        ASSERT_TRUE(run.Connect()) << run.ConnectErrors.front();
        EXPECT_EQ(phases, (std::vector<TTransferPhase>{tpConnecting, tpIdle}));

        phases.clear();
        const TUploadResult result = run.Uploader->SendFile(file.Path());
        EXPECT_EQ(result.Outcome, uoSent) << result.ErrorText;
        EXPECT_EQ(result.Verification, uvVerified);
        EXPECT_EQ(result.RemoteName, "phases.bin");
        EXPECT_EQ(phases, (std::vector<TTransferPhase>{tpAwaitingDataConnection, tpSending, tpAwaitingFinalReply,
                                                       tpVerifying, tpIdle}));
        EXPECT_EQ(run.Ftp->StorePhase(), spIdle);
        const auto awaiting = std::find(storePhases.begin(), storePhases.end(), spAwaitingPeer);
        const auto data = std::find(storePhases.begin(), storePhases.end(), spData);
        EXPECT_NE(data, storePhases.end());
        if (passive) {
            EXPECT_EQ(awaiting, storePhases.end());
        } else {
            EXPECT_NE(awaiting, storePhases.end());
            EXPECT_LT(awaiting, data);
        }
        ExpectScriptDone(peer);
        EXPECT_EQ(peer.DataReceived(), content);
    }
}

}  // namespace
}  // namespace morva::test
