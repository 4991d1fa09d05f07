// Shared pieces of the transfer layer's tests: an uploader on an FTP component set up as the
// window sets up its own, on a recording application object that pumps and runs timers, with
// the lines sent on the control connection recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/ftp_daemon.h"
#include "fixtures/recording_application.h"
#include "ftp/ftp_client.h"
#include "net/observe/anti_freeze.h"
#include "net/observe/intercept.h"
#include "transfer/ftp_session.h"
#include "transfer/upload_pool.h"
#include "transfer/uploader.h"

namespace morva::test {

// How many of the CR LF ended lines of ASent start with APrefix.
inline int CountLines(const std::string& ASent, const std::string& APrefix) {
    int count = 0;
    for (std::size_t at = 0; at < ASent.size();) {
        std::size_t end = ASent.find("\r\n", at);
        if (end == std::string::npos) end = ASent.size();
        count += ASent.compare(at, APrefix.size(), APrefix) == 0;
        at = end + 2;
    }
    return count;
}

class TUploadRun {
public:
    // The account: user "morvauser", password "secret" on 127.0.0.1 unless changed.
    TUploadRun(int APort, bool APassive) {
        Configuration.FtpServerHost = "127.0.0.1";
        Configuration.Port = APort;
        Configuration.FtpUserName = "morvauser";
        Configuration.FtpPassword = "secret";
        Options.Passive = APassive;

        Pump.SetIdleTimeOut(50);
        Pump.SetOnlyWhenIdle(false);
        Ftp = TComponent::Create<TIdFTP>(&Owner);
        Ftp->SetRecvBufferSize(8192);
        Ftp->SetSendBufferSize(4096);
        Ftp->SetReadTimeout(0);
        Ftp->OnWork = [this](TComponent*, TWorkMode, std::int64_t ACount) {
            WorkCount = ACount;
            if (OnWork) OnWork(ACount);
        };
        Log = TComponent::Create<TIdLogEvent>(&Owner);
        Log->SetLogTime(false);
        Log->SetReplaceCRLF(false);
        Log->SetActive(true);
        Log->OnSent = [this](TComponent*, const std::string&, const std::string& AData) { Sent += AData; };
        Ftp->SetIntercept(Log);
        auto session = std::make_unique<TFtpSession>(*Ftp);
        Session = session.get();
        Uploader = std::make_unique<TUploader>(std::move(session));
        Uploader->OnConnectNeeded = [this](TUploader*) { Connect(); };
    }

    // False when the session could not be opened.
    bool Connect() {
        try {
            Uploader->Connect(Configuration, Options);
            return true;
        } catch (const std::exception& error) {
            ConnectErrors.push_back(error.what());
            return false;
        }
    }

    // Sends one file as a run of the queue: connecting first when the session is closed.
    TQueueResult UploadQueued(const std::string& APath) {
        Uploader->Add({APath});
        return Uploader->RunQueue();
    }

    // How many times the control connection carried a line starting with APrefix.
    int SentLines(const std::string& APrefix) const { return CountLines(Sent, APrefix); }

    // Session 1 on ADaemon's account, for APool, which opens up to AConnections sessions with
    // the window's socket settings and the default time limit.
    void SpreadOver(TUploadPool& APool, const TFtpDaemon& ADaemon, int AConnections) {
        Configuration.FtpServerHost = ADaemon.Host();
        Configuration.FtpUserName = ADaemon.User();
        Configuration.FtpPassword = ADaemon.Password();
        APool.SetConnections(AConnections);
        APool.SetSessionSettings({8192, 4096, TFtpConfiguration().TimeoutMs(), std::string()});
    }

    TRecordingApplication Application;
    TIdAntiFreeze Pump{nullptr};
    TComponent Owner{nullptr};  // owns the FTP and log components
    TFtpConfiguration Configuration;
    TConnectOptions Options;
    TIdFTP* Ftp = nullptr;
    TIdLogEvent* Log = nullptr;
    TFtpSession* Session = nullptr;       // the uploader's
    std::unique_ptr<TUploader> Uploader;  // goes before the components it works on
    std::string Sent;                     // every byte sent on the control connection
    std::vector<std::string> ConnectErrors;
    std::int64_t WorkCount = 0;           // the running total of the last work event
    std::function<void(std::int64_t ACount)> OnWork;
};

}  // namespace morva::test
