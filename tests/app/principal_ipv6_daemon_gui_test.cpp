// The window against the real FTP daemon reachable only over IPv6 (listening on ::1): uploads
// through "Enviar Arquivo" in both modes, with EPSV and EPRT in the protocol log, and a file
// whose name has "ç" stored under its UTF-8 name and shown as it is in the log.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QListWidget>

#include <string>
#include <vector>

#include "app/window_fixture.h"
#include "fixtures/ftp_daemon.h"

namespace morva::test {
namespace {

TEST(WindowOnIPv6Daemon, UploadsInBothModesArriveWithEpsvAndEprt) {
    TFtpDaemon daemon({}, "/tmp", "::1");
    for (bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        TEnvironmentOverride account(DaemonAccount(daemon));
        TWindowRun run;
        run.Window->ChkBxConexaoPassiva->setChecked(passive);
        const std::string name = std::string(passive ? "passivo" : "ativo") + ".bin";
        const std::string content = Payload(200 * 1024 + 5, passive ? 11 : 12);
        TLocalFile file(name, content);
        run.Upload(file.Path());
        EXPECT_EQ(run.Boxes, std::vector<std::string>{SuccessBox});
        EXPECT_TRUE(daemon.FileOnServer("/httpdocs/" + name) == content);
        EXPECT_EQ(run.LogCount("Connecting to ::1."), 1);
        if (passive)
            EXPECT_EQ(run.LogCount("->> EPSV"), 1);
        else
            EXPECT_TRUE(run.LogHasPrefix("->> EPRT |2|::1|"));
        EXPECT_FALSE(run.LogHasPrefix("->> PASV"));
        EXPECT_FALSE(run.LogHasPrefix("->> PORT"));
    }
}

TEST(WindowOnIPv6Daemon, ANameWithCedillaIsStoredAndLoggedAsItIs) {
    TFtpDaemon daemon({}, "/tmp", "::1");
    TEnvironmentOverride account(DaemonAccount(daemon));
    TWindowRun run;
    const std::string name = "ação e opção.txt";
    TLocalFile file(name, "conteúdo");
    run.Upload(file.Path());
    EXPECT_EQ(run.Boxes, std::vector<std::string>{SuccessBox});
    EXPECT_EQ(daemon.FileOnServer("/httpdocs/" + name), std::optional<std::string>("conteúdo"));
    EXPECT_EQ(run.LogCount("->> OPTS UTF8 ON"), 1);
    EXPECT_EQ(run.LogCount("->> STOR " + name), 1);
    // The entry is the name's own characters, not its bytes read one by one.
    bool shown = false;
    for (int i = 0; i < run.Window->DebugListBox->count(); ++i)
        shown = shown || run.Window->DebugListBox->item(i)->text() == QString::fromUtf8("->> STOR ação e opção.txt");
    EXPECT_TRUE(shown);
}

// The settings reach the session: epsv=auto asks the IPv4 daemon with EPSV, and ip=6 does
// not reach a server that has only an IPv4 address.
TEST(WindowOnIPv6Daemon, TheEpsvAndIpSettingsReachTheSession) {
    TFtpDaemon daemon;
    {
        auto account = DaemonAccount(daemon);
        account["MORVA_FTP_EPSV"] = "auto";
        TEnvironmentOverride environment(account);
        TWindowRun run;
        run.Window->ChkBxConexaoPassiva->setChecked(true);
        TLocalFile file("epsv.bin", Payload(5000, 4));
        run.Upload(file.Path());
        EXPECT_EQ(run.Boxes, std::vector<std::string>{SuccessBox});
        EXPECT_EQ(run.LogCount("->> FEAT"), 1);
        EXPECT_EQ(run.LogCount("->> EPSV"), 1);
        EXPECT_FALSE(run.LogHasPrefix("->> PASV"));
    }
    {
        auto account = DaemonAccount(daemon);
        account["MORVA_FTP_IP"] = "6";
        TEnvironmentOverride environment(account);
        TWindowRun run;
        TLocalFile file("nunca.bin", "x");
        run.Upload(file.Path());
        EXPECT_EQ(run.Boxes, std::vector<std::string>{ConnectionFailedBox});
        EXPECT_FALSE(run.LogHasPrefix("Connecting to"));
        EXPECT_FALSE(daemon.FileOnServer("/httpdocs/nunca.bin").has_value());
    }
}

}  // namespace
}  // namespace morva::test
