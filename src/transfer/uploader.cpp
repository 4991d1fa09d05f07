#include "transfer/uploader.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "common/errors.h"
#include "common/exception.h"
#include "common/flag_scope.h"
#include "common/text.h"
#include "common/main_thread.h"
#include "platform/application.h"
#include "platform/clock.h"
#include "transfer/publish_plan.h"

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

// The local file's modification time in nanoseconds; 0 when it cannot be read.
std::int64_t LocalFileModified(const std::string& APath) {
    std::error_code error;
    const auto time = std::filesystem::last_write_time(APath, error);
    if (error) return 0;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

}  // namespace

std::string LocalDigest(TRemoteSession& ASession, TStream& AFile, TRemoteHash AAlgorithm, std::int64_t ACount) {
    const EVP_MD* method = AAlgorithm == rhSha512   ? EVP_sha512()
                           : AAlgorithm == rhSha256 ? EVP_sha256()
                           : AAlgorithm == rhSha1   ? EVP_sha1()
                                                    : EVP_md5();
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!method || !context || EVP_DigestInit_ex(context.get(), method, nullptr) != 1) return std::string();
    AFile.SetPosition(0);
    std::vector<char> block(1 << 20);
    for (std::int64_t left = ACount; left > 0;) {
        const std::int64_t count = std::min(left, static_cast<std::int64_t>(block.size()));
        AFile.ReadBuffer(block.data(), count);
        if (EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(count)) != 1) return std::string();
        left -= count;
        ASession.KeepResponsive();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::string();
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

std::string PartCheckText(const std::string& ARemoteName, const TPartCheck& ACheck) {
    std::string how;
    switch (ACheck.Kind) {
        case pkHash:
            how = ACheck.Algorithm + " de " + std::to_string(ACheck.Bytes) + " bytes";
            break;
        case pkWhole:
            how = "lida por inteiro, " + std::to_string(ACheck.Bytes) + " bytes";
            break;
        case pkSamples:
            how = std::to_string(ACheck.Samples) + " amostras de " + std::to_string(TUploader::SampleSize / 1024) +
                  " KiB";
            break;
    }
    return "A parte de \"" + ARemoteName + "\" no servidor confere (" + how + ").";
}

TUploader::TUploader(std::unique_ptr<TRemoteSession> ASession)
    : FSessionOwned(std::move(ASession)), FSession(*FSessionOwned), FSelf(std::make_shared<TUploader*>(this)) {
    FSession.OnSendPhase = [this](TRemoteSession*, TTransferPhase APhase) { SendPhaseChanged(APhase); };
    FSession.OnWorkBegin = [this](TRemoteSession*) { WorkBegin(); };
    FSession.OnWork = [this](TRemoteSession*, bool ASending, std::int64_t ACount) {
        if (OnWork) OnWork(this, ASending, ACount);
        TakeAbortRequest();
    };
    FSession.OnWorkEnd = [this](TRemoteSession*) { WorkEnd(); };
}

TUploader::~TUploader() {
    FSession.OnSendPhase = nullptr;
    FSession.OnWorkBegin = nullptr;
    FSession.OnWork = nullptr;
    FSession.OnWorkEnd = nullptr;
}

void TUploader::SetPhase(TTransferPhase AValue) {
    if (AValue == FPhase) return;
    FPhase = AValue;
    if (OnPhase) OnPhase(this, AValue);
}

void TUploader::SendPhaseChanged(TTransferPhase APhase) {
    if (APhase == tpSending) FStoreBegan = true;
    // SendFile goes on to its checks after the send; it says itself when it is done.
    if (APhase == tpIdle && FSending) return;
    SetPhase(APhase);
}

// --- connecting ---

void TUploader::Connect(const TFtpConfiguration& AConfiguration, const TConnectOptions& AOptions) {
    FConfiguration = AConfiguration;
    FConnectOptions = AOptions;
    FVerifySize = AConfiguration.VerifySize;
    FVerifyHash = AConfiguration.VerifyHash;
    FResume = AConfiguration.Resume;
    FServer = AConfiguration.FtpServerHost + ":" + std::to_string(AConfiguration.Port);
    FAccount = AConfiguration.FtpUserName;
    FRemoteDir = AConfiguration.RemoteDir;
    SetPhase(tpConnecting);
    try {
        FSession.Open(AConfiguration, AOptions);
    } catch (...) {
        SetPhase(tpIdle);
        throw;
    }
    SetPhase(tpIdle);
}

// --- one file ---

TUploadResult TUploader::SendFile(const std::string& APath) {
    return SendFileAs(APath, std::filesystem::path(APath).filename().string());
}

TUploadResult TUploader::SendFileAs(const std::string& APath, const std::string& ARemoteName) {
    return Done(Upload(APath, ARemoteName));
}

TUploadResult TUploader::SendQueuedFile(const std::string& APath) {
    const std::size_t held = FHeld.size();
    TUploadResult result = SendQueuedFileHeld(APath);
    if (FHeld.size() == held) return result;
    return RenameHeld().back();
}

TUploadResult TUploader::SendQueuedFileHeld(const std::string& APath) {
    const std::string name = std::filesystem::path(APath).filename().string();
    if (!FConfiguration.PublishTempNames) return SendFile(APath);
    const std::string part = PublishTempName(name);
    TUploadResult result = Upload(APath, part);
    result.RemoteName = name;
    result.RemoteCut = false;  // the temporary file's, not the one under its name
    if (result.Outcome == uoSent) {
        FHeld.push_back({part, result, MonotonicMs()});
        return result;
    }
    // A lost session leaves the temporary file for the next upload, which goes on from it.
    if (result.Outcome != uoStopped) RemovePart(part);
    return Done(std::move(result));
}

std::vector<TUploadResult> TUploader::RenameHeld() {
    const std::vector<THeldFile> held = std::exchange(FHeld, {});
    std::vector<TRenameDone> outcomes;
    std::exception_ptr lost;  // what ended the session during the renames
    if (!held.empty() && !FStopped) {
        // Whether a file is there under its name is not known: a refusal is taken for a server
        // that does not rename over one, which then goes first.
        std::vector<TRenameStep> steps;
        for (const THeldFile& file : held) steps.push_back({file.Part, file.Result.RemoteName, true, std::nullopt});
        try {
            if (EnsureSession()) outcomes = FSession.RenameMany(steps);
        } catch (...) {
            FSession.NoticeLoss();
            lost = std::current_exception();
            outcomes.clear();
        }
    }
    std::vector<TUploadResult> results;
    for (std::size_t i = 0; i < held.size(); ++i) {
        TUploadResult result = held[i].Result;
        if (i < outcomes.size()) {
            bool keepPart = false;
            try {
                CompletePartRename(held[i].Part, result.RemoteName, outcomes[i], keepPart);
            } catch (...) {
                FSession.NoticeLoss();
                result.Outcome = uoFailed;
                result.Error = std::current_exception();
                result.ErrorText = ErrorText(result.Error);
                if (!keepPart) RemovePart(held[i].Part);
            }
            results.push_back(Done(std::move(result)));
            continue;
        }
        // No answer: the session went, or the program ends. The part is whole: recorded, so
        // that the next upload of the file only renames it.
        KeepUpload(result.LocalPath, held[i].Part);
        // Once: a server that drops the session at every rename would have it sent for ever.
        if (!FStopped && !FRenamingAgain && EnsureSession()) {
            FRenamingAgain = true;
            try {
                results.push_back(SendQueuedFile(result.LocalPath));
            } catch (...) {
                FRenamingAgain = false;
                throw;
            }
            FRenamingAgain = false;
            continue;
        }
        if (FStopped) {
            result.Outcome = uoStopped;
        } else if (FRenamingAgain && lost) {
            // Lost again at its rename: the file fails alone, with what ended the session.
            result.Outcome = uoFailed;
            result.Error = lost;
            result.ErrorText = ErrorText(result.Error);
        } else {
            result.Outcome = uoFailed;
            result.SessionLost = true;
            result.ErrorText = "A conexão com o servidor não pôde ser restabelecida.";
            result.Error = std::make_exception_ptr(Exception(result.ErrorText));
        }
        results.push_back(Done(std::move(result)));
    }
    return results;
}

void TUploader::RemovePart(const std::string& APart) {
    if (!FSession.IsOpen()) return;
    try {
        FSession.Delete(APart);
    } catch (const std::exception&) {
        // a server that will not delete it keeps it: the next upload sends over it
    }
}

void TUploader::CompletePartRename(const std::string& APart, const std::string& AName, const TRenameDone& ADone,
                                   bool& AKeepPart) {
    const std::string quotedPart = "\"" + APart + "\"";
    const std::string quotedName = "\"" + AName + "\"";
    try {
        if (ADone.Outcome == roFailed) std::rethrow_exception(ADone.Error);
        if (ADone.Outcome == roRenamed) return;
        // A server that does not rename over a file: it goes first.
        FSession.Delete(AName);
    } catch (const std::exception& error) {
        throw Exception("Não foi possível renomear " + quotedPart + " para " + quotedName + " no servidor: " +
                        Trim(error.what()));
    }
    try {
        FSession.Rename(APart, AName);
    } catch (const std::exception& error) {
        // The old file is gone: the new one, whole, stays under its temporary name.
        AKeepPart = true;
        throw Exception("O servidor apagou " + quotedName + ", mas não renomeou " + quotedPart +
                        " para esse nome: " + Trim(error.what()) + "\nO arquivo enviado ficou no servidor como " +
                        quotedPart + ".");
    }
}

TUploadResult TUploader::Upload(const std::string& APath, const std::string& ARemoteName) {
    TFlagScope sending(FSending);
    FStoreBegan = false;
    bool stored = false;  // the data went out whole (what the checks after it find aside)
    auto ended = [this, &stored](TUploadResult AResult) {
        AResult.RemoteCut = AResult.Outcome != uoSent && FStoreBegan && !stored;
        return AResult;
    };
    TUploadResult result;
    result.LocalPath = APath;
    FSession.PrepareSend();
    result.RemoteName = ARemoteName;
    // An abort is taken from here on, also while the server has yet to open the data
    // connection of an active-mode upload.
    FAbortOffered = true;
    SetPhase(tpAwaitingDataConnection);
    const std::int64_t size = LocalFileSize(APath);
    const TResumeRecord upload = UploadRecord(APath, result.RemoteName);
    FAbortedWaiting = false;
    std::optional<TFileStream> file;
    // After data went out the upload may be resumed: it is recorded.
    auto record = [&] {
        if (!Resumes() || !file) return;
        TResumeRecord interrupted = upload;
        interrupted.BytesSent = file->Position();
        if (interrupted.BytesSent > 0) TResumeRecords(FStateFolder).Put(std::move(interrupted));
    };
    try {
        file.emplace(APath, fmOpenRead);
        const std::optional<std::int64_t> offset = ResumeOffset(*file, result.RemoteName, upload);
        if (offset) {
            Store(*file, result, *offset);
            stored = !FStopped && !FSession.TransferAborted();
        }
        if ((FVerifySize || FVerifyHash) && offset && !FStopped && !FSession.TransferAborted())
            VerifyUpload(result, size, *file);
    } catch (...) {
        FAbortOffered = false;
        SetPhase(tpIdle);
        record();
        if (FStopped) {
            result.Outcome = uoStopped;
            return ended(std::move(result));
        }
        if (FAbortedWaiting) {  // the error is the dropped connection's
            result.Outcome = uoAborted;
            return ended(std::move(result));
        }
        FSession.NoticeLoss();
        result.Outcome = uoFailed;
        result.Error = std::current_exception();
        result.ErrorText = ErrorText(result.Error);
        return ended(std::move(result));
    }
    FAbortOffered = false;
    SetPhase(tpIdle);
    result.Outcome = FStopped                                      ? uoStopped
                     : FAbortedWaiting || FSession.TransferAborted() ? uoAborted
                                                                   : uoSent;
    if (result.Outcome != uoSent)
        record();
    else if (Resumes())
        TResumeRecords(FStateFolder).Remove(upload);
    return ended(std::move(result));
}

bool TUploader::KeepUpload(const std::string& APath, const std::string& ARemoteName) {
    if (!Resumes()) return false;
    const TResumeRecords records(FStateFolder);
    TResumeRecord upload = UploadRecord(APath, ARemoteName);
    if (upload.LocalSize <= 0 || records.Problem() != rpNone) return false;
    upload.BytesSent = upload.LocalSize;
    records.Put(std::move(upload));
    return true;
}

TResumeRecord TUploader::UploadRecord(const std::string& ALocalPath, const std::string& ARemoteName) const {
    TResumeRecord upload;
    upload.Server = FServer;
    upload.Account = FAccount;
    upload.RemotePath = (FRemoteDir.empty() || FRemoteDir.back() == '/' ? FRemoteDir : FRemoteDir + "/") + ARemoteName;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(ALocalPath, error);
    upload.LocalPath = error ? ALocalPath : absolute.lexically_normal().string();
    upload.LocalSize = LocalFileSize(ALocalPath);
    upload.LocalModified = LocalFileModified(ALocalPath);
    return upload;
}

std::optional<std::int64_t> TUploader::ResumeOffset(TStream& AFile, const std::string& ARemoteName,
                                                    const TResumeRecord& AUpload) {
    if (!Resumes() || AUpload.LocalSize <= 0) return 0;
    const std::optional<TResumeRecord> recorded = TResumeRecords(FStateFolder).Find(AUpload);
    if (!recorded || recorded->LocalSize != AUpload.LocalSize || recorded->LocalModified != AUpload.LocalModified)
        return 0;
    const std::int64_t offset = FSession.FileSize(ARemoteName);
    if (offset <= 0 || offset > AUpload.LocalSize) return 0;
    TPartCheck check;
    bool matches = false;
    try {
        const std::optional<bool> hashed = HashMatches(AFile, ARemoteName, offset, check);
        matches = hashed ? *hashed : SamplesMatch(AFile, ARemoteName, offset, check);
        // An abort during the check ends the upload; the digest's commands are no transfer.
        if (FAbortedWaiting || (!hashed && FSession.TransferAborted())) return std::nullopt;
    } catch (...) {
        if (FStopped || !FSession.IsOpen()) throw;
        if (OnResumeRefused) OnResumeRefused(this, ARemoteName, rrPartUnreadable);
        return 0;
    }
    if (matches) {
        if (OnPartChecked) OnPartChecked(this, ARemoteName, check);
        return offset;
    }
    if (OnResumeRefused) OnResumeRefused(this, ARemoteName, rrPartDiffers);
    return 0;
}

std::optional<bool> TUploader::HashMatches(TStream& AFile, const std::string& ARemoteName, std::int64_t AOffset,
                                           TPartCheck& ACheck) {
    if (FRangeHashFailed) return std::nullopt;
    // The ways the server offers are tried from the best until one gives a digest.
    const std::vector<TRemoteHash> hashes = FSession.RangeHashes();
    for (std::size_t way = 0; way < hashes.size(); ++way) {
        std::optional<std::string> remote;
        try {
            remote = FSession.RangeHash(ARemoteName, way, AOffset);
        } catch (...) {
            // Say, no answer within the time limit: a large part takes the server long to
            // hash. The next try reads it back instead.
            if (!FStopped && !FAbortedWaiting) FRangeHashFailed = true;
            throw;
        }
        if (!remote) continue;
        const std::string local = LocalDigest(FSession, AFile, hashes[way], AOffset);
        if (local.empty()) continue;
        ACheck.Kind = pkHash;
        ACheck.Algorithm = RemoteHashName(hashes[way]);
        ACheck.Bytes = AOffset;
        return *remote == local;
    }
    return std::nullopt;
}

bool TUploader::SamplesMatch(TStream& AFile, const std::string& ARemoteName, std::int64_t AOffset,
                             TPartCheck& ACheck) {
    const bool whole = AOffset <= SampleSize * MaxSamples;
    const int samples = whole ? 1 : MaxSamples;
    const std::int64_t size = whole ? AOffset : SampleSize;
    ACheck.Kind = whole ? pkWhole : pkSamples;
    ACheck.Bytes = AOffset;
    ACheck.Samples = samples;
    for (int i = 0; i < samples; ++i) {
        // The server's file is AOffset bytes long: the last sample ends with it, and each
        // other one's download is ended after its bytes.
        const std::int64_t start = samples == 1 ? 0 : (AOffset - size) * i / (samples - 1);
        const std::optional<std::string> remote = FSession.ReadBack(ARemoteName, start, size);
        if (!remote) return false;
        std::string local(static_cast<std::size_t>(size), '\0');
        AFile.SetPosition(start);
        AFile.ReadBuffer(local.data(), size);
        if (local != *remote) return false;
    }
    return true;
}

void TUploader::Store(TStream& AFile, TUploadResult& AResult, std::int64_t AOffset) {
    // A passive-mode upload sends from the stream's position, which the check of the part on
    // the server has moved.
    AFile.SetPosition(AOffset);
    if (AOffset == 0) {
        FSession.Send(AFile, AResult.RemoteName, 0);
        return;
    }
    AResult.ResumedFrom = AOffset;
    if (OnResume) OnResume(this, AResult.RemoteName, AOffset);
    // The server's file is the whole local file already.
    if (AOffset >= AFile.Size()) return;
    if (FSession.Send(AFile, AResult.RemoteName, AOffset)) return;
    // The server would not go on: its file is untouched, and is replaced whole.
    if (FStopped) throw Exception("The upload was stopped");
    AResult.ResumedFrom = 0;
    if (OnResume) OnResume(this, AResult.RemoteName, 0);
    AFile.SetPosition(0);
    FSession.Send(AFile, AResult.RemoteName, 0);
}

TUploadResult TUploader::Done(TUploadResult AResult) {
    if (OnFileDone) OnFileDone(this, AResult);
    return AResult;
}

void TUploader::VerifyUpload(TUploadResult& AResult, std::int64_t ASentSize, TStream& AFile) {
    SetPhase(tpVerifying);
    // A file deleted meanwhile was sent whole from the open file: only the server can tell.
    const std::int64_t localSize = LocalFileSize(AResult.LocalPath);
    if (localSize >= 0 && localSize != ASentSize)
        throw Exception("O arquivo \"" + AResult.LocalPath + "\" mudou de tamanho durante o envio (" +
                        std::to_string(ASentSize) + " bytes no início, " + std::to_string(localSize) +
                        " bytes no fim).\nO arquivo deve ser enviado novamente.");
    if (FVerifyHash && VerifyHash(AResult, ASentSize, AFile)) return;
    const std::int64_t remoteSize = FSession.FileSize(AResult.RemoteName);
    if (remoteSize < 0) {
        AResult.Verification = uvUnknown;
        return;
    }
    if (remoteSize != ASentSize)
        throw Exception("O servidor tem " + std::to_string(remoteSize) + " de " + std::to_string(ASentSize) +
                        " bytes de \"" + AResult.RemoteName + "\".\nO arquivo deve ser enviado novamente.");
    AResult.Verification = uvVerified;
}

bool TUploader::VerifyHash(TUploadResult& AResult, std::int64_t ASentSize, TStream& AFile) {
    // The ways the server offers are tried from the best until one gives a digest.
    const std::vector<TRemoteHash> hashes = FSession.FileHashes();
    for (std::size_t way = 0; way < hashes.size(); ++way) {
        const std::optional<std::string> remote = FSession.FileHash(AResult.RemoteName, way);
        if (!remote) continue;
        const std::string local = LocalDigest(FSession, AFile, hashes[way], ASentSize);
        if (local.empty()) continue;
        const std::string name = RemoteHashName(hashes[way]);
        if (*remote != local)
            throw Exception("O " + name + " de \"" + AResult.RemoteName +
                            "\" no servidor não confere com o do arquivo enviado.\nO arquivo deve ser enviado novamente.");
        AResult.Verification = uvVerified;
        AResult.HashName = name;
        return true;
    }
    AResult.HashUnavailable = true;
    return false;
}

bool TUploader::EnsureSession() {
    if (FSession.EndedWhileIdle()) {
        FSession.Close();
        if (OnSessionEnded) OnSessionEnded(this);
    }
    if (!FSession.IsOpen() && OnConnectNeeded) OnConnectNeeded(this);
    return FSession.IsOpen();
}

// --- retries ---

std::optional<std::string> TUploader::SessionFailure(const TUploadResult& AResult) const {
    if (FRetryCancelled || FStopped) return std::nullopt;
    // A transfer the server ended with 426 or 450 (the user's abort cancels every retry).
    if (AResult.Outcome == uoAborted) return std::string("o servidor interrompeu a transferência");
    if (AResult.Outcome != uoFailed || !AResult.Error) return std::nullopt;
    std::string reason = OneLine(AResult.ErrorText);
    if (reason.empty()) reason = "a conexão falhou";
    try {
        std::rethrow_exception(AResult.Error);
    } catch (const EIdProtocolReplyError& error) {
        // 4xx: the server cannot now (421: it ends the session); 5xx refuses for good.
        if (error.ReplyCode() >= 400 && error.ReplyCode() < 500) return std::to_string(error.ReplyCode()) + " " + reason;
    } catch (const EIdReadTimeout&) {
        return reason;
    } catch (const EIdConnClosedGracefully&) {
        return reason;
    } catch (const EIdSocketError&) {
        return reason;
    } catch (const EIdClosedSocket&) {
        return reason;
    } catch (const EIdNotConnected&) {
        return reason;
    } catch (const EIdConnectTimeout&) {
        return reason;
    } catch (const EIdAcceptTimeout&) {
        return reason;
    } catch (...) {
    }
    // Whatever the error, a session that did not survive it is the session's failure; a file
    // that cannot be read, or a refusal on a live session, is the file's own.
    if (!FSession.IsOpen()) return reason;
    return std::nullopt;
}

bool TUploader::WaitBeforeRetry(int AMs) {
    const std::int64_t end = MonotonicMs() + AMs;
    const bool pumps = std::this_thread::get_id() == MainThreadId();
    for (;;) {
        if (FStopped || FRetryCancelled || (pumps && RunEnded())) return false;
        if (OnRetryWait && !OnRetryWait(this)) return false;
        const std::int64_t left = end - MonotonicMs();
        if (left <= 0) return true;
        // The window stays usable (Abortar, closing) and a batch run's signals are taken.
        if (TApplication* application = pumps ? Application() : nullptr) application->ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(left, 20)));
    }
}

TUploadResult TUploader::SendRetrying(const std::string& AName, const std::function<TUploadResult()>& ASend) {
    FRetryCancelled = false;
    TUploadResult result = ASend();
    for (int attempt = 1; attempt <= Retries(); ++attempt) {
        const std::optional<std::string> reason = SessionFailure(result);
        if (!reason || (OnRetryWait && !OnRetryWait(this))) break;
        const int delay = FRetryDelayMs << std::min(attempt - 1, 16);
        if (OnRetry) OnRetry(this, attempt, Retries(), AName, delay, *reason);
        try {
            FSession.DropTransfer();
            FSession.Close();
        } catch (...) {
            FSession.Drop();
        }
        if (!WaitBeforeRetry(delay)) {
            if (FStopped) result.Outcome = uoStopped;
            else if (FRetryCancelled) result.Outcome = uoAborted;
            return result;
        }
        if (!EnsureSession()) {
            result.SessionLost = true;
            if (result.Outcome != uoFailed) {
                result.Outcome = uoFailed;
                result.ErrorText = "A conexão com o servidor não pôde ser restabelecida (" + *reason + ").";
                result.Error = std::make_exception_ptr(Exception(result.ErrorText));
            }
            return result;
        }
        result = ASend();
    }
    // A server that ended the transfer at every attempt fails the file, not the job; with no
    // retries its abort stays what it was.
    if (Retries() > 0 && result.Outcome == uoAborted && SessionFailure(result) && (!OnRetryWait || OnRetryWait(this))) {
        result.Outcome = uoFailed;
        result.ErrorText = "O servidor interrompeu a transferência em todas as " + std::to_string(Retries() + 1) +
                           " tentativas.";
        result.Error = std::make_exception_ptr(Exception(result.ErrorText));
    }
    return result;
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
    const auto done = [&] { return run.Sent + static_cast<int>(run.Failed.size()); };
    while (!FQueue.empty()) {
        if (RunEnded() || !EnsureSession() || RunEnded()) {
            run.Total = done() + static_cast<int>(FQueue.size());
            FQueue.clear();
            return run;
        }
        const std::string path = FQueue.front();
        FQueue.pop_front();
        TUploadResult result = SendRetrying(std::filesystem::path(path).filename().string(),
                                            [&] { return SendFile(path); });
        if (result.Outcome == uoSent) {
            ++run.Sent;
            continue;
        }
        // A file that fails is the file's business: the others go on.
        if (result.Outcome == uoFailed) {
            run.Failed.push_back(std::move(result));
            continue;
        }
        run.Total = done() + 1 + static_cast<int>(FQueue.size());
        run.Last = std::move(result);
        FQueue.clear();
        return run;
    }
    run.Total = done();
    return run;
}

// --- aborting ---

bool TUploader::AwaitingDataConnection() const { return !FWorking && FSession.AwaitingPeer(); }

void TUploader::RequestAbort() {
    FStopRequested = true;
    // No file goes again after the user's abort; a wait before a retry ends.
    FRetryCancelled = true;
    // No work event comes while the listener waits for the server: end that wait now.
    if (AwaitingDataConnection()) {
        FStopRequested = false;
        FSession.AbortTransfer();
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
        FSession.AbortTransfer();
        return;
    }
    // No reply comes to end the wait: the connection goes, the next upload reconnects.
    FAbortedWaiting = true;
    FSession.Drop();
}

void TUploader::WorkBegin() {
    FAbortOffered = true;
    FStopRequested = false;
    FWorking = true;
}

void TUploader::TakeAbortRequest() {
    if (FStopRequested) FSession.AbortTransfer();
    FStopRequested = false;
}

void TUploader::WorkEnd() {
    FAbortOffered = false;
    FWorking = false;
}

void TUploader::Stop() {
    FStopped = true;
    try {
        FSession.DropTransfer();
        FSession.Drop();
    } catch (...) {
        // the sockets are gone either way
    }
}

}  // namespace morva
