// What a folder job tells the user: the lines of a dry run, the question before deletions
// and the text at the end of the job.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transfer/publish_texts.h"

namespace morva::test {
namespace {

// Checks the Portuguese texts of a folder job against exact strings, so a change of wording,
// plural or line break fails here. Entry builds plan entries, which PublishPlanLine turns into one
// line each and PublishDeleteQuestion into a single question. The end-of-job text comes from
// PublishResultText, fed with hand-filled TPublishResult values. No server or local folder is
// involved, and each test builds its own data.
TPublishEntry Entry(const std::string& APath, TPublishAction AAction, TPublishReason AReason, bool AFolder = false) {
    TPublishEntry entry;
    entry.Path = APath;
    entry.Action = AAction;
    entry.Reason = AReason;
    entry.Folder = AFolder;
    return entry;
}

TEST(PublishTexts, PlanLines) {
    TPublishPlan folder;
    folder.RemoteRoot = "site";
    TPublishPlan mirror;
    struct Case {
        // Points at one of the two plans above, which must outlive the table.
        const TPublishPlan* Plan;
        TPublishEntry Entry;
        const char* Line;
    };
    // The plan supplies the prefix: with RemoteRoot "site" an empty path becomes "site/", while
    // without a root the path stands alone, with no leading slash. Folders end in a slash.
    const std::vector<Case> cases = {
        {&folder, Entry("", paMakeFolder, prNew, true), "criar pasta site/ (novo)"},
        {&folder, Entry("css/site.css", paSend, prSizeDiffers), "enviar site/css/site.css (tamanho diferente)"},
        {&mirror, Entry("css/site.css", paSend, prNewerLocally), "enviar css/site.css (mais novo localmente)"},
        {&mirror, Entry("index.html", paSkip, prSame), "manter index.html (igual)"},
        {&mirror, Entry("velho", paDelete, prNotLocal, true), "apagar velho/ (não existe localmente)"},
        {&mirror, Entry("a b/.c.txt.morva-part", paRemoveLeftover, prLeftover),
         "remover a b/.c.txt.morva-part (sobra de um envio interrompido)"},
    };
    for (const Case& c : cases) EXPECT_EQ(PublishPlanLine(*c.Plan, c.Entry), c.Line);
}

// The first 20 in the order a person reads names, then how many more; the plan without its
// deletions keeps everything else.
TEST(PublishTexts, DeleteQuestion) {
    TPublishPlan plan;
    plan.Options.Delete = true;
    plan.Entries.push_back(Entry("index.html", paSend, prNew));
    // Added from 24 down to 1, so the expected order cannot come from insertion. It is numeric
    // too: antigo-2 comes before antigo-10, which plain string order would reverse.
    for (int i = 24; i >= 1; --i)
        plan.Entries.push_back(Entry("antigo-" + std::to_string(i) + ".html", paDelete, prNotLocal));
    // The 25th deletion. After the 20 names shown, antigo-21 to antigo-24 and this folder make up
    // the "mais 5"; index.html is a send and is not counted.
    plan.Entries.push_back(Entry("fotos", paDelete, prNotLocal, true));
    std::string expected = "Estes 25 itens do servidor não existem na pasta local e serão apagados:";
    for (int i = 1; i <= 20; ++i) expected += "\nantigo-" + std::to_string(i) + ".html";
    expected += "\n... e mais 5.\n\nApagar do servidor?";
    EXPECT_EQ(PublishDeleteQuestion(plan), expected);

    const TPublishPlan kept = WithoutDeletions(plan);
    EXPECT_FALSE(kept.Options.Delete);
    // Stops the test here on a wrong count, since front() on an empty list is undefined.
    ASSERT_EQ(kept.Entries.size(), 1u);
    EXPECT_EQ(kept.Entries.front().Path, "index.html");

    // A single deletion takes the singular wording and has no "... e mais" line; its path carries
    // the remote root and the folder's slash.
    TPublishPlan one;
    one.RemoteRoot = "site";
    one.Entries.push_back(Entry("x007", paDelete, prNotLocal, true));
    EXPECT_EQ(PublishDeleteQuestion(one),
              "Este item do servidor não existe na pasta local e será apagado:\nsite/x007/\n\nApagar do servidor?");
}

TEST(PublishTexts, ResultText) {
    // The first four numbers are all int, so a swapped pair would still compile: sent, up to date,
    // removed, to send.
    auto result = [](int ASent, int AUpToDate, int ARemoved, int AToSend, TUploadOutcome AOutcome,
                     std::optional<std::string> APath = std::nullopt, std::string AError = std::string()) {
        TPublishResult r;
        r.Sent = ASent;
        r.UpToDate = AUpToDate;
        r.Removed = ARemoved;
        r.FilesToSend = AToSend;
        r.Outcome = AOutcome;
        r.FailedPath = std::move(APath);
        r.ErrorText = std::move(AError);
        return r;
    };
    struct Case {
        TPublishResult Result;
        const char* Text;
    };
    // Only 1 takes the singular; 0 is plural, as in "0 removidos". A job that stopped gives sent
    // of planned files instead, such as 3 de 9, and an empty path drops the quoted name.
    const std::vector<Case> cases = {
        {result(12, 328, 0, 12, uoSent),
         "Pasta publicada: 12 arquivos enviados, 328 já estavam atualizados, 0 removidos."},
        {result(1, 1, 1, 1, uoSent), "Pasta publicada: 1 arquivo enviado, 1 já estava atualizado, 1 removido."},
        {result(3, 0, 0, 9, uoFailed, "css/site.css", "550 Permission denied"),
         "A publicação da pasta parou em \"css/site.css\":\n550 Permission denied\nArquivos enviados: 3 de 9."},
        {result(0, 0, 0, 2, uoFailed, "", "A pasta local \"/x\" não existe ou não é uma pasta."),
         "A publicação da pasta parou:\nA pasta local \"/x\" não existe ou não é uma pasta.\nArquivos enviados: 0 de "
         "2."},
        {result(5, 2, 0, 8, uoAborted, "img/a.png"),
         "Publicação abortada em \"img/a.png\".\nArquivos enviados: 5 de 8."},
    };
    for (const Case& c : cases) EXPECT_EQ(PublishResultText(c.Result), c.Text);

    // The renames at the end never came: the server's files are the old ones, and what was
    // sent waits there, or was removed.
    auto unchanged = [&](TPublishResult AResult, int AKept) {
        AResult.Unchanged = true;
        AResult.PartsKept = AKept;
        return AResult;
    };
    // PartsKept picks the sentence about waiting files: plural for 5, singular for 1, none for 0.
    // The last line still counts Sent, so the third case says 2 de 3 though nothing was kept.
    const std::vector<Case> before = {
        {unchanged(result(5, 2, 0, 8, uoAborted, "img/a.png"), 5),
         "Publicação abortada em \"img/a.png\".\nOs arquivos que já estavam no servidor continuam como estavam. Os 5 "
         "arquivos já enviados aguardam lá com nomes temporários; a próxima publicação vai aproveitá-los.\nArquivos "
         "enviados: 5 de 8."},
        {unchanged(result(1, 0, 0, 3, uoFailed, "b.css", "421 Timeout."), 1),
         "A publicação da pasta parou em \"b.css\":\n421 Timeout.\nOs arquivos que já estavam no servidor continuam "
         "como estavam. O arquivo já enviado aguarda lá com um nome temporário; a próxima publicação vai "
         "aproveitá-lo.\nArquivos enviados: 1 de 3."},
        {unchanged(result(2, 0, 0, 3, uoAborted), 0),
         "Publicação abortada.\nOs arquivos que já estavam no servidor continuam como estavam.\nArquivos enviados: 2 "
         "de 3."},
    };
    for (const Case& c : before) EXPECT_EQ(PublishResultText(c.Result), c.Text);
}

}  // namespace
}  // namespace morva::test
