/*
 * Shows one remote folder as a sortable table and lists, creates, renames, deletes, downloads and
 * uploads through it. TRemoteFilesModel holds the entries, TRemoteFilesSort orders them, and
 * TFrmArquivos turns clicks, keys and drops into jobs. Each listing, change and transfer goes
 * through Run, which gives one function to TRemoteBrowser and calls a second when the job ends
 * without an error; the two share their results through a shared_ptr. FFolder moves only after a
 * listing has succeeded. Row numbers from the view are sorted rows, so entries are reached through
 * EntryAt.
 */
#include "app/remote_files.h"

#include <QApplication>
#include <QCollator>
#include <QDateTime>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QTableView>
#include <QTimeZone>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>

#include "app/qt_application.h"
#include "app/qt_text.h"
#include "transfer/publish_plan.h"

namespace morva {

namespace {

const char* const Title = "Arquivos no servidor";

// For texts built here from UTF-8 literals. Reading stops at the first zero byte, because c_str()
// carries no length.
QString Utf8(const std::string& AText) { return QString::fromUtf8(AText.c_str()); }

// Goes through the application object, so its OnMessageBox hook can take the place of the screen.
// Without a TQtApplication nothing is shown.
void Box(const std::string& AText, TMessageBoxIcon AIcon) {
    if (TQtApplication* qt = QtApplication()) qt->MessageBox(AText, Title, AIcon);
}

// Without a TQtApplication the answer is no, so nothing is deleted or replaced unasked.
bool Ask(const std::string& AText) {
    TQtApplication* qt = QtApplication();
    return qt && qt->Question(AText, Title);
}

// "3 itens" / "1 item".
std::string Count(std::size_t ACount, const char* AOne, const char* AMany) {
    return std::to_string(ACount) + " " + (ACount == 1 ? AOne : AMany);
}

}  // namespace

// --- the model ---

void TRemoteFilesModel::SetEntries(std::vector<TRemoteEntry> AEntries) {
    // The reset makes the sort proxy and the view drop their old indexes and selection. FEntries
    // may be replaced only between these two calls.
    beginResetModel();
    FEntries = std::move(AEntries);
    endResetModel();
}

// A valid parent is a cell, and cells have no children in a table: answering with the row count
// there would make the model look like an endless tree.
int TRemoteFilesModel::rowCount(const QModelIndex& AParent) const {
    return AParent.isValid() ? 0 : static_cast<int>(FEntries.size());
}

int TRemoteFilesModel::columnCount(const QModelIndex& AParent) const { return AParent.isValid() ? 0 : cColumns; }

QVariant TRemoteFilesModel::headerData(int ASection, Qt::Orientation AOrientation, int ARole) const {
    if (AOrientation != Qt::Horizontal || ARole != Qt::DisplayRole) return {};
    switch (ASection) {
        case cName: return QString::fromUtf8("Nome");
        case cSize: return QString::fromUtf8("Tamanho");
        case cModified: return QString::fromUtf8("Modificado");
        case cPermissions: return QString::fromUtf8("Permissões");
        default: return {};
    }
}

QVariant TRemoteFilesModel::data(const QModelIndex& AIndex, int ARole) const {
    if (!AIndex.isValid() || AIndex.row() >= rowCount()) return {};
    const TRemoteEntry& entry = Entry(AIndex.row());
    const int column = AIndex.column();
    if (ARole == Qt::DisplayRole) {
        switch (column) {
            case cName:
                // A link shows as "name → target", or by its name alone when the target is not
                // known. This text is for display only; renaming, deleting and sorting use
                // entry.Name.
                return entry.Kind == rkLink && !entry.LinkTarget.empty()
                           ? PathText(entry.Name) + QString::fromUtf8(" → ") + PathText(entry.LinkTarget)
                           : PathText(entry.Name);
            case cSize:
                // A folder and an entry without a known size get an empty cell, not "0 bytes".
                return entry.Kind == rkFolder || !entry.Size ? QString() : Utf8(RemoteSizeText(*entry.Size));
            case cModified: return Utf8(RemoteTimeText(entry));
            case cPermissions: return QtText(entry.Permissions);
            default: return {};
        }
    }
    // Sorting needs the raw values: compared as shown text, "9,77 KB" would come after "10,0 MB".
    if (ARole == SortRole) {
        switch (column) {
            case cName: return PathText(entry.Name);
            // An unknown size sorts as -1, just below an empty file's 0.
            case cSize: return static_cast<qlonglong>(entry.Size.value_or(-1));
            // An unknown time sorts as 0, the start of 1970, and so among the oldest.
            case cModified: return static_cast<qlonglong>(entry.ModifiedMs.value_or(0));
            default: return QtText(entry.Permissions);
        }
    }
    if (ARole == Qt::DecorationRole && column == cName) {
        const QStyle* style = QApplication::style();
        return style->standardIcon(entry.Kind == rkFolder ? QStyle::SP_DirIcon
                                   : entry.Kind == rkLink ? QStyle::SP_FileLinkIcon
                                                          : QStyle::SP_FileIcon);
    }
    if (ARole == Qt::TextAlignmentRole && column == cSize)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
    return {};
}

// Numeric mode puts "img2" before "img10". Names that differ only in case compare as equal here,
// and lessThan then settles them by their bytes.
TRemoteFilesSort::TRemoteFilesSort() {
    FCollator.setNumericMode(true);
    FCollator.setCaseSensitivity(Qt::CaseInsensitive);
}

bool TRemoteFilesSort::lessThan(const QModelIndex& ALeft, const QModelIndex& ARight) const {
    // The cast is unchecked, so the source model must be a TRemoteFilesModel. The rows in ALeft
    // and ARight are source rows and index the entries directly, without mapToSource.
    const auto* model = static_cast<const TRemoteFilesModel*>(sourceModel());
    const bool leftFolder = model->Entry(ALeft.row()).Kind == rkFolder;
    const bool rightFolder = model->Entry(ARight.row()).Kind == rkFolder;
    if (leftFolder != rightFolder) {
        // The view turns the answer round for a descending order: folders stay first.
        const bool first = leftFolder;
        return sortOrder() == Qt::AscendingOrder ? first : !first;
    }
    const QVariant left = ALeft.data(TRemoteFilesModel::SortRole);
    const QVariant right = ARight.data(TRemoteFilesModel::SortRole);
    // Only names go through the collator. Sizes and times are compared as numbers and permissions
    // as text.
    if (ALeft.column() == TRemoteFilesModel::cName) {
        if (const int order = FCollator.compare(left.toString(), right.toString()); order != 0) return order < 0;
    } else if (left != right) {
        return QVariant::compare(left, right) == QPartialOrdering::Less;
    }
    // Equal keys: by name, so that the order is the same each time.
    return model->Entry(ALeft.row()).Name < model->Entry(ARight.row()).Name;
}

// Sizes below 1024 are given exactly; 1536 becomes 1.5 and then "1,50 KB".
std::string RemoteSizeText(std::int64_t ABytes) {
    if (ABytes < 1024) return std::to_string(ABytes) + (ABytes == 1 ? " byte" : " bytes");
    const char* const units[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(ABytes) / 1024;
    int unit = 0;
    // The step comes at 999.5, not 1024, because from there rounding would show four digits:
    // 1023488 bytes are 999.5 KB and appear as "0,98 MB". TB is the last unit, so larger values
    // just grow.
    while (value >= 999.5 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    // Three significant digits, with the decimal comma.
    const int decimals = value < 9.995 ? 2 : value < 99.95 ? 1 : 0;
    char text[32];
    std::snprintf(text, sizeof text, "%.*f %s", decimals, value, units[unit]);
    std::string result = text;
    // Under a C locale that already writes a decimal comma there is no point to replace, and the
    // text stays as it is.
    for (char& c : result)
        if (c == '.') c = ',';
    return result;
}

std::string RemoteTimeText(const TRemoteEntry& AEntry) {
    if (!AEntry.ModifiedMs || AEntry.Precision == rtNone) return {};
    // Times that are not UTC are the server's clock taken as UTC: shown as they are.
    QDateTime time = QDateTime::fromMSecsSinceEpoch(*AEntry.ModifiedMs, QTimeZone::utc());
    // Only times known to be UTC can be moved to the user's time zone.
    if (AEntry.TimeUtc) time = time.toLocalTime();
    // The format shows no more than the server told: a time known only to the day appears without
    // a made-up 00:00.
    const char* format = AEntry.Precision == rtDay      ? "dd/MM/yyyy"
                         : AEntry.Precision == rtMinute ? "dd/MM/yyyy HH:mm"
                                                        : "dd/MM/yyyy HH:mm:ss";
    return time.toString(QString::fromLatin1(format)).toStdString();
}

// --- the window ---

TFrmArquivos::TFrmArquivos(std::unique_ptr<TRemoteBrowser> ABrowser, QWidget* AParent)
    : QWidget(AParent, Qt::Window), FBrowser(std::move(ABrowser)) {
    setObjectName("FrmArquivos");
    setWindowTitle(QString::fromUtf8(Title));
    setAcceptDrops(true);
    resize(720, 480);

    auto* layout = new QVBoxLayout(this);
    auto* pathRow = new QHBoxLayout;
    // The window is each button's parent and deletes it. The object name is set to the same name
    // as the field.
    auto make = [this](const char* AName, const char* ACaption) {
        auto* button = new QPushButton(QString::fromUtf8(ACaption), this);
        button->setObjectName(AName);
        return button;
    };
    BtnAcima = make("BtnAcima", "Acima");
    BtnAcima->setIcon(style()->standardIcon(QStyle::SP_FileDialogToParent));
    EdtCaminho = new QLineEdit(this);
    EdtCaminho->setObjectName("EdtCaminho");
    EdtCaminho->setPlaceholderText(QString::fromUtf8("pasta remota configurada"));
    EdtCaminho->setToolTip(QString::fromUtf8(
        "A pasta mostrada, a partir da pasta remota configurada; um caminho que começa com / parte da raiz do "
        "servidor. Enter abre a pasta digitada."));
    BtnAtualizar = make("BtnAtualizar", "Atualizar");
    pathRow->addWidget(BtnAcima);
    pathRow->addWidget(EdtCaminho, 1);
    pathRow->addWidget(BtnAtualizar);
    layout->addLayout(pathRow);

    GrdArquivos = new QTableView(this);
    GrdArquivos->setObjectName("GrdArquivos");
    // The view sits on the sort proxy and never sees FModel itself, so its row numbers follow the
    // current order and must be mapped back before they reach an entry.
    FSort.setSourceModel(&FModel);
    FSort.setSortRole(TRemoteFilesModel::SortRole);
    GrdArquivos->setModel(&FSort);
    GrdArquivos->setSortingEnabled(true);
    GrdArquivos->sortByColumn(TRemoteFilesModel::cName, Qt::AscendingOrder);
    GrdArquivos->setSelectionBehavior(QAbstractItemView::SelectRows);
    GrdArquivos->setSelectionMode(QAbstractItemView::ExtendedSelection);
    GrdArquivos->setEditTriggers(QAbstractItemView::NoEditTriggers);
    GrdArquivos->setAlternatingRowColors(true);
    GrdArquivos->setShowGrid(false);
    GrdArquivos->setWordWrap(false);
    GrdArquivos->verticalHeader()->hide();
    // Fixed row heights: a folder of many thousand entries scrolls without measuring each row.
    GrdArquivos->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    GrdArquivos->verticalHeader()->setDefaultSectionSize(GrdArquivos->fontMetrics().height() + 6);
    QHeaderView* header = GrdArquivos->horizontalHeader();
    header->setSectionResizeMode(TRemoteFilesModel::cName, QHeaderView::Stretch);
    header->resizeSection(TRemoteFilesModel::cSize, 100);
    header->resizeSection(TRemoteFilesModel::cModified, 150);
    header->resizeSection(TRemoteFilesModel::cPermissions, 110);
    layout->addWidget(GrdArquivos, 1);

    auto* actions = new QHBoxLayout;
    BtnNovaPasta = make("BtnNovaPasta", "Nova pasta");
    BtnRenomear = make("BtnRenomear", "Renomear");
    BtnExcluir = make("BtnExcluir", "Excluir");
    BtnBaixar = make("BtnBaixar", "Baixar…");
    BtnAbortar = make("BtnAbortar", "Abortar");
    for (QPushButton* button : {BtnNovaPasta, BtnRenomear, BtnExcluir, BtnBaixar}) actions->addWidget(button);
    actions->addStretch(1);
    actions->addWidget(BtnAbortar);
    layout->addLayout(actions);

    auto* statusRow = new QHBoxLayout;
    LblSituacao = new QLabel(this);
    LblSituacao->setObjectName("LblSituacao");
    LblSituacao->setTextFormat(Qt::PlainText);
    PrgTransferencia = new QProgressBar(this);
    PrgTransferencia->setObjectName("PrgTransferencia");
    PrgTransferencia->setFixedWidth(200);
    PrgTransferencia->hide();
    statusRow->addWidget(LblSituacao, 1);
    statusRow->addWidget(PrgTransferencia);
    layout->addLayout(statusRow);

    connect(BtnAcima, &QPushButton::clicked, this, [this] { GoUp(); });
    connect(BtnAtualizar, &QPushButton::clicked, this, [this] { Refresh(); });
    connect(BtnNovaPasta, &QPushButton::clicked, this, [this] { NewFolder(); });
    connect(BtnRenomear, &QPushButton::clicked, this, [this] { RenameSelected(); });
    connect(BtnExcluir, &QPushButton::clicked, this, [this] { DeleteSelected(); });
    connect(BtnBaixar, &QPushButton::clicked, this, [this] { DownloadSelected(); });
    // Abort acts on the browser directly: it is for the time while a job runs, and Run would only
    // ask for another one.
    connect(BtnAbortar, &QPushButton::clicked, this, [this] { FBrowser->AbortTransfer(); });
    connect(EdtCaminho, &QLineEdit::returnPressed, this, [this] {
        // Trailing slashes go, so "www/css//" opens as "www/css", but a lone "/" stays because it
        // means the server's root. PathBytes restores the original bytes of a name that is not
        // UTF-8.
        std::string typed = PathBytes(EdtCaminho->text().trimmed());
        while (typed.size() > 1 && typed.back() == '/') typed.pop_back();
        OpenFolder(typed);
    });
    connect(GrdArquivos, &QTableView::doubleClicked, this, [this](const QModelIndex& AIndex) { Enter(AIndex); });
    // Keys: shortcuts, so that the path bar keeps its own Backspace and Delete while it is edited.
    auto key = [this](QKeySequence ASequence, QWidget* AScope, std::function<void()> AAction) {
        auto* shortcut = new QShortcut(ASequence, AScope);
        // A WidgetShortcut works only while the table itself has the focus, so Delete in the path
        // bar cannot start a deletion. The window's own shortcuts work from any of its controls.
        shortcut->setContext(AScope == this ? Qt::WindowShortcut : Qt::WidgetShortcut);
        connect(shortcut, &QShortcut::activated, this, std::move(AAction));
    };
    key(Qt::Key_Backspace, this, [this] { GoUp(); });
    key(Qt::Key_Delete, GrdArquivos, [this] { DeleteSelected(); });
    key(Qt::Key_F2, GrdArquivos, [this] { RenameSelected(); });
    key(Qt::Key_F5, this, [this] { Refresh(); });
    // Qt counts the main Return key and the keypad's Enter as two keys, so both are bound.
    key(Qt::Key_Return, GrdArquivos, [this] { Enter(GrdArquivos->currentIndex()); });
    key(Qt::Key_Enter, GrdArquivos, [this] { Enter(GrdArquivos->currentIndex()); });

    // The window's OnSessionLog is looked up at each event, so it may be set or changed after
    // construction.
    FBrowser->OnSessionLog = [this](TRemoteBrowser*, TSessionLogKind AKind, const std::string& AText) {
        if (OnSessionLog) OnSessionLog(AKind, AText);
    };
    FBrowser->OnProgress = [this](TRemoteBrowser*, std::int64_t ACount) {
        // FTransferSize is -1 when no size is known, and the test also avoids a division by zero
        // for an empty file. With 512 of 2048 bytes the bar shows 25; the cap holds it at 100 if
        // more arrives than was listed.
        if (FTransferSize > 0) {
            PrgTransferencia->setValue(static_cast<int>(std::min<std::int64_t>(ACount * 100 / FTransferSize, 100)));
        }
    };
    // Sets the idle state: Abort is off, and Up is enabled only if the starting folder has a
    // parent.
    SetBusy(false);
}

TFrmArquivos::~TFrmArquivos() {
    // The session's thread ends before the controls its events would reach.
    FBrowser.reset();
}

// ARow is a row of the view, in its present order. The reference points into the model's entries,
// so it must not be used after the next SetEntries; code that needs the entry later copies it.
const TRemoteEntry& TFrmArquivos::EntryAt(int ARow) const {
    return FModel.Entry(FSort.mapToSource(FSort.index(ARow, 0)).row());
}

// Compares names exactly, byte for byte and with case, over the listing on screen. The result is a
// view row, or -1 when there is none.
int TFrmArquivos::RowOf(const std::string& AName) const {
    for (int row = 0; row < FSort.rowCount(); ++row)
        if (EntryAt(row).Name == AName) return row;
    return -1;
}

void TFrmArquivos::SetBusy(bool AValue) {
    FBusy = AValue;
    for (QWidget* control : std::initializer_list<QWidget*>{BtnAcima, BtnAtualizar, BtnNovaPasta, BtnRenomear,
                                                            BtnExcluir, BtnBaixar, EdtCaminho})
        control->setEnabled(!AValue);
    // Must follow the loop, which has just enabled the button along with the others: Up stays off
    // where BrowseParent gives no parent.
    BtnAcima->setEnabled(!AValue && BrowseParent(FFolder).has_value());
    BtnAbortar->setEnabled(AValue);
    // The bar belongs to one transfer. Resetting the size to -1 makes OnProgress ignore jobs that
    // are not downloads.
    if (!AValue) {
        PrgTransferencia->hide();
        FTransferSize = -1;
    }
}

// AWork gets the session's uploader and AThen runs only if the job reports no error; otherwise the
// error is shown and AThen is dropped. The callers give AWork copies and shared results and leave
// this out of it, so the controls are touched only in AThen.
void TFrmArquivos::Run(const QString& AStatus, std::function<void(TUploader&)> AWork, std::function<void()> AThen) {
    SetBusy(true);
    LblSituacao->setText(AStatus);
    FBrowser->Request(std::move(AWork), [this, AThen = std::move(AThen)](const std::string& AError) {
        // The window is idle again and the label empty before AThen runs. AThen may therefore
        // start the next job or leave a status text that stays; clearing later would wipe that
        // text.
        SetBusy(false);
        LblSituacao->clear();
        if (AError.empty()) {
            if (AThen) AThen();
        } else {
            Box(AError, mbError);
        }
        // If AThen started another job, FBusy is true again and OnIdle waits for that one: after a
        // new folder it comes once the refresh has ended.
        if (!FBusy && OnIdle) OnIdle();
    });
}

void TFrmArquivos::OpenFolder(const std::string& AFolder) {
    // Both functions need the same listing, and it must outlive this call, which returns before
    // the job's result is used.
    auto listing = std::make_shared<TBrowseListing>();
    Run(QString::fromUtf8("Listando…"),
        [listing, AFolder](TUploader& AUploader) { *listing = BrowseList(AUploader.Session(), AFolder); },
        [this, listing, AFolder] {
            // Reached only after a good listing. When a folder cannot be opened, the old folder
            // and its entries stay, and later actions still apply to them.
            FFolder = AFolder;
            EdtCaminho->setText(PathText(AFolder));
            // Run has already called SetBusy(false), but with the old FFolder, so the button is
            // worked out again for the new one.
            BtnAcima->setEnabled(BrowseParent(FFolder).has_value());
            FModel.SetEntries(std::move(listing->Entries));
            std::string status = Count(static_cast<std::size_t>(FModel.rowCount()), "item", "itens");
            // Names the listing refused are counted so that the user knows the table is not
            // complete: 12 entries and one refused name give "12 itens; 1 nome ignorado" and the
            // reason.
            if (listing->Unusable > 0)
                status += "; " + Count(static_cast<std::size_t>(listing->Unusable), "nome ignorado", "nomes ignorados") +
                          " (barras, \"..\" ou caracteres de controle)";
            if (listing->Truncated) status += "; o servidor não listou todos os itens da pasta";
            LblSituacao->setText(Utf8(status + "."));
        });
}

void TFrmArquivos::Refresh() { OpenFolder(FFolder); }

void TFrmArquivos::GoUp() {
    // The Backspace shortcut comes here even while the button is disabled, so the state is tested
    // again.
    if (FBusy) return;
    if (const std::optional<std::string> parent = BrowseParent(FFolder)) OpenFolder(*parent);
}

void TFrmArquivos::Enter(const QModelIndex& AIndex) {
    if (FBusy || !AIndex.isValid()) return;
    const TRemoteEntry& entry = EntryAt(AIndex.row());
    // Files and links do nothing on a double click or Enter.
    if (entry.Kind == rkFolder) OpenFolder(BrowseJoin(FFolder, entry.Name));
}

// The selection model gives no screen order, so the rows are sorted; deletions and downloads then
// follow the table from top to bottom. The numbers hold only until the table is sorted or filled
// again.
std::vector<int> TFrmArquivos::SelectedRows() const {
    std::vector<int> rows;
    for (const QModelIndex& index : GrdArquivos->selectionModel()->selectedRows()) rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Cancelling and an unusable name both give nullopt, so callers just stop; for the unusable name
// the user has already been told why.
std::optional<std::string> TFrmArquivos::AskName(const QString& ATitle, const QString& ALabel, const QString& AText) {
    QInputDialog dialog(this);
    dialog.setObjectName("DlgNome");
    dialog.setWindowTitle(ATitle);
    dialog.setLabelText(ALabel);
    dialog.setTextValue(AText);
    dialog.setOkButtonText(QString::fromUtf8("OK"));
    dialog.setCancelButtonText(QString::fromUtf8("Cancelar"));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    // Spaces around the name are removed before the check, so a name of spaces only counts as
    // empty.
    const std::string name = PathBytes(dialog.textValue().trimmed());
    if (!PublishListedNameUsable(name)) {
        Box("O nome \"" + name + "\" não pode ser usado: um nome não pode ser vazio, \".\" nem \"..\", nem conter "
            "barras ou caracteres de controle.", mbWarning);
        return std::nullopt;
    }
    return name;
}

void TFrmArquivos::NewFolder() {
    if (FBusy) return;
    const std::optional<std::string> name =
        AskName(QString::fromUtf8("Nova pasta"), QString::fromUtf8("Nome da nova pasta:"), QString());
    if (!name) return;
    // The full path is fixed before the job starts, so the job does not depend on what the window
    // shows later.
    const std::string path = BrowseJoin(FFolder, *name);
    Run(QString::fromUtf8("Criando a pasta…"), [path](TUploader& AUploader) { AUploader.Session().MakeFolder(path); },
        [this] { Refresh(); });
}

void TFrmArquivos::RenameSelected() {
    const std::vector<int> rows = SelectedRows();
    // The table allows several selected rows, but a new name can go to one entry only.
    if (FBusy || rows.size() != 1) return;
    // A copy, because the name is still needed after the dialog has run its own event loop.
    const std::string old = EntryAt(rows.front()).Name;
    const std::optional<std::string> name = AskName(QString::fromUtf8("Renomear"),
                                                    Utf8("Novo nome de " + old + ":"), PathText(old));
    if (!name || *name == old) return;
    const std::string from = BrowseJoin(FFolder, old);
    const std::string to = BrowseJoin(FFolder, *name);
    // Looks in the listing on screen and does not ask the server. The unchanged name was ruled out
    // above, so a match here is another entry.
    if (RowOf(*name) >= 0) {
        Box("Já existe \"" + *name + "\" nesta pasta. Escolha outro nome.", mbWarning);
        return;
    }
    Run(QString::fromUtf8("Renomeando…"), [from, to](TUploader& AUploader) { AUploader.Session().Rename(from, to); },
        [this] { Refresh(); });
}

// Works in two jobs: the first collects what lies under the selected entries, the second deletes
// after the user has agreed.
void TFrmArquivos::DeleteSelected() {
    const std::vector<int> rows = SelectedRows();
    if (FBusy || rows.empty()) return;
    // Paths and kinds are copied out of the model first, since the job works without the window.
    // Links are passed as not being folders, like files.
    std::vector<std::pair<std::string, bool>> chosen;
    for (int row : rows) {
        const TRemoteEntry& entry = EntryAt(row);
        chosen.emplace_back(BrowseJoin(FFolder, entry.Name), entry.Kind == rkFolder);
    }
    // What will go is listed first, then asked, then deleted.
    auto items = std::make_shared<std::vector<TBrowseDeletion>>();
    Run(QString::fromUtf8("Listando o que será excluído…"),
        [items, chosen](TUploader& AUploader) {
            for (const auto& [path, folder] : chosen) {
                std::vector<TBrowseDeletion> inner = BrowseDeletions(AUploader.Session(), path, folder);
                items->insert(items->end(), inner.begin(), inner.end());
            }
        },
        [this, items] {
            std::string text = "Excluir do servidor " + Count(items->size(), "item", "itens") + "?\n";
            // Keeps the question at a readable height: with 18 items, 15 paths are listed and "… e
            // mais 3." follows. The count in the first line is the full one.
            constexpr std::size_t Shown = 15;
            for (std::size_t i = 0; i < items->size() && i < Shown; ++i)
                text += "\n" + (*items)[i].Path + ((*items)[i].Folder ? "/" : "");
            if (items->size() > Shown) text += "\n… e mais " + std::to_string(items->size() - Shown) + ".";
            // A no ends here with nothing deleted; no second job starts, so Run reports idle.
            if (!Ask(text)) return;
            // Deletes the very list the question was about, without listing again, so what the
            // user agreed to is what is handed over.
            Run(QString::fromUtf8("Excluindo…"), [items](TUploader& AUploader) { BrowseDelete(AUploader.Session(), *items); },
                [this] { Refresh(); });
        });
}

void TFrmArquivos::DownloadSelected() {
    if (FBusy) return;
    std::vector<TRemoteEntry> files;
    bool others = false;
    for (int row : SelectedRows()) {
        const TRemoteEntry& entry = EntryAt(row);
        // Folders and links in a mixed selection are left out without a message. The user is told
        // only when no file remains to download.
        if (entry.Kind == rkFile)
            files.push_back(entry);
        else
            others = true;
    }
    if (files.empty()) {
        if (others) Box("Só arquivos podem ser baixados; pastas e links não.", mbInformation);
        return;
    }
    std::optional<std::string> folder;
    if (OnChooseFolder) {
        folder = OnChooseFolder();
    } else {
        const QString chosen = QFileDialog::getExistingDirectory(this, QString::fromUtf8("Baixar para a pasta"));
        if (!chosen.isEmpty()) folder = PathBytes(chosen);
    }
    // No folder means the choice was cancelled, in the dialog or by OnChooseFolder.
    if (!folder) return;
    DownloadNext(std::move(files), *folder);
}

// Takes the first file off the list, downloads it and passes the rest on to the next call, so one
// transfer runs at a time. An empty list ends the chain.
void TFrmArquivos::DownloadNext(std::vector<TRemoteEntry> AFiles, std::string ALocalFolder) {
    if (AFiles.empty()) return;
    const TRemoteEntry entry = AFiles.front();
    AFiles.erase(AFiles.begin());
    const std::string local = ALocalFolder + "/" + entry.Name;
    // A no skips just this file and goes on with the rest.
    if (QFileInfo::exists(PathText(local)) &&
        !Ask("O arquivo " + local + " já existe no computador. Substituí-lo pelo do servidor?")) {
        DownloadNext(std::move(AFiles), std::move(ALocalFolder));
        return;
    }
    const std::string remote = BrowseJoin(FFolder, entry.Name);
    // Only an exact size can tell a complete file from a short one, so a rounded or missing size
    // is passed as -1.
    const std::int64_t size = entry.Size && entry.SizeExact ? *entry.Size : -1;
    // A time on the server's own clock is no fixed moment, so it is passed on only when it is UTC.
    const std::optional<std::int64_t> time = entry.TimeUtc ? entry.ModifiedMs : std::nullopt;
    auto result = std::make_shared<TDownloadResult>();
    Run(Utf8("Baixando " + entry.Name + "…"),
        [result, remote, size, time, local](TUploader& AUploader) {
            *result = BrowseDownload(AUploader.Session(), remote, size, time, local);
        },
        [this, result, entry, local, files = std::move(AFiles), folder = std::move(ALocalFolder)]() mutable {
            switch (result->End) {
                // The only end that goes on to the next file. After the last one the call returns
                // at once, and its "baixado" text stays in the label.
                case deDone: {
                    std::string text = entry.Name + " baixado (" + RemoteSizeText(result->Size) + ")";
                    if (result->ResumedFrom > 0)
                        text += ", continuado de " + RemoteSizeText(result->ResumedFrom);
                    LblSituacao->setText(Utf8(text + "."));
                    DownloadNext(std::move(files), std::move(folder));
                    break;
                }
                // Aborting stops the whole chain: the files still waiting are dropped.
                case deAborted:
                    Box("Download de " + entry.Name + " abortado. O que já chegou ficou em " + BrowseLocalPart(local) +
                            "; o próximo download do arquivo continua dali.",
                        mbInformation);
                    break;
                // This end drops the waiting files too. Its text reads entry.Size, so deShort must
                // come only for files with a listed size.
                case deShort:
                    Box("O servidor enviou " + RemoteSizeText(result->Size) + " de " + entry.Name + ", e não " +
                            RemoteSizeText(*entry.Size) + ". O arquivo não foi gravado; o que chegou ficou em " +
                            BrowseLocalPart(local) + ".",
                        mbError);
                    break;
            }
        });
    // Set after Run because the end of the job before it put the size back to -1. The bar appears
    // only for a size above 0, as no percentage exists otherwise.
    FTransferSize = size;
    PrgTransferencia->setValue(0);
    PrgTransferencia->setVisible(size > 0);
}

void TFrmArquivos::Upload(const std::vector<std::string>& ALocalPaths) {
    if (FBusy || ALocalPaths.empty()) return;
    // Files go to the folder shown when the upload began, each under its own local name.
    const std::string folder = FFolder;
    auto failures = std::make_shared<std::vector<std::string>>();
    Run(Utf8("Enviando " + Count(ALocalPaths.size(), "arquivo", "arquivos") + "…"),
        [ALocalPaths, folder, failures](TUploader& AUploader) {
            for (const std::string& path : ALocalPaths) {
                const std::string remote = BrowseJoin(folder, BrowseName(path));
                const TUploadResult result = AUploader.SendFileAs(path, remote);
                // A failed file is noted and the next one tried; any other end, such as an abort,
                // stops the loop, so the files after it are neither sent nor listed as failures.
                if (result.Outcome == uoSent) continue;
                failures->push_back(BrowseName(path) + ": " +
                                    (result.Outcome == uoAborted ? std::string("abortado") : result.ErrorText));
                if (result.Outcome != uoFailed) break;
            }
        },
        [this, failures] {
            // The failures are collected into one box instead of one per file. The refresh follows
            // in either case, because some of the files may have arrived.
            if (!failures->empty()) {
                std::string text = "Não foi possível enviar:";
                for (const std::string& failure : *failures) text += "\n" + failure;
                Box(text, mbError);
            }
            Refresh();
        });
}

void TFrmArquivos::dragEnterEvent(QDragEnterEvent* AEvent) {
    // A drag that is not accepted here cannot be dropped, which keeps drops out while a job runs.
    if (AEvent->mimeData()->hasUrls() && !FBusy) AEvent->acceptProposedAction();
}

void TFrmArquivos::dropEvent(QDropEvent* AEvent) {
    std::vector<std::string> files;
    for (const QUrl& url : AEvent->mimeData()->urls()) {
        // Only plain files on this computer are taken. Web addresses and folders are passed over,
        // and if nothing is left Upload returns without starting a job.
        if (!url.isLocalFile()) continue;
        const QFileInfo info(url.toLocalFile());
        if (info.isFile()) files.push_back(PathBytes(info.absoluteFilePath()));
    }
    AEvent->acceptProposedAction();
    Upload(files);
}

}  // namespace morva
