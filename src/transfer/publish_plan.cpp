/*
 * Works out what publishing does with an item from facts its caller has gathered, and words the
 * results in Portuguese; nothing here contacts a server or reads a disk. PublishNeedsModTime tells
 * whether the listing leaves the time open; a time then obtained goes into PublishDecision, where
 * a digest result can still overturn a paSkip. Mode rules are parsed from the setting first, then
 * looked up per file with the same pattern syntax as the exclusions. PublishTempName and
 * PublishTempTarget are a pair: the second recognises a part by rebuilding its name with the
 * first, so their forms must change together.
 */
#include "transfer/publish_plan.h"

#include <cstdio>

#include "common/text.h"
#include "transfer/path_patterns.h"

namespace morva {

namespace {

// The listing's time can be compared with the local one: UTC and to the second at least.
bool ComparableTime(const TRemoteEntry& AItem) {
    // The >= relies on the precision enumerators running from coarse to fine.
    return AItem.ModifiedMs && AItem.TimeUtc && AItem.Precision >= rtSecond;
}

// Tests that a size is present, not its value, so an empty file with an exact size of 0 is still
// compared.
bool ExactSize(const TRemoteEntry& AItem) { return AItem.Size && AItem.SizeExact; }

// Times are set on the server in whole seconds: a local time is newer only from the next
// second on.
bool NewerLocally(std::int64_t ALocalMs, std::int64_t ARemoteMs) { return ALocalMs >= ARemoteMs + 1000; }

// Neither marker occurs inside the other, so a search for one never finds the other. Changing
// either would leave parts already on servers unrecognised.
const char* const TempSuffix = ".morva-part";
// A dotfile's: its own, so that ".x"'s part is never that of "x".
const char* const DotTempSuffix = ".morva-dot-part";

// A server's name for a log line: its control bytes (a NUL, an escape) as \xHH.
std::string Shown(const std::string& AName) {
    std::string shown;
    for (const char c : AName) {
        // Without the cast, UTF-8 bytes from 128 up would be negative where char is signed, fail
        // the >= 32 test and be escaped. With it an accented name stays readable, while an escape
        // byte (27) becomes \x1B.
        const auto code = static_cast<unsigned char>(c);
        if (code >= 32 && code != 127) {
            shown += c;
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", code);
        shown += escaped;
    }
    return "\"" + shown + "\"";
}

// A mode as chmod writes it: "640".
std::string ModeText(int AMode) {
    // Room for seven digits and the terminator; a mode up to 0777 needs three. 416 gives "640",
    // and 4 is padded to "004".
    char text[8];
    std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(AMode));
    return text;
}

// "wp-config.php" as its stem "wp-config" and its extension ".php"; a name without an
// extension ("README", ".htaccess", "x.") has it all as its stem.
std::pair<std::string, std::string> StemAndExtension(const std::string& AName) {
    // The last dot splits, so "a.tar.gz" gives "a.tar" and ".gz", and ".user.ini" gives ".user"
    // and ".ini". Stem and extension joined are the name again, which PublishTempTarget depends
    // on.
    const std::size_t dot = AName.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == AName.size()) return {AName, std::string()};
    return {AName.substr(0, dot), AName.substr(dot)};
}

}  // namespace

bool PublishNeedsModTime(const TPublishLocalItem& ALocal, const TRemoteEntry& ARemote) {
    if (ALocal.Folder || ARemote.Kind != rkFile || ComparableTime(ARemote)) return false;
    // Different exact sizes already mean a send, so the server is not asked then. Without an exact
    // size the time is the only evidence left.
    return !ExactSize(ARemote) || *ARemote.Size == ALocal.Size;
}

namespace {

// The checks run from the strongest evidence to the weakest: presence, kind, exact size, the time
// asked for, the listing's time, size alone. The order matters, as the later steps dereference
// values that the earlier ones have shown to be there.
TPublishDecision SizeAndTimeDecision(const std::optional<TPublishLocalItem>& ALocal,
                                     const std::optional<TRemoteEntry>& ARemote,
                                     const std::optional<std::int64_t>& AModifiedMs) {
    if (!ALocal) return {paDelete, prNotLocal};
    if (ALocal->Folder) {
        if (!ARemote) return {paMakeFolder, prNew};
        if (ARemote->Kind == rkFolder) return {paKeepFolder, prFolderExists};
        return {paConflict, ARemote->Kind == rkFile ? prRemoteIsFile : prRemoteIsOther};
    }
    if (!ARemote) return {paSend, prNew};
    if (ARemote->Kind == rkFolder) return {paConflict, prRemoteIsFolder};
    if (ARemote->Kind != rkFile) return {paConflict, prRemoteIsOther};
    const bool exactSize = ExactSize(*ARemote);
    // Size comes before time: a local file older than the server's copy is still sent when their
    // exact sizes differ.
    if (exactSize && *ARemote->Size != ALocal->Size) return {paSend, prSizeDiffers};
    if (AModifiedMs) {
        // With a server time of 5000 ms, a local time of 5999 is still the same and 6000 is newer.
        if (NewerLocally(ALocal->ModifiedMs, *AModifiedMs)) return {paSend, prNewerLocally};
        return {paSkip, prSame};
    }
    if (ComparableTime(*ARemote)) {
        if (NewerLocally(ALocal->ModifiedMs, *ARemote->ModifiedMs)) return {paSend, prNewerLocally};
        return {paSkip, prSame};
    }
    if (exactSize) return {paSkip, prSameSizeOnly};
    // Neither size nor time can be compared, so the file is sent rather than risk leaving a stale
    // copy on the server.
    return {paSend, prNotComparable};
}

}  // namespace

TPublishDecision PublishDecision(const std::optional<TPublishLocalItem>& ALocal,
                                 const std::optional<TRemoteEntry>& ARemote,
                                 const std::optional<std::int64_t>& AModifiedMs,
                                 const std::optional<bool>& ASameContent) {
    const TPublishDecision decision = SizeAndTimeDecision(ALocal, ARemote, AModifiedMs);
    // The first test is for a digest result being there, not for its being true. Only a paSkip can
    // be changed: a file that is newer locally is sent even if its content agrees, and a conflict
    // or deletion stays as it is.
    if (!ASameContent || decision.Action != paSkip) return decision;
    return *ASameContent ? TPublishDecision{paSkip, prSameContent} : TPublishDecision{paSend, prContentDiffers};
}

// The switch has no default, so that compilers that check enum switches can report a reason
// without a text; a value outside the enum gives an empty string.
std::string PublishReasonText(TPublishReason AReason) {
    switch (AReason) {
        case prNew:
            return "novo";
        case prSizeDiffers:
            return "tamanho diferente";
        case prNewerLocally:
            return "mais novo localmente";
        case prSame:
            return "igual";
        case prSameSizeOnly:
            return "mesmo tamanho (o servidor não informa a data)";
        case prNotLocal:
            return "não existe localmente";
        case prFolderExists:
            return "pasta já existe";
        case prLeftover:
            return "sobra de um envio interrompido";
        case prRemoteIsFolder:
            return "no servidor é uma pasta";
        case prRemoteIsFile:
            return "no servidor é um arquivo";
        case prRemoteIsOther:
            return "no servidor é um link ou arquivo especial";
        case prNotComparable:
            return "o servidor não informa tamanho nem data";
        case prContentDiffers:
            return "conteúdo diferente";
        case prSameContent:
            return "mesmo conteúdo";
    }
    return std::string();
}

std::string PublishActionText(TPublishAction AAction) {
    switch (AAction) {
        case paSend:
            return "enviar";
        case paSkip:
            return "manter";
        case paMakeFolder:
            return "criar pasta";
        case paKeepFolder:
            return "manter pasta";
        case paDelete:
            return "apagar";
        case paRemoveLeftover:
            return "remover";
        case paConflict:
            return "conflito";
    }
    return std::string();
}

// Count and Name change meaning with Kind: Count is a number of lines or entries, or a file mode;
// Name is a refused name, another folder's path or a server's reply. Whoever builds a notice must
// fill them to suit its kind.
std::string PublishNoticeText(const TPublishNotice& ANotice) {
    const std::string name = "\"" + ANotice.Path + "\"";
    switch (ANotice.Kind) {
        case pnLinkNotFollowed:
            return "Link simbólico não seguido: " + name + ".";
        case pnSpecialSkipped:
            return "Arquivo especial ignorado: " + name + ".";
        case pnSizeOnly:
            return "O servidor não informa a data de " + name + "; só o tamanho foi comparado.";
        case pnUnreadListingLines:
            return std::to_string(ANotice.Count) + (ANotice.Count == 1 ? " linha" : " linhas") +
                   " da listagem da pasta " + name + " no servidor não " +
                   (ANotice.Count == 1 ? "pôde ser lida." : "puderam ser lidas.");
        case pnModTimeNotSet:
            return "O servidor não aceitou a data de modificação de " + name + ".";
        case pnTempPartKept:
            return "Não foi possível remover do servidor o arquivo temporário " + name + ".";
        case pnListingTruncated:
            return "O servidor mostrou só " + std::to_string(ANotice.Count) + " itens da pasta " + name +
                   "; os arquivos que ficaram de fora serão enviados de novo.";
        case pnListedNameRefused:
            return "Nome ignorado na listagem da pasta " + name + " do servidor: " + Shown(ANotice.Name) +
                   " (um nome não pode conter \"/\", \"\\\", NUL nem quebra de linha, nem ser \".\" ou \"..\").";
        case pnRemoteOtherKept:
            return "No servidor, " + name + " é um link ou arquivo especial; não foi seguido nem apagado.";
        case pnFolderAlias:
            // An empty path is the published folder itself and is shown as ".", since empty quotes
            // would tell the reader nothing.
            return "No servidor, " + Shown(ANotice.Path.empty() ? "." : ANotice.Path) + " é a mesma pasta que " +
                   Shown(ANotice.Name.empty() ? "." : ANotice.Name) + "; nada foi apagado através dela.";
        case pnModeRefused:
            return "O servidor recusou a permissão " + ModeText(ANotice.Count) + " de " + name + " (" +
                   ANotice.Name + "); outras recusas desta publicação não serão repetidas.";
        case pnChecksumNotOffered:
            return "O servidor não oferece o hash dos arquivos; só o tamanho e a data foram comparados.";
        case pnChecksumNotGiven:
            return "O servidor não informou o hash de " + name + "; só o tamanho e a data foram comparados.";
        case pnModeNotOffered:
            return "O servidor não muda as permissões dos arquivos (" + name +
                   (ANotice.Name.empty() ? std::string() : ": " + ANotice.Name) +
                   "); as permissões de chmod não foram aplicadas nesta publicação.";
    }
    return std::string();
}

std::vector<std::string> DefaultPublishExclusions() {
    return {".git/", ".svn/", ".DS_Store", "Thumbs.db", "*~", "*.swp"};
}

bool PublishExcluded(const std::vector<std::string>& APatterns, const std::string& ARelativePath, bool AFolder) {
    return TPathPatterns(APatterns).Matches(ARelativePath, AFolder);
}

// The path is passed as a file, so "cache/" does not cover a file named "cache" but does cover
// "cache/a.txt" through its folder.
bool PublishPatternCovers(const std::string& APattern, const std::string& ARelativePath) {
    // The syntax of the exclusions: a file, or a folder above it.
    return TPathPatterns({APattern}).Matches(ARelativePath, false);
}

// All or nothing: the first bad entry drops the rules read before it. ABadEntry is written only
// then, and a blank text gives an empty list, not none.
std::optional<std::vector<TPublishModeRule>> ParsePublishModes(const std::string& AText, std::string& ABadEntry) {
    std::vector<TPublishModeRule> rules;
    std::string rest = AText;
    while (!rest.empty()) {
        // The loop ends only because SplitHead takes the entry off the front of rest. Commas split
        // first, so a pattern cannot contain one.
        const std::string entry = Trim(SplitHead(rest, ","));
        if (entry.empty()) continue;
        // The last "=" splits, so a pattern may hold one itself: "a=b.txt=644" is the pattern
        // "a=b.txt" with mode 644.
        const std::size_t equals = entry.rfind('=');
        const std::string pattern = equals == std::string::npos ? std::string() : Trim(entry.substr(0, equals));
        const std::string mode = equals == std::string::npos ? std::string() : Trim(entry.substr(equals + 1));
        const bool octal = !mode.empty() && mode.find_first_not_of("01234567") == std::string::npos;
        // "755" and "0755" pass; "1755", "75" and "888" do not. "/" is refused because it would
        // match nothing.
        if (pattern.empty() || pattern == "/" || !octal || (mode.size() != 3 && !(mode.size() == 4 && mode[0] == '0'))) {
            ABadEntry = entry;
            return std::nullopt;
        }
        // The checks above leave three or four octal digits, so stoi can neither throw nor
        // overflow. "640" is stored as 416.
        rules.push_back({pattern, std::stoi(mode, nullptr, 8)});
    }
    return rules;
}

std::optional<int> PublishModeOf(const std::vector<TPublishModeRule>& ARules, const std::string& ARelativePath) {
    std::optional<int> mode;
    // No early exit, as a later rule overrides: with "*=644, *.php=640", "index.php" ends at 640
    // and "site.css" at 644.
    for (const TPublishModeRule& rule : ARules)
        if (PublishPatternCovers(rule.Pattern, ARelativePath)) mode = rule.Mode;
    return mode;
}


std::string PublishTempName(const std::string& AName) {
    const auto [stem, extension] = StemAndExtension(AName);
    // A dotfile's part starts as the dotfile does, so that what keeps the dotfile from a web
    // server's visitors (Apache's ".ht*") keeps its part from them too.
    if (!AName.empty() && AName.front() == '.') return stem + DotTempSuffix + extension;
    return "." + stem + TempSuffix + extension;
}

bool PublishListedNameUsable(const std::string& AName) {
    // The length 5 is needed to take in the NUL, at which a plain literal would end.
    if (AName.find_first_of(std::string("/\\\r\n\0", 5)) != std::string::npos) return false;
    // Trimming is only for the test, so that " .. " is refused as ".." is.
    const std::string trimmed = Trim(AName);
    return !trimmed.empty() && trimmed != "." && trimmed != "..";
}

std::string PublishTempTarget(const std::string& AName) {
    const std::string suffix = TempSuffix;
    // The shortest part is a dot, one character and the suffix. This also keeps the subtractions
    // at the end from wrapping below zero.
    if (AName.size() <= suffix.size() + 1 || AName.front() != '.') return std::string();
    // A dotfile's part: the dotfile's name with its own marker before the extension.
    const std::string dotSuffix = DotTempSuffix;
    if (const std::size_t marker = AName.rfind(dotSuffix); marker != std::string::npos && marker > 1) {
        // ".user.morva-dot-part.ini" has its marker at 5 and gives ".user.ini", which makes the
        // same part again. ".a.morva-dot-part.b.c" gives ".a.b.c", whose part is
        // ".a.b.morva-dot-part.c", so it is not accepted here.
        const std::string target = AName.substr(0, marker) + AName.substr(marker + dotSuffix.size());
        if (PublishTempName(target) == AName) return target;
    }
    // The part of a name with an extension: the last ".morva-part" followed by a dotless
    // extension, the rest of the name making that part again.
    const std::size_t marker = AName.rfind(suffix);
    if (marker != std::string::npos && marker > 1) {
        // Also drops the leading dot that was added: ".site.morva-part.css" gives "site.css".
        // ".wp-config.php.morva-part" fails the rebuild below and falls through to the older form.
        const std::string target = AName.substr(1, marker - 1) + AName.substr(marker + suffix.size());
        if (PublishTempName(target) == AName) return target;
    }
    // The older form, ".name.morva-part" whatever the name; also the part of a name without an
    // extension.
    if (AName.compare(AName.size() - suffix.size(), suffix.size(), suffix) != 0) return std::string();
    return AName.substr(1, AName.size() - suffix.size() - 1);
}

int TPublishPlan::FilesToSend() const {
    int count = 0;
    for (const TPublishEntry& entry : Entries) count += entry.Action == paSend;
    return count;
}

// The sum is 64-bit, as a job may exceed 2 GiB. The action is tested because entries to delete
// carry a size too, the server's.
std::int64_t TPublishPlan::BytesToSend() const {
    std::int64_t bytes = 0;
    for (const TPublishEntry& entry : Entries)
        if (entry.Action == paSend) bytes += entry.Size;
    return bytes;
}

// Counts files only: a folder already on the server is paKeepFolder, not paSkip.
int TPublishPlan::UpToDate() const {
    int count = 0;
    for (const TPublishEntry& entry : Entries) count += entry.Action == paSkip;
    return count;
}

// Folders to delete count as well as files; leftovers do not, having an action of their own.
int TPublishPlan::ToDelete() const {
    int count = 0;
    for (const TPublishEntry& entry : Entries) count += entry.Action == paDelete;
    return count;
}

std::string TPublishPlan::RemotePath(const TPublishEntry& AEntry) const { return RemotePath(AEntry.Path); }

std::string TPublishPlan::RemotePath(const std::string& APath) const {
    // An empty root must not yield "/css/site.css", which would be an absolute path. With both
    // empty the result is empty, the session's current directory.
    if (RemoteRoot.empty()) return APath;
    if (APath.empty()) return RemoteRoot;
    return RemoteRoot + "/" + APath;
}

}  // namespace morva
