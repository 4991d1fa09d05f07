// What a job tells the user, in the window's boxes and on standard error alike: the plan's
// lines of a dry run, the question before deletions, the log lines of its sessions and the
// end of the job.
#pragma once

#include <string>
#include <vector>

#include "transfer/folder_watcher.h"
#include "transfer/publisher.h"

namespace morva {

// One line of a dry run: the action, the path on the server and the reason:
// "enviar css/site.css (tamanho diferente)".
std::string PublishPlanLine(const TPublishPlan& APlan, const TPublishEntry& AEntry);
// A line of a dry run that shows what the patterns leave alone: "ignorar .git/ (padrão
// ".git/")", "ignorar rascunho.md (padrão "*.md" de .morvaignore)", "proteger uploads/ (só no
// servidor; padrão "uploads/")".
std::string PublishLeftOutLine(const TPublishPlan& APlan, const TPublishLeftOut& AEntry);

// The question before deletions: the first AShown paths that would be removed and the count.
std::string PublishDeleteQuestion(const TPublishPlan& APlan, int AShown = 20);
// The plan without its deletions (the user said no).
TPublishPlan WithoutDeletions(TPublishPlan APlan);

// "Enviando 12 de 340: css/site.css"
std::string PublishEntryText(int AIndex, int ATotal, const std::string& APath);

// The job's end: "Pasta publicada: 12 arquivos enviados, 328 já estavam atualizados, 0
// removidos." or, after an error or an abort, which file it stopped at and how many were
// sent, and, when the renames at the end never came, that the server's files are as they
// were.
std::string PublishResultText(const TPublishResult& AResult);

// A watch burst's end: "Alterações enviadas: 2 arquivos enviados, 1 renomeado, 0 removidos."
// (the renames carried out before its files); after an error or an abort as
// PublishResultText says it.
std::string WatchBurstText(const TPublishResult& AResult, int ARenamed);
// Why a watched folder is compared again whole, with the setting that raises the limit:
// "A fila de eventos do sistema transbordou (fs.inotify.max_queued_events); ..."
std::string WatchRescanText(TWatchRescan AReason);
// The log line as the renames at the end start: "Os 12 arquivos enviados estão no servidor;
// agora eles recebem os seus nomes."
std::string RenamingText(int AFiles);

// "Arquivo transmitido com sucesso!" or "3 arquivos transmitidos com sucesso!"
std::string FilesSentText(int ASent);
// "Arquivos transmitidos: 1 de 3."
std::string FilesTallyText(int ASent, int ATotal);
// After an abort or an error that cut the file under its own name on the server (an
// upload not sent by way of a temporary name), the line that says so; empty when it did not.
// "O servidor ficou com uma cópia incompleta de "relatorio.pdf"; envie o arquivo de novo."
std::string IncompleteCopyText(const TUploadResult& AResult);

// Why a recorded upload of ARemoteName is sent whole after all: its part on the server
// differs from the local file, or could not be read back.
std::string ResumeRefusedText(const std::string& ARemoteName, TResumeRefusal AReason);

// "Nova tentativa (2 de 3) de "x.html" em 2 s: 421 Timeout."
std::string RetryText(int AAttempt, int ARetries, const std::string& AName, int ADelayMs, const std::string& AReason);

// The files that failed while their job went on: one line each, the path and why.
std::vector<std::string> FailedFileLines(const std::vector<TUploadResult>& AFailed);
std::vector<std::string> FailedFileLines(const std::vector<TPublishEntryResult>& AFailed);
// Those lines under their heading: "Um arquivo não foi enviado:" or "3 arquivos não foram
// enviados:".
std::string FailedFilesText(const std::vector<std::string>& ALines);

}  // namespace morva
