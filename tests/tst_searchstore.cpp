// The compact store of search entries: every entry comes back with its own name,
// folder, size, times and attributes, also across block boundaries and after the
// store was cleared and filled again, and a refinement hands on whole find records.
#include "engine/UDevEng.h"
#include "support/FindRecords.h"

#include <QTest>

#include <algorithm>
#include <functional>

namespace {
QByteArray numberedName(size_t index, int length)
{
    return NumberedName("n", qulonglong(index), length);
}

// What a refinement handed on, taken from the entry while the call lasts.
struct THandedOn {
    QString parent;
    QString name;
    int64_t size = 0;
    WIN32_FIND_DATA data{};
};

std::vector<THandedOn> refine(TDevEng &eng, const QString &key)
{
    std::vector<THandedOn> handed;
    eng.OnSearchFile = [&](const QString &parent, TSearchData entry) {
        if (parent.isEmpty() || parent == QLatin1String("-"))
            return;
        THandedOn h{parent, entry.Name, entry.size, {}};
        if (entry.iData)
            h.data = *entry.iData;
        handed.push_back(h);
    };
    eng.RefreshSearchFile(key, false);
    return handed;
}

QString folderOf(size_t i)
{
    return QStringLiteral("\\s\\d%1\\").arg(i % 7);
}

// Entry i of a filled store: its name of nameLength bytes and its size above 4 GiB hold i.
WIN32_FIND_DATA filledRecord(size_t i, int nameLength)
{
    return FindRecord(numberedName(i, nameLength), (uint64_t(5) << 32) + i, 0x20, uint32_t(i));
}

// Fills the store with count entries of nameLength-byte names; entry i lies in folder(i).
void fill(TEntryStore &store, size_t count, int nameLength, const std::function<QString(size_t)> &folder = folderOf)
{
    for (size_t i = 0; i < count; ++i)
        store.Add(filledRecord(i, nameLength), folder(i));
}

void verifyEntry(const TEntryStore &store, size_t i, int nameLength, const QString &folder)
{
    WIN32_FIND_DATA data;
    store.FillFindData(i, data);
    if (!SameFindRecord(data, filledRecord(i, nameLength)))
        QFAIL(qPrintable(
            QStringLiteral("entry %1 of %2 bytes came back as %3").arg(i).arg(nameLength).arg(store.Name(i))));
    QCOMPARE(store.Folder(i), folder);
}

void verifyFilled(const TEntryStore &store, size_t count, int nameLength,
                  const std::function<QString(size_t)> &folder = folderOf)
{
    QCOMPARE(store.size(), count);
    for (size_t i = 0; i < count && !QTest::currentTestFailed(); ++i)
        verifyEntry(store, i, nameLength, folder(i));
}

// Name lengths from 0 to 260 bytes, mixed, that bring a name to each name block's
// end: the last name of block b ends exactly there (pastEnd 0), or would end one
// byte past it (pastEnd 1; it goes to the next block). An empty name follows it,
// then more names (but none after the last block's empty name with emptyLast).
std::vector<int> lengthsUpToBlockEnds(int blocks, int pastEnd, bool emptyLast)
{
    constexpr size_t block = TEntryStore::NameBlockBytes;
    constexpr int mixed[] = {1, 37, 260, 12, 255, 128, 3, 200};
    std::vector<int> lengths;
    size_t used = 0; // in the block being filled
    const auto add = [&](int length) {
        if (block - used < size_t(length))
            used = 0;
        used += size_t(length);
        lengths.push_back(length);
    };
    for (int b = 0; b < blocks; ++b) {
        const int last = b % 2 ? 260 : 59; // a full-length name, and a short one
        const size_t room = size_t(last - pastEnd); // to leave for it
        for (size_t k = 0;; ++k) {
            const size_t gap = block - used - room;
            if (gap == 0)
                break;
            add(gap > 520 ? mixed[k % std::size(mixed)] : int(gap > 260 ? gap / 2 : gap));
        }
        add(last);
        add(0);
        if (emptyLast && b == blocks - 1)
            break;
        for (int length : {1, 37, 260, 12}) // in the same block or the next
            add(length);
    }
    return lengths;
}
} // namespace

class TestSearchStore : public QObject {
    Q_OBJECT
private slots:
    void entryComesBackWhole_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<quint64>("size");
        QTest::addColumn<uint>("attr");
        QTest::addColumn<QString>("text"); // the name as text

        QTest::newRow("empty name") << QByteArray() << quint64(3) << 0x20u << "";
        QTest::newRow("plain") << QByteArray("IMG_0001.JPG") << quint64(1234) << 0x20u << "IMG_0001.JPG";
        QTest::newRow("folder") << QByteArray("DCIM") << quint64(0) << 16u << "DCIM";
        QTest::newRow("255 bytes") << QByteArray(255, 'a') << quint64(1) << 0x20u << QString(255, 'a');
        QTest::newRow("260 bytes, no zero byte") << QByteArray(260, 'b') << quint64(1) << 0x20u << QString(260, 'b');
        QTest::newRow("multi-byte") << QByteArray("\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80.txt") << quint64(7)
                                    << 0x20u << QStringLiteral("\u00e9t\u00e9 \u65e5\U0001F600.txt");
        QTest::newRow("4 GiB exactly") << QByteArray("a") << (quint64(1) << 32) << 0x20u << "a";
        QTest::newRow("above 4 GiB") << QByteArray("b") << quint64(0x123456789ull) << 0x20u << "b";
        QTest::newRow("largest size") << QByteArray("c") << quint64(0x7fffffffffffffffull) << 0x20u << "c";
    }
    void entryComesBackWhole()
    {
        QFETCH(QByteArray, name);
        QFETCH(quint64, size);
        QFETCH(uint, attr);
        QFETCH(QString, text);
        const WIN32_FIND_DATA original = FindRecord(name, size, attr, 0xfffffff0u);
        TDevEng eng(QString(), false);
        // The entry opens the store; the next one must not change it.
        eng.SearchList.Add(original, "\\s\\a\\");
        eng.SearchList.Add(FindRecord("after", 2), "\\s\\");

        QCOMPARE(eng.SearchList.Name(0), text);
        QCOMPARE(eng.SearchList.Size(0), int64_t(size));
        QCOMPARE(eng.SearchList.Folder(0), QString("\\s\\a\\"));
        WIN32_FIND_DATA back;
        eng.SearchList.FillFindData(0, back);
        QVERIFY(SameFindRecord(back, original));

        // A refinement hands the entry on with its own whole find record (no key finds an empty name).
        if (text.isEmpty())
            return;
        const std::vector<THandedOn> handed = refine(eng, text.right(1));
        const auto it = std::find_if(handed.begin(), handed.end(), [&](const THandedOn &h) { return h.name == text; });
        QVERIFY(it != handed.end());
        QCOMPARE(it->parent, QString("\\s\\a\\"));
        QCOMPARE(it->size, int64_t(size));
        QVERIFY(SameFindRecord(it->data, original));
    }

    // Enough entries and name bytes for several record and name blocks.
    void refinementAfterTheStorageGrew_data()
    {
        QTest::addColumn<int>("nameLength");
        QTest::newRow("short names, many record blocks") << 12;
        QTest::newRow("255-byte names, many name blocks") << 255;
    }
    void refinementAfterTheStorageGrew()
    {
        QFETCH(int, nameLength);
        const size_t count = 3 * TEntryStore::RecordsPerBlock + 5;
        TDevEng eng(QString(), false);
        fill(eng.SearchList, count, nameLength);
        verifyFilled(eng.SearchList, count, nameLength);

        // Entries at the ends of blocks and in the last, partly filled block.
        for (size_t i : {TEntryStore::RecordsPerBlock - 1, TEntryStore::RecordsPerBlock, count - 1}) {
            const std::vector<THandedOn> handed = refine(eng, QString::fromLatin1(numberedName(i, nameLength)));
            QCOMPARE(handed.size(), size_t(1));
            QCOMPARE(handed[0].name, QString::fromLatin1(numberedName(i, nameLength)));
            QCOMPARE(handed[0].parent, QStringLiteral("\\s\\d%1\\").arg(i % 7));
            QCOMPARE(handed[0].size, int64_t((uint64_t(5) << 32) + i));
        }
        // A mask goes through every stored entry.
        QCOMPARE(refine(eng, "n*").size(), count);
    }

    void namesAtANameBlocksEnd_data()
    {
        QTest::addColumn<int>("pastEnd");
        QTest::addColumn<bool>("emptyLast");
        QTest::newRow("ending exactly at a block's end") << 0 << false;
        QTest::newRow("ending one byte past it") << 1 << false;
        QTest::newRow("an empty name last, after a block filled exactly") << 0 << true;
    }
    // Names of mixed lengths up to the end of one name block and into the next, three
    // times over: every entry keeps its own name and data.
    void namesAtANameBlocksEnd()
    {
        QFETCH(int, pastEnd);
        QFETCH(bool, emptyLast);
        const std::vector<int> lengths = lengthsUpToBlockEnds(3, pastEnd, emptyLast);
        TDevEng eng(QString(), false);
        for (size_t i = 0; i < lengths.size(); ++i)
            eng.SearchList.Add(filledRecord(i, lengths[i]), folderOf(i));
        QCOMPARE(eng.SearchList.size(), lengths.size());
        for (size_t i = 0; i < lengths.size() && !QTest::currentTestFailed(); ++i)
            verifyEntry(eng.SearchList, i, lengths[i], folderOf(i));
        if (QTest::currentTestFailed())
            return;
        // No key finds an empty name.
        const auto named = std::count_if(lengths.begin(), lengths.end(), [](int length) { return length > 0; });
        QCOMPARE(refine(eng, "n*").size(), size_t(named));
    }

    void clearedStoreIsReused()
    {
        TDevEng eng(QString(), false);
        fill(eng.SearchList, TEntryStore::RecordsPerBlock + 3, 255);
        eng.ClearSearchList();
        QVERIFY(eng.SearchList.empty());
        QCOMPARE(refine(eng, "n").size(), size_t(0)); // an empty store: no refinement at all

        // Filled again with fewer, shorter entries, in a new folder and in folders
        // the store held before: none of the old entries or folders shows through.
        const auto refillFolder = [](size_t i) { return i == 0 ? QStringLiteral("\\s\\new\\") : folderOf(i); };
        fill(eng.SearchList, 10, 20, refillFolder);
        verifyFilled(eng.SearchList, 10, 20, refillFolder);
        const std::vector<THandedOn> handed = refine(eng, "n*");
        QCOMPARE(handed.size(), size_t(10));
        for (size_t i = 0; i < handed.size(); ++i)
            QCOMPARE(handed[i].name, QString::fromLatin1(numberedName(i, 20)));
    }
};

QTEST_GUILESS_MAIN(TestSearchStore)
#include "tst_searchstore.moc"
