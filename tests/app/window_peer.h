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
            {"MORVA_FTP_VERIFY", AVerify}};
}

// The greeting, the given login commands (USER answered 331, PASS 230, others 200), the
// session's TYPE and SYST, and the change to /httpdocs.
inline Steps Session(const std::vector<std::string>& ALogin = {"USER morvauser", "PASS secret"}) {
    Steps steps = {Peer::Reply("220 ready")};
    for (const std::string& command : ALogin) {
        steps.push_back(Peer::Expect(command));
        const bool user = command.rfind("USER ", 0) == 0;
        const bool pass = command.rfind("PASS ", 0) == 0;
        steps.push_back(Peer::Reply(user ? "331 Password required" : pass ? "230 Logged in" : "200 OK"));
    }
    for (const auto& [command, reply] : std::vector<std::pair<std::string, std::string>>{
             {"TYPE I", "200 Binary"}, {"SYST", "215 UNIX"}, {"CWD /httpdocs", "250 CWD ok"}}) {
        steps.push_back(Peer::Expect(command));
        steps.push_back(Peer::Reply(reply));
    }
    return steps;
}

inline std::vector<std::string> SessionCommands(std::vector<std::string> ALogin) {
    ALogin.insert(ALogin.end(), {"TYPE I", "SYST", "CWD /httpdocs"});
    return ALogin;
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
