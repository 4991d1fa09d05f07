// The application object on Qt: the network layers' message pump processes Qt's pending
// events, termination ends Qt's event loop, message boxes and the default error display
// are Qt message boxes. Handlers that Qt calls run through HandleEvent, so that no
// exception ever reaches Qt. Qt's own texts (standard buttons, the file dialog) are in
// Brazilian Portuguese, as the program's are, whatever the system's locale.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/application.h"

class QObject;
class QTranslator;

namespace morva {

class TQtApplication : public TApplication {
public:
    // Becomes the process's application object until destroyed. Needs a QApplication.
    // Installs Qt's Portuguese translation when the system has it (Debian's
    // qt6-translations-l10n); without it Qt's texts stay English.
    explicit TQtApplication(std::string ATitle);
    ~TQtApplication() override;
    TQtApplication(const TQtApplication&) = delete;
    TQtApplication& operator=(const TQtApplication&) = delete;

    // The caption of the default error display.
    const std::string& Title() const { return FTitle; }

    bool HasPendingMessage() override;
    // The event loop ends when control next returns to it.
    void Terminate() override;
    bool Terminated() const override { return FTerminated; }
    void MessageBox(const std::string& AText, const std::string& ACaption, TMessageBoxIcon AIcon) override;
    // A question with the buttons "Sim" and "Não"; true for "Sim".
    bool Question(const std::string& AText, const std::string& ACaption);
    // A message box with the error icon, the title as caption and the error's message.
    void ShowException(const std::exception& AError) override;
    // A single-shot QTimer; the call runs through HandleEvent.
    void CallLater(int AMs, std::function<void()> ACall) override;

    // Runs a handler for Qt. An error it raises while a network call pumps is carried into
    // that call; at the top level it goes to the default error display.
    void HandleEvent(const std::function<void()>& AHandler) noexcept;

    // When set, message boxes go here instead of to the screen (tests answer them).
    std::function<void(const std::string& AText, const std::string& ACaption, TMessageBoxIcon AIcon)> OnMessageBox;
    // When set, questions go here instead of to the screen; its result is the answer.
    std::function<bool(const std::string& AText, const std::string& ACaption)> OnQuestion;

protected:
    void DoProcessMessages() override;
    void DoProcessOneMessage() override;

private:
    std::string FTitle;
    TApplication* FPrevious;
    std::unique_ptr<QObject> FTimers;  // the context of CallLater's timers: they go with it
    std::unique_ptr<QTranslator> FQtTranslation;  // installed while it lives, when it loaded
    int FPumpDepth = 0;
    bool FTerminated = false;
    std::chrono::steady_clock::time_point FLastPoll{};  // when the pump last asked the system
};

// The application object as TQtApplication, or none.
TQtApplication* QtApplication();

}  // namespace morva
