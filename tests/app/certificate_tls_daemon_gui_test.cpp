// Trust on first use through the window, against the real daemon serving TLS with a
// self-signed certificate: "Certificado desconhecido" comes before any USER or PASS;
// "Confiar sempre" saves the certificate's fingerprint as the pin and the next run asks
// nothing; "Só desta vez" trusts it for the run only; "Cancelar" is the connection failure;
// a pinned certificate that changed is refused with both fingerprints shown.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QThread>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dialog_driver.h"
#include "app/window_fixture.h"
#include "fixtures/ftp_daemon.h"
#include "fixtures/temp_file.h"
#include "fixtures/tls_certificate.h"

namespace morva::test {
namespace {

// The texts of the dialog's labels, fingerprints on one line.
std::string DialogText(const QDialog& ADialog) {
    std::string text;
    for (const QLabel* label : ADialog.findChildren<QLabel*>()) {
        std::string line = label->text().toStdString();
        for (char& c : line)
            if (c == '\n') c = ':';
        text += line + "\n";
    }
    return text;
}

// What the dialog showed, and what the server had been sent by then.
struct TSeen {
    std::string Title;
    std::string Text;
    bool TrustOffered = false;
    std::vector<std::string> LogBefore;
};

// The daemon's account over TLS required, with the configuration file in AHome.
std::map<std::string, std::optional<std::string>> TlsAccount(const TFtpDaemon& ADaemon, const TTempFolder& AHome) {
    auto account = DaemonAccount(ADaemon);
    account["MORVA_FTP_CONFIG"] = AHome.Path() + "/morva-ftp.conf";
    account["MORVA_FTP_TLS"] = "required";
    account["MORVA_FTP_FINGERPRINT"] = std::nullopt;
    account["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/morva-test-bus";
    return account;
}

// Answers the next certificate dialog with AButton, noting what it showed.
void Answer(TDialogDriver& ADriver, TWindowRun& ARun, TSeen& ASeen, const char* AButton, const char* AShot = nullptr) {
    ADriver.When("CertificateDialog", [&ARun, &ASeen, AButton, AShot](QDialog& ADialog) {
        ASeen.Title = ADialog.windowTitle().toStdString();
        ASeen.Text = DialogText(ADialog);
        ASeen.TrustOffered = ADialog.findChild<QPushButton*>("BtnTrustAlways") != nullptr;
        ASeen.LogBefore = ARun.LogEntries();
        if (AShot) Screenshot(ADialog, AShot);
        Click(ADialog, AButton);
    });
}

bool Sent(const std::vector<std::string>& ALog, const std::string& APrefix) {
    for (const std::string& entry : ALog)
        if (entry.rfind(APrefix, 0) == 0) return true;
    return false;
}

TEST(WindowCertificateTrust, TrustAlwaysSavesThePinAndTheNextRunAsksNothing) {
    TTlsCertificate certificate;
    TFtpDaemon daemon(certificate.DaemonOptions(3));
    TTempFolder home;
    TEnvironmentOverride environment(TlsAccount(daemon, home));
    TLocalFile file("tofu.txt", "trusted once and for all");
    {
        TWindowRun run;
        TDialogDriver driver;
        TSeen seen;
        Answer(driver, run, seen, "BtnTrustAlways", "certificate-dialog");
        run.Upload(file.Path());
        EXPECT_EQ(driver.Answered, 1);
        EXPECT_EQ(seen.Title, "Certificado desconhecido");
        EXPECT_TRUE(seen.TrustOffered);
        for (const std::string& part : {std::string("127.0.0.1"), std::string("CN=localhost"), certificate.Fingerprint(),
                                        std::string(" UTC")})
            EXPECT_NE(seen.Text.find(part), std::string::npos) << part << "\n" << seen.Text;
        EXPECT_TRUE(Sent(seen.LogBefore, "->> AUTH TLS"));
        EXPECT_FALSE(Sent(seen.LogBefore, "->> USER"));
        EXPECT_FALSE(Sent(seen.LogBefore, "->> PASS"));
        EXPECT_EQ(run.Boxes, std::vector<std::string>{SuccessBox});
    }
    EXPECT_EQ(daemon.FileOnServer("/httpdocs/tofu.txt"), std::optional<std::string>("trusted once and for all"));
    const std::string saved = FileContent(home.Path() + "/morva-ftp.conf");
    EXPECT_NE(saved.find("fingerprint=sha256:" + certificate.Fingerprint()), std::string::npos) << saved;
    EXPECT_EQ(saved.find(daemon.Password()), std::string::npos) << saved;

    TWindowRun next;
    TDialogDriver driver;
    driver.RefuseAll();
    next.Upload(file.Path());
    EXPECT_EQ(driver.Answered, 0);
    EXPECT_EQ(next.Boxes, std::vector<std::string>{SuccessBox});
}

// "Só desta vez" trusts the certificate for the run, reconnections included, and saves
// nothing; "Cancelar" ends as any failed connection.
TEST(WindowCertificateTrust, OnceForTheRunAndCancel) {
    TTlsCertificate certificate;
    TFtpDaemon daemon(certificate.DaemonOptions(3));
    TTempFolder home;
    TEnvironmentOverride environment(TlsAccount(daemon, home));
    TLocalFile file("once.txt", "once");
    {
        TWindowRun run;
        TDialogDriver driver;
        TSeen seen;
        Answer(driver, run, seen, "BtnTrustOnce");
        run.Upload(file.Path());
        EXPECT_EQ(run.Boxes, std::vector<std::string>{SuccessBox});
        run.Window->IdFTPMorva->CloseConnection();
        driver.RefuseAll();
        run.Upload(file.Path());
        EXPECT_EQ(driver.Answered, 1);
        EXPECT_EQ(run.Boxes.back(), SuccessBox);
    }
    EXPECT_FALSE(std::filesystem::exists(home.Path() + "/morva-ftp.conf"));

    TWindowRun run;
    TDialogDriver driver;
    TSeen seen;
    Answer(driver, run, seen, "BtnCancel");
    run.Upload(file.Path());
    EXPECT_EQ(driver.Answered, 1);
    EXPECT_EQ(run.Boxes, std::vector<std::string>{ConnectionFailedBox});
    EXPECT_TRUE(run.Application.Terminated());
    EXPECT_FALSE(Sent(run.LogEntries(), "->> USER"));
}

// "Só desta vez" covers the further sessions of a queue too: they take the certificate
// without a question and take no other, and every file arrives.
TEST(WindowCertificateTrust, OnceForTheRunCoversTheQueuesFurtherSessions) {
    TTlsCertificate certificate;
    std::vector<std::string> options = certificate.DaemonOptions(3);
    options.insert(options.end(), {"-T", "2048"});  // 2 MiB/s per session: the files are shared out
    TFtpDaemon daemon(options);
    TTempFolder home;
    TEnvironmentOverride environment(TlsAccount(daemon, home));
    TEnvironmentOverride sessions{{{"MORVA_FTP_CONNECTIONS", "3"}}};
    std::vector<std::unique_ptr<TLocalFile>> files;
    QStringList paths;
    for (int i = 0; i < 6; ++i) {
        files.push_back(std::make_unique<TLocalFile>("tls" + std::to_string(i) + ".txt", std::string(200000, 'a' + i)));
        paths << QString::fromStdString(files.back()->Path());
    }
    TWindowRun run;
    TDialogDriver driver;
    TSeen seen;
    Answer(driver, run, seen, "BtnTrustOnce");
    run.Window->UploadFiles(paths);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((run.Boxes.empty() || run.Window->Busy()) && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    EXPECT_EQ(driver.Answered, 1);
    EXPECT_EQ(run.Boxes, std::vector<std::string>{"MORVA FTP: 6 arquivos transmitidos com sucesso!"});
    const std::vector<std::string> log = run.LogEntries();
    EXPECT_TRUE(Sent(log, "[2] ->> STOR ") || Sent(log, "[3] ->> STOR "));
    for (const std::string& entry : log)
        EXPECT_EQ(entry.find("não aceitou mais uma conexão"), std::string::npos) << entry;
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(daemon.FileOnServer("/httpdocs/tls" + std::to_string(i) + ".txt") == std::string(200000, 'a' + i));
}

// A certificate for another host says so in the question.
TEST(WindowCertificateTrust, ACertificateOfAnotherHostSaysSo) {
    TTlsCertificate certificate("DNS:elsewhere.example");
    TFtpDaemon daemon(certificate.DaemonOptions(3));
    TTempFolder home;
    TEnvironmentOverride environment(TlsAccount(daemon, home));
    TWindowRun run;
    TDialogDriver driver;
    TSeen seen;
    Answer(driver, run, seen, "BtnCancel", "certificate-other-host-dialog");
    run.Upload("/etc/hostname");
    EXPECT_EQ(driver.Answered, 1);
    EXPECT_TRUE(seen.TrustOffered);
    EXPECT_NE(seen.Text.find("Este certificado não é do servidor 127.0.0.1."), std::string::npos) << seen.Text;
    EXPECT_EQ(seen.Text.find("fora do prazo"), std::string::npos) << seen.Text;
    EXPECT_EQ(run.Boxes, std::vector<std::string>{ConnectionFailedBox});
}

// A pin of another certificate: a warning with both fingerprints, no way to trust it, and
// the connection refused before the login.
TEST(WindowCertificateTrust, AChangedCertificateIsRefusedNamingBoth) {
    TTlsCertificate certificate;
    TTlsCertificate pinned;
    TFtpDaemon daemon(certificate.DaemonOptions(3));
    TTempFolder home;
    auto account = TlsAccount(daemon, home);
    account["MORVA_FTP_FINGERPRINT"] = pinned.Fingerprint();  // as openssl prints it
    TEnvironmentOverride environment(account);
    TWindowRun run;
    TDialogDriver driver;
    TSeen seen;
    Answer(driver, run, seen, "BtnCancel", "certificate-changed-dialog");
    run.Upload("/etc/hostname");
    EXPECT_EQ(driver.Answered, 1);
    EXPECT_EQ(seen.Title, "Certificado alterado");
    EXPECT_FALSE(seen.TrustOffered);
    EXPECT_NE(seen.Text.find(pinned.Fingerprint()), std::string::npos) << seen.Text;
    EXPECT_NE(seen.Text.find(certificate.Fingerprint()), std::string::npos) << seen.Text;
    EXPECT_EQ(run.Boxes, std::vector<std::string>{ConnectionFailedBox});
    EXPECT_FALSE(Sent(run.LogEntries(), "->> USER"));
    EXPECT_TRUE(run.LogHasPrefix("The server's certificate was rejected: it is not the pinned certificate sha256:" +
                                 pinned.Fingerprint() + ". Its fingerprint is sha256:" + certificate.Fingerprint()));
}

}  // namespace
}  // namespace morva::test
