// TFileListFrm: the right-hand view of the main window. It shows the entries of the
// current device folder (or the results of a search) in an owner-data model: the form
// keeps the entries compactly (FEntries, in the order they came, and FOrder, the order
// the rows show them in) and tells the model how many rows it has; the views ask the
// model for each row's caption, icon and column texts when they paint it.
#pragma once

#include "device/DevTypes.h"
#include "engine/EntryStore.h"
#include "engine/iFindFile.h"
#include "ui/ShellControls.h"
#include "ui/UDockF.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

class QAbstractItemView;
class QFont;
class QDragMoveEvent;
class QDropEvent;
class QListView;
class QMenu;
class QStackedLayout;
class QTreeView;
class TDevEng;
class TFileAssociationDetails;
class TFileListModel;

// The view styles (vsIcon, vsReport) are the ones the PC picker's folder list uses.
using TViewStyle = TShellViewStyle;

// Row comparator: negative, zero or positive.
using TListSortCompare = int32_t (*)(const TNodeInfo *a, const TNodeInfo *b);
using TOnSelectEvent = std::function<void(bool Selected)>;

// A name as the icon view shows it under its icon: in at most `lines` lines of
// `width` pixels, joined by line separators; a line ends between words or before a
// dot where it holds such a place, inside a word only where it holds none. The last
// line keeps the end of a name that is too long, with "…" for what is left out.
QString IconCaption(const QString &name, const QFont &font, int width, int lines);

// Says once which entries a drop could not move into the device folder targetPath.
void ShowRefusedMoves(const QString &targetPath, const QStringList &names);

// "1" for a name that begins with ".", else "2" for a folder, "3" for a file.
QString FileSortKey(const TNodeInfo *entry);
int32_t CompareByName(const TNodeInfo *a, const TNodeInfo *b);
int32_t CompareBySize(const TNodeInfo *a, const TNodeInfo *b);
int32_t CompareByType(const TNodeInfo *a, const TNodeInfo *b);

class TFileListFrm : public TDockFrm {
    Q_OBJECT
public:
    explicit TFileListFrm(QWidget *owner = nullptr);
    ~TFileListFrm() override;

    // Operations for the main window and the folder tree.
    void SetDevEng(TDevEng *eng);
    void SetPopuMenu(QMenu *Menu);
    void SetViewMode(TViewStyle Mode);
    TViewStyle ViewMode() const;
    void BeginUpdate(bool BeginUp);
    void RefreshSelected();
    void OnConnected(bool connected);
    int64_t GetSelectFiles(QStringList &AlFiles, QString &basepath);
    QString CreateNewFolderName(const QString &DIR);
    // nullptr when the row has no entry. The record stays valid, and with its entry
    // wherever sorting moves it, until the list is cleared.
    PNodeInfo GetNodeData(int row) const;
    // Keeps data's entry as the last row unless the dot-folder rule refuses it; data is released.
    bool AddFileItem(std::unique_ptr<TNodeInfo> data);
    bool MakeItemVisible(const QString &fn);

    bool IsFileListView(const QObject *dragSource) const; // true for either of the list's views
    int RowCount() const;
    bool IsRowSelected(int row) const;

    // Bound by the main window to TreeListFrm->OnDirChange; skipped while empty.
    std::function<void(const QString &dir, bool IncludeDir)> OnTreeDirChange;
    bool selected = false; // selection state at the last notification
    TOnSelectEvent OnSelect;

    // What a row shows; empty where it has no entry.
    struct TRowData {
        QString Caption;
        int ImageIndex = -1; // into the cache's collections
        QString SizeText;
        QString TypeText;
    };

    // Handlers of the views, public so that tests can drive them as the views do.
    void OnGetFile(const QString &ParentPath, TSearchData Fdata);
    TRowData FileListViewData(int row) const;
    void FileListViewChange();
    void FileListViewColumnClick(int Column);
    void FileListViewDblClick();
    bool FileListViewEditing(int row) const;
    void FileListViewEdited(int row, QString &S);
    void FileListViewDragOver(QDragMoveEvent *event);
    void FileListViewDragDrop(QDropEvent *event);
    // The view a drag comes from: the event's source, or for rows of this list the
    // view that their drag data names (a synthetic drop has no source).
    QObject *DragSource(const QDropEvent *event) const;

    QTreeView *FileListView = nullptr; // report view
    QListView *FileIconView = nullptr; // icon view; shares the model and the selection
    TFileAssociationDetails *Details() const { return FFileDetails.get(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    friend class TFileListModel;
    void FormCreate();
    void ClearList();
    void SortList();
    QAbstractItemView *CurrentView() const;
    void SetRowCount(int rows);
    void Repaint();
    int RowAt(const QPoint &pos) const;
    QList<int> SelectedRows() const;
    QString SelectionBase(const QList<int> &rows) const;
    PNodeInfo MoveTargetFor(PNodeInfo target, std::unique_ptr<TNodeInfo> &resolved) const;
    bool AddEntry(const WIN32_FIND_DATA &data, const QString &parentPath);
    static constexpr size_t NoEntry = SIZE_MAX;
    size_t EntryAt(int row) const; // index into FEntries, NoEntry where the row has none
    std::unique_ptr<TNodeInfo> NewNodeOf(size_t entry) const;
    QString PathOf(size_t entry) const;
    bool IsFolderAt(size_t entry) const;
    void KeepNewName(size_t entry, const QByteArray &name);

    TEntryStore FEntries;
    std::vector<uint32_t> FOrder; // row -> entry, for the rows up to the last sort
    // The records GetNodeData handed out, by entry.
    mutable std::unordered_map<uint32_t, std::unique_ptr<TNodeInfo>> FHandedOut;
    std::unique_ptr<TFileAssociationDetails> FFileDetails;
    TDevEng *DevEng = nullptr;
    TListSortCompare ListviewSortType = CompareByName;
    TFileListModel *FModel = nullptr;
    QStackedLayout *FStack = nullptr;
};

extern TFileListFrm *FileListFrm;
