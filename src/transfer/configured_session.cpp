/*
 * Puts one session in front of two, FTP and SFTP, and sends each call to the one the last
 * configuration chose. The FTP session is handed in and current from the start; the SFTP one is
 * made at the first SFTP open and then kept. Both raise their events through this object, so
 * listeners see a single sender.
 */
#include "transfer/configured_session.h"

#include "transfer/ftp_configuration.h"
#include "transfer/sftp_session.h"

namespace morva {

TConfiguredSession::TConfiguredSession(std::unique_ptr<TRemoteSession> AFtp, TSessionLogEvent AOnSftpLog)
    : FFtp(std::move(AFtp)), FOnSftpLog(std::move(AOnSftpLog)) {
    Adopt(*FFtp);
    FCurrent = FFtp.get();
    FCurrentAtomic = FCurrent;
}

TConfiguredSession::~TConfiguredSession() {
    // The handlers capture this object, so they are cleared before the members they use are
    // destroyed.
    for (TRemoteSession* session : {FFtp.get(), FSftp.get()}) {
        if (!session) continue;
        session->OnTrustQuestion = nullptr;
        session->OnHostKeyQuestion = nullptr;
        session->OnSendPhase = nullptr;
        session->OnWorkBegin = nullptr;
        session->OnWork = nullptr;
        session->OnWorkEnd = nullptr;
    }
}

void TConfiguredSession::Adopt(TRemoteSession& ASession) {
    // The outer event is looked up at each call, so it may be set after adoption; with none set,
    // the answer is a refusal.
    ASession.OnTrustQuestion = [this](TRemoteSession*, const TTrustQuestion& AQuestion) {
        return OnTrustQuestion && OnTrustQuestion(this, AQuestion);
    };
    ASession.OnHostKeyQuestion = [this](TRemoteSession*, const THostKeyQuestion& AQuestion) {
        return OnHostKeyQuestion ? OnHostKeyQuestion(this, AQuestion) : haRefuse;
    };
    ASession.OnSendPhase = [this](TRemoteSession*, TTransferPhase APhase) {
        if (OnSendPhase) OnSendPhase(this, APhase);
    };
    ASession.OnWorkBegin = [this](TRemoteSession*) {
        if (OnWorkBegin) OnWorkBegin(this);
    };
    ASession.OnWork = [this](TRemoteSession*, bool ASending, std::int64_t ACount) {
        if (OnWork) OnWork(this, ASending, ACount);
    };
    ASession.OnWorkEnd = [this](TRemoteSession*) {
        if (OnWorkEnd) OnWorkEnd(this);
    };
}

void TConfiguredSession::SetReadTimeout(int AMs) {
    FReadTimeout = AMs;
    // Lets a later switch tell a chosen time-out, even 0, from none chosen, which leaves the new
    // session's own.
    FReadTimeoutSet = true;
    FCurrent->SetReadTimeout(AMs);
}

void TConfiguredSession::Open(const TFtpConfiguration& AConfiguration, const TConnectOptions& AOptions) {
    TRemoteSession* wanted = FFtp.get();
    if (AConfiguration.Protocol == ptSftp) {
        if (!FSftp) {
            FSftp = std::make_unique<TSftpSession>(FOnSftpLog);
            Adopt(*FSftp);
        }
        wanted = FSftp.get();
    }
    if (wanted != FCurrent) {
        // The other protocol's session goes before this one opens.
        try {
            FCurrent->Drop();
        } catch (...) {
            // it goes either way
        }
        FCurrent = wanted;
        FCurrentAtomic = wanted;
        // After SetReadTimeout(5000) under FTP, a switch to SFTP passes on 5000 before opening.
        if (FReadTimeoutSet) FCurrent->SetReadTimeout(FReadTimeout);
    }
    FCurrent->Open(AConfiguration, AOptions);
}

void TConfiguredSession::Interrupt() {
    if (TRemoteSession* session = FCurrentAtomic.load()) session->Interrupt();
}

}  // namespace morva
