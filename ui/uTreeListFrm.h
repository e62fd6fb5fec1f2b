// TTreeListFrm: the device folder tree, the left-hand view of the main window.
//
// It has no listing of its own: every listing of the engine brings the child nodes
// of that folder's node in line with the folders among its entries (new ones added,
// gone ones removed), marks the node as loaded and highlights it, as the folder that
// the list shows. Selecting a node visits its folder; a folder whose content changed
// loses its child nodes and is listed again. Tree nodes and file list rows dropped
// onto a node move into its folder.
#pragma once

#include "device/DevTypes.h"
#include "ui/UDockF.h"

#include <QIcon>
#include <QPersistentModelIndex>
#include <QSet>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <array>
#include <memory>

class QDropEvent;
class QMimeData;
class TDevEng;
class TTreeListFrm;

// A node of the tree; it owns the entry that it stands for.
class TTreeNode : public QTreeWidgetItem {
public:
    static constexpr int NodeType = QTreeWidgetItem::UserType + 1;

    TTreeNode(PNodeInfo data, int imageIndex, const QIcon &icon);

    PNodeInfo Data() const { return FData.get(); }
    // The index in TreeListImageList of the picture that the node shows while not selected.
    int ImageIndex() const { return FImageIndex; }

private:
    std::unique_ptr<TNodeInfo> FData;
    int FImageIndex;
};

// The node's entry; nullptr for an item that carries none.
PNodeInfo NodeData(const QTreeWidgetItem *node);

// The tree control. Drags inside the program are told apart by their source widget;
// the control hands its drag events to the form.
class TTreeListView : public QTreeWidget {
    Q_OBJECT
public:
    explicit TTreeListView(TTreeListFrm &form, QWidget *parent = nullptr);

    // Whether drag data names this view, dragged in this process.
    bool NamesThisView(const QMimeData *data) const;
    // The node shown as the one that would receive the drag's drop; nullptr when none.
    QTreeWidgetItem *DropTarget() const;

protected:
    QStringList mimeTypes() const override;
    QMimeData *mimeData(const QList<QTreeWidgetItem *> &items) const override;
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void scrollNearEdge(const QPoint &pos);
    void ShowDropTarget(QTreeWidgetItem *node);
    TTreeListFrm &FForm;
    QPersistentModelIndex FDropTarget;
};

class TTreeListFrm : public TDockFrm {
    Q_OBJECT
public:
    // Images of TreeListImageList.
    enum : int { imgSelected = 0, imgDeviceRoot = 1, imgFolder = 2 };

    explicit TTreeListFrm(QWidget *owner = nullptr);
    ~TTreeListFrm() override;

    TTreeListView *TreeView = nullptr;
    std::array<QIcon, 3> TreeListImageList;
    TDevEng *DevEng = nullptr;
    // The receiving node: entries of the running listing are added under it.
    QTreeWidgetItem *PNode = nullptr;

    void FormCreate();
    // Binds the engine's OnGetFileForTree and OnDirChange to this form.
    void SetDevEng(TDevEng *Eng);
    // Rebuilds the tree as one root node: the connect prompt, or the storage folder.
    void OnConnected(bool connected);
    // The listing protocol's tree side: one call per entry, an empty ParentPath at the
    // end, whose Fdata.Path names the listed folder (when empty: the receiving node's).
    void OnGetFileForTree(const QString &ParentPath, const TSearchData &Fdata);
    // The content of the device folder `dir` changed; IncludeDir: folders were among the changes.
    void OnDirChange(const QString &dir, bool IncludeDir);
    // The selection changed: visits the folder of the selected node.
    void TreeViewChange(QTreeWidgetItem *Node);
    // The view a drag comes from: the drag's source, or where the platform reports
    // none (a synthetic drop) the view of this program that the drag data names.
    QObject *DragSource(const QDropEvent *event) const;
    // Whether drags from Source are taken at all: this tree's view or the file list's.
    bool AcceptsDragFrom(const QObject *Source) const;
    // Whether a drag from Source may drop at pos (viewport coordinates).
    bool TreeViewDragOver(QObject *Source, const QPoint &pos);
    // Moves the dragged entries of Source into the folder of the node at pos.
    void TreeViewDragDrop(QObject *Source, const QPoint &pos);

    QTreeWidgetItem *RootNode() const;
    // A node for `data` (taken over) showing image `imageIndex`.
    TTreeNode *NewNode(PNodeInfo data, int imageIndex) const;

private:
    void AddNodeForPath(const QString &parentPath, const TSearchData &Fdata);
    void AddListedFolder(const TSearchData &Fdata, const QString &parentPath);
    void EndListing(const QString &listedFolder);
    void RemoveUnlistedChildren(QTreeWidgetItem *node, bool listedHere);
    void HighlightListedFolder(QTreeWidgetItem *node);
    void ForgetListing();
    void DeleteNode(QTreeWidgetItem *node);
    void DeleteChildren(QTreeWidgetItem *node);
    bool MoveTreeNodesInto(const TNodeInfo &target, const QTreeWidgetItem *targetNode, QStringList &refused);
    bool MoveListRowsInto(const TNodeInfo &target, QStringList &refused);
    bool IsFileListSource(const QObject *Source) const;
    void ForgetMovedFolder(const TNodeInfo &entry);
    void VisitFolder(const QString &dir);

    std::array<QIcon, 3> FNodeIcons; // a node's picture, and image 0 while it is selected
    // The running listing: the node whose child names FChildNames holds (nullptr: none
    // yet), and the names of the folders listed into it so far.
    QTreeWidgetItem *FListingNode = nullptr;
    QSet<QString> FChildNames;
    QSet<QString> FListedFolders;
};

// The first node in tree order (a parent before its children) whose path is `path`;
// both are compared with a trailing backslash. nullptr when none matches.
QTreeWidgetItem *FindNodeByPath(const QString &path, const QTreeWidget *tree);

// Whether a listed entry gets a node: a folder whose name does not end with ".".
bool IsTreeFolder(const TSearchData &Fdata);

extern TTreeListFrm *TreeListFrm;
