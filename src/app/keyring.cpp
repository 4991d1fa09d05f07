/*
 * Reads, stores and deletes passwords in the desktop's keyring, making QtKeychain's asynchronous
 * jobs look like plain calls. Read, Write and Remove take the same path: they ask Available first,
 * build a job for the service name and the key, and give it to Run, which waits for the end and
 * maps the error to a status. The three key builders give each kind of secret its own form of key.
 */
#include "app/keyring.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QEventLoop>

#include <qt6keychain/keychain.h>

#include "app/qt_text.h"

namespace morva {

namespace {

// Runs a job to its end and tells how it went.
TKeyringResult Run(QKeychain::Job& AJob) {
    // The job is on the caller's stack and Read still takes its text after the run, while a
    // QtKeychain job deletes itself at its end by default.
    AJob.setAutoDelete(false);
    QEventLoop loop;
    // Connected before the start so that the end cannot be missed, which would leave the loop
    // running for good. Other events are handled meanwhile, so the caller's code may be entered
    // again.
    QObject::connect(&AJob, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    AJob.start();
    loop.exec();
    TKeyringResult result;
    switch (AJob.error()) {
        case QKeychain::NoError:
            result.Status = ksDone;
            break;
        case QKeychain::EntryNotFound:
            result.Status = ksNotFound;
            break;
        case QKeychain::NoBackendAvailable:
        case QKeychain::NotImplemented:
            result.Status = ksNoService;
            break;
        // Any other error, such as the user denying access, counts as a refusal.
        default:
            result.Status = ksRefused;
            break;
    }
    result.Reason = StdText(AJob.errorString());
    return result;
}

// A locked keyring hides its entries: a lookup finds nothing rather than failing.
bool DefaultCollectionLocked() {
    QDBusInterface collection("org.freedesktop.secrets", "/org/freedesktop/secrets/aliases/default",
                              "org.freedesktop.Secret.Collection", QDBusConnection::sessionBus());
    // A collection that cannot be reached counts as not locked, so Read keeps its "not found".
    if (!collection.isValid()) return false;
    const QVariant locked = collection.property("Locked");
    return locked.isValid() && locked.toBool();
}

}  // namespace

std::string TKeyring::Key(const std::string& AUser, const std::string& AHost, int APort) {
    return AUser + "@" + AHost + ":" + std::to_string(APort);
}

std::string TKeyring::SocksKey(const std::string& AUser, const std::string& AHost, int APort) {
    const std::string host = AHost.find(':') != std::string::npos ? "[" + AHost + "]" : AHost;
    return "socks5://" + AUser + "@" + host + ":" + std::to_string(APort);
}

std::string TKeyring::KeyFileKey(const std::string& APath) { return "ssh-key:" + APath; }

bool TKeyring::Available() {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    const QStringList activatable = bus.interface()->activatableServiceNames().value();
    // A service that is not running but can be started on demand counts as available too.
    for (const char* name : {"org.freedesktop.secrets", "org.kde.kwalletd6", "org.kde.kwalletd5"})
        if (bus.interface()->isServiceRegistered(name).value() || activatable.contains(name)) return true;
    return false;
}

TKeyringResult TKeyring::Read(const std::string& AKey) {
    if (!Available()) return {ksNoService, {}, {}};
    QKeychain::ReadPasswordJob job(Service);
    job.setKey(QtText(AKey));
    TKeyringResult result = Run(job);
    if (result.Status == ksDone) result.Password = StdText(job.textData());
    // Without this, a saved password behind a locked keyring would look like one that was never
    // stored.
    if (result.Status == ksNotFound && DefaultCollectionLocked())
        result = {ksRefused, {}, "O chaveiro está bloqueado; desbloqueie-o e tente novamente."};
    return result;
}

TKeyringResult TKeyring::Write(const std::string& AKey, const std::string& APassword) {
    if (!Available()) return {ksNoService, {}, {}};
    QKeychain::WritePasswordJob job(Service);
    job.setKey(QtText(AKey));
    job.setTextData(QtText(APassword));
    return Run(job);
}

TKeyringResult TKeyring::Remove(const std::string& AKey) {
    if (!Available()) return {ksNoService, {}, {}};
    QKeychain::DeletePasswordJob job(Service);
    job.setKey(QtText(AKey));
    return Run(job);
}

// Meant for a failure: any status but ksNoService gets the "locked or refused" text, ksDone and
// ksNotFound included.
std::string KeyringFailureText(const TKeyringResult& AResult, const std::string& AKey) {
    if (AResult.Status == ksNoService)
        return "Não há chaveiro do sistema disponível nesta sessão (nenhum serviço Secret Service).";
    std::string text = "O chaveiro do sistema está bloqueado ou recusou o acesso à senha de " + AKey + ".";
    if (!AResult.Reason.empty()) text += "\n" + AResult.Reason;
    return text;
}

}  // namespace morva
