/*
 * Sends a notification over D-Bus and picks its words from the result of an upload or a job. The
 * two text functions return no value when there is nothing to tell, so their result has to be
 * checked before it goes to NotifyDesktop as a body. For a job of plain files, JobEndNoticeText
 * reuses the wording of UploadEndNoticeText for the last upload and adds the tally.
 */
#include "app/desktop_notification.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

#include "app/qt_text.h"
#include "transfer/publish_texts.h"

namespace morva {

// True means only that the message was queued on the bus; an error reply from the service goes
// unnoticed.
bool NotifyDesktop(const std::string& ASummary, const std::string& ABody) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                       "org.freedesktop.Notifications", "Notify");
    // The service shows the body as markup where it can: it goes escaped.
    const QVariantMap hints = {{"desktop-entry", QString("morva-ftp")}};
    // Order and types must match the signature of Notify: 0u stays unsigned and replaces no
    // earlier notification, and -1 leaves the display time to the service.
    call << QString("MORVA FTP") << 0u << QString("morva-ftp") << QtText(ASummary)
         << QtText(ABody).toHtmlEscaped() << QStringList() << hints << -1;
    // The answer (the notification's number) is of no use: it is not waited for.
    return bus.send(call);
}

std::optional<std::string> UploadEndNoticeText(const TUploadResult& AResult) {
    switch (AResult.Outcome) {
        case uoSent:
            return FilesSentText(1);
        case uoAborted:
            return "Transferência abortada.";
        case uoFailed:
            return "Falha ao enviar \"" + AResult.LocalPath + "\".";
        case uoStopped:
            break;
    }
    return std::nullopt;
}

std::optional<std::string> JobEndNoticeText(const TJobResult& AResult) {
    if (AResult.FolderJob) {
        switch (AResult.End) {
            case jeDone:
            case jeIncomplete:
            case jePlanAborted:
                return PublishResultText(AResult.Published);
            case jePlanFailed:
                return "Falha ao publicar a pasta \"" + AResult.Folder + "\".";
            case jeConfiguration:
                return AResult.Text;
            case jeNoFolder:
            case jeStopped:
            case jeNoSession:
                return std::nullopt;
        }
        return std::nullopt;
    }
    const TQueueResult& run = AResult.Files;
    // A run that completed with no files at all tells nothing.
    if (run.Complete()) return run.Total > 0 ? std::optional<std::string>(FilesSentText(run.Sent)) : std::nullopt;
    if (!run.Failed.empty())
        return "Nem todos os arquivos foram enviados.\n" + FilesTallyText(run.Sent, run.Total);
    if (!run.Last) return std::nullopt;
    const std::optional<std::string> last = UploadEndNoticeText(*run.Last);
    if (!last || run.Last->Outcome == uoSent) return std::nullopt;
    // Aborted after 1 of 3 files, the text is the abort line followed by FilesTallyText(1, 3);
    // with a single file the tally would add nothing.
    return run.Total == 1 ? *last : *last + "\n" + FilesTallyText(run.Sent, run.Total);
}

}  // namespace morva
