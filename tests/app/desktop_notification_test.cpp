// What the desktop notification says of a job's end: the box's words, in a line or two, or
// nothing for a job that was stopped or had no session.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/desktop_notification.h"
#include "transfer/publish_texts.h"

namespace morva {
namespace {

// The local path and the remote name differ on purpose: the failure text quotes the full local
// path, so a notice built from the remote name would not match.
TUploadResult Upload(TUploadOutcome AOutcome) {
    TUploadResult result;
    result.LocalPath = "/home/ana/site/index.html";
    result.RemoteName = "index.html";
    result.Outcome = AOutcome;
    return result;
}

// End stays jeIncomplete for every file job, so the expected texts differ only through the counts,
// the last result and the failed list. Files(2, 3, uoSent, 1) is a queue that went on past one
// failed file.
TJobResult Files(int ASent, int ATotal, std::optional<TUploadOutcome> ALast, int AFailed = 0) {
    TJobResult result;
    result.End = jeIncomplete;
    result.Files.Sent = ASent;
    result.Files.Total = ATotal;
    // Without ALast the last result stays unset. With 0 of 3 sent that expects no notice, yet 1 of
    // 1 still expects the success text.
    if (ALast) result.Files.Last = Upload(*ALast);
    for (int i = 0; i < AFailed; ++i) result.Files.Failed.push_back(Upload(uoFailed));
    return result;
}

// Text and the counts are filled in whatever the end is, so a notice that picks the wrong one for
// its end shows up: "Falta o servidor." is expected for jeConfiguration alone.
TJobResult Folder(TJobEnd AEnd) {
    TJobResult result;
    result.FolderJob = true;
    result.Folder = "site";
    result.End = AEnd;
    result.Text = "Falta o servidor.";
    result.Published.Sent = 2;
    result.Published.UpToDate = 5;
    return result;
}

TEST(JobEndNotice, SaysHowTheJobEnded) {
    struct Case {
        const char* Name;
        TJobResult Result;
        // nullopt means no notice at all; an empty string would not compare equal to it.
        std::optional<std::string> Text;
    };
    const std::vector<Case> cases = {
        {"files sent", Files(3, 3, uoSent), "3 arquivos transmitidos com sucesso!"},
        {"one file sent", Files(1, 1, std::nullopt), "Arquivo transmitido com sucesso!"},
        {"files failed alone", Files(2, 3, uoSent, 1),
         "Nem todos os arquivos foram enviados.\nArquivos transmitidos: 2 de 3."},
        {"a queue aborted", Files(1, 3, uoAborted), "Transferência abortada.\nArquivos transmitidos: 1 de 3."},
        {"one file aborted", Files(0, 1, uoAborted), "Transferência abortada."},
        {"a queue failed", Files(1, 2, uoFailed),
         "Falha ao enviar \"/home/ana/site/index.html\".\nArquivos transmitidos: 1 de 2."},
        {"a queue stopped", Files(1, 3, uoStopped), std::nullopt},
        {"no session", Files(0, 3, std::nullopt), std::nullopt},
        {"nothing queued", Files(0, 0, std::nullopt), std::nullopt},
        {"folder published", Folder(jeDone), PublishResultText(Folder(jeDone).Published)},
        {"folder aborted while planned", Folder(jePlanAborted), PublishResultText(Folder(jeDone).Published)},
        {"folder plan failed", Folder(jePlanFailed), "Falha ao publicar a pasta \"site\"."},
        {"folder without configuration", Folder(jeConfiguration), "Falta o servidor."},
        {"folder stopped", Folder(jeStopped), std::nullopt},
        {"folder without a session", Folder(jeNoSession), std::nullopt},
        {"no folder", Folder(jeNoFolder), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the trace
        // names the one that failed.
        EXPECT_EQ(JobEndNoticeText(c.Result), c.Text);
    }
}

// A single upload's text has no "Arquivos transmitidos" line, even when it was aborted or failed.
TEST(JobEndNotice, SingleUpload) {
    EXPECT_EQ(UploadEndNoticeText(Upload(uoSent)), "Arquivo transmitido com sucesso!");
    EXPECT_EQ(UploadEndNoticeText(Upload(uoAborted)), "Transferência abortada.");
    EXPECT_EQ(UploadEndNoticeText(Upload(uoFailed)), "Falha ao enviar \"/home/ana/site/index.html\".");
    EXPECT_EQ(UploadEndNoticeText(Upload(uoStopped)), std::nullopt);
}

}  // namespace
}  // namespace morva
