#include "app/qt_application.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>

#include <utility>

#include "app/qt_text.h"

namespace morva {

namespace {

constexpr std::chrono::milliseconds PollInterval{2};

// The depth of nested pumps while a block runs.
class TPumpScope {
public:
    explicit TPumpScope(int& ADepth) : FDepth(ADepth) { ++FDepth; }
    ~TPumpScope() { --FDepth; }
    TPumpScope(const TPumpScope&) = delete;
    TPumpScope& operator=(const TPumpScope&) = delete;

private:
    int& FDepth;
};

}  // namespace

TQtApplication* QtApplication() { return dynamic_cast<TQtApplication*>(Application()); }

TQtApplication::TQtApplication(std::string ATitle)
    : FTitle(std::move(ATitle)),
      FPrevious(Application()),
      FTimers(std::make_unique<QObject>()),
      FQtTranslation(std::make_unique<QTranslator>()) {
    SetApplication(this);
    // The program speaks Portuguese whatever the locale, so Qt's "Cancel" must not stay English
    // next to its "Salvar". A missing file leaves Qt's own English texts.
    if (FQtTranslation->load(QStringLiteral("qtbase_pt_BR"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(FQtTranslation.get());
}

TQtApplication::~TQtApplication() { SetApplication(FPrevious); }

// Qt 6 cannot tell whether events wait; processing when none do returns at once.
bool TQtApplication::HasPendingMessage() { return true; }

void TQtApplication::DoProcessMessages() {
    TPumpScope scope(FPumpDepth);
    QCoreApplication::sendPostedEvents();
    // An upload pumps after every block, thousands of times a second. Events posted within
    // the program (repaints, queued calls) go out at every pump, at no cost when there are
    // none; asking the system for input and timers costs a system call and is done at most
    // once per PollInterval, still far below what a user can notice.
    const auto now = std::chrono::steady_clock::now();
    if (now - FLastPoll < PollInterval) return;
    FLastPoll = now;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TQtApplication::DoProcessOneMessage() {
    TPumpScope scope(FPumpDepth);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TQtApplication::Terminate() {
    FTerminated = true;
    QCoreApplication::exit(0);
}

void TQtApplication::MessageBox(const std::string& AText, const std::string& ACaption, TMessageBoxIcon AIcon) {
    if (OnMessageBox) {
        OnMessageBox(AText, ACaption, AIcon);
        return;
    }
    // A lone CR separates lines as well.
    QString text = QtText(AText);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    const QMessageBox::Icon icon = AIcon == mbError     ? QMessageBox::Critical
                                   : AIcon == mbWarning ? QMessageBox::Warning
                                                        : QMessageBox::Information;
    QMessageBox box(icon, QtText(ACaption), text, QMessageBox::Ok,
                    QApplication::activeWindow());
    box.exec();
}

bool TQtApplication::Question(const std::string& AText, const std::string& ACaption) {
    if (OnQuestion) return OnQuestion(AText, ACaption);
    QMessageBox box(QMessageBox::Question, QtText(ACaption), QtText(AText), QMessageBox::NoButton,
                    QApplication::activeWindow());
    QPushButton* yes = box.addButton(QString::fromUtf8("Sim"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QString::fromUtf8("Não"), QMessageBox::NoRole);
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}

void TQtApplication::ShowException(const std::exception& AError) { MessageBox(AError.what(), FTitle, mbError); }

void TQtApplication::CallLater(int AMs, std::function<void()> ACall) {
    QTimer::singleShot(AMs, FTimers.get(), [this, ACall = std::move(ACall)] { HandleEvent(ACall); });
}

void TQtApplication::HandleEvent(const std::function<void()>& AHandler) noexcept {
    try {
        try {
            AHandler();
        } catch (...) {
            if (FPumpDepth > 0) {
                CarryException(std::current_exception());
                return;
            }
            throw;
        }
    } catch (const std::exception& error) {
        try {
            ShowException(error);
        } catch (...) {
            // nothing more can be shown
        }
    } catch (...) {
        try {
            MessageBox("Erro desconhecido.", FTitle, mbError);
        } catch (...) {
        }
    }
}

}  // namespace morva
