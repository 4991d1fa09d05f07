#include "transfer/uploader.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "common/exception.h"
#include "common/flag_scope.h"
#include "platform/application.h"

namespace morva {

namespace {

// The size of a local file; -1 when it cannot be read.
std::int64_t LocalFileSize(const std::string& APath) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(APath, error);
    return error ? -1 : static_cast<std::int64_t>(size);
}

std::string ErrorText(const std::exception_ptr& AError) {
    try {
        std::rethrow_exception(AError);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return std::string();
    }
}

}  // namespace

TUploader::TUploader(TIdFTP& AFtp) : FFtp(AFtp), FSelf(std::make_shared<TUploader*>(this)) {
    FFtp.OnStorePhase = [this](TComponent*, TIdFtpStorePhase APhase) { StorePhaseChanged(APhase); };
}

TUploader::~TUploader() { FFtp.OnStorePhase = nullptr; }

void TUploader::SetPhase(TTransferPhase AValue) {
    if (AValue == FPhase) return;
    FPhase = AValue;
    if (OnPhase) OnPhase(this, AValue);
}

void TUploader::StorePhaseChanged(TIdFtpStorePhase APhase) {
    switch (APhase) {
        case spCommands:
        case spAwaitingPeer:
            SetPhase(tpAwaitingDataConnection);
            break;
        case spData:
            SetPhase(tpSending);
            break;
        case spFinalReply:
            SetPhase(tpAwaitingFinalReply);
            break;
        case spIdle:
            // SendFile goes on to its checks; it says itself when it is done.
            if (!FSending) SetPhase(tpIdle);
            break;
    }
}

// --- connecting ---

void TUploader::Connect(const TFtpConfiguration& AConfiguration, const TConnectOptions& AOptions) {
    FVerifySize = AConfiguration.VerifySize;
    SetPhase(tpConnecting);
    try {
        FFtp.SetUsername(AConfiguration.FtpUserName);
        FFtp.SetPassword(AConfiguration.FtpPassword);
        FFtp.SetHost(AConfiguration.FtpServerHost);
        FFtp.SetPort(AConfiguration.Port);
        FFtp.SetPassive(AOptions.Passive);
        FFtp.SetTlsMode(AConfiguration.Tls);
        FFtp.SetTlsTrust(AConfiguration.TlsTrust);
        TIdFtpProxySettings& proxy = FFtp.ProxySettings();
        if (AOptions.Proxy) {
            proxy.SetHost(AOptions.Proxy->Host);
            proxy.SetPort(AOptions.Proxy->Port);
            proxy.SetUserName(AOptions.Proxy->UserName);
            proxy.SetPassword(AOptions.Proxy->Password);
            proxy.SetProxyType(AConfiguration.ProxyType);
        } else {
            proxy.SetProxyType(fpcmNone);
        }
        FFtp.OpenFtpSession(true, -1);
        FFtp.ChangeRemoteDir(AConfiguration.RemoteDir);
    } catch (...) {
        SetPhase(tpIdle);
        throw;
    }
    SetPhase(tpIdle);
}

// --- one file ---

TUploadResult TUploader::SendFile(const std::string& APath) {
    TFlagScope sending(FSending);
    TUploadResult result;
    result.LocalPath = APath;
    FFtp.SetTransferType(ftBinary);
    result.RemoteName = std::filesystem::path(APath).filename().string();
    // An abort is taken from here on, also while the server has yet to open the data
    // connection of an active-mode upload.
    FAbortOffered = true;
    SetPhase(tpAwaitingDataConnection);
    const std::int64_t size = LocalFileSize(APath);
    FAbortedWaiting = false;
    try {
        FFtp.UploadFile(APath, result.RemoteName, false);
        if (FVerifySize && !FStopped && !FFtp.TransferAborted()) VerifyUpload(result, size);
    } catch (...) {
        FAbortOffered = false;
        SetPhase(tpIdle);
        if (FStopped) {
            result.Outcome = uoStopped;
            return Done(std::move(result));
        }
        if (FAbortedWaiting) {  // the error is the dropped connection's
            result.Outcome = uoAborted;
            return Done(std::move(result));
        }
        NoticeLostConnection();
        result.Outcome = uoFailed;
        result.Error = std::current_exception();
        result.ErrorText = ErrorText(result.Error);
        return Done(std::move(result));
    }
    FAbortOffered = false;
    SetPhase(tpIdle);
    result.Outcome = FStopped                                      ? uoStopped
                     : FAbortedWaiting || FFtp.TransferAborted() ? uoAborted
                                                                   : uoSent;
    return Done(std::move(result));
}

TUploadResult TUploader::Done(TUploadResult AResult) {
    if (OnFileDone) OnFileDone(this, AResult);
    return AResult;
}

void TUploader::VerifyUpload(TUploadResult& AResult, std::int64_t ASentSize) {
    SetPhase(tpVerifying);
    // A file deleted meanwhile was sent whole from the open file: only the server can tell.
    const std::int64_t localSize = LocalFileSize(AResult.LocalPath);
    if (localSize >= 0 && localSize != ASentSize)
        throw Exception("O arquivo \"" + AResult.LocalPath + "\" mudou de tamanho durante o envio (" +
                        std::to_string(ASentSize) + " bytes no início, " + std::to_string(localSize) +
                        " bytes no fim).\nO arquivo deve ser enviado novamente.");
    const std::int64_t remoteSize = FFtp.Size(AResult.RemoteName);
    if (remoteSize < 0) {
        AResult.Verification = uvUnknown;
        return;
    }
    if (remoteSize != ASentSize)
        throw Exception("O servidor tem " + std::to_string(remoteSize) + " de " + std::to_string(ASentSize) +
                        " bytes de \"" + AResult.RemoteName + "\".\nO arquivo deve ser enviado novamente.");
    AResult.Verification = uvVerified;
}

void TUploader::NoticeLostConnection() {
    // A connection that the server closed or reset without the failed call noticing it (a
    // reset reported by a read leaves the socket open) is noticed now, without waiting.
    try {
        if (FFtp.IsConnectionOpen()) FFtp.FillInputBuffer(false, 0, false);
    } catch (...) {
        // a connection that fails even this is lost; the upload's own error is the one told
        FFtp.DropSocket();
    }
}

// --- the queue ---

std::vector<std::string> TUploader::Add(const std::vector<std::string>& APaths) {
    std::vector<std::string> folders;
    for (const std::string& path : APaths) {
        std::error_code error;
        if (std::filesystem::is_directory(path, error))
            folders.push_back(path);
        else
            FQueue.push_back(path);
    }
    return folders;
}

bool TUploader::RunEnded() const {
    const TApplication* application = Application();
    return FStopped || !application || application->Terminated();
}

TQueueResult TUploader::RunQueue() {
    TQueueResult run;
    while (!FQueue.empty()) {
        if (!RunEnded() && !FFtp.IsConnectionOpen() && OnConnectNeeded) OnConnectNeeded(this);
        if (RunEnded() || !FFtp.IsConnectionOpen()) {
            run.Total = run.Sent + static_cast<int>(FQueue.size());
            FQueue.clear();
            return run;
        }
        const std::string path = FQueue.front();
        FQueue.pop_front();
        TUploadResult result = SendFile(path);
        if (result.Outcome == uoSent) {
            ++run.Sent;
            continue;
        }
        run.Total = run.Sent + 1 + static_cast<int>(FQueue.size());
        run.Last = std::move(result);
        FQueue.clear();
        return run;
    }
    run.Total = run.Sent;
    return run;
}

// --- aborting ---

bool TUploader::AwaitingDataConnection() const { return !FWorking && FFtp.StorePhase() == spAwaitingPeer; }

void TUploader::RequestAbort() {
    FStopRequested = true;
    // No work event comes while the listener waits for the server: end that wait now.
    if (AwaitingDataConnection()) {
        FStopRequested = false;
        FFtp.AbortTransfer();
        return;
    }
    // Nor while a server that stopped reading keeps the data connection full, or stays
    // silent before the data: a request that no work event has taken within a moment ends
    // the transfer from here.
    TApplication* application = Application();
    if (!application) return;
    application->CallLater(StalledAbortMs, [self = std::weak_ptr<TUploader*>(FSelf)] {
        if (const std::shared_ptr<TUploader*> uploader = self.lock()) (*uploader)->EndStalledTransfer();
    });
}

void TUploader::EndStalledTransfer() {
    if (!FStopRequested || !FAbortOffered) return;
    FStopRequested = false;
    if (FWorking) {
        FFtp.AbortTransfer();
        return;
    }
    // No reply comes to end the wait: the connection goes, the next upload reconnects.
    FAbortedWaiting = true;
    FFtp.DropSocket();
}

void TUploader::WorkBegin() {
    FAbortOffered = true;
    FStopRequested = false;
    FWorking = true;
}

void TUploader::TakeAbortRequest() {
    if (FStopRequested) FFtp.AbortTransfer();
    FStopRequested = false;
}

void TUploader::WorkEnd() {
    FAbortOffered = false;
    FWorking = false;
}

void TUploader::Stop() {
    FStopped = true;
    try {
        FFtp.DropDataChannel();
        FFtp.DropSocket();
    } catch (...) {
        // the sockets are gone either way
    }
}

}  // namespace morva
