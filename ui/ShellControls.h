// The two controls that the PC file picker is built from: a list of one PC
// folder's items and a combo box of places that the list can show.
#pragma once

#include <QComboBox>
#include <QFileIconProvider>
#include <QList>
#include <QString>
#include <QWidget>

class QAbstractItemView;
class QFileSystemModel;
class QListView;
class QModelIndex;
class QStackedWidget;
class QTreeView;

enum TShellViewStyle { vsIcon, vsReport };

struct TShellFolder {
    QString PathName; // the folder's file-system path, without a trailing "/" (except "/" itself)
};

struct TShellItem {
    QString Caption; // the name the list shows: the item's file name
    bool Selected = false;
};

// One PC folder's items, hidden ones too, kept in step with the disk. Several
// items can be selected, always as whole rows. The icon view and the report
// view (name, size, type, date) share one model and one selection.
class TPTShellList : public QWidget {
    Q_OBJECT
public:
    explicit TPTShellList(QWidget *parent = nullptr);
    ~TPTShellList() override;

    const TShellFolder &Folder() const { return FFolder; }
    // Shows the folder at path; false, and nothing changes, when it is no folder.
    bool SetFolderPath(const QString &path);
    // Goes up the given number of folders; the file system root stays where it is.
    void GoUp(int levels);

    TShellViewStyle ViewStyle() const { return FViewStyle; }
    void SetViewStyle(TShellViewStyle style);

    // The folder's items in the order in which the list shows them.
    QList<TShellItem> Items() const;

    QAbstractItemView *CurrentView() const;
    QListView *IconView() const { return FIconView; }
    QTreeView *ReportView() const { return FReportView; }
    QFileSystemModel *Model() const { return FModel; }
    // The model's index of the shown folder's item with that caption (invalid when there is none).
    QModelIndex ItemIndex(const QString &caption) const;

signals:
    void FolderChanged(const QString &path);

private:
    void OpenItem(const QModelIndex &index);

    // The widgets' provider, except that a link shows the picture of what it points
    // to: the style's link pictures come in one small size only.
    class TIconProvider : public QFileIconProvider {
    public:
        using QFileIconProvider::icon;
        QIcon icon(const QFileInfo &info) const override;
    };
    TIconProvider FIconProvider; // the model uses it until it goes, in the destructor
    QFileSystemModel *FModel = nullptr;
    QStackedWidget *FPages = nullptr;
    QListView *FIconView = nullptr;
    QTreeView *FReportView = nullptr;
    TShellFolder FFolder;
    TShellViewStyle FViewStyle = vsIcon;
};

// The places a linked list can show: the user's home folder, the file system
// root, the mounted volumes, and the folder shown with its ancestors. Choosing
// one shows it in the list; the box follows the list wherever it goes.
class TPTShellCombo : public QComboBox {
    Q_OBJECT
public:
    explicit TPTShellCombo(QWidget *parent = nullptr);

    void SetShellList(TPTShellList *list);
    TPTShellList *ShellList() const { return FShellList; }

    // The folder selected in the box; setting it shows the folder in the linked list.
    QString SelectedFolderPath() const;
    void SetSelectedFolderPath(const QString &path);

    // The folder paths the box offers, in order.
    QStringList Places() const;

private:
    void ListFolderChanged(const QString &path);
    void PlaceChosen(int index);
    void Refill(const QString &shown);

    TPTShellList *FShellList = nullptr;
};
