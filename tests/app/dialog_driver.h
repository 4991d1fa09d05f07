// Answers the window's modal dialogs from the test: the next dialog of a given name that
// comes up is handed to an action (which fills it in, looks at it, clicks a button), while
// the code that opened it waits in its exec() as it would for a user.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

namespace morva::test {

// Runs AAction once on the next modal dialog whose object name is AName (any name when
// empty); counts the dialogs it answered in Answered.
class TDialogDriver {
public:
    // A run that ended the application (QCoreApplication::exit) leaves the quit pending, and
    // every modal dialog of a later window of this process would return at once: an
    // application loop started and left clears it.
    TDialogDriver() {
        QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
    }
    void When(const std::string& AName, std::function<void(QDialog&)> AAction) {
        auto pending = std::make_shared<bool>(true);
        FPending = pending;
        Poll(AName, std::move(AAction), pending);
    }
    // No dialog is expected: one that comes up is closed and counted.
    void RefuseAll() { When("", [](QDialog& ADialog) { ADialog.reject(); }); }
    bool Waiting() const { return FPending && *FPending; }
    void Stop() {
        if (FPending) *FPending = false;
    }
    ~TDialogDriver() { Stop(); }

    int Answered = 0;
    std::vector<std::string> Names;

private:
    void Poll(const std::string& AName, std::function<void(QDialog&)> AAction, std::shared_ptr<bool> APending) {
        QTimer::singleShot(10, [this, AName, AAction, APending] {
            if (!*APending) return;
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (dialog && dialog->isVisible() && (AName.empty() || dialog->objectName().toStdString() == AName)) {
                *APending = false;
                ++Answered;
                Names.push_back(dialog->objectName().toStdString());
                AAction(*dialog);
                return;
            }
            Poll(AName, AAction, APending);
        });
    }
    std::shared_ptr<bool> FPending;
};

inline void Click(QDialog& ADialog, const char* AButton) {
    auto* button = ADialog.findChild<QPushButton*>(AButton);
    if (button) button->click();
}

// Saves a picture of the dialog when MORVA_SCREENSHOTS names a folder (for looking at it).
inline void Screenshot(QWidget& AWidget, const std::string& AName) {
    const QByteArray folder = qgetenv("MORVA_SCREENSHOTS");
    if (folder.isEmpty()) return;
    AWidget.grab().save(QString::fromLocal8Bit(folder) + "/" + QString::fromStdString(AName) + ".png");
}

}  // namespace morva::test
