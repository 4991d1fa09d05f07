// Shared pieces of the window's tests against the scripted FTP peer: the account that
// points the window at the peer, the session's script, and an action repeated from the
// message pump until it has run.
#pragma once

#include <QObject>
#include <QTimer>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/ftp_script.h"

namespace morva::test {

// The window's configuration from the environment only: user "morvauser", password
// "secret" unless given.
inline std::map<std::string, std::optional<std::string>> Account(const std::string& AHost, int APort,
                                                                 const std::optional<std::string>& AProxyType,
                                                                 const std::optional<std::string>& AVerify = std::nullopt,
                                                                 const std::string& APassword = "secret") {
    return {{"MORVA_FTP_CONFIG", "/nonexistent/morva-ftp.conf"},
            {"MORVA_FTP_HOST", AHost},
            {"MORVA_FTP_PORT", std::to_string(APort)},
            {"MORVA_FTP_USER", "morvauser"},
            {"MORVA_FTP_PASSWORD", APassword},
            {"MORVA_FTP_REMOTE_DIR", std::nullopt},
            {"MORVA_FTP_PROXY_TYPE", AProxyType},
            {"MORVA_FTP_VERIFY", AVerify},
            {"MORVA_FTP_RESUME", std::nullopt}};
}

// Repeats AAction from the message pump until it returns true.
inline void WhenReady(QObject* AContext, std::function<bool()> AAction) {
    auto* timer = new QTimer(AContext);
    QObject::connect(timer, &QTimer::timeout, AContext, [timer, AAction] {
        if (AAction()) timer->stop();
    });
    timer->start(10);
}

}  // namespace morva::test
