#include "device/DeviceLib.h"
#include "support/EngineHarness.h"
#include "support/FindRecords.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QTimer>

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

    // A refinement of many stored entries keeps handling events: a Stop that the
    // window gets meanwhile ends it before its end.
    void refinementHandlesEventsWhileItRuns()
    {
        EngineHarness bare({.bindLibrary = false});
        TDevEng &e = bare.eng();
        constexpr int count = 300000;
        for (int i = 0; i < count; ++i)
            e.SearchList.Add(FindRecord("n" + QByteArray::number(i), 1), Storage);
        int delivered = 0;
        e.OnSearchFile = [&](const QString &parent, TSearchData) {
            if (!parent.isEmpty() && parent != "-")
                ++delivered;
        };
        QTimer::singleShot(0, [&e] { e.StopProcess(); }); // as the Stop button does
        e.RefreshSearchFile("n", false);
        QVERIFY(delivered > 0);
        QVERIFY2(delivered < count, qPrintable(QString::number(delivered)));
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

    void resultsGoWithTheirPhone_data()
    {
        QTest::addColumn<bool>("removed"); // the phone is unplugged
        QTest::addColumn<bool>("arrives"); // then a phone arrives (without a removal: in place of the first)
        QTest::newRow("removal") << true << false;
        QTest::newRow("removal, then another phone") << true << true;
        QTest::newRow("another phone without a removal first") << false << true;
    }
    // A phone's results go when it leaves and when another one arrives: what shows
    // them is told to drop them, and a key typed next brings none of them back.
    void resultsGoWithTheirPhone()
    {
        QFETCH(bool, removed);
        QFETCH(bool, arrives);
        connectAndEnterTree();
        h->eng().Search(QString(), "match", true);
        h->runQueue();
        QCOMPARE(h->eng().SearchList.size(), size_t(1 + 10 + 10 * 32));
        h->log().clear();
        if (removed) {
            h->unplugPhone();
            QVERIFY(h->waitForConnection(false));
        }
        if (arrives && removed) {
            h->plugPhone();
            h->writeDeviceFile(Tree + "d0\\match0.dat", "other phone");
            QVERIFY(h->waitForConnection(true));
        } else if (arrives) {
            ConnectProc(true, &h->eng()); // as the library reports an arrival
        }
        QVERIFY(h->eng().SearchList.empty());
        QVERIFY2(h->log().contains("search:|"), qPrintable(h->log().join('\n')));

        h->runQueue();
        h->log().clear();
        h->eng().RefreshSearchFile("match", true);
        h->runQueue();
        QCOMPARE(namesIn(h->log()), QStringList());
    }

    void renamedResultsKeepTheirNewNames_data()
    {
        QTest::addColumn<QString>("folder"); // where the rename happens
        QTest::addColumn<QString>("oldName");
        QTest::addColumn<QString>("newName");
        QTest::addColumn<bool>("isDir");
        QTest::addColumn<QString>("key"); // refined with after the rename
        QTest::addColumn<QStringList>("found"); // folder|name
        const QString d3 = Tree + "d3\\";
        QTest::newRow("a file by its new name")
            << d3 << "match3.dat" << "renamed3.dat" << false << "renamed" << QStringList{d3 + "|renamed3.dat"};
        QTest::newRow("a file by its old name") << d3 << "match3.dat" << "renamed3.dat" << false << "match3"
                                                << QStringList();
        QTest::newRow("a folder by its new name") << Tree << "d3" << "e3" << true << "e3" << QStringList{Tree + "|e3"};
        QTest::newRow("an entry below a renamed folder")
            << Tree << "d3" << "e3" << true << "match3" << QStringList{Tree + "e3\\|match3.dat"};
        QTest::newRow("an entry below a renamed folder's sub-folder")
            << Tree << "d3" << "e3" << true << "deep3" << QStringList{Tree + "e3\\sub\\|deep3.txt"};
        QStringList others;
        for (int d = 0; d < 10; ++d)
            if (d != 3)
                others << Tree + QStringLiteral("d%1\\|match%1.dat").arg(d);
        QTest::newRow("the other results stay") << d3 << "match3.dat" << "renamed3.dat" << false << "match" << others;
    }
    // A rename of a search result reaches the stored results: the next refinement
    // shows the entry under its new name, and what lies below a renamed folder under
    // its new path, where the phone has them.
    void renamedResultsKeepTheirNewNames()
    {
        QFETCH(QString, folder);
        QFETCH(QString, oldName);
        QFETCH(QString, newName);
        QFETCH(bool, isDir);
        QFETCH(QString, key);
        QFETCH(QStringList, found);
        h = std::make_unique<EngineHarness>();
        makeTree(*h);
        h->writeDeviceFile(Tree + "d3\\sub\\deep3.txt", "d");
        QVERIFY(h->waitForConnection(true));
        h->eng().GotoAdress(Tree, true);
        h->runQueue();
        h->recordEvents();
        h->eng().Search(QString(), "f", true);
        h->runQueue();

        QVERIFY(h->eng().ReName(oldName, newName, isDir, folder));
        h->runQueue();
        h->log().clear();
        h->eng().RefreshSearchFile(key, false);
        QStringList shown;
        for (const QString &line : h->log())
            if (line.startsWith("search:\\"))
                shown << line.mid(int(strlen("search:")));
        shown.sort();
        found.sort();
        QCOMPARE(shown, found);
        for (const QString &entry : shown)
            QVERIFY2(QFileInfo::exists(h->pcPathOf(entry.section('|', 0, 0) + entry.section('|', 1))),
                     qPrintable(entry));
    }

    void jobsThatChangeThePhoneDropTheResults_data()
    {
        QTest::addColumn<QString>("job");
        QTest::addColumn<bool>("dropped");
        QTest::newRow("upload") << "upload" << true;
        QTest::newRow("delete") << "delete" << true;
        QTest::newRow("download") << "download" << false;
    }
    // An upload or a delete changes the phone: the stored results go, what shows them
    // is told to drop them too, and the engine says that they went. A download
    // changes nothing there: the results stay and refine on.
    void jobsThatChangeThePhoneDropTheResults()
    {
        QFETCH(QString, job);
        QFETCH(bool, dropped);
        connectAndEnterTree();
        h->eng().Search(QString(), "match", true);
        h->runQueue();
        int dropNotices = 0;
        h->eng().OnSearchResultsDropped = [&] { ++dropNotices; };
        const QString pc = h->scratchDir() + "/";
        QVERIFY(QDir().mkpath(pc));
        QFile upload(pc + "new.txt");
        QVERIFY(upload.open(QIODevice::WriteOnly) && upload.write("n") == 1);
        upload.close();
        h->log().clear();
        if (job == "upload")
            h->eng().UpLoadFile(pc, {pc + "new.txt"}, 7, false, Tree);
        else if (job == "delete")
            h->eng().DeleteDevFileTree(Tree, {Tree + "d0\\match0.dat"}, 2, false);
        else
            h->eng().DownloadTreeToPc({Tree + "d0\\match0.dat"}, pc, Tree + "d0\\", 0, 7, false);
        QVERIFY2(h->messages.isEmpty(), qPrintable(h->messages.value(0).text));
        QCOMPARE(h->eng().SearchList.empty(), dropped);
        QCOMPARE(h->log().contains("search:|"), dropped);
        QCOMPARE(dropNotices, dropped ? 1 : 0);

        h->log().clear();
        h->eng().RefreshSearchFile("match", false);
        QCOMPARE(namesIn(h->log()).size(), dropped ? 0 : 10);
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
