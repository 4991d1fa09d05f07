// A job runner over an uploader on the real daemon's account, for the transfer layer's tests,
// with what it reports kept.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/ftp_daemon.h"
#include "transfer/job_runner.h"
#include "transfer/upload_run.h"

namespace morva::test {

// Session 1 on the daemon's account and a runner over it, with what it reports.
struct TRunnerRun {
    TUploadRun Run;
    TJobRunner Runner{*Run.Uploader};
    TFtpConfiguration Configuration;
    bool ConfigurationReadable = true;
    std::vector<TJobResult> Ended;
    std::vector<TJobPhase> Phases;
    std::vector<std::string> Lines;
    std::vector<std::pair<int, std::int64_t>> Started;  // files and bytes of each job
    std::int64_t BytesDone = 0;                         // the last OnJobFileDone's

    TRunnerRun(const TFtpDaemon& ADaemon, int AConnections)
        : TRunnerRun(ADaemon.Host(), ADaemon.Port(), ADaemon.User(), ADaemon.Password(), AConnections) {}
    // On any server's account.
    TRunnerRun(const std::string& AHost, int APort, const std::string& AUser, const std::string& APassword,
               int AConnections)
        : Run(APort, true) {
        Run.Configuration.FtpServerHost = AHost;
        Run.Configuration.FtpUserName = AUser;
        Run.Configuration.FtpPassword = APassword;
        Configuration = Run.Configuration;
        Configuration.Connections = AConnections;
        Runner.OnSettings = [this](TJobRunner*) {
            TJobSettings settings;
            if (ConfigurationReadable)
                settings.Configuration = Configuration;
            else
                settings.Problem = "A configuração não pode ser lida.";
            settings.Sessions = {8192, 4096, 0, std::string()};
            return settings;
        };
        Runner.OnJobEnded = [this](TJobRunner*, const TJobResult& AResult) { Ended.push_back(AResult); };
        Runner.OnPhase = [this](TJobRunner*, TJobPhase APhase) { Phases.push_back(APhase); };
        Runner.OnLog = [this](TJobRunner*, const std::string& ALine) { Lines.push_back(ALine); };
        Runner.OnJobStarted = [this](TJobRunner*, int AFiles, std::int64_t ABytes) {
            Started.emplace_back(AFiles, ABytes);
        };
        Runner.OnJobFileDone = [this](TJobRunner*, std::int64_t ABytes) { BytesDone = ABytes; };
    }
};

}  // namespace morva::test
