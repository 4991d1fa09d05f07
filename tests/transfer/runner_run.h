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

    TRunnerRun(const TFtpDaemon& ADaemon, int AConnections) : Run(ADaemon.Port(), true) {
        Run.Configuration.FtpServerHost = ADaemon.Host();
        Run.Configuration.FtpUserName = ADaemon.User();
        Run.Configuration.FtpPassword = ADaemon.Password();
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
