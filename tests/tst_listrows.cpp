// The file list's rows as they are stored: every row comes back with its own
// name, folder, size, times and attributes, also past the first blocks of the
// storage, after sorting, after a rename and after the list was cleared and filled
// again; the records handed out stay with their entries.
#include "device/DevHelpers.h"
#include "device/DeviceLib.h"
#include "device/DevTypes.h"
#include "engine/EntryStore.h"
#include "support/EngineHarness.h"
#include "support/FindRecords.h"
#include "ui/FileListCtrl.h"

#include <QFile>
#include <QItemSelectionModel>
#include <QRandomGenerator>
#include <QTest>
#include <QTreeView>

#include <algorithm>
#include <cstring>

namespace {
const QString Folder = QStringLiteral("\\Brontal\\rows\\");
constexpr uint32_t FileAttr = 0x20;
constexpr uint32_t FolderAttr = KESTRIX_DIRECTORY_ATTRIBUTE;

WIN32_FIND_DATA record(const QByteArray &name, uint64_t size, uint32_t attr = FileAttr, uint32_t stamp = 1)
{
    return FindRecord(name, size, attr, stamp);
}

QByteArray fillerName(int index, int length)
{
    return NumberedName("filler", qulonglong(index), length);
}

// Hands the entries to the list as a listing does: a clear, the entries, the end
// marker that sorts them; then shows the rows, as the end of the job does.
void feed(TFileListFrm &list, const std::vector<std::pair<QString, WIN32_FIND_DATA>> &entries)
{
    list.BeginUpdate(true);
    list.OnGetFile(QString(), TSearchData());
    for (const auto &[parent, data] : entries) {
        TSearchData sd;
        sd.iData = const_cast<PWIN32_FIND_DATA>(&data);
        sd.Name = FindDataName(&data);
        sd.Attr = int32_t(data.dwFileAttributes);
        sd.Dev = true;
        list.OnGetFile(parent, sd);
    }
    list.OnGetFile(QStringLiteral("-"), TSearchData());
    list.BeginUpdate(false);
}

std::vector<std::pair<QString, WIN32_FIND_DATA>> fillers(int count, int nameLength)
{
    std::vector<std::pair<QString, WIN32_FIND_DATA>> entries;
    for (int i = 0; i < count; ++i)
        entries.emplace_back(Folder, record(fillerName(i, nameLength), uint64_t(i), FileAttr, uint32_t(i)));
    return entries;
}

QString nameAt(const TFileListFrm &list, int row)
{
    const PNodeInfo node = list.GetNodeData(row);
    return node ? FindDataName(node->FIND_DATA) : QStringLiteral("<none>");
}

int rowNamed(const TFileListFrm &list, const QString &name)
{
    for (int row = 0; row < list.RowCount(); ++row)
        if (list.FileListViewData(row).Caption == name)
            return row;
    return -1;
}

void selectOnly(TFileListFrm &list, int row)
{
    QItemSelectionModel *selection = list.FileListView->selectionModel();
    selection->clearSelection();
    selection->select(list.FileListView->model()->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// Entries 0..count-1 named so that their number, not their case or their order of
// arrival, decides the order by name; the size falls as the number rises.
std::vector<std::pair<QString, WIN32_FIND_DATA>> scrambled(int count)
{
    std::vector<std::pair<QString, WIN32_FIND_DATA>> entries;
    for (int i = 0; i < count; ++i) {
        const int number = int((int64_t(i) * 7919) % count); // 7919 is prime and does not divide count
        const QByteArray name = (number % 2 ? "Row" : "row") + QByteArray::number(number).rightJustified(6, '0')
                                + (number % 3 ? ".jpg" : ".MOV");
        entries.emplace_back(Folder, record(name, (uint64_t(1) << 33) + uint64_t(count - number)));
    }
    return entries;
}

QString scrambledName(int number)
{
    return (number % 2 ? "Row" : "row") + QString::number(number).rightJustified(6, '0') + (number % 3 ? ".jpg" : ".MOV");
}

// Names arriving in the given order; a name ending in "/" is a folder's.
std::vector<std::pair<QString, WIN32_FIND_DATA>> arriving(const QStringList &names)
{
    std::vector<std::pair<QString, WIN32_FIND_DATA>> entries;
    for (const QString &name : names) {
        const bool folder = name.endsWith('/');
        entries.emplace_back(Folder, record((folder ? name.chopped(1) : name).toUtf8(), 1, folder ? FolderAttr : FileAttr));
    }
    return entries;
}

QStringList captions(const TFileListFrm &list)
{
    QStringList shown;
    for (int row = 0; row < list.RowCount(); ++row)
        shown << list.FileListViewData(row).Caption;
    return shown;
}

// How names of plain ASCII files are ordered, written out plainly: byte by byte
// with a to z taken as A to Z, a name before every longer one that starts with it.
bool ComesBeforeByName(const QString &a, const QString &b)
{
    return a.toUpper().toLatin1() < b.toUpper().toLatin1();
}
} // namespace

class TestListRows : public QObject {
    Q_OBJECT
private slots:
    void rowComesBackWhole_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<quint64>("size");
        QTest::addColumn<uint>("attr");
        QTest::addColumn<int>("before");     // filler rows that come first
        QTest::addColumn<int>("fillerBytes"); // the length of their names
        QTest::addColumn<QString>("caption");

        const int grown = int(TEntryStore::RecordsPerBlock) + 3;
        QTest::newRow("255-byte name") << QByteArray(255, 'a') << quint64(1) << FileAttr << 0 << 0 << QString(255, 'a');
        QTest::newRow("multi-byte name") << QByteArray("\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80.txt") << quint64(7)
                                         << FileAttr << 0 << 0 << QStringLiteral("\u00e9t\u00e9 \u65e5\U0001F600.txt");
        QTest::newRow("size above 4 GiB") << QByteArray("big.iso") << quint64(0x123456789ull) << FileAttr << 0 << 0
                                          << "big.iso";
        QTest::newRow("folder") << QByteArray("DCIM") << quint64(0) << FolderAttr << 0 << 0 << "DCIM";
        QTest::newRow("after the record blocks grew")
            << QByteArray("late.txt") << quint64(0x200000003ull) << FileAttr << grown << 12 << "late.txt";
        QTest::newRow("255-byte name after the name blocks grew")
            << QByteArray(255, 'z') << quint64(0x300000004ull) << FileAttr << grown << 255 << QString(255, 'z');
        QTest::newRow("multi-byte name after the name blocks grew")
            << QByteArray("\xe6\x97\xa5\xe6\x9c\xac.png") << quint64(0x100000000ull) << FileAttr << grown << 255
            << QStringLiteral("\u65e5\u672c.png");
    }
    // The row shows, hands on and selects its own entry: name, folder, size, times.
    void rowComesBackWhole()
    {
        QFETCH(QByteArray, name);
        QFETCH(quint64, size);
        QFETCH(uint, attr);
        QFETCH(int, before);
        QFETCH(int, fillerBytes);
        QFETCH(QString, caption);
        TFileListFrm list;
        list.SetViewMode(vsReport);
        const QString parent = QStringLiteral("\\Brontal\\own\\");
        const WIN32_FIND_DATA original = record(name, size, attr, 0xfffffff0u);
        auto entries = fillers(before, fillerBytes);
        entries.emplace_back(parent, original);
        entries.emplace_back(Folder, record("after", 2)); // a later entry must not change it
        feed(list, entries);
        QCOMPARE(list.RowCount(), before + 2);

        const int row = rowNamed(list, caption);
        QVERIFY(row >= 0);
        const TFileListFrm::TRowData shown = list.FileListViewData(row);
        QCOMPARE(shown.SizeText, attr == FolderAttr ? QString() : FormatSize(int64_t(size)));
        const PNodeInfo node = list.GetNodeData(row);
        QVERIFY(node && node->FIND_DATA);
        QVERIFY(SameFindRecord(*node->FIND_DATA, original));
        QCOMPARE(node->ParentPath, parent);

        selectOnly(list, row);
        QStringList files;
        QString base;
        QCOMPARE(list.GetSelectFiles(files, base), attr == FolderAttr ? int64_t(0) : int64_t(size));
        QCOMPARE(base, parent);
        QCOMPARE(files, QStringList{attr == FolderAttr ? parent + caption + "\\" : parent + caption});
    }

    void sortingAfterTheStorageGrew_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("one block") << 100;
        QTest::newRow("several blocks") << int(2 * TEntryStore::RecordsPerBlock + 11);
    }
    // Each column puts every row in its place, and a record handed out before a sort
    // still describes the same entry after it.
    void sortingAfterTheStorageGrew()
    {
        QFETCH(int, count);
        TFileListFrm list;
        list.SetViewMode(vsReport);
        feed(list, scrambled(count));
        QCOMPARE(list.RowCount(), count);
        const PNodeInfo first = list.GetNodeData(0);
        const PNodeInfo last = list.GetNodeData(count - 1);

        const auto verifyOrder = [&](const QString &column, const std::function<int(int)> &numberAtRow) {
            for (int row = 0; row < count; ++row)
                if (nameAt(list, row) != scrambledName(numberAtRow(row)))
                    QFAIL(qPrintable(QStringLiteral("by %1, row %2 shows %3").arg(column).arg(row).arg(nameAt(list, row))));
        };
        verifyOrder("name", [](int row) { return row; });
        list.FileListViewColumnClick(1);
        verifyOrder("size", [count](int row) { return count - 1 - row; });
        list.FileListViewColumnClick(0);
        verifyOrder("name again", [](int row) { return row; });

        QCOMPARE(FindDataName(first->FIND_DATA), scrambledName(0));
        QCOMPARE(FindDataName(last->FIND_DATA), scrambledName(count - 1));
        QCOMPARE(FindDataSize(last->FIND_DATA), int64_t((uint64_t(1) << 33) + 1));
        QCOMPARE(list.GetNodeData(0), first);
    }

    void orderOfNamesSharingAHead_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<QStringList>("arrival");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("a number after its shorter form")
            << 0 << QStringList{"report10", "report1", "report2"} << QStringList{"report1", "report10", "report2"};
        QTest::newRow("a before ab") << 0 << QStringList{"ab", "a"} << QStringList{"a", "ab"};
        QTest::newRow("a 7-byte name before a longer one that starts with it")
            << 0 << QStringList{"abcdefgh", "abcdefg"} << QStringList{"abcdefg", "abcdefgh"};
        QTest::newRow("the same for folders")
            << 0 << QStringList{"abcdefgZZ/", "ABCDEFG/"} << QStringList{"ABCDEFG", "abcdefgZZ"};
        QTest::newRow("an 8-byte name before one that starts with it")
            << 0 << QStringList{"Abcdefgh0", "aBCDEFGH"} << QStringList{"aBCDEFGH", "Abcdefgh0"};
        QTest::newRow("an 8-byte type before one that starts with it")
            << 2 << QStringList{"y.longtypex", "x.longtyp"} << QStringList{"x.longtyp", "y.longtypex"};
    }
    // Keys that agree in their first eight bytes are told apart by the rest of the
    // longer one, whatever order the rows came in.
    void orderOfNamesSharingAHead()
    {
        QFETCH(int, column);
        QFETCH(QStringList, arrival);
        QFETCH(QStringList, rows);
        TFileListFrm list;
        list.SetViewMode(vsReport);
        if (column != 0)
            list.FileListViewColumnClick(column);
        feed(list, arriving(arrival));
        QCOMPARE(captions(list), rows);
    }

    void orderOfShuffledNames_data()
    {
        QTest::addColumn<QString>("head");
        QTest::addColumn<quint32>("seed");
        // 7 bytes: with its group a name's key fills the first eight bytes exactly.
        for (quint32 seed : {1u, 2u, 3u})
            QTest::addRow("a 7-byte head, seed %u", seed) << "report_" << seed;
        QTest::addRow("an 8-byte head") << "IMG_2024" << 4u;
        QTest::addRow("a 5-byte head") << "photo" << 5u;
    }
    // Names in random case that share a head, some of them no longer than it: every
    // row in its place, in any order of arrival. The order decides every pair the
    // same way each time it is asked (std::sort relies on that).
    void orderOfShuffledNames()
    {
        QFETCH(QString, head);
        QFETCH(quint32, seed);
        QRandomGenerator random(seed);
        const auto inRandomCase = [&random](QString text) {
            for (QChar &c : text)
                c = random.bounded(2) ? c.toUpper() : c.toLower();
            return text;
        };
        // Every tail of up to three of these characters: each name differs from the
        // others also when case is left aside.
        const QString alphabet = QStringLiteral("a0_z");
        QStringList tails{QString()};
        for (qsizetype from = 0, to = tails.size(); tails.size() < 1 + 4 + 16 + 64; from = to, to = tails.size())
            for (qsizetype i = from; i < to; ++i)
                for (QChar c : alphabet)
                    tails << tails[i] + c;
        QStringList names;
        for (const QString &tail : tails)
            names << inRandomCase(head + tail);
        std::shuffle(names.begin(), names.end(), random);

        TFileListFrm list;
        list.SetViewMode(vsReport);
        feed(list, arriving(names));
        QStringList expected = names;
        std::sort(expected.begin(), expected.end(), ComesBeforeByName);
        QCOMPARE(captions(list), expected);
    }

    // Filled again with fewer, shorter names, in another folder: nothing of the old
    // rows shows through, in the rows, their records or the order.
    void clearedListIsReused()
    {
        TFileListFrm list;
        list.SetViewMode(vsReport);
        feed(list, fillers(int(TEntryStore::RecordsPerBlock) + 5, 255));
        const PNodeInfo old = list.GetNodeData(3);
        QVERIFY(old);
        list.FileListViewColumnClick(1);

        const QString other = QStringLiteral("\\Brontal\\other\\");
        feed(list, {{other, record("b", 2)}, {other, record("A", 30, FolderAttr)}, {other, record("c.txt", 1)}});
        QCOMPARE(list.RowCount(), 3);
        // Ordered by size still, as the list was left.
        const QStringList expected{"c.txt", "b", "A"};
        for (int row = 0; row < 3; ++row) {
            QCOMPARE(list.FileListViewData(row).Caption, expected[row]);
            const PNodeInfo node = list.GetNodeData(row);
            QVERIFY(node);
            QCOMPARE(node->ParentPath, other);
            WIN32_FIND_DATA clean{};
            std::memcpy(clean.cFileName, node->FIND_DATA->cFileName, strlen(node->FIND_DATA->cFileName));
            QVERIFY2(std::memcmp(clean.cFileName, node->FIND_DATA->cFileName, sizeof clean.cFileName) == 0,
                     "bytes of an old name follow the new one");
        }
        QCOMPARE(list.GetNodeData(3), nullptr);
    }

    void renameAfterTheStorageGrew_data()
    {
        QTest::addColumn<QString>("newName");
        QTest::newRow("short") << "b.txt";
        QTest::newRow("255 bytes") << QString(251, 'n') + ".txt";
        QTest::newRow("multi-byte") << QStringLiteral("\u00e9t\u00e9 \u65e5.txt");
    }
    // A row past the first blocks takes its new name in the list and in the record
    // handed out before; its neighbours keep theirs, and the next sort places it.
    void renameAfterTheStorageGrew()
    {
        QFETCH(QString, newName);
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        TFileListFrm list;
        list.SetDevEng(&h.eng());
        list.SetViewMode(vsReport);
        h.writeDeviceFile(Folder + "target.txt", "content");

        auto entries = fillers(int(TEntryStore::RecordsPerBlock) + 7, 255);
        entries.emplace_back(Folder, record("target.txt", 7, FileAttr, 5));
        feed(list, entries);
        const int row = rowNamed(list, "target.txt");
        QVERIFY(row >= 0);
        const PNodeInfo handedOut = list.GetNodeData(row);
        const QString neighbour = nameAt(list, row - 1);

        QString typed = newName;
        list.FileListViewEdited(row, typed);
        QFile renamed(h.pcPathOf(Folder + newName));
        QVERIFY(renamed.open(QIODevice::ReadOnly));
        QCOMPARE(renamed.readAll(), QByteArray("content"));
        QCOMPARE(list.FileListViewData(row).Caption, newName);
        QCOMPARE(FindDataName(handedOut->FIND_DATA), newName);
        QCOMPARE(FindDataSize(handedOut->FIND_DATA), int64_t(7));
        QCOMPARE(nameAt(list, row - 1), neighbour);

        list.FileListViewColumnClick(0);
        const int sorted = rowNamed(list, newName);
        QVERIFY(sorted >= 0);
        QCOMPARE(list.GetNodeData(sorted), handedOut);
        const WIN32_FIND_DATA expected = record(ToAnsi(newName), 7, FileAttr, 5);
        QVERIFY(SameFindRecord(*list.GetNodeData(sorted)->FIND_DATA, expected));
    }
};

QTEST_MAIN(TestListRows)
#include "tst_listrows.moc"
