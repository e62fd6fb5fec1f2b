#include "ui/FileListCtrl.h"

#include "device/DevHelpers.h"
#include "device/DeviceLib.h"
#include "device/Platform.h"
#include "engine/UDevEng.h"
#include "ui/DropIn.h"
#include "ui/FileAssociationDetails.h"

#include <QAbstractTableModel>
#include <QDropEvent>
#include <QHeaderView>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QSet>
#include <QStackedLayout>
#include <QStyledItemDelegate>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QTreeView>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

TFileListFrm *FileListFrm = nullptr;

namespace {
constexpr int32_t FolderFlags = 16;
constexpr int32_t FileFlags = 128;
constexpr qsizetype MaxNameBytes = KESTRIX_MAX_PATH - 1;
constexpr int NameColumn = 0;
constexpr int SizeColumn = 1;
constexpr int TypeColumn = 2;
constexpr const char *RowsMimeType = "application/x-brontal-list-rows";
constexpr int IconCellMargin = 4;

QString EntryName(const TNodeInfo *entry)
{
    return FindDataName(entry->FIND_DATA);
}

bool IsFolderEntry(const TNodeInfo *entry)
{
    return IsFolderAttr(entry->FIND_DATA->dwFileAttributes);
}

// The folder's own entry ".": listed by the device but never shown. Other folders
// whose names begin with "." are shown, as the tree shows them.
bool IsDotFolder(const WIN32_FIND_DATA &data)
{
    return IsFolderAttr(data.dwFileAttributes) && data.cFileName[0] == '.' && data.cFileName[1] == '\0';
}

std::string_view NameBytesOf(const WIN32_FIND_DATA &data)
{
    return {data.cFileName, strnlen(data.cFileName, sizeof data.cFileName)};
}

// What the order of the rows looks at: the name's own bytes and whether it is a folder.
struct TSortFields {
    std::string_view name;
    bool folder;
};

TSortFields FieldsOf(const TNodeInfo *entry)
{
    return {NameBytesOf(*entry->FIND_DATA), IsFolderEntry(entry)};
}

TSortFields FieldsOf(const TEntryStore &entries, size_t i)
{
    return {entries.NameBytes(i), IsFolderAttr(entries.Attributes(i))};
}

// Sort keys are the names' own UTF-8 bytes with a to z taken as A to Z. Byte order
// of UTF-8 is code point order, which is the text order of UTF-16 code units as
// long as no character from U+E000 up (lead byte 0xEE or above) is involved; keys
// with such characters are compared as UTF-16.
char Folded(char c)
{
    return c >= 'a' && c <= 'z' ? char(c - ('a' - 'A')) : c;
}

bool ByteOrderIsTextOrder(std::string_view bytes)
{
    return std::none_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xEE; });
}

// A key is read where it lies, in the stored name: an optional leading byte (the
// group), then bytes of the name, folded as they are read.
struct TTextKey {
    char lead; // 0: none
    std::string_view body;

    size_t size() const { return body.size() + (lead ? 1 : 0); }
    char at(size_t i) const { return lead ? (i == 0 ? lead : Folded(body[i - 1])) : Folded(body[i]); }
    std::string text() const
    {
        std::string out;
        out.reserve(size());
        for (size_t i = 0; i < size(); ++i)
            out.push_back(at(i));
        return out;
    }
};

// Names that begin with "." first, then folders, then files.
char SortGroupOf(const TSortFields &entry)
{
    if (entry.name.starts_with('.'))
        return '1';
    return entry.folder ? '2' : '3';
}

// FileSortKey followed by the name.
TTextKey NameKey(const TSortFields &entry)
{
    return {SortGroupOf(entry), entry.name};
}

// The extension, as FileNameExtension finds it; a dot byte in UTF-8 is always a dot.
TTextKey TypeKey(const TSortFields &entry)
{
    const std::string_view text = entry.name;
    const size_t dot = text.rfind('.');
    if (dot == std::string_view::npos || text.find_first_of("\\:", dot) != std::string_view::npos)
        return {0, {}};
    return {0, text.substr(dot)};
}

using TTextKeyOf = TTextKey (*)(const TSortFields &);

int CompareAsUtf16(const TTextKey &a, const TTextKey &b)
{
    const std::string x = a.text();
    const std::string y = b.text();
    return QString::fromUtf8(x.data(), qsizetype(x.size())).compare(QString::fromUtf8(y.data(), qsizetype(y.size())));
}

// Three-way, byte by byte from `from` on.
int CompareKeysFrom(const TTextKey &a, const TTextKey &b, size_t from)
{
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = from; i < common; ++i) {
        const auto x = static_cast<unsigned char>(a.at(i));
        const auto y = static_cast<unsigned char>(b.at(i));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (b.size() < a.size() ? 1 : 0);
}

bool InByteOrder(const TTextKey &key)
{
    return ByteOrderIsTextOrder(key.body);
}

int CompareKeys(const TTextKey &a, const TTextKey &b)
{
    const int c = InByteOrder(a) && InByteOrder(b) ? CompareKeysFrom(a, b, 0) : CompareAsUtf16(a, b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int32_t CompareTextKeys(const TNodeInfo *a, const TNodeInfo *b, TTextKeyOf keyOf)
{
    if (!a || !b || a == b)
        return 0;
    return CompareKeys(keyOf(FieldsOf(a)), keyOf(FieldsOf(b)));
}

// The first eight bytes of a key as one number in the keys' byte order: most
// comparisons end there, without a look at the names. Keys hold no zero byte, so a
// short key padded with zeros still comes first. Keys with the same head agree in
// their first eight bytes (a key shorter than that equals every key of its head):
// only the rest of the longer keys is left to compare.
uint64_t KeyHead(const TTextKey &key)
{
    uint64_t head = 0;
    for (size_t i = 0; i < 8; ++i)
        head = head << 8 | (i < key.size() ? static_cast<unsigned char>(key.at(i)) : 0u);
    return head;
}

// A row as sorting sees it: 16 bytes, so that sorting a large folder touches
// little new memory.
struct TSortRef {
    uint64_t head;     // decides most comparisons
    uint32_t position; // the row's place before the sort
    uint32_t entry;
};

// Puts rows in the order of the heads, and where they are equal of `tie`
// (three-way, on entries); equal rows keep their order.
template <typename Tie>
void SortRows(std::vector<uint32_t> &rows, std::vector<TSortRef> &refs, Tie tie)
{
    std::sort(refs.begin(), refs.end(), [&tie](const TSortRef &x, const TSortRef &y) {
        if (x.head != y.head)
            return x.head < y.head;
        const int c = tie(x.entry, y.entry);
        return c < 0 || (c == 0 && x.position < y.position);
    });
    for (size_t i = 0; i < refs.size(); ++i)
        rows[i] = refs[i].entry;
}

void SortByTextKey(const TEntryStore &entries, std::vector<uint32_t> &rows, TTextKeyOf keyOf)
{
    const auto key = [&](uint32_t entry) { return keyOf(FieldsOf(entries, entry)); };
    std::vector<TSortRef> refs;
    refs.reserve(rows.size());
    bool byteOrder = true;
    for (uint32_t i = 0; i < rows.size(); ++i) {
        const TTextKey k = key(rows[i]);
        byteOrder = byteOrder && InByteOrder(k);
        refs.push_back({KeyHead(k), i, rows[i]});
    }
    if (!byteOrder) {
        for (TSortRef &ref : refs)
            ref.head = 0;
        SortRows(rows, refs, [&key](uint32_t x, uint32_t y) { return CompareKeys(key(x), key(y)); });
        return;
    }
    SortRows(rows, refs, [&key](uint32_t x, uint32_t y) { return CompareKeysFrom(key(x), key(y), 8); });
}

void SortBySize(const TEntryStore &entries, std::vector<uint32_t> &rows)
{
    std::vector<TSortRef> refs;
    refs.reserve(rows.size());
    for (uint32_t i = 0; i < rows.size(); ++i)
        refs.push_back({uint64_t(entries.Size(rows[i])) ^ (uint64_t(1) << 63), i, rows[i]}); // signed order
    SortRows(rows, refs, [](uint32_t, uint32_t) { return 0; });
}

// The folder that holds `folder`, or "" for the device root.
QString ParentFolderOf(const QString &folder)
{
    const QString body = ExcludeBackslash(folder);
    const qsizetype cut = body.lastIndexOf(u'\\');
    return cut < 0 ? QString() : body.left(cut + 1);
}

bool IsInStorageFolder(const QString &folder)
{
    const QString root = IncludeBackslash(RootDir);
    return IsDevicePath(RootDir) && IncludeBackslash(folder).startsWith(root);
}

// The deepest folder (with its trailing backslash) that holds both paths.
QString CommonFolder(const QString &a, const QString &b)
{
    const QString x = IncludeBackslash(a);
    const QString y = IncludeBackslash(b);
    qsizetype end = 0;
    for (qsizetype i = 0; i < std::min(x.size(), y.size()) && x[i] == y[i]; ++i)
        if (x[i] == u'\\')
            end = i + 1;
    return x.left(end);
}

// A line break inside a name becomes a visible mark, so that a text of one line
// shows the whole name.
QString WithVisibleLineBreaks(QString name)
{
    static const QRegularExpression lineBreak(QStringLiteral("\\r\\n|[\\n\\r\\x{85}\\x{2028}\\x{2029}]"));
    return name.replace(lineBreak, QStringLiteral("\u21B5"));
}

// The whole text of the cells that their column may cut: the name and the type.
QString CellToolTip(int column, const TFileListFrm::TRowData &row)
{
    const QString text = column == NameColumn   ? WithVisibleLineBreaks(row.Caption)
                         : column == TypeColumn ? row.TypeText
                                                : QString();
    return text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNoWrap);
}

// The end of the longest piece of `text` from `start` on that fits in `width`, at a
// character's boundary; at least one character, so that every line holds some.
qsizetype FittingEnd(const QString &text, qsizetype start, const QFontMetrics &metrics, int width)
{
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, text);
    characters.setPosition(start);
    qsizetype end = characters.toNextBoundary();
    for (qsizetype next = characters.toNextBoundary(); next > 0; next = characters.toNextBoundary()) {
        if (metrics.horizontalAdvance(text.mid(start, next - start)) > width)
            break;
        end = next;
    }
    return end;
}

// Where the line from `start` to `end` is best broken: the last place after
// `start` and not after `end` where the text may break (after a space or a hyphen)
// or that comes before a dot, so that ".txt" stays whole; -1 where there is none.
qsizetype LastBreak(const QString &text, qsizetype start, qsizetype end)
{
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    for (qsizetype at = end; at > start; --at) {
        if (text[at] == u'.')
            return at;
        breaks.setPosition(at);
        if (breaks.isAtBoundary())
            return at;
    }
    return -1;
}

QString ListOfNames(const QStringList &names)
{
    constexpr int shown = 10;
    QString text = names.mid(0, shown).join(u'\n');
    if (names.size() > shown)
        text += QStringLiteral("\nand %1 more").arg(names.size() - shown);
    return text;
}
} // namespace

void ShowRefusedMoves(const QString &targetPath, const QStringList &names)
{
    ShowMessage(QStringLiteral("Can not move into %1:\n%2").arg(DeviceDisplayPath(targetPath), ListOfNames(names)));
}

QString IconCaption(const QString &name, const QFont &font, int width, int lines)
{
    if (width <= 0 || lines <= 0)
        return name;
    const QFontMetrics metrics(font);
    QStringList out;
    for (qsizetype start = 0; start < name.size();) {
        if (out.size() + 1 == lines) {
            out << metrics.elidedText(name.mid(start), Qt::ElideMiddle, width);
            break;
        }
        qsizetype end = FittingEnd(name, start, metrics, width);
        if (end < name.size()) {
            const qsizetype at = LastBreak(name, start, end);
            if (at > 0)
                end = at;
        }
        out << name.mid(start, end - start);
        start = end;
    }
    return out.join(QChar::LineSeparator);
}

QString FileSortKey(const TNodeInfo *entry)
{
    return QString(QLatin1Char(SortGroupOf(FieldsOf(entry))));
}

int32_t CompareByName(const TNodeInfo *a, const TNodeInfo *b)
{
    return CompareTextKeys(a, b, NameKey);
}

int32_t CompareBySize(const TNodeInfo *a, const TNodeInfo *b)
{
    if (!a || !b || a == b)
        return 0;
    const int64_t x = FindDataSize(a->FIND_DATA);
    const int64_t y = FindDataSize(b->FIND_DATA);
    return x < y ? -1 : (y < x ? 1 : 0);
}

int32_t CompareByType(const TNodeInfo *a, const TNodeInfo *b)
{
    return CompareTextKeys(a, b, TypeKey);
}

// The icon view's items. Each fills its grid cell: with items of one size the view
// would otherwise size all of them like the first, often "..", and cut every other
// name to that width. A name is broken into lines at word boundaries ("DoubleClickMe"
// and ".txt"), and inside a word only where a line holds no boundary (photos are
// named like IMG_20231204_153012.JPG); a name too long for the cell
// keeps its end, where names in a phone's folders differ and the type shows.
class TIconCellDelegate : public QStyledItemDelegate {
public:
    explicit TIconCellDelegate(QListView *view) : QStyledItemDelegate(view), FView(view) {}

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override
    {
        return FView->gridSize() - QSize(IconCellMargin, IconCellMargin);
    }

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        if (option->text.isEmpty())
            return;
        const QStyle *style = FView->style();
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, option, FView) + 1;
        const int width = option->rect.width() - 2 * margin;
        const int height = option->rect.height() - option->decorationSize.height() - 2 * margin;
        const int lines = std::max(1, height / std::max(1, option->fontMetrics.lineSpacing()));
        option->text = IconCaption(option->text, option->font, width, lines);
    }

private:
    QListView *FView;
};

// The owner-data model: it holds no rows, only their number, which the form sets;
// each cell comes from the form's row-data handler when a view paints it.
class TFileListModel : public QAbstractTableModel {
public:
    explicit TFileListModel(TFileListFrm *form) : QAbstractTableModel(form), FForm(form) {}

    void SetRowCount(int rows)
    {
        beginResetModel();
        FRows = rows;
        FIcons.clear();
        endResetModel();
    }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override { return parent.isValid() ? 0 : FRows; }
    int columnCount(const QModelIndex &parent = QModelIndex()) const override { return parent.isValid() ? 0 : 3; }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        static const char *const titles[] = {"Name", "Size", "Type"};
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < 3)
            return QString::fromLatin1(titles[section]);
        return {};
    }

    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid())
            return {};
        const TFileListFrm::TRowData row = FForm->FileListViewData(index.row());
        switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
            if (index.column() == NameColumn)
                return row.Caption;
            return index.column() == SizeColumn ? row.SizeText : row.TypeText;
        case Qt::DecorationRole:
            if (index.column() == NameColumn && row.ImageIndex >= 0)
                return IconAt(row.ImageIndex);
            return {};
        case Qt::ToolTipRole:
            return CellToolTip(index.column(), row);
        case Qt::TextAlignmentRole:
            if (index.column() == SizeColumn)
                return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
            return {};
        default:
            return {};
        }
    }

    bool setData(const QModelIndex &index, const QVariant &value, int role) override
    {
        if (!index.isValid() || index.column() != NameColumn || role != Qt::EditRole)
            return false;
        QString S = value.toString();
        FForm->FileListViewEdited(index.row(), S);
        return true;
    }

    Qt::ItemFlags flags(const QModelIndex &index) const override
    {
        Qt::ItemFlags f = Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsDragEnabled | Qt::ItemNeverHasChildren;
        if (index.column() == NameColumn && FForm->FileListViewEditing(index.row()))
            f |= Qt::ItemIsEditable;
        return f;
    }

    QStringList mimeTypes() const override { return {QString::fromLatin1(RowsMimeType)}; }

    // Names the view the rows are dragged from (with this process), so that a drop
    // can tell this list's rows from anything else also when the platform does not
    // report the drag's source.
    QMimeData *mimeData(const QModelIndexList &) const override
    {
        auto *data = new QMimeData;
        data->setData(QString::fromLatin1(RowsMimeType), ViewDragTag(FForm->CurrentView()));
        return data;
    }

    Qt::DropActions supportedDragActions() const override { return Qt::MoveAction; }
    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction; }

private:
    // One icon per cache element, holding both its sizes so that each view picks its own.
    QIcon IconAt(int imageIndex) const
    {
        const TFileAssociationDetails &details = *FForm->FFileDetails;
        if (imageIndex >= details.DetailImages().size())
            return {};
        if (FIcons.size() != size_t(details.DetailImages().size()))
            FIcons.resize(size_t(details.DetailImages().size()));
        QIcon &icon = FIcons[size_t(imageIndex)];
        if (icon.isNull()) {
            icon.addPixmap(details.DetailImages()[imageIndex]);
            icon.addPixmap(details.IconImages()[imageIndex]);
        }
        return icon;
    }

    TFileListFrm *FForm;
    int FRows = 0;
    mutable std::vector<QIcon> FIcons;
};

TFileListFrm::TFileListFrm(QWidget *owner) : TDockFrm(owner)
{
    setObjectName(QStringLiteral("FileListFrm"));
    FormCreate();
}

TFileListFrm::~TFileListFrm()
{
    if (DevEng)
        DevEng->OnSearchFile = nullptr;
    // The views ask for rows while they go; they must go before the entries and the cache,
    // and without this form's filter, which asks for the views.
    // Without rows, the view that the going of the other one brings to the front has nothing to lay out.
    FModel->SetRowCount(0);
    FileIconView->viewport()->removeEventFilter(this);
    FileListView->viewport()->removeEventFilter(this);
    delete FileIconView;
    FileIconView = nullptr;
    delete FileListView;
    FileListView = nullptr;
    delete FModel;
    FModel = nullptr;
}

void TFileListFrm::FormCreate()
{
    FFileDetails = std::make_unique<TFileAssociationDetails>();
    ListviewSortType = CompareByName;
    FModel = new TFileListModel(this);

    FileListView = new QTreeView(this);
    FileListView->setObjectName(QStringLiteral("FileListView"));
    FileListView->setRootIsDecorated(false);
    FileListView->setItemsExpandable(false);
    FileListView->setUniformRowHeights(true);
    FileListView->setAllColumnsShowFocus(true);
    FileListView->setModel(FModel);
    FileListView->header()->setSectionsClickable(true);
    FileListView->header()->setStretchLastSection(false);
    FileListView->setColumnWidth(NameColumn, 280);
    FileListView->setColumnWidth(SizeColumn, 80);
    FileListView->setColumnWidth(TypeColumn, 80);
    FileListView->setIconSize(QSize(TFileAssociationDetails::SmallIconSize, TFileAssociationDetails::SmallIconSize));
    connect(FileListView->header(), &QHeaderView::sectionClicked, this,
            [this](int column) { FileListViewColumnClick(column); });

    FileIconView = new QListView(this);
    FileIconView->setObjectName(QStringLiteral("FileIconView"));
    FileIconView->setViewMode(QListView::IconMode);
    FileIconView->setMovement(QListView::Static);
    FileIconView->setResizeMode(QListView::Adjust);
    FileIconView->setUniformItemSizes(true);
    FileIconView->setLayoutMode(QListView::Batched);
    FileIconView->setWordWrap(true);
    FileIconView->setGridSize(QSize(96, 72));
    FileIconView->setItemDelegate(new TIconCellDelegate(FileIconView));
    FileIconView->setIconSize(QSize(TFileAssociationDetails::LargeIconSize, TFileAssociationDetails::LargeIconSize));
    FileIconView->setModel(FModel);
    FileIconView->setSelectionModel(FileListView->selectionModel());

    for (QAbstractItemView *view : {static_cast<QAbstractItemView *>(FileListView),
                                    static_cast<QAbstractItemView *>(FileIconView)}) {
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        view->setSelectionBehavior(QAbstractItemView::SelectRows);
        view->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
        view->setDragEnabled(true);
        view->setAcceptDrops(true);
        view->setDropIndicatorShown(false);
        view->setDragDropMode(QAbstractItemView::DragDrop);
        view->setDefaultDropAction(Qt::MoveAction);
        view->viewport()->installEventFilter(this);
        connect(view, &QAbstractItemView::doubleClicked, this, [this] { FileListViewDblClick(); });
    }
    connect(FileListView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { FileListViewChange(); });

    FStack = new QStackedLayout(this);
    FStack->setContentsMargins(0, 0, 0, 0);
    FStack->addWidget(FileListView);
    FStack->addWidget(FileIconView);
    SetViewMode(vsIcon);
}

void TFileListFrm::SetDevEng(TDevEng *eng)
{
    DevEng = eng;
    if (DevEng)
        DevEng->OnSearchFile = [this](const QString &ParentPath, TSearchData Fdata) { OnGetFile(ParentPath, Fdata); };
}

void TFileListFrm::SetPopuMenu(QMenu *Menu)
{
    for (QAbstractItemView *view : {static_cast<QAbstractItemView *>(FileListView),
                                    static_cast<QAbstractItemView *>(FileIconView)}) {
        disconnect(view, &QWidget::customContextMenuRequested, this, nullptr);
        view->setContextMenuPolicy(Menu ? Qt::CustomContextMenu : Qt::DefaultContextMenu);
        if (Menu)
            connect(view, &QWidget::customContextMenuRequested, this,
                    [view, Menu](const QPoint &pos) { Menu->popup(view->viewport()->mapToGlobal(pos)); });
    }
}

void TFileListFrm::SetViewMode(TViewStyle Mode)
{
    FStack->setCurrentWidget(Mode == vsReport ? static_cast<QWidget *>(FileListView)
                                              : static_cast<QWidget *>(FileIconView));
    Repaint();
}

TViewStyle TFileListFrm::ViewMode() const
{
    return FStack->currentWidget() == FileListView ? vsReport : vsIcon;
}

QAbstractItemView *TFileListFrm::CurrentView() const
{
    return qobject_cast<QAbstractItemView *>(FStack->currentWidget());
}

// Only the rows in sight are asked for again. A change notice over every row
// would make the icon view measure each of them.
void TFileListFrm::Repaint()
{
    FileListView->viewport()->update();
    FileIconView->viewport()->update();
}

void TFileListFrm::SetRowCount(int rows)
{
    FModel->SetRowCount(rows);
    // A new row count drops the selection without a change notice of its own.
    FileListViewChange();
}

void TFileListFrm::BeginUpdate(bool BeginUp)
{
    SetRowCount(BeginUp ? 0 : int(FEntries.size()));
}

void TFileListFrm::RefreshSelected()
{
    FileListViewChange();
}

void TFileListFrm::OnConnected(bool connected)
{
    // The rows of a phone that has gone name nothing that can still be reached.
    if (!connected)
        ClearList();
}

int TFileListFrm::RowCount() const
{
    return FModel->rowCount();
}

bool TFileListFrm::IsRowSelected(int row) const
{
    return FileListView->selectionModel()->isRowSelected(row, QModelIndex());
}

QList<int> TFileListFrm::SelectedRows() const
{
    QList<int> rows;
    for (const QModelIndex &index : FileListView->selectionModel()->selectedRows(NameColumn))
        rows.append(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Only a row that is shown has an entry: while a job runs the entries of the new
// listing arrive, but the rows stay empty until its end. Rows past the last sort
// show their entries in the order they came.
size_t TFileListFrm::EntryAt(int row) const
{
    if (row < 0 || row >= RowCount() || size_t(row) >= FEntries.size())
        return NoEntry;
    return size_t(row) < FOrder.size() ? FOrder[size_t(row)] : size_t(row);
}

std::unique_ptr<TNodeInfo> TFileListFrm::NewNodeOf(size_t entry) const
{
    auto node = std::make_unique<TNodeInfo>();
    node->ParentPath = FEntries.Folder(entry);
    node->FIND_DATA = new WIN32_FIND_DATA;
    FEntries.FillFindData(entry, *node->FIND_DATA);
    return node;
}

QString TFileListFrm::PathOf(size_t entry) const
{
    return IncludeBackslash(FEntries.Folder(entry)) + FEntries.Name(entry);
}

bool TFileListFrm::IsFolderAt(size_t entry) const
{
    return IsFolderAttr(FEntries.Attributes(entry));
}

// The record handed out stays with its entry, wherever sorting moves the entry,
// until the list is cleared.
PNodeInfo TFileListFrm::GetNodeData(int row) const
{
    const size_t entry = EntryAt(row);
    if (entry == NoEntry)
        return nullptr;
    std::unique_ptr<TNodeInfo> &node = FHandedOut[uint32_t(entry)];
    if (!node)
        node = NewNodeOf(entry);
    return node.get();
}

bool TFileListFrm::AddFileItem(std::unique_ptr<TNodeInfo> data)
{
    return data && data->FIND_DATA && AddEntry(*data->FIND_DATA, data->ParentPath);
}

bool TFileListFrm::AddEntry(const WIN32_FIND_DATA &data, const QString &parentPath)
{
    if (IsDotFolder(data))
        return false;
    FEntries.Add(data, parentPath);
    return true;
}

bool TFileListFrm::IsFileListView(const QObject *dragSource) const
{
    return dragSource && (dragSource == FileListView || dragSource == FileIconView);
}

QObject *TFileListFrm::DragSource(const QDropEvent *event) const
{
    if (event->source())
        return event->source();
    const QByteArray named = event->mimeData() ? event->mimeData()->data(QString::fromLatin1(RowsMimeType))
                                                : QByteArray();
    if (named == ViewDragTag(FileListView))
        return FileListView;
    if (named == ViewDragTag(FileIconView))
        return FileIconView;
    return nullptr;
}

void TFileListFrm::OnGetFile(const QString &ParentPath, TSearchData Fdata)
{
    if (ParentPath.isEmpty()) {
        ClearList();
    } else if (ParentPath == QLatin1String("-")) {
        SortList();
        Repaint();
    } else {
        static const WIN32_FIND_DATA noData{};
        AddEntry(Fdata.iData ? *Fdata.iData : noData, ParentPath);
    }
}

// The rows go with their entries: a view must never ask for an entry that is gone.
void TFileListFrm::ClearList()
{
    if (FEntries.empty())
        return;
    FHandedOut.clear();
    FEntries.clear();
    std::vector<uint32_t>().swap(FOrder);
    SetRowCount(0);
}

void TFileListFrm::SortList()
{
    // Entries that came after the last sort join the order where they came.
    FOrder.reserve(FEntries.size());
    for (size_t entry = FOrder.size(); entry < FEntries.size(); ++entry)
        FOrder.push_back(uint32_t(entry));
    if (ListviewSortType == CompareBySize)
        SortBySize(FEntries, FOrder);
    else
        SortByTextKey(FEntries, FOrder, ListviewSortType == CompareByType ? TypeKey : NameKey);
}

TFileListFrm::TRowData TFileListFrm::FileListViewData(int row) const
{
    TRowData data;
    try {
        const size_t entry = EntryAt(row);
        if (entry == NoEntry)
            return data;
        const bool folder = IsFolderAt(entry);
        data.Caption = FEntries.Name(entry);
        data.ImageIndex = FFileDetails->AddFile(data.Caption, folder ? FolderFlags : FileFlags);
        if (!folder)
            data.SizeText = FormatSize(FEntries.Size(entry));
        data.TypeText = FFileDetails->Descriptions().value(data.ImageIndex);
    } catch (...) {
        // One row that cannot be filled in must not stop the others from painting.
    }
    return data;
}

void TFileListFrm::FileListViewChange()
{
    selected = FileListView->selectionModel()->hasSelection();
    if (OnSelect)
        OnSelect(selected);
}

void TFileListFrm::FileListViewColumnClick(int Column)
{
    if (Column == NameColumn)
        ListviewSortType = CompareByName;
    else if (Column == SizeColumn)
        ListviewSortType = CompareBySize;
    else if (Column == TypeColumn)
        ListviewSortType = CompareByType;
    else
        return;
    SortList();
    Repaint();
}

void TFileListFrm::FileListViewDblClick()
{
    const QList<int> rows = SelectedRows();
    if (RowCount() == 0 || rows.isEmpty() || !DevEng)
        return;
    const size_t entry = EntryAt(rows.first());
    if (entry == NoEntry)
        return;
    const QString name = FEntries.Name(entry);
    if (IsFolderAt(entry)) {
        if (name == QLatin1String(".."))
            DevEng->GotoParentDir();
        else if (name != QLatin1String("."))
            DevEng->GotoAdress(PathOf(entry), true);
        return;
    }
    DevEng->ExeRemoteFile(PathOf(entry), FEntries.Size(entry));
}

bool TFileListFrm::FileListViewEditing(int) const
{
    return true;
}

// The entry is renamed in its own folder, which for a search result need not be
// the current one.
void TFileListFrm::FileListViewEdited(int row, QString &S)
{
    const size_t entry = EntryAt(row);
    if (entry == NoEntry)
        return;
    const QString oldName = FEntries.Name(entry);
    const QByteArray narrow = ToAnsi(S);
    if (S == oldName || S.isEmpty() || !DevEng) {
        // Nothing to do: an emptied name leaves the entry as it is.
    } else if (narrow.size() > MaxNameBytes) {
        ShowMessage(QStringLiteral("Can not rename %1: a name may hold at most %2 bytes.").arg(oldName).arg(MaxNameBytes));
    } else if (DevEng->ReName(oldName, S, IsFolderAt(entry), FEntries.Folder(entry))) {
        KeepNewName(entry, narrow);
    } else if (IsValidFileName(S)) {
        // Invalid characters have their message from the engine already.
        ShowMessage(QStringLiteral("Can not rename %1 to %2.").arg(oldName, S));
    }
    Repaint();
}

void TFileListFrm::KeepNewName(size_t entry, const QByteArray &name)
{
    FEntries.SetName(entry, std::string_view(name.constData(), size_t(name.size())));
    const auto handedOut = FHandedOut.find(uint32_t(entry));
    if (handedOut == FHandedOut.end())
        return;
    char *kept = handedOut->second->FIND_DATA->cFileName;
    std::memset(kept, 0, sizeof handedOut->second->FIND_DATA->cFileName);
    std::memcpy(kept, name.constData(), size_t(name.size()));
}

void TFileListFrm::FileListViewDragOver(QDragMoveEvent *event)
{
    if (IsFileListView(DragSource(event))) {
        event->setDropAction(Qt::MoveAction);
        event->accept();
    } else {
        event->ignore();
    }
}

int TFileListFrm::RowAt(const QPoint &pos) const
{
    const QModelIndex index = CurrentView()->indexAt(pos);
    return index.isValid() ? index.row() : -1;
}

// The folder a drop onto `target` moves into: the target itself, or for ".." the
// folder it leads to (kept in `resolved`), never one above the storage folder.
// nullptr when there is none.
PNodeInfo TFileListFrm::MoveTargetFor(PNodeInfo target, std::unique_ptr<TNodeInfo> &resolved) const
{
    if (EntryName(target) != QLatin1String(".."))
        return target;
    const QString folder = ParentFolderOf(target->ParentPath);
    if (folder.isEmpty() || !IsInStorageFolder(folder))
        return nullptr;
    TSearchData data;
    data.Attr = FolderFlags;
    resolved.reset(NewNodeInfo(data, ParentFolderOf(folder)));
    resolved->FIND_DATA->dwFileAttributes = FolderFlags;
    const QByteArray name = ToAnsi(ExcludeBackslash(folder).section(u'\\', -1));
    std::memcpy(resolved->FIND_DATA->cFileName, name.constData(), size_t(std::min(name.size(), MaxNameBytes)));
    return resolved.get();
}

void TFileListFrm::FileListViewDragDrop(QDropEvent *event)
{
    if (!IsFileListView(DragSource(event)))
        return;
    event->setDropAction(Qt::MoveAction);
    event->accept();
    const size_t dropped = EntryAt(RowAt(event->position().toPoint()));
    if (dropped == NoEntry || !IsFolderAt(dropped) || !DevEng)
        return;
    const std::unique_ptr<TNodeInfo> droppedNode = NewNodeOf(dropped);
    std::unique_ptr<TNodeInfo> resolved;
    const PNodeInfo target = MoveTargetFor(droppedNode.get(), resolved);
    if (!target)
        return;
    const QString targetPath = IncludeBackslash(target->ParentPath) + EntryName(target);
    QStringList failed;
    for (int row : SelectedRows()) {
        const size_t entry = EntryAt(row);
        if (entry == NoEntry || entry == dropped)
            continue;
        const QString name = FEntries.Name(entry);
        if (IsDotName(name))
            continue;
        if (!MoveNodeInto(NewNodeOf(entry).get(), target, *DevEng))
            failed << name;
    }
    if (OnTreeDirChange)
        OnTreeDirChange(targetPath, true);
    if (!failed.isEmpty())
        ShowRefusedMoves(targetPath, failed);
}

bool TFileListFrm::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == FileListView->viewport() || watched == FileIconView->viewport()) {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove:
            FileListViewDragOver(static_cast<QDragMoveEvent *>(event));
            return true;
        case QEvent::Drop:
            try {
                FileListViewDragDrop(static_cast<QDropEvent *>(event));
            } catch (const std::exception &e) {
                ShowUnhandledError(QString::fromUtf8(e.what()));
            } catch (...) {
                ShowUnhandledError(QStringLiteral("Unknown error"));
            }
            return true;
        default:
            break;
        }
    }
    return TDockFrm::eventFilter(watched, event);
}

int64_t TFileListFrm::GetSelectFiles(QStringList &AlFiles, QString &basepath)
{
    const QList<int> rows = SelectedRows();
    if (RowCount() == 0 || rows.isEmpty())
        return 0;
    basepath = SelectionBase(rows);
    int64_t total = 0;
    for (int row : rows) {
        const size_t entry = EntryAt(row);
        if (entry == NoEntry || IsDotName(FEntries.Name(entry)))
            continue;
        if (IsFolderAt(entry)) {
            AlFiles << IncludeBackslash(PathOf(entry));
        } else {
            AlFiles << ExcludeBackslash(PathOf(entry));
            total += FEntries.Size(entry);
        }
    }
    return total;
}

// The deepest folder that holds every selected entry. Search results lie in
// several folders; each path is later cut relative to this one.
QString TFileListFrm::SelectionBase(const QList<int> &rows) const
{
    QString base;
    bool first = true;
    for (int row : rows) {
        const size_t entry = EntryAt(row);
        if (entry == NoEntry)
            continue;
        const QString &folder = FEntries.Folder(entry);
        if (first)
            base = folder;
        else if (folder != base)
            base = CommonFolder(base, folder);
        first = false;
    }
    return base;
}

QString TFileListFrm::CreateNewFolderName(const QString &DIR)
{
    if (RowCount() == 0)
        return QString();
    QSet<QString> captions;
    for (int row = 0; row < RowCount(); ++row)
        if (const size_t entry = EntryAt(row); entry != NoEntry)
            captions.insert(FEntries.Name(entry));
    QString candidate = DIR;
    for (int counter = 0; captions.contains(candidate);)
        candidate = DIR + QString::number(++counter);
    return candidate;
}

bool TFileListFrm::MakeItemVisible(const QString &fn)
{
    for (int row = 0; row < RowCount(); ++row) {
        const size_t entry = EntryAt(row);
        if (entry != NoEntry && IsFolderAt(entry) && FEntries.Name(entry) == fn) {
            const QModelIndex index = FModel->index(row, NameColumn);
            CurrentView()->scrollTo(index);
            CurrentView()->setCurrentIndex(index);
            CurrentView()->edit(index);
            return true;
        }
    }
    return false;
}
