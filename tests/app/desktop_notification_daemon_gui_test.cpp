// The desktop notification at a job's end, against a real daemon and a notification service of
// the test's own on a private session bus: sent when the job ran long enough and no window of
// the program is active, with what the job's box says; not sent otherwise.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QPushButton>
#include <QVariantMap>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/window_drop.h"
#include "app/window_fixture.h"
#include "fixtures/ftp_daemon.h"
#include "fixtures/secret_service.h"
#include "fixtures/temp_file.h"

namespace morva::test {
namespace {

struct TNotice {
    std::string AppName;
    std::string Summary;
    std::string Body;
    std::string DesktopEntry;
};

// org.freedesktop.Notifications on its own connection to the bus: what it is sent, answered
// as a desktop's service answers.
class TFakeNotifications : public QDBusVirtualObject {
public:
    explicit TFakeNotifications(const std::string& AAddress)
        : FBus(QDBusConnection::connectToBus(QString::fromStdString(AAddress), "fake-notifications")) {
        if (!FBus.isConnected() || !FBus.registerService("org.freedesktop.Notifications") ||
            !FBus.registerVirtualObject("/org/freedesktop/Notifications", this))
            throw std::runtime_error("the fake notification service did not come up");
    }
    ~TFakeNotifications() override {
        FBus.unregisterObject("/org/freedesktop/Notifications");
        FBus.unregisterService("org.freedesktop.Notifications");
        QDBusConnection::disconnectFromBus("fake-notifications");
    }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& AMessage, const QDBusConnection& AConnection) override {
        if (AMessage.member() != "Notify" || AMessage.arguments().size() != 8) return false;
        const QList<QVariant> arguments = AMessage.arguments();
        TNotice notice{arguments[0].toString().toStdString(), arguments[3].toString().toStdString(),
                       arguments[4].toString().toStdString(),
                       qdbus_cast<QVariantMap>(arguments[6]).value("desktop-entry").toString().toStdString()};
        {
            const std::lock_guard<std::mutex> lock(FLock);
            FNotices.push_back(notice);
        }
        AConnection.send(AMessage.createReply(QVariant::fromValue(1u)));
        return true;
    }

    // The notices so far, once there are at least ACount (a hang guard of 5 s).
    std::vector<TNotice> Notices(std::size_t ACount) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 5000) {
            {
                const std::lock_guard<std::mutex> lock(FLock);
                if (FNotices.size() >= ACount) return FNotices;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        const std::lock_guard<std::mutex> lock(FLock);
        return FNotices;
    }

private:
    QDBusConnection FBus;
    std::mutex FLock;
    std::vector<TNotice> FNotices;
};

class Notification : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TSecretService::MissingTools().empty()) GTEST_SKIP() << TSecretService::MissingTools();
        // The program's session bus is the private one from its first use on.
        Bus = TSecretService::Shared();
        QtInstance();
        Service.emplace(Bus->Address());
    }

    TSecretService* Bus = nullptr;
    std::optional<TFakeNotifications> Service;
    TFtpDaemon Daemon;
    TEnvironmentOverride Account{DaemonAccount(Daemon)};
};

// Each end in turn, in one run: a notice for each that is due, none for the others (a notice
// sent when none was due would come before the next one that is).
TEST_F(Notification, SentWhenALongJobEndsWhileNoWindowIsActive) {
    TWindowRun run;
    TLocalFile file("aviso.txt", "fim do envio");
    TLocalFile other("outro.txt", "mais um");
    struct Case {
        const char* Name;
        bool Active;
        int AfterMs;
        std::function<void()> Job;
        std::optional<std::string> Body;  // none: no notice
    };
    auto upload = [&] { run.Upload(file.Path()); };
    auto queue = [&] {
        run.Window->UploadFiles({QString::fromStdString(file.Path()), QString::fromStdString(other.Path())});
        const std::size_t boxes = run.Boxes.size();
        RunUntil([&] { return run.Boxes.size() > boxes && !run.Window->Busy(); });
    };
    const std::vector<Case> cases = {
        {"active window", true, 0, upload, std::nullopt},
        {"upload while inactive", false, 0, upload, "Arquivo transmitido com sucesso!"},
        {"a short upload", false, 60 * 60 * 1000, upload, std::nullopt},
        {"a queue while inactive", false, 0, queue, "2 arquivos transmitidos com sucesso!"},
        {"a queue in the active window", true, 0, queue, std::nullopt},
        {"a queue after another", false, 0, queue, "2 arquivos transmitidos com sucesso!"},
    };
    std::size_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        run.Window->SetNotifyAfterMs(c.AfterMs);
        if (c.Active) {
            QApplication::setActiveWindow(run.Window.get());
            ASSERT_EQ(QApplication::activeWindow(), run.Window.get());
        } else {
            QApplication::setActiveWindow(nullptr);
            ASSERT_EQ(QApplication::activeWindow(), nullptr);
        }
        const std::size_t boxes = run.Boxes.size();
        c.Job();
        ASSERT_EQ(run.Boxes.size(), boxes + 1) << "the job did not end";
        if (!c.Body) continue;
        EXPECT_EQ(run.Boxes.back(), "MORVA FTP: " + *c.Body);
        const std::vector<TNotice> notices = Service->Notices(++expected);
        ASSERT_EQ(notices.size(), expected);
        EXPECT_EQ(notices.back().Body, *c.Body);
        EXPECT_EQ(notices.back().Summary, "Transferência terminada");
        EXPECT_EQ(notices.back().AppName, "MORVA FTP");
        EXPECT_EQ(notices.back().DesktopEntry, "morva-ftp");
    }
}

}  // namespace
}  // namespace morva::test
