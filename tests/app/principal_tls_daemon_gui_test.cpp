// The window over TLS against a real FTP daemon on loopback serving TLS with a certificate
// made by the test: tls=required with the certificate pinned uploads in both modes; a wrong
// pin ends the connection before the login; an abort works over TLS; tls=auto against a server without TLS uploads
// in plain and says so.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QProgressBar>
#include <QPushButton>

#include <optional>
#include <string>
#include <vector>

#include "app/dialog_driver.h"
#include "app/window_fixture.h"
#include "fixtures/ftp_daemon.h"
#include "fixtures/tls_certificate.h"

namespace morva::test {
namespace {

// No entry of the log shows the password.
void ExpectPasswordNeverShown(const TWindowRun& ARun, const TFtpDaemon& ADaemon) {
    for (const std::string& entry : ARun.LogEntries())
        EXPECT_EQ(entry.find(ADaemon.Password()), std::string::npos) << entry;
}

TEST(WindowTlsOnDaemon, RequiredWithAPinUploadsOverTlsInBothModes) {
    TTlsCertificate certificate;
    TFtpDaemon daemon(certificate.DaemonOptions(3));  // data connections only with TLS
    auto account = DaemonAccount(daemon);
    account["MORVA_FTP_TLS"] = "required";
    account["MORVA_FTP_FINGERPRINT"] = "sha256:" + certificate.Fingerprint();
    TEnvironmentOverride environment(account);
    for (bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        TWindowRun run;
        run.Window->ChkBxConexaoPassiva->setChecked(passive);
        const std::string content = Payload(700 * 1024 + 5, passive ? 2 : 1);
        const std::string name = std::string(passive ? "passive" : "active") + " tls.bin";
        TLocalFile file(name, content);
        run.Upload(file.Path());
        EXPECT_EQ(run.Boxes, std::vector<std::string>{SuccessBox});
        EXPECT_TRUE(daemon.FileOnServer("/httpdocs/" + name) == content);
        // The dialogue is logged in plain text above the TLS layer, masked as ever.
        EXPECT_EQ(run.LogCount("->> AUTH TLS"), 1);
        EXPECT_TRUE(run.LogHasPrefix("TLS established (TLSv1.3, "));
        EXPECT_EQ(run.LogCount("->> USER Ok"), 1);
        EXPECT_EQ(run.LogCount("->> PASS Ok"), 1);
        EXPECT_EQ(run.LogCount("->> PROT P"), 1);
        ExpectPasswordNeverShown(run, daemon);
        EXPECT_FALSE(run.Application.Terminated());
    }
}

// "Abortar" during a TLS upload that the daemon slows down, so that the abort comes while a
// send waits for room: ABOR on the protected control connection, the aborted box, and the
// next upload on the same session works.
TEST(WindowTlsOnDaemon, AbortOverTlsAndTheNextUploadWorks) {
    TTlsCertificate certificate;
    std::vector<std::string> options = certificate.DaemonOptions(3);
    options.insert(options.end(), {"-T", "2048"});  // 2 MiB/s
    TFtpDaemon daemon(options);
    auto account = DaemonAccount(daemon);
    account["MORVA_FTP_TLS"] = "required";
    account["MORVA_FTP_FINGERPRINT"] = "sha256:" + certificate.Fingerprint();
    TEnvironmentOverride environment(account);
    const std::size_t largeSize = 16 * 1024 * 1024;
    TLocalFile large("large.bin", Payload(largeSize, 5));
    TLocalFile small("small.bin", Payload(70000, 6));
    for (bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        TWindowRun run;
        run.Window->ChkBxConexaoPassiva->setChecked(passive);
        WhenTheBarMoves(run, [&] { run.Window->AbortButton->click(); });
        run.Upload(large.Path());
        EXPECT_EQ(run.Boxes, std::vector<std::string>{AbortedBox + IncompleteCopyLine("large.bin")});
        EXPECT_GE(run.LogCount("->> ABOR"), 1);
        const std::optional<std::string> partial = daemon.FileOnServer("/httpdocs/large.bin");
        EXPECT_TRUE(!partial || partial->size() < largeSize);

        QObject::disconnect(run.Window->ProgressBar1, &QProgressBar::valueChanged, nullptr, nullptr);
        run.Upload(small.Path());
        EXPECT_EQ(run.Boxes.back(), SuccessBox);
        EXPECT_TRUE(daemon.FileOnServer("/httpdocs/small.bin") == Payload(70000, 6));
        EXPECT_EQ(run.LogCount("->> USER Ok"), 1) << "the upload after the abort reconnected";
    }
}

TEST(WindowTlsOnDaemon, AWrongPinEndsTheConnectionBeforeTheLogin) {
    TTlsCertificate certificate;
    TTlsCertificate other;
    TFtpDaemon daemon(certificate.DaemonOptions(1));
    auto account = DaemonAccount(daemon);
    account["MORVA_FTP_TLS"] = "required";
    account["MORVA_FTP_FINGERPRINT"] = "sha256:" + other.Fingerprint();
    TEnvironmentOverride environment(account);
    TWindowRun run;
    TLocalFile file("never.bin", "never sent");
    TDialogDriver driver;  // the warning about the changed certificate, closed
    driver.When("CertificateDialog", [](QDialog& ADialog) { Click(ADialog, "BtnCancel"); });
    run.Upload(file.Path());
    EXPECT_EQ(driver.Answered, 1);
    EXPECT_EQ(run.Boxes, std::vector<std::string>{ConnectionFailedBox});
    EXPECT_TRUE(run.LogHasPrefix("The server's certificate was rejected: it is not the pinned certificate sha256:" +
                                 other.Fingerprint() + ". Its fingerprint is sha256:" + certificate.Fingerprint()));
    EXPECT_EQ(run.LogCount("->> USER Ok"), 0);
    EXPECT_EQ(run.LogCount("->> PASS Ok"), 0);
    EXPECT_FALSE(daemon.FileOnServer("/httpdocs/never.bin").has_value());
}

TEST(WindowTlsOnDaemon, AutoAgainstAPlainServerUploadsInPlainAndSaysSo) {
    TFtpDaemon daemon;
    auto account = DaemonAccount(daemon);
    account["MORVA_FTP_TLS"] = "auto";
    TEnvironmentOverride environment(account);
    TWindowRun run;
    const std::string content = Payload(100 * 1024, 3);
    TLocalFile file("plain.bin", content);
    run.Upload(file.Path());
    EXPECT_EQ(run.Boxes, std::vector<std::string>{SuccessBox});
    EXPECT_TRUE(daemon.FileOnServer("/httpdocs/plain.bin") == content);
    EXPECT_EQ(run.LogCount("The server refused TLS: going on without encryption"), 1);
    EXPECT_EQ(run.LogCount("->> PROT P"), 0);
}

}  // namespace
}  // namespace morva::test
