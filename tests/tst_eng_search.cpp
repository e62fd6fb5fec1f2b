#include "device/DeviceLib.h"
#include "support/EngineHarness.h"

#include <QTest>

#include <cstring>

namespace {
const QString Storage = QStringLiteral("\\Brontal\\");
const QString Tree = Storage + QStringLiteral("tree\\");

// Counts every call into the device library's find and transfer entries.
int libraryCalls = 0;
TDeviceEntries realEntries;
int32_t countFindFirst(const char *p, PWIN32_FIND_DATA d) { ++libraryCalls; return realEntries.iFindFirst(p, d); }
uint8_t countFindNext(int32_t h, PWIN32_FIND_DATA d) { ++libraryCalls; return realEntries.iFindNext(h, d); }
uint8_t countFileExists(const char *p) { ++libraryCalls; return realEntries.iFileExists(p); }
int32_t countInfo(TDevFileInfoList *l, const char *p) { ++libraryCalls; return realEntries.iGetFileInfoEx(l, p); }

struct CountingLibrary {
    CountingLibrary()
    {
        realEntries = DeviceEntries;
        libraryCalls = 0;
        DeviceEntries.iFindFirst = countFindFirst;
        DeviceEntries.iFindNext = countFindNext;
        DeviceEntries.iFileExists = countFileExists;
        DeviceEntries.iGetFileInfoEx = countInfo;
    }
    ~CountingLibrary() { DeviceEntries = realEntries; }
};

// 10 folders of 30 files; names f<d>_<i>.txt, every folder also holds ".hidden<d>"
// and one "match<d>.dat".
void makeTree(EngineHarness &h)
{
    for (int d = 0; d < 10; ++d) {
        const QString dir = Tree + QStringLiteral("d%1\\").arg(d);
        for (int i = 0; i < 30; ++i)
            h.writeDeviceFile(dir + QStringLiteral("f%1_%2.txt").arg(d).arg(i), "x");
        h.writeDeviceFile(dir + QStringLiteral(".hidden%1").arg(d), "h");
        h.writeDeviceFile(dir + QStringLiteral("match%1.dat").arg(d), "mm");
    }
}

QStringList namesIn(const QStringList &log, const QString &prefix = "search:\\")
{
    QStringList names;
    for (const QString &line : log)
        if (line.startsWith(prefix))
            names << line.section('|', 1);
    return names;
}
} // namespace

class TestSearch : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<EngineHarness> h;

    void connectAndEnterTree()
    {
        h = std::make_unique<EngineHarness>();
        makeTree(*h);
        QVERIFY(h->waitForConnection(true));
        h->eng().GotoAdress(Tree, true);
        h->runQueue();
        QCOMPARE(h->eng().CurPath, Tree);
        h->recordEvents();
    }

private slots:
    void cleanup() { h.reset(); }

    void liveResultsThenFinalRefinement()
    {
        connectAndEnterTree();
        h->eng().Search(QString(), "MATCH", true);
        h->queue().ExecuteTasks(); // the search itself
        QCOMPARE(h->log().first(), QString("search:|"));
        QVERIFY(!h->log().contains("search:-|")); // a search sends no closing marker
        QCOMPARE(namesIn(h->log()).size(), 10);
        QCOMPARE(h->log().filter(QRegularExpression("^job:")), QStringList({"job:1:0", "job:0:330"}));
        // Every entry below, plus the searched folder's own "." entry that its line reports.
        QCOMPARE(h->eng().SearchList.size(), size_t(1 + 10 + 10 * 32));
        QVERIFY(!h->eng().Busy);
        QCOMPARE(h->eng().SearchKeyWord, QString());
        QCOMPARE(h->queue().TaskList().size(), size_t(1)); // its refinement

        h->log().clear();
        h->runQueue();
        QCOMPARE(h->log().first(), QString("search:|"));
        QCOMPARE(namesIn(h->log()).size(), 10);
        QVERIFY(h->log().contains("search:-|"));
        QCOMPARE(h->log().last(), QString("job:0:0"));
    }

    void dotNamesAppearLiveButNotInTheFinalSet()
    {
        connectAndEnterTree();
        h->eng().Search(QString(), "hidden", true);
        h->queue().ExecuteTasks();
        QCOMPARE(namesIn(h->log()).size(), 10);
        h->log().clear();
        h->runQueue();
        QCOMPARE(namesIn(h->log()), QStringList());
        QCOMPARE(h->log().filter(QRegularExpression("^search:")), QStringList({"search:|", "search:-|"}));
    }

    void refinementReadsNothingFromThePhone()
    {
        connectAndEnterTree();
        h->eng().Search(QString(), "f1_", true);
        h->runQueue();
        h->log().clear();
        CountingLibrary counting;
        h->eng().RefreshSearchFile("match3", true);
        h->runQueue();
        QCOMPARE(libraryCalls, 0);
        QCOMPARE(namesIn(h->log()), QStringList({"match3.dat"}));
        QCOMPARE(h->log().filter(QRegularExpression("^search:[-|]")), QStringList({"search:|", "search:-|"}));
    }

    // Every tenth entry is reported, with the size of the results since the report
    // before; the reported sizes add up to the results' total.
    void refinementReportsEveryTenthEntry_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("scans");
        QTest::addColumn<int>("results");
        QTest::newRow("every entry a result")
            << "n" << QStringList({"scan:n0:0", "scan:n10:55", "scan:n20:155", "scan:n24:90"}) << 25;
        QTest::newRow("some entries results") << "n1" << QStringList({"scan:n0:0", "scan:n10:11", "scan:n20:135"})
                                             << 11;
        QTest::newRow("no result") << "zz" << QStringList({"scan:n0:0", "scan:n10:0", "scan:n20:0"}) << 0;
    }
    void refinementReportsEveryTenthEntry()
    {
        QFETCH(QString, key);
        QFETCH(QStringList, scans);
        QFETCH(int, results);
        EngineHarness bare({.bindLibrary = false});
        TDevEng &e = bare.eng();
        for (int i = 0; i < 25; ++i) {
            // As a device listing gives it: name and size also in the find record.
            WIN32_FIND_DATA fd{};
            const QByteArray name = QByteArray("n") + QByteArray::number(i);
            std::memcpy(fd.cFileName, name.constData(), size_t(name.size()));
            fd.nFileSizeLow = uint32_t(i);
            TSearchData d;
            d.iData = &fd;
            d.Dev = true;
            d.Name = QStringLiteral("n%1").arg(i);
            d.size = i;
            d.Path = Storage;
            e.AddSearchItem(d);
        }
        bare.recordEvents();
        e.RefreshSearchFile(key, false);
        QCOMPARE(bare.log().filter(QRegularExpression("^scan:")), scans);
        QCOMPARE(namesIn(bare.log()).size(), results);
    }

    // Stop ends a refinement at once: no match is delivered after it.
    void refinementStopsAtStop()
    {
        EngineHarness bare({.bindLibrary = false});
        TDevEng &e = bare.eng();
        for (int i = 0; i < 20; ++i) {
            WIN32_FIND_DATA fd{};
            const QByteArray name = "n" + QByteArray::number(i);
            std::memcpy(fd.cFileName, name.constData(), size_t(name.size()));
            TSearchData d;
            d.iData = &fd;
            d.Path = Storage;
            e.AddSearchItem(d);
        }
        QStringList delivered;
        e.OnSearchFile = [&](const QString &parent, TSearchData d) {
            if (parent.isEmpty() || parent == "-")
                return;
            delivered << d.Name;
            if (delivered.size() == 3)
                e.StopProcess();
        };
        e.RefreshSearchFile("n", false);
        QCOMPARE(delivered, QStringList({"n0", "n1", "n2"}));
        QVERIFY(!e.Busy);
    }

    // A key typed while the search scans waits for the scan to complete: its
    // refinement then finds what lies in folders scanned after the key was typed.
    void keyTypedDuringSearchRefinesTheWholeScan()
    {
        connectAndEnterTree();
        bool typed = false;
        auto previous = SetPumpHook([&] {
            if (!typed && h->eng().Busy) {
                typed = true;
                h->eng().RefreshSearchFile("match7", true); // the user changes the key
            }
        });
        h->eng().Search(QString(), "f", true);
        h->queue().ExecuteTasks();
        SetPumpHook(previous);
        QVERIFY(typed);
        QCOMPARE(h->eng().SearchList.size(), size_t(1 + 10 + 10 * 32));
        QCOMPARE(h->queue().TaskList().size(), size_t(1));
        QCOMPARE(std::get<TRefreshSearchParam>(h->queue().TaskList().front()->PPara).SearchStr, QString("match7"));
        h->log().clear();
        h->runQueue();
        QCOMPARE(namesIn(h->log()), QStringList({"match7.dat"}));
    }

    void malformedMaskKeepsPumpingAndEnds()
    {
        connectAndEnterTree();
        int pumps = 0;
        auto previous = SetPumpHook([&] { ++pumps; });
        h->eng().Search(QString(), "[", true);
        h->queue().ExecuteTasks();
        SetPumpHook(previous);
        QVERIFY(pumps >= 320);
        QCOMPARE(h->log().last(), QString("job:0:330"));
        QVERIFY(!h->eng().Busy);
        // Its refinement meets the same mask error: shown once, and the list gets its end marker.
        h->log().clear();
        h->runQueue();
        QCOMPARE(h->messages.size(), 1);
        QVERIFY(h->messages.first().text.contains("invalid mask"));
        QVERIFY(h->log().contains("search:-|"));
        QCOMPARE(h->log().last(), QString("job:0:0"));
        QVERIFY(!h->eng().Busy);
    }

    void copyJobsEmptyTheStore()
    {
        connectAndEnterTree();
        h->eng().Search(QString(), "match", true);
        h->runQueue();
        QVERIFY(!h->eng().SearchList.empty());
        h->eng().DeleteDevFileTree(Tree, {Tree + "d0\\match0.dat"}, 2, false);
        QVERIFY(h->eng().SearchList.empty());
        h->log().clear();
        h->eng().RefreshSearchFile("match", false);
        QCOMPARE(h->log(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestSearch)
#include "tst_eng_search.moc"
