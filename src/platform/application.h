// The application object as the network layers see it: the desktop's message loop,
// message boxes and default error display. The window layer installs the real one
// (on Qt); tests install a recording fake. With none installed, pumping does nothing.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace morva {

enum TMessageBoxIcon { mbInformation, mbWarning, mbError };

class TApplication {
public:
    virtual ~TApplication() = default;

    // Processes every pending window message. An exception that a handler raised inside
    // is carried out and rethrown here, into the network call that pumped.
    void ProcessMessages();
    // Processes at most one pending message; returns at once when none is pending.
    void ProcessOneMessage();

    virtual bool HasPendingMessage() = 0;
    virtual void Terminate() = 0;
    virtual bool Terminated() const = 0;
    virtual void MessageBox(const std::string& AText, const std::string& ACaption,
                            TMessageBoxIcon AIcon) = 0;
    // The default display of an error that escaped a window handler.
    virtual void ShowException(const std::exception& AError) = 0;
    // Runs ACall once from the message loop (or from a pump) about AMs milliseconds from
    // now, as a window handler runs: an error it raises inside a pump is carried into the
    // network call that pumped. Calls not yet run when the object goes are dropped.
    virtual void CallLater(int AMs, std::function<void()> ACall) = 0;

    // Handlers that run inside a pump catch at their boundary and park the error here.
    void CarryException(std::exception_ptr AError);
    void RethrowCarried();

protected:
    virtual void DoProcessMessages() = 0;
    virtual void DoProcessOneMessage() = 0;

private:
    std::exception_ptr FCarried;
};

// The process's application object, or none.
TApplication* Application();
void SetApplication(TApplication* AApplication);

}  // namespace morva
