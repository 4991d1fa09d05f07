/*
 * Words plans, results and refusals for the user in Portuguese, and keeps no state between calls.
 * The longer texts are built from the shorter ones: PublishResultText joins the counts, the failed
 * files' lines and the parts kept on the server, and WatchBurstText falls back on it when a burst
 * did not complete. WithoutDeletions is the exception: it returns a changed plan, not a text.
 */
#include "transfer/publish_texts.h"

#include <algorithm>
#include <vector>

#include "common/text.h"

namespace morva {

namespace {

// Just 1 takes the singular, so zero reads "0 removidos".
std::string Count(int ACount, const char* AOne, const char* AMany) {
    return std::to_string(ACount) + " " + (ACount == 1 ? AOne : AMany);
}

std::string Quoted(const std::string& AText) { return "\"" + AText + "\""; }

// An error's text on one line, without its final stop.
std::string Reason(const std::string& AText) {
    const std::string line = OneLine(AText);
    // The callers put a colon before this text and a stop after it; an empty error would leave
    // them with nothing between the two.
    return line.empty() ? std::string("erro desconhecido") : line;
}

bool IsDigit(char AChar) { return AChar >= '0' && AChar <= '9'; }

// Name order as a person reads it: runs of digits compare as numbers ("a-2" before "a-10").
bool NaturalLess(const std::string& ALeft, const std::string& ARight) {
    // The digit run at APos as a number without leading zeros; APos moves past it.
    auto number = [](const std::string& AText, std::size_t& APos) {
        // Digits up to the end of the text give npos, which min turns into the text's size.
        const std::size_t end = std::min(AText.find_first_not_of("0123456789", APos), AText.size());
        std::string digits = AText.substr(APos, end - APos);
        APos = end;
        // Keeps one digit when all are zeros: "007" becomes "7", and for "000" npos is held to
        // size - 1 = 2, leaving "0". The run must hold a digit, or size - 1 would wrap; the loop
        // below calls this just at a digit.
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
        return digits;
    };
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < ALeft.size() && j < ARight.size()) {
        if (IsDigit(ALeft[i]) && IsDigit(ARight[j])) {
            const std::string x = number(ALeft, i);
            const std::string y = number(ARight, j);
            // Without leading zeros the longer number is the greater, and equal lengths compare as
            // text. No conversion to an integer is made, so a run of any length cannot overflow.
            if (x.size() != y.size()) return x.size() < y.size();
            if (x != y) return x < y;
            continue;
        }
        if (ALeft[i] != ARight[j]) return ALeft[i] < ARight[j];
        ++i;
        ++j;
    }
    // One text has run out: the one with less left comes first, so "a" sorts before "a-2". "a-02"
    // and "a-2" both end here with nothing left and count as equal.
    return ALeft.size() - i < ARight.size() - j;
}

}  // namespace

std::string PublishPlanLine(const TPublishPlan& APlan, const TPublishEntry& AEntry) {
    std::string path = APlan.RemotePath(AEntry);
    // An empty path is the session's own directory; as a folder it then reads "./".
    if (path.empty()) path = ".";
    if (AEntry.Folder && path.back() != '/') path += '/';
    return PublishActionText(AEntry.Action) + " " + path + " (" + PublishReasonText(AEntry.Reason) + ")";
}

std::string PublishLeftOutLine(const TPublishPlan& APlan, const TPublishLeftOut& AEntry) {
    std::string path = APlan.RemotePath(AEntry.Path);
    if (AEntry.Folder) path += '/';
    std::string reason = "padrão " + Quoted(AEntry.Pattern.Text);
    if (!AEntry.Pattern.Source.empty()) reason += " de " + AEntry.Pattern.Source;
    // Put in front of the pattern, which gives "só no servidor; padrão "uploads/"".
    if (AEntry.OnServer) reason = "só no servidor; " + reason;
    return std::string(AEntry.Protected ? "proteger " : "ignorar ") + path + " (" + reason + ")";
}

std::string PublishDeleteQuestion(const TPublishPlan& APlan, int AShown) {
    // In name order as a person reads it ("antigo-2" before "antigo-10").
    std::vector<std::string> paths;
    // Leftovers of earlier uploads are removed too, but are no deletions in this sense and are not
    // asked about.
    for (const TPublishEntry& entry : APlan.Entries)
        if (entry.Action == paDelete) paths.push_back(APlan.RemotePath(entry) + (entry.Folder ? "/" : ""));
    std::sort(paths.begin(), paths.end(), NaturalLess);
    const int count = static_cast<int>(paths.size());
    // With 23 deletions and AShown at 20, twenty paths are listed and the text ends in "... e mais
    // 3."; the heading still says 23.
    const int shown = std::min(count, AShown);
    std::string list;
    for (int i = 0; i < shown; ++i) list += "\n" + paths[static_cast<std::size_t>(i)];
    std::string text = count == 1 ? "Este item do servidor não existe na pasta local e será apagado:"
                                  : "Estes " + std::to_string(count) +
                                        " itens do servidor não existem na pasta local e serão apagados:";
    text += list;
    if (count > shown) text += "\n... e mais " + std::to_string(count - shown) + ".";
    return text + "\n\nApagar do servidor?";
}

// Works on its own copy, so the caller's plan keeps its deletions. Entries with paRemoveLeftover
// stay, and Options.Delete is cleared so that options and entries agree.
TPublishPlan WithoutDeletions(TPublishPlan APlan) {
    std::erase_if(APlan.Entries, [](const TPublishEntry& AEntry) { return AEntry.Action == paDelete; });
    APlan.Options.Delete = false;
    return APlan;
}

std::string PublishEntryText(int AIndex, int ATotal, const std::string& APath) {
    return "Enviando " + std::to_string(AIndex) + " de " + std::to_string(ATotal) + ": " + APath;
}

// Any reason but rrPartDiffers is worded as a part that could not be checked.
std::string ResumeRefusedText(const std::string& ARemoteName, TResumeRefusal AReason) {
    if (AReason == rrPartDiffers)
        return "A parte de " + Quoted(ARemoteName) +
               " que já está no servidor difere do arquivo local; o arquivo será enviado inteiro.";
    return "Não foi possível conferir a parte de " + Quoted(ARemoteName) +
           " que já está no servidor; o arquivo será enviado inteiro.";
}

std::string RetryText(int AAttempt, int ARetries, const std::string& AName, int ADelayMs, const std::string& AReason) {
    // Whole seconds read as seconds, the rest stays exact: 2000 gives "2 s", 1500 gives "1500 ms".
    const std::string wait = ADelayMs % 1000 == 0 ? std::to_string(ADelayMs / 1000) + " s" : std::to_string(ADelayMs) + " ms";
    return "Nova tentativa (" + std::to_string(AAttempt) + " de " + std::to_string(ARetries) + ") de " + Quoted(AName) +
           " em " + wait + ": " + Reason(AReason) + ".";
}

std::vector<std::string> FailedFileLines(const std::vector<TUploadResult>& AFailed) {
    std::vector<std::string> lines;
    for (const TUploadResult& failed : AFailed) {
        // Empty unless the upload left a cut file under its own name; the separating space is
        // added just with the sentence.
        const std::string cut = IncompleteCopyText(failed);
        lines.push_back(Quoted(failed.LocalPath) + ": " + Reason(failed.ErrorText) + "." + (cut.empty() ? cut : " " + cut));
    }
    return lines;
}

std::vector<std::string> FailedFileLines(const std::vector<TPublishEntryResult>& AFailed) {
    std::vector<std::string> lines;
    for (const TPublishEntryResult& failed : AFailed) lines.push_back(Quoted(failed.Path) + ": " + Reason(failed.ErrorText) + ".");
    return lines;
}

std::string FailedFilesText(const std::vector<std::string>& ALines) {
    std::string text = ALines.size() == 1 ? std::string("Um arquivo não foi enviado:")
                                          : std::to_string(ALines.size()) + " arquivos não foram enviados:";
    for (const std::string& line : ALines) text += "\n" + line;
    return text;
}

// A complete job gets one line of counts. Otherwise the wording goes by outcome: files that failed
// on their own, an error that ended the job, then an abort or a stop, each followed by the failed
// files and the tally.
std::string PublishResultText(const TPublishResult& AResult) {
    if (AResult.Complete())
        return "Pasta publicada: " + Count(AResult.Sent, "arquivo enviado", "arquivos enviados") + ", " +
               Count(AResult.UpToDate, "já estava atualizado", "já estavam atualizados") + ", " +
               Count(AResult.Removed, "removido", "removidos") + ".";
    // FailedPath may be absent (a stop between two files) or empty (no connection); neither gives
    // an " em ...".
    const std::string where =
        AResult.FailedPath && !AResult.FailedPath->empty() ? " em " + Quoted(*AResult.FailedPath) : std::string();
    const std::string tally =
        "\nArquivos enviados: " + std::to_string(AResult.Sent) + " de " + std::to_string(AResult.FilesToSend) + ".";
    // The files that failed while the job went on, whatever ended it.
    std::string failed = AResult.Failed.empty() ? std::string() : "\n" + FailedFilesText(FailedFileLines(AResult.Failed));
    // Renames at the end that never came: the server's files are the old ones.
    if (AResult.Unchanged) {
        // The kept parts are told inside this branch because they matter where no rename took
        // place; with PartsKept at 0 just the first sentence appears.
        failed += "\nOs arquivos que já estavam no servidor continuam como estavam.";
        if (AResult.PartsKept == 1)
            failed += " O arquivo já enviado aguarda lá com um nome temporário; a próxima publicação vai aproveitá-lo.";
        else if (AResult.PartsKept > 1)
            failed += " Os " + std::to_string(AResult.PartsKept) +
                      " arquivos já enviados aguardam lá com nomes temporários; a próxima publicação vai aproveitá-los.";
    }
    // RunJob sets uoFailed without an error of its own when the job went on past files that
    // failed. This test must come first, or that case would read as an unknown error.
    if (AResult.Outcome == uoFailed && !AResult.Error && AResult.ErrorText.empty() && !AResult.Failed.empty())
        return "A publicação da pasta terminou com falhas." + failed + tally;
    if (AResult.Outcome == uoFailed)
        return "A publicação da pasta parou" + where + ":\n" +
               (AResult.ErrorText.empty() ? std::string("Erro desconhecido.") : AResult.ErrorText) + failed + tally;
    return "Publicação abortada" + where + "." + failed + tally;
}

// The renames are counted by the caller, as TPublishResult is used here for sent and removed files
// alone.
std::string WatchBurstText(const TPublishResult& AResult, int ARenamed) {
    if (!AResult.Complete()) return PublishResultText(AResult);
    return "Alterações enviadas: " + Count(AResult.Sent, "arquivo enviado", "arquivos enviados") + ", " +
           Count(ARenamed, "renomeado", "renomeados") + ", " + Count(AResult.Removed, "removido", "removidos") + ".";
}

std::string WatchRescanText(TWatchRescan AReason) {
    const std::string again = "a pasta será comparada de novo com o servidor, como --mirror faz.";
    if (AReason == wrOverflow)
        return "A fila de eventos do sistema transbordou e alterações podem ter se perdido; " + again +
               " Para que não se repita, aumente fs.inotify.max_queued_events (sysctl).";
    if (AReason == wrWatchLimit)
        return "O limite de pastas observadas foi atingido e há pastas sem observação; " + again +
               " Aumente fs.inotify.max_user_watches (e fs.inotify.max_queued_events) com sysctl.";
    // The remaining reason, or any added later without a branch above, ends up with this wording.
    return "O último envio não terminou; " + again;
}

std::string RenamingText(int AFiles) {
    return AFiles == 1 ? std::string("O arquivo enviado está no servidor; agora ele recebe o seu nome.")
                       : "Os " + std::to_string(AFiles) +
                             " arquivos enviados estão no servidor; agora eles recebem os seus nomes.";
}

std::string FilesSentText(int ASent) {
    return ASent == 1 ? std::string("Arquivo transmitido com sucesso!")
                      : std::to_string(ASent) + " arquivos transmitidos com sucesso!";
}

std::string IncompleteCopyText(const TUploadResult& AResult) {
    // Without a cut copy the result is empty, which FailedFileLines takes as nothing to add.
    if (!AResult.RemoteCut) return std::string();
    return "O servidor ficou com uma cópia incompleta de " + Quoted(AResult.RemoteName) + "; envie o arquivo de novo.";
}

std::string FilesTallyText(int ASent, int ATotal) {
    return "Arquivos transmitidos: " + std::to_string(ASent) + " de " + std::to_string(ATotal) + ".";
}

}  // namespace morva
