/*
 * Builds the PC picker's folder list and its places box. TPTShellList holds one QFileSystemModel
 * that is shown by an icon view and a report view; the two views share one selection model and are
 * stacked so that one of them is visible. SetFolderPath roots both views at a folder and emits
 * FolderChanged. TPTShellCombo, once linked with SetShellList, refills itself on that signal and
 * asks the list to show a place the user picks. The list deletes the model in its destructor,
 * before the provider member the model uses is destroyed.
 */
#include "ui/ShellControls.h"

#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QListView>
#include <QStackedWidget>
#include <QStorageInfo>
#include <QTreeView>
#include <QVBoxLayout>

namespace {

constexpr int LargeIconSize = 32;

QString CleanFolderPath(const QString &path)
{
    // Relative paths are resolved against the process's current folder, and cleanPath drops ".",
    // ".." and trailing separators. For example, "a/../b/" in /home/u becomes "/home/u/b".
    return QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path));
}

// The folder itself and every folder above it, the root first.
QStringList FolderChain(const QString &folder)
{
    QStringList chain;
    // QFileInfo::path strips the last part of a path. The root is its own path, so the break ends
    // the loop there. For example, "/home/u" gives "/", "/home", "/home/u".
    for (QString at = folder; !at.isEmpty(); at = QFileInfo(at).path()) {
        chain.prepend(at);
        if (at == QDir::rootPath())
            break;
    }
    return chain;
}

QStringList MountedFolders()
{
    QStringList folders;
    for (const QStorageInfo &volume : QStorageInfo::mountedVolumes()) {
        // Files mounted over files (containers do this) are no place to go to.
        if (volume.isValid() && volume.isReady() && QFileInfo(volume.rootPath()).isDir())
            folders << CleanFolderPath(volume.rootPath());
    }
    folders.sort();
    return folders;
}

void AddOnce(QStringList &list, const QStringList &more)
{
    for (const QString &item : more)
        if (!list.contains(item))
            list << item;
}

} // namespace

QIcon TPTShellList::TIconProvider::icon(const QFileInfo &info) const
{
    // A link whose target is missing gets the generic file picture.
    if (!info.isSymLink())
        return QFileIconProvider::icon(info);
    const QFileInfo target(info.canonicalFilePath());
    return target.exists() ? QFileIconProvider::icon(target) : QFileIconProvider::icon(QFileIconProvider::File);
}

TPTShellList::TPTShellList(QWidget *parent) : QWidget(parent)
{
    FModel = new QFileSystemModel(this);
    // Hidden and system entries are listed, but "." and ".." are not, so no row leads upward.
    FModel->setFilter(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    FModel->setReadOnly(true);
    // The widgets' provider falls back on the style's pictures where the desktop
    // names no icon theme; the model's own would leave the items without icons.
    FModel->setIconProvider(&FIconProvider);

    FIconView = new QListView;
    FIconView->setObjectName(QStringLiteral("IconView"));
    FIconView->setViewMode(QListView::IconMode);
    FIconView->setIconSize(QSize(LargeIconSize, LargeIconSize));
    FIconView->setResizeMode(QListView::Adjust);
    FIconView->setMovement(QListView::Static);
    FIconView->setWordWrap(true);
    FIconView->setModel(FModel);

    FReportView = new QTreeView;
    FReportView->setObjectName(QStringLiteral("ReportView"));
    FReportView->setRootIsDecorated(false);
    FReportView->setItemsExpandable(false);
    FReportView->setUniformRowHeights(true);
    FReportView->setAllColumnsShowFocus(true);
    FReportView->setModel(FModel);
    // Because the selection is shared, rows selected in one view stay selected after a switch of
    // view. Items reads the selection from this one model.
    FReportView->setSelectionModel(FIconView->selectionModel());
    FReportView->setSortingEnabled(true);
    FReportView->sortByColumn(0, Qt::AscendingOrder);

    for (QAbstractItemView *view : {static_cast<QAbstractItemView *>(FIconView),
                                    static_cast<QAbstractItemView *>(FReportView)}) {
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        view->setSelectionBehavior(QAbstractItemView::SelectRows);
        view->setEditTriggers(QAbstractItemView::NoEditTriggers);
        // Double-click, or Enter on the current item, as the desktop activates items.
        connect(view, &QAbstractItemView::activated, this, &TPTShellList::OpenItem);
    }

    FPages = new QStackedWidget;
    FPages->addWidget(FIconView);
    FPages->addWidget(FReportView);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(FPages);
    setFocusProxy(FIconView);
}

TPTShellList::~TPTShellList()
{
    // The model and its thread that gathers file details use the icon provider: they
    // go before it does.
    delete FModel;
    FModel = nullptr;
}

bool TPTShellList::SetFolderPath(const QString &path)
{
    const QString folder = CleanFolderPath(path);
    if (!QFileInfo(folder).isDir())
        return false;
    FFolder.PathName = folder;
    // The model loads the folder in the background, so Items may find fewer rows just after this
    // call.
    const QModelIndex root = FModel->setRootPath(folder);
    // Clears the old folder's selection so that nothing of it carries over into the new one.
    FIconView->selectionModel()->clear();
    FIconView->setRootIndex(root);
    FReportView->setRootIndex(root);
    emit FolderChanged(folder);
    return true;
}

void TPTShellList::GoUp(int levels)
{
    QString folder = FFolder.PathName;
    // Example: from "/home/u/docs", 2 levels stop at "/home", and 5 levels stop at "/".
    for (int i = 0; i < levels && !folder.isEmpty() && folder != QDir::rootPath(); ++i)
        folder = QFileInfo(folder).path();
    // A folder that vanished from above is passed on the way to one that still exists.
    while (!folder.isEmpty() && !SetFolderPath(folder) && folder != QDir::rootPath())
        folder = QFileInfo(folder).path();
}

void TPTShellList::SetViewStyle(TShellViewStyle style)
{
    FViewStyle = style;
    // Focus is read before the page switch, because the hidden view loses it.
    const bool hadFocus = CurrentView()->hasFocus();
    FPages->setCurrentIndex(style == vsIcon ? 0 : 1);
    setFocusProxy(CurrentView());
    if (hadFocus)
        CurrentView()->setFocus();
}

QAbstractItemView *TPTShellList::CurrentView() const
{
    if (FViewStyle == vsIcon)
        return FIconView;
    return FReportView;
}

QList<TShellItem> TPTShellList::Items() const
{
    QList<TShellItem> items;
    if (FFolder.PathName.isEmpty())
        return items;
    const QModelIndex root = FModel->index(FFolder.PathName);
    const QItemSelectionModel *selection = FIconView->selectionModel();
    for (int row = 0, rows = FModel->rowCount(root); row < rows; ++row) {
        const QModelIndex item = FModel->index(row, 0, root);
        items << TShellItem{FModel->fileName(item), selection->isSelected(item)};
    }
    return items;
}

QModelIndex TPTShellList::ItemIndex(const QString &caption) const
{
    const QModelIndex item = FModel->index(QDir(FFolder.PathName).filePath(caption));
    // An item whose parent is not the shown folder is rejected, so a caption such as "sub/file"
    // finds nothing.
    return item.parent() == FModel->index(FFolder.PathName) ? item : QModelIndex();
}

void TPTShellList::OpenItem(const QModelIndex &index)
{
    if (FModel->isDir(index))
        SetFolderPath(FModel->filePath(index));
}

TPTShellCombo::TPTShellCombo(QWidget *parent) : QComboBox(parent)
{
    connect(this, &QComboBox::activated, this, &TPTShellCombo::PlaceChosen);
}

void TPTShellCombo::SetShellList(TPTShellList *list)
{
    // Drops every connection from the old list, so its folder changes no longer refill this box.
    if (FShellList)
        disconnect(FShellList, nullptr, this, nullptr);
    FShellList = list;
    if (!list)
        return;
    connect(list, &TPTShellList::FolderChanged, this, &TPTShellCombo::ListFolderChanged);
    Refill(list->Folder().PathName);
}

QString TPTShellCombo::SelectedFolderPath() const
{
    return currentData().toString();
}

void TPTShellCombo::SetSelectedFolderPath(const QString &path)
{
    if (FShellList)
        FShellList->SetFolderPath(path);
    else
        Refill(CleanFolderPath(path));
}

QStringList TPTShellCombo::Places() const
{
    QStringList places;
    for (int i = 0; i < count(); ++i)
        places << itemData(i).toString();
    return places;
}

void TPTShellCombo::ListFolderChanged(const QString &path)
{
    Refill(path);
}

void TPTShellCombo::PlaceChosen(int index)
{
    const QString place = itemData(index).toString();
    if (FShellList && !FShellList->SetFolderPath(place))
        Refill(FShellList->Folder().PathName); // a volume gone since the box was filled
}

void TPTShellCombo::Refill(const QString &shown)
{
    // Home and root come first, then the volumes, then the shown folder's chain; AddOnce keeps
    // each path in its first place. For example, showing "/home/u/docs" with home "/home/u" adds
    // only "/home" and "/home/u/docs" at the end.
    QStringList places{QDir::homePath(), QDir::rootPath()};
    AddOnce(places, MountedFolders());
    if (!shown.isEmpty())
        AddOnce(places, FolderChain(shown));
    // The clear and the new current index send no signals to listeners while the box is rebuilt.
    const QSignalBlocker quiet(this);
    clear();
    for (const QString &place : std::as_const(places))
        addItem(QDir::toNativeSeparators(place), place);
    // A non-empty shown folder is always an item, as the last of its chain.
    setCurrentIndex(findData(shown));
}
