#include "ui/uTreeListFrm.h"

#include "device/DevHelpers.h"
#include "device/Platform.h"
#include "engine/UDevEng.h"
#include "ui/DropIn.h"
#include "ui/FileListCtrl.h"

#include <QApplication>
#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPointer>
#include <QSignalBlocker>
#include <QStyle>
#include <QVBoxLayout>
#include <cstring>
#include <exception>
#include <vector>

TTreeListFrm *TreeListFrm = nullptr;

namespace {

constexpr const char *NodesMimeType = "application/x-brontal-tree-nodes";
const QString ConnectPrompt = QStringLiteral("Please connect iPhone ...");
constexpr int ImageSize = 16;
constexpr int IndentPixels = 19;

QPixmap ThemePicture(const char *name, const char *secondName, QStyle::StandardPixmap fallback)
{
    QIcon icon = QIcon::fromTheme(QLatin1String(name));
    if (icon.isNull() && secondName)
        icon = QIcon::fromTheme(QLatin1String(secondName));
    if (icon.isNull())
        icon = QApplication::style()->standardIcon(fallback);
    return icon.pixmap(ImageSize, ImageSize);
}

// The view paints a selected item's icon in its Selected mode: that is where image 0 goes.
QIcon NodeIcon(const QIcon &image, const QIcon &selectedImage)
{
    QIcon icon;
    icon.addPixmap(image.pixmap(ImageSize, ImageSize), QIcon::Normal);
    icon.addPixmap(selectedImage.pixmap(ImageSize, ImageSize), QIcon::Selected);
    return icon;
}

bool IsInSubtree(const QTreeWidgetItem *node, const QTreeWidgetItem *subtreeRoot)
{
    for (const QTreeWidgetItem *n = node; n; n = n->parent())
        if (n == subtreeRoot)
            return true;
    return false;
}

// Every node in tree order, a parent before its children.
void CollectNodes(QTreeWidgetItem *node, std::vector<QTreeWidgetItem *> &out)
{
    out.push_back(node);
    for (int i = 0; i < node->childCount(); ++i)
        CollectNodes(node->child(i), out);
}

std::vector<QTreeWidgetItem *> NodesInTreeOrder(const QTreeWidget &tree)
{
    std::vector<QTreeWidgetItem *> nodes;
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        CollectNodes(tree.topLevelItem(i), nodes);
    return nodes;
}

// A node's descendants all have paths that start with the node's own path, so a
// subtree whose path is no prefix of the wanted one cannot hold it.
QTreeWidgetItem *FindInSubtree(QTreeWidgetItem *node, const QString &wanted)
{
    const PNodeInfo data = NodeData(node);
    const QString path = data ? IncludeBackslash(NodeFullPath(data)) : QString();
    if (data && path == wanted)
        return node;
    if (data && !wanted.startsWith(path))
        return nullptr;
    for (int i = 0; i < node->childCount(); ++i)
        if (QTreeWidgetItem *found = FindInSubtree(node->child(i), wanted))
            return found;
    return nullptr;
}

// A private copy of a node's entry: the drop keeps using it while nodes go.
std::unique_ptr<TNodeInfo> CopyOf(const TNodeInfo &info)
{
    auto copy = std::make_unique<TNodeInfo>();
    copy->Clicked = info.Clicked;
    copy->ParentPath = info.ParentPath;
    copy->FIND_DATA = new WIN32_FIND_DATA;
    std::memcpy(copy->FIND_DATA, info.FIND_DATA, sizeof(WIN32_FIND_DATA));
    return copy;
}

template <typename Handler>
void ReportingErrors(Handler &&handler) noexcept
{
    try {
        handler();
    } catch (const std::exception &e) {
        ShowUnhandledError(QString::fromUtf8(e.what()));
    } catch (...) {
        ShowUnhandledError(QStringLiteral("Unknown error"));
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Nodes

TTreeNode::TTreeNode(PNodeInfo data, int imageIndex, const QIcon &icon)
    : QTreeWidgetItem(NodeType), FData(data), FImageIndex(imageIndex)
{
    setIcon(0, icon);
}

PNodeInfo NodeData(const QTreeWidgetItem *node)
{
    if (!node || node->type() != TTreeNode::NodeType)
        return nullptr;
    return static_cast<const TTreeNode *>(node)->Data();
}

QTreeWidgetItem *FindNodeByPath(const QString &path, const QTreeWidget *tree)
{
    const QString wanted = IncludeBackslash(path);
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (QTreeWidgetItem *found = FindInSubtree(tree->topLevelItem(i), wanted))
            return found;
    return nullptr;
}

bool IsTreeFolder(const TSearchData &Fdata)
{
    return IsFolderAttr(uint32_t(Fdata.Attr)) && !Fdata.Name.endsWith(QLatin1Char('.'));
}

// ---------------------------------------------------------------------------
// The tree control

TTreeListView::TTreeListView(TTreeListFrm &form, QWidget *parent) : QTreeWidget(parent), FForm(form)
{
    setObjectName(QStringLiteral("TreeView"));
    setColumnCount(1);
    setHeaderHidden(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setIndentation(IndentPixels);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setIconSize(QSize(ImageSize, ImageSize));
    setUniformRowHeights(true);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDropIndicatorShown(false);
    // The current item changes before the selection does when a node is clicked:
    // the newly selected node is read from the selection itself.
    connect(this, &QTreeWidget::itemSelectionChanged, this, [this] {
        const QList<QTreeWidgetItem *> selected = selectedItems();
        FForm.TreeViewChange(selected.isEmpty() ? nullptr : selected.first());
    });
}

QStringList TTreeListView::mimeTypes() const
{
    return {QString::fromLatin1(NodesMimeType)};
}

// The nodes themselves are not in the data: a drop takes the selected nodes of the view.
QMimeData *TTreeListView::mimeData(const QList<QTreeWidgetItem *> &) const
{
    auto *data = new QMimeData;
    data->setData(QString::fromLatin1(NodesMimeType), ViewDragTag(this));
    return data;
}

bool TTreeListView::NamesThisView(const QMimeData *data) const
{
    return data && data->data(QString::fromLatin1(NodesMimeType)) == ViewDragTag(this);
}

void TTreeListView::startDrag(Qt::DropActions)
{
    const QList<QTreeWidgetItem *> items = selectedItems();
    if (items.isEmpty())
        return;
    auto *drag = new QDrag(this);
    drag->setMimeData(mimeData(items));
    drag->setPixmap(items.first()->icon(0).pixmap(ImageSize, ImageSize));
    // The drop moves the entries and updates the tree itself: whatever the drop
    // answers, the drag takes no node out here.
    drag->exec(Qt::MoveAction);
}

// A drag that enters over empty space must still reach the nodes, so entering
// depends on the source alone and each move on the node under the cursor.
void TTreeListView::dragEnterEvent(QDragEnterEvent *event)
{
    if (FForm.AcceptsDragFrom(FForm.DragSource(event))) {
        event->setDropAction(Qt::MoveAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void TTreeListView::dragMoveEvent(QDragMoveEvent *event)
{
    const QPoint pos = event->position().toPoint();
    scrollNearEdge(pos);
    if (FForm.TreeViewDragOver(FForm.DragSource(event), pos)) {
        ShowDropTarget(itemAt(pos));
        event->setDropAction(Qt::MoveAction);
        event->accept();
    } else {
        ShowDropTarget(nullptr);
        event->ignore();
    }
}

void TTreeListView::dragLeaveEvent(QDragLeaveEvent *event)
{
    stopAutoScroll();
    ShowDropTarget(nullptr);
    event->accept();
}

QTreeWidgetItem *TTreeListView::DropTarget() const
{
    return FDropTarget.isValid() ? itemFromIndex(FDropTarget) : nullptr;
}

// The selection stays with the folder that the list shows: the receiving node is
// painted in the selection's colours instead.
void TTreeListView::ShowDropTarget(QTreeWidgetItem *node)
{
    QTreeWidgetItem *shown = DropTarget();
    if (shown == node)
        return;
    if (shown) {
        shown->setBackground(0, QBrush());
        shown->setForeground(0, QBrush());
    }
    FDropTarget = node ? QPersistentModelIndex(indexFromItem(node)) : QPersistentModelIndex();
    if (node) {
        node->setBackground(0, palette().brush(QPalette::Highlight));
        node->setForeground(0, palette().brush(QPalette::HighlightedText));
    }
}

void TTreeListView::dropEvent(QDropEvent *event)
{
    stopAutoScroll();
    ShowDropTarget(nullptr);
    QObject *source = FForm.DragSource(event);
    const QPoint pos = event->position().toPoint();
    if (!FForm.TreeViewDragOver(source, pos)) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::MoveAction);
    event->accept();
    ReportingErrors([&] { FForm.TreeViewDragDrop(source, pos); });
}

void TTreeListView::scrollNearEdge(const QPoint &pos)
{
    const QRect area = viewport()->rect().adjusted(autoScrollMargin(), autoScrollMargin(), -autoScrollMargin(),
                                                   -autoScrollMargin());
    if (hasAutoScroll() && !area.contains(pos))
        startAutoScroll();
}

// ---------------------------------------------------------------------------
// The form

TTreeListFrm::TTreeListFrm(QWidget *owner) : TDockFrm(owner)
{
    setObjectName(QStringLiteral("TreeListFrm"));
    setWindowTitle(QStringLiteral("TreeListFrm"));
    resize(341, 493);
    TreeListImageList = {
        QIcon(ThemePicture("folder-open", nullptr, QStyle::SP_DirOpenIcon)),
        QIcon(ThemePicture("phone", "drive-removable-media", QStyle::SP_DriveHDIcon)),
        QIcon(ThemePicture("folder", nullptr, QStyle::SP_DirClosedIcon)),
    };
    for (size_t i = 0; i < FNodeIcons.size(); ++i)
        FNodeIcons[i] = NodeIcon(TreeListImageList[i], TreeListImageList[imgSelected]);
    TreeView = new TTreeListView(*this, this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(TreeView);
    FormCreate();
}

TTreeListFrm::~TTreeListFrm()
{
    if (TreeListFrm == this)
        TreeListFrm = nullptr;
}

void TTreeListFrm::FormCreate()
{
    PNode = nullptr;
}

void TTreeListFrm::SetDevEng(TDevEng *Eng)
{
    DevEng = Eng;
    if (!Eng)
        return;
    // The engine may outlive the form: a handler of a form that is gone does nothing.
    const QPointer<TTreeListFrm> self(this);
    Eng->OnGetFileForTree = [self](const QString &ParentPath, TSearchData Fdata) {
        if (self)
            self->OnGetFileForTree(ParentPath, Fdata);
    };
    Eng->OnDirChange = [self](const QString &Path, bool IncludeDir) {
        if (self)
            self->OnDirChange(Path, IncludeDir);
    };
}

QTreeWidgetItem *TTreeListFrm::RootNode() const
{
    return TreeView->topLevelItem(0);
}

TTreeNode *TTreeListFrm::NewNode(PNodeInfo data, int imageIndex) const
{
    return new TTreeNode(data, imageIndex, FNodeIcons[size_t(imageIndex)]);
}

void TTreeListFrm::OnConnected(bool connected)
{
    PNode = nullptr;
    ForgetListing();
    TreeView->clear();
    TTreeNode *root = NewNode(NewNodeInfo(TSearchData(), RootDir), imgDeviceRoot);
    root->setText(0, ConnectPrompt);
    TreeView->addTopLevelItem(root);
    if (!connected)
        return;
    root->setText(0, DevEng && DevEng->isJB() ? QStringLiteral("Brontal(Jailbroken)") : QStringLiteral("Brontal"));
    ProcessMessages();
    // The pump may have rebuilt the tree (a removal handled meanwhile): look the root up again.
    if (QTreeWidgetItem *current = RootNode())
        current->setExpanded(true);
}

void TTreeListFrm::OnGetFileForTree(const QString &ParentPath, const TSearchData &Fdata)
{
    if (ParentPath.isEmpty()) {
        EndListing(Fdata.Path);
        return;
    }
    const QString parent = IncludeBackslash(ParentPath);
    const PNodeInfo receiving = NodeData(PNode);
    if (receiving && parent == IncludeBackslash(NodeFullPath(receiving)))
        AddListedFolder(Fdata, parent);
    else
        AddNodeForPath(parent, Fdata);
}

void TTreeListFrm::AddNodeForPath(const QString &parentPath, const TSearchData &Fdata)
{
    PNode = FindNodeByPath(parentPath, TreeView);
    if (PNode)
        AddListedFolder(Fdata, parentPath);
}

// A folder already among the receiving node's children keeps its node (and what is
// loaded below it); a new one is added as the last child.
void TTreeListFrm::AddListedFolder(const TSearchData &Fdata, const QString &parentPath)
{
    if (!NodeData(PNode))
        return;
    if (FListingNode != PNode) {
        FListingNode = PNode;
        FChildNames.clear();
        FListedFolders.clear();
        for (int i = 0; i < PNode->childCount(); ++i)
            FChildNames.insert(PNode->child(i)->text(0));
    }
    if (!IsTreeFolder(Fdata))
        return;
    FListedFolders.insert(Fdata.Name);
    if (FChildNames.contains(Fdata.Name))
        return;
    FChildNames.insert(Fdata.Name);
    TTreeNode *child = NewNode(NewNodeInfo(Fdata, parentPath), imgFolder);
    child->setText(0, Fdata.Name);
    PNode->addChild(child);
    if (!PNode->isExpanded())
        PNode->setExpanded(true);
}

void TTreeListFrm::EndListing(const QString &listedFolder)
{
    // Without the folder's name the receiving node is taken for it, as far as entries reached it.
    QTreeWidgetItem *node = listedFolder.isEmpty() ? PNode : FindNodeByPath(listedFolder, TreeView);
    if (const PNodeInfo data = NodeData(node)) {
        const bool listedHere = FListingNode == node;
        if (listedHere || !listedFolder.isEmpty())
            RemoveUnlistedChildren(node, listedHere);
        data->Clicked = true;
    }
    if (!listedFolder.isEmpty())
        HighlightListedFolder(node);
    ForgetListing();
}

// A listing that was stopped saw only part of the folder: it removes nothing.
void TTreeListFrm::RemoveUnlistedChildren(QTreeWidgetItem *node, bool listedHere)
{
    if (DevEng && DevEng->Stop)
        return;
    const QSignalBlocker quiet(TreeView);
    for (int i = node->childCount() - 1; i >= 0; --i) {
        QTreeWidgetItem *child = node->child(i);
        if (!listedHere || !FListedFolders.contains(child->text(0)))
            DeleteNode(child);
    }
}

// The highlighted node is the folder that the list shows; none when that folder has no node.
// Nothing is visited: the folder has just been listed.
void TTreeListFrm::HighlightListedFolder(QTreeWidgetItem *node)
{
    const QSignalBlocker quiet(TreeView);
    if (node) {
        TreeView->setCurrentItem(node);
        node->setSelected(true);
    } else {
        TreeView->clearSelection();
    }
    TreeView->viewport()->update();
}

void TTreeListFrm::ForgetListing()
{
    FListingNode = nullptr;
    FChildNames.clear();
    FListedFolders.clear();
}

void TTreeListFrm::OnDirChange(const QString &dir, bool IncludeDir)
{
    if (IncludeDir) {
        if (QTreeWidgetItem *node = FindNodeByPath(dir, TreeView)) {
            DeleteChildren(node);
            NodeData(node)->Clicked = false;
        }
    }
    // Also a folder without a node (reached from search results) is listed again,
    // so that the list stops showing entries that are gone.
    VisitFolder(dir);
}

void TTreeListFrm::VisitFolder(const QString &dir)
{
    if (DevEng)
        DevEng->GotoAdress(dir, true);
}

void TTreeListFrm::DeleteNode(QTreeWidgetItem *node)
{
    if (IsInSubtree(PNode, node))
        PNode = nullptr;
    if (IsInSubtree(FListingNode, node))
        ForgetListing();
    delete node;
}

void TTreeListFrm::DeleteChildren(QTreeWidgetItem *node)
{
    if (PNode != node && IsInSubtree(PNode, node))
        PNode = nullptr;
    if (IsInSubtree(FListingNode, node))
        ForgetListing();
    // One removal for all children: a folder with thousands of subfolders goes at once.
    qDeleteAll(node->takeChildren());
}

void TTreeListFrm::TreeViewChange(QTreeWidgetItem *Node)
{
    try {
        if (TreeView->topLevelItemCount() == 0 || !Node || !Node->isSelected())
            return;
        if (const PNodeInfo data = NodeData(Node))
            VisitFolder(NodeFullPath(data));
    } catch (...) {
        // A visit that cannot be queued leaves the tree as it is.
    }
}

QObject *TTreeListFrm::DragSource(const QDropEvent *event) const
{
    if (QObject *source = event->source())
        return source;
    if (TreeView->NamesThisView(event->mimeData()))
        return TreeView;
    return FileListFrm ? FileListFrm->DragSource(event) : nullptr;
}

bool TTreeListFrm::IsFileListSource(const QObject *Source) const
{
    return Source && FileListFrm && FileListFrm->IsFileListView(Source);
}

bool TTreeListFrm::AcceptsDragFrom(const QObject *Source) const
{
    return Source && (Source == TreeView || IsFileListSource(Source));
}

bool TTreeListFrm::TreeViewDragOver(QObject *Source, const QPoint &pos)
{
    return AcceptsDragFrom(Source) && TreeView->itemAt(pos);
}

void TTreeListFrm::TreeViewDragDrop(QObject *Source, const QPoint &pos)
{
    QTreeWidgetItem *targetNode = TreeView->itemAt(pos);
    const PNodeInfo targetData = NodeData(targetNode);
    if (!targetData || !DevEng)
        return;
    const std::unique_ptr<TNodeInfo> target = CopyOf(*targetData);
    bool complete = false;
    QStringList refused;
    if (Source == TreeView)
        complete = MoveTreeNodesInto(*target, targetNode, refused);
    else if (IsFileListSource(Source))
        complete = MoveListRowsInto(*target, refused);
    if (complete)
        OnDirChange(NodeFullPath(target.get()), true);
    if (!refused.isEmpty())
        ShowRefusedMoves(NodeFullPath(target.get()), refused);
}

bool TTreeListFrm::MoveTreeNodesInto(const TNodeInfo &target, const QTreeWidgetItem *targetNode, QStringList &refused)
{
    // The dragged nodes are taken before any of them goes: a node that goes passes its
    // selection on to another node, which was not dragged.
    std::vector<QTreeWidgetItem *> dragged;
    for (QTreeWidgetItem *node : NodesInTreeOrder(*TreeView))
        if (node->isSelected())
            dragged.push_back(node);
    // From the last to the first: a moved node's subtree has been passed already when it goes.
    for (auto it = dragged.rbegin(); it != dragged.rend(); ++it) {
        QTreeWidgetItem *node = *it;
        const PNodeInfo data = NodeData(node);
        if (!data)
            return false;
        if (node == targetNode || IsDotName(FindDataName(data->FIND_DATA)))
            continue;
        if (MoveNodeInto(data, &target, *DevEng))
            DeleteNode(node);
        else
            refused << FindDataName(data->FIND_DATA);
    }
    return true;
}

bool TTreeListFrm::MoveListRowsInto(const TNodeInfo &target, QStringList &refused)
{
    for (int row = 0; row < FileListFrm->RowCount(); ++row) {
        if (!FileListFrm->IsRowSelected(row))
            continue;
        const PNodeInfo entry = FileListFrm->GetNodeData(row);
        if (!entry)
            return false;
        if (entry->FIND_DATA && IsDotName(FindDataName(entry->FIND_DATA)))
            continue;
        // A refused move leaves the row; the list shows the folder's next listing anyway.
        if (MoveNodeInto(entry, &target, *DevEng))
            ForgetMovedFolder(*entry);
        else if (entry->FIND_DATA)
            refused << FindDataName(entry->FIND_DATA);
    }
    return true;
}

// A folder that moved away from the list's folder must not stay in the tree where it was.
void TTreeListFrm::ForgetMovedFolder(const TNodeInfo &entry)
{
    if (!IsFolderAttr(entry.FIND_DATA->dwFileAttributes))
        return;
    if (QTreeWidgetItem *node = FindNodeByPath(NodeFullPath(&entry), TreeView))
        DeleteNode(node);
}
