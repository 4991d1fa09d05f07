// "Arquivos no servidor": the server's files in a window of their own, over a further session
// (transfer/remote_browser.h), so that the main window's uploads go on meanwhile. A folder's
// entries are listed folders first and sorted by any column; double-click (or Enter) enters a
// folder, Backspace or "Acima" goes up, never above the configured remote directory unless the
// user types a path into the path bar. "Excluir" lists what will go and asks; "Renomear",
// "Nova pasta", "Baixar…" (into a chosen local folder, resumed from a part left before, never
// replacing a local file without asking) and "Atualizar" act on the folder shown; files
// dropped onto the window are uploaded into it.
#pragma once

#include <QAbstractTableModel>
#include <QCollator>
#include <QSortFilterProxyModel>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transfer/remote_browser.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableView;

namespace morva {

// The entries of the folder shown: name, size, date and time (as exact as the server gives
// it), permissions.
class TRemoteFilesModel : public QAbstractTableModel {
public:
    enum TColumn { cName, cSize, cModified, cPermissions, cColumns };
    // The sort key of a cell, for TRemoteFilesSort.
    static constexpr int SortRole = Qt::UserRole;

    using QAbstractTableModel::QAbstractTableModel;
    void SetEntries(std::vector<TRemoteEntry> AEntries);
    const TRemoteEntry& Entry(int ARow) const { return FEntries[static_cast<std::size_t>(ARow)]; }

    int rowCount(const QModelIndex& AParent = QModelIndex()) const override;
    int columnCount(const QModelIndex& AParent = QModelIndex()) const override;
    QVariant data(const QModelIndex& AIndex, int ARole) const override;
    QVariant headerData(int ASection, Qt::Orientation AOrientation, int ARole) const override;

private:
    std::vector<TRemoteEntry> FEntries;
};

// Folders before files whichever way a column is sorted.
class TRemoteFilesSort : public QSortFilterProxyModel {
public:
    TRemoteFilesSort();

protected:
    bool lessThan(const QModelIndex& ALeft, const QModelIndex& ARight) const override;

private:
    // As file managers sort names: "arquivo-2" before "arquivo-10", letter case aside.
    QCollator FCollator;
};

// A size as the window shows it: "980 bytes", "12,3 KB", "4,56 MB".
std::string RemoteSizeText(std::int64_t ABytes);
// A listed time as exact as it is: "03/01/2027", "03/01/2027 14:02", "03/01/2027 14:02:11";
// UTC times in the local time zone.
std::string RemoteTimeText(const TRemoteEntry& AEntry);

class TFrmArquivos : public QWidget {
public:
    TFrmArquivos(std::unique_ptr<TRemoteBrowser> ABrowser, QWidget* AParent = nullptr);
    ~TFrmArquivos() override;

    // --- controls ---
    QLineEdit* EdtCaminho;
    QPushButton* BtnAcima;
    QPushButton* BtnAtualizar;
    QPushButton* BtnNovaPasta;
    QPushButton* BtnRenomear;
    QPushButton* BtnExcluir;
    QPushButton* BtnBaixar;
    QPushButton* BtnAbortar;
    QTableView* GrdArquivos;
    QProgressBar* PrgTransferencia;
    QLabel* LblSituacao;

    // Lists AFOLDER (see remote_browser.h for how folders are named) and shows it.
    void OpenFolder(const std::string& AFolder);
    const std::string& Folder() const { return FFolder; }
    // A request runs on the session.
    bool Busy() const { return FBusy; }
    TRemoteFilesModel& Model() { return FModel; }
    // The entry of the view's AROW (as sorted).
    const TRemoteEntry& EntryAt(int ARow) const;
    int RowOf(const std::string& AName) const;

    void GoUp();
    void Refresh();
    void NewFolder();
    void RenameSelected();
    void DeleteSelected();
    void DownloadSelected();
    void Upload(const std::vector<std::string>& ALocalPaths);

    // Where "Baixar…" saves: a local folder, or none to cancel. Unset: a folder dialog.
    std::function<std::optional<std::string>()> OnChooseFolder;
    // The session's lines, for the main window's log (masked there).
    std::function<void(TSessionLogKind AKind, const std::string& AText)> OnSessionLog;
    // A request ended (tests wait for it).
    std::function<void()> OnIdle;

protected:
    void dragEnterEvent(QDragEnterEvent* AEvent) override;
    void dropEvent(QDropEvent* AEvent) override;

private:
    // Runs AWork on the session; AThen follows here when it succeeded, a box when it failed.
    void Run(const QString& AStatus, std::function<void(TUploader&)> AWork, std::function<void()> AThen);
    void SetBusy(bool AValue);
    std::vector<int> SelectedRows() const;
    // Asks for a name (ATitle, ALabel, preset AText); none when cancelled or not usable.
    std::optional<std::string> AskName(const QString& ATitle, const QString& ALabel, const QString& AText);
    void DownloadNext(std::vector<TRemoteEntry> AFiles, std::string ALocalFolder);
    void Enter(const QModelIndex& AIndex);

    std::unique_ptr<TRemoteBrowser> FBrowser;
    TRemoteFilesModel FModel;
    TRemoteFilesSort FSort;
    std::string FFolder;
    bool FBusy = false;
    std::int64_t FTransferSize = -1;  // of the download under way
};

}  // namespace morva
