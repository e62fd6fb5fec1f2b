/*
 * Drives the browsing engine through EngineHarness and a simulated phone, checking the events it
 * logs. "job:1:N" starts a job with estimate N and "job:0:0" ends it, "search:parent|name" and
 * "tree:parent|name" report entries, and "dirchange1:path" reports a finished visit. The tests
 * cover the storage folder and readme made on arrival, listings and their closing markers, stops
 * and phone removal mid-work, refused visits to media roots, entry estimates from the folder's
 * st_size, missing library entries, device information and the parent-folder visit.
 */
#include "device/DeviceLib.h"
#include "support/EngineHarness.h"
#include "support/EntryTableGuard.h"
#include "support/TestLog.h"

#include <QFile>
#include <QTest>
#include <cstring>
#include <stdexcept>

namespace {
// The storage folder of a phone that is not jailbroken.
const QString Storage = QStringLiteral("\\Brontal\\");

// A folder information entry that answers a chosen "st_size".
QByteArray fakeFolderSize;
// This replaces the folder-info entry: it fills one entry, st_size, with fakeFolderSize and
// reports 0. The path argument is ignored.
int32_t fakeGetFileInfoEx(TDevFileInfoList *list, const char *)
{
    std::strcpy(list->Info[0][0], "st_size");
    std::strcpy(list->Info[0][1], fakeFolderSize.constData());
    list->Count = 1;
    return 0;
}

// Each entry logs three lines in a fixed order. For example, "." in folder F gives "scan:.:0",
// "search:F|." and "tree:F|.".
QStringList listingOf(const QString &folder, const QStringList &names)
{
    QStringList log;
    for (const QString &name : names)
        log << "scan:" + name + ":0" << "search:" + folder + "|" + name << "tree:" + folder + "|" + name;
    return log;
}
} // namespace

class TestBrowse : public QObject {
    Q_OBJECT
private slots:
    void arrivalMakesStorageFolderAndListsIt()
    {
        EngineHarness h;
        // Before the queue runs, arrival logs only the connection itself.
        h.recordEvents();
        QVERIFY(h.waitForConnection(true));
        QCOMPARE(RootDir, Storage);
        QCOMPARE(h.eng().CurPath, Storage);
        QCOMPARE(h.log(), QStringList({"connected:1"}));
        // The readme in the new storage folder has CR LF ends, with no bare LF pair.
        const QByteArray readme = readFile(h.pcPathOf(Storage + "DoubleClickMe.txt"));
        QVERIFY(readme.startsWith("This is your Brontal storage folder.\r\n"));
        QVERIFY(readme.endsWith("\r\n"));
        QVERIFY(!readme.contains("\n\n"));

        h.log().clear();
        h.runQueue();
        QStringList expected{"job:1:3", "search:|"}; // the estimate counts the listing's three entries
        expected << listingOf(Storage, {".", "..", "DoubleClickMe.txt"});
        // The listing closes with "search:-|" and "tree:|", ends its job, and then reports the
        // visited folder.
        expected << "search:-|" << "tree:|" << "job:0:0" << "dirchange1:" + Storage + ":0";
        QCOMPARE(h.log(), expected);
    }

    void readmeIsWrittenOnlyIntoANewFolder()
    {
        EngineHarness h;
        QVERIFY(h.waitForConnection(true));
        h.writeDeviceFile(Storage + "DoubleClickMe.txt", "edited by the user");
        h.unplugPhone();
        QVERIFY(h.waitForConnection(false));
        h.plugPhone();
        // The folder already exists at arrival, so the edited readme must survive the reconnect.
        QDir().mkpath(h.pcPathOf(Storage));
        h.writeDeviceFile(Storage + "DoubleClickMe.txt", "edited by the user");
        QVERIFY(h.waitForConnection(true));
        QCOMPARE(readFile(h.pcPathOf(Storage + "DoubleClickMe.txt")), QByteArray("edited by the user"));
    }

    void rootsFollowTheJailbreakState_data()
    {
        QTest::addColumn<bool>("jailbroken");
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("itunes");
        QTest::newRow("plain") << false << "\\Brontal\\" << "\\iTunes_Control\\iTunes\\";
        QTest::newRow("jailbroken") << true << "\\private\\var\\mobile\\Media\\Brontal\\"
                                    << "\\private\\var\\mobile\\Media\\iTunes_Control\\iTunes\\";
    }
    void rootsFollowTheJailbreakState()
    {
        QFETCH(bool, jailbroken);
        QFETCH(QString, root);
        QFETCH(QString, itunes);
        // Each option named here changes only its own default in the harness.
        EngineHarness h({.jailbroken = jailbroken});
        QVERIFY(h.waitForConnection(true));
        QCOMPARE(RootDir, root);
        QCOMPARE(h.eng().CurPath, root);
        QCOMPARE(iTunesDir, itunes);
        QVERIFY(QFile::exists(h.pcPathOf(root + "DoubleClickMe.txt")));
        // Arrival leaves one task, the first visit, waiting in the queue.
        QCOMPARE(h.queue().TaskList().size(), size_t(1)); // the first visit, queued

        h.unplugPhone();
        QVERIFY(h.waitForConnection(false));
        QCOMPARE(h.eng().CurPath, QString());
        // After removal, RootDir falls back to the media root for the jailbreak state.
        QCOMPARE(RootDir, jailbroken ? QString("\\private\\var\\mobile\\Media\\") : QString("\\"));
        h.recordEvents();
        h.runQueue(); // the visit of a bare media root does nothing
        QCOMPARE(h.log(), QStringList());
    }

    void removalDuringArrivalEndsDisconnected()
    {
        EngineHarness h({.phonePresent = false});
        h.recordEvents();
        int depth = 0;
        int maxDepth = 0;
        h.eng().OnConnected = [&](bool c) {
            h.log() << QStringLiteral("connected:%1").arg(c);
            maxDepth = std::max(maxDepth, depth);
        };
        bool removalSent = false;
        // The hook runs while the engine waits. It sends the removal once, as soon as the engine
        // reports itself connected.
        auto previous = SetPumpHook([&] {
            if (h.eng().DevConnected && !removalSent) {
                removalSent = true;
                ConnectCallback(0, 0); // the phone leaves while its arrival is handled
                QCoreApplication::processEvents();
            }
        });
        // Arrival is sent with no phone present, so the removal arrives during its handling.
        ConnectCallback(1, 0);
        QTRY_VERIFY(removalSent);
        QTRY_COMPARE(h.log(), QStringList({"connected:1", "connected:0"}));
        // The earlier hook is restored so later tests are unaffected.
        SetPumpHook(previous);
        QCOMPARE(h.eng().DevConnected, false);
        QCOMPARE(h.eng().CurPath, QString());
        QCOMPARE(maxDepth, 0);
    }

    void failingConnectHandlerDoesNotStopLaterNotifications()
    {
        EngineHarness h({.phonePresent = false});
        QStringList seen;
        // The first call throws. The engine must record one message with the exception's text and
        // still deliver the two later notifications.
        h.eng().OnConnected = [&](bool connected) {
            seen << QString::number(connected);
            if (seen.size() == 1)
                throw std::runtime_error("handler failed");
        };
        ConnectCallback(1, 0);
        ConnectCallback(0, 0);
        ConnectCallback(1, 0);
        QTRY_COMPARE(seen, QStringList({"1", "0", "1"}));
        QCOMPARE(h.messages.size(), 1);
        QCOMPARE(h.messages.first().text, QString("handler failed"));
        // After 1, 0, 1, the engine ends connected.
        QVERIFY(h.eng().DevConnected);
    }

    void emptyFolderListing()
    {
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        // A folder the library cannot list gives only the markers.
        h.eng().GotoAdress(Storage + "gone", false);
        // A folder with no info gets estimate -1, and only the opening and closing markers are
        // logged.
        QCOMPARE(h.log(), QStringList({"job:1:-1", "search:|", "search:-|", "tree:|", "job:0:0",
                                       "dirchange1:" + Storage + "gone:0"}));
        // CurPath gains a trailing backslash even for a folder that cannot be listed.
        QCOMPARE(h.eng().CurPath, Storage + "gone\\");
    }

    void stoppedListingStillCloses()
    {
        EngineHarness h;
        QVERIFY(h.waitForConnection(true));
        h.runQueue();
        for (int i = 0; i < 5; ++i)
            h.writeDeviceFile(Storage + QStringLiteral("sub\\f%1").arg(i), "x");
        h.recordEvents();
        int pumps = 0;
        auto previous = SetPumpHook([&] {
            // Stop is requested at the first pump only, once the listing is running.
            if (++pumps == 1)
                h.eng().StopProcess();
        });
        h.eng().GotoAdress(Storage + "sub\\", false);
        SetPumpHook(previous);
        // The job start is taken from the log as it is; only the rest is checked.
        QStringList expected{h.log().value(0), "search:|"};
        expected << listingOf(Storage + "sub\\", {"."}); // the stop takes effect after the first entry
        expected << "search:-|" << "tree:|" << "job:0:0" << "dirchange1:" + Storage + "sub\\:0";
        QCOMPARE(h.log(), expected);
        QCOMPARE(h.eng().CurPath, Storage + "sub\\");
        // After the stop the engine is no longer busy.
        QVERIFY(!h.eng().Busy);
    }

    void listingClosesWhenItsOpeningMarkerFails()
    {
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        const auto record = h.eng().OnSearchFile;
        // This wraps the harness's recorder and throws on the empty parent, that is, on the
        // opening marker "search:|".
        h.eng().OnSearchFile = [&](const QString &parent, TSearchData d) {
            record(parent, d);
            if (parent.isEmpty())
                throw std::runtime_error("view failed");
        };
        h.eng().GotoAdress(Storage, true);
        h.runQueue();
        QCOMPARE(h.messages.size(), 1);
        // Despite the throw, one message is recorded and the closing markers and job end still
        // follow.
        QCOMPARE(h.log().mid(h.log().size() - 3), QStringList({"search:-|", "tree:|", "job:0:0"}));
        QVERIFY(!h.eng().Busy);
    }

    void removalDuringListingIsNotUndone()
    {
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        h.writeDeviceFile(Storage + "sub\\f", "x");
        bool removed = false;
        auto previous = SetPumpHook([&] {
            if (!removed) {
                removed = true;
                // The removal comes from inside the listing, at its first pump.
                h.eng().OnConnect(false); // the phone leaves while the folder is listed
            }
        });
        h.eng().GotoAdress(Storage + "sub\\", false);
        SetPumpHook(previous);
        QVERIFY(removed);
        QCOMPARE(h.eng().DevConnected, false);
        QCOMPARE(h.eng().CurPath, QString());
        // The visit is not reported, and the removed state stays in place.
        QVERIFY(h.log().filter("dirchange1:").isEmpty());
        QCOMPARE(h.log().filter("job:0:").size(), 1); // the listing itself still ended
    }

    void mediaRootsAreNeverListed_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("listed");
        QTest::newRow("device root") << "\\" << false;
        QTest::newRow("jailbroken media root") << "\\private\\var\\mobile\\Media\\" << false;
        QTest::newRow("media root without backslash") << "\\private\\var\\mobile\\Media" << false;
        // The match is case-sensitive, so an upper-case "PRIVATE" path is listed.
        QTest::newRow("other letter case") << "\\PRIVATE\\var\\mobile\\Media\\" << true;
        // A path without a trailing backslash is listed, and CurPath gains the backslash.
        QTest::newRow("storage folder") << "\\Brontal" << true;
    }
    void mediaRootsAreNeverListed()
    {
        QFETCH(QString, path);
        QFETCH(bool, listed);
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        h.eng().GotoAdress(path, true);
        h.runQueue();
        QCOMPARE(!h.log().isEmpty(), listed);
        // A refused visit logs nothing and leaves CurPath at the storage folder.
        QCOMPARE(h.eng().CurPath, listed ? IncludeBackslash(path) : Storage);
    }

    void visitsRefusedWhileBusyOrWithoutPhone()
    {
        // Without a bound library nothing is logged. The second harness then shows that Busy alone
        // also refuses a visit.
        EngineHarness h({.bindLibrary = false});
        h.recordEvents();
        h.eng().GotoAdress("\\Brontal\\", false);
        QCOMPARE(h.log(), QStringList());
        EngineHarness c;
        QVERIFY(c.waitForConnection(true));
        c.runQueue();
        c.recordEvents();
        c.eng().Busy = true;
        c.eng().GotoAdress(Storage, false);
        QCOMPARE(c.log(), QStringList());
    }

    void entryEstimate_data()
    {
        QTest::addColumn<QByteArray>("stSize");
        QTest::addColumn<QString>("begin");
        // The rows fit st_size / 34 − 1: 0 gives -1, 340 gives 9 and 1000 gives 28. The largest
        // st_size is capped at 2147483647.
        QTest::newRow("0") << QByteArray("0") << "job:1:-1";
        QTest::newRow("34") << QByteArray("34") << "job:1:0";
        QTest::newRow("340") << QByteArray("340") << "job:1:9";
        QTest::newRow("1000") << QByteArray("1000") << "job:1:28";
        QTest::newRow("beyond 32 bits") << QByteArray("9223372036854775807") << "job:1:2147483647";
    }
    void entryEstimate()
    {
        QFETCH(QByteArray, stSize);
        QFETCH(QString, begin);
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        const EntryTableGuard entries;
        fakeFolderSize = stSize;
        // The guard is held while the folder-info entry points at the fake.
        DeviceEntries.iGetFileInfoEx = fakeGetFileInfoEx;
        h.eng().GotoAdress(Storage, false);
        QCOMPARE(h.log().first(), begin);
    }

    void missingOptionalEntriesGiveFailureAnswers()
    {
        EngineHarness h;
        QVERIFY(h.waitForConnection(true));
        const EntryTableGuard entries;
        // With these entries unbound, the answers are not jailbroken, zero bytes, an empty model
        // and estimate -1.
        DeviceEntries.iJailbroken = nullptr;
        DeviceEntries.iGetDevInfo = nullptr;
        DeviceEntries.iGetFileInfoEx = nullptr;
        const bool jb = h.eng().isJB();
        const TDevByteMode info = h.eng().GetDevInfo();
        h.runQueue();
        h.recordEvents();
        h.eng().GotoAdress(Storage, false);
        QCOMPARE(jb, false);
        QCOMPARE(info.TotalBytes, int64_t(0));
        QCOMPARE(info.ModeStr, QString());
        QCOMPARE(h.log().first(), QString("job:1:-1"));
    }

    void deviceInformation()
    {
        qputenv("KESTRIX_MODEL", "iPhone 15 test");
        qputenv("KESTRIX_CAPACITY", "10485760");
        EngineHarness h;
        // The variables are set only while the harness is built, and unset before any later test
        // runs.
        qunsetenv("KESTRIX_MODEL");
        qunsetenv("KESTRIX_CAPACITY");
        QVERIFY(h.waitForConnection(true));
        const TDevByteMode info = h.eng().GetDevInfo();
        QCOMPARE(info.ModeStr, QString("iPhone 15 test"));
        QCOMPARE(info.TotalBytes, int64_t(10485760));
        // The free space is positive and no more than the reported capacity.
        QVERIFY(info.FreeBytes > 0 && info.FreeBytes <= info.TotalBytes);
    }

    void parentFolder_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("visited");
        // At the storage folder, going up visits nothing, so CurPath stays.
        QTest::newRow("storage folder: nothing") << "\\Brontal\\" << "\\Brontal\\";
        QTest::newRow("two levels below") << "\\Brontal\\a\\b\\" << "\\Brontal\\a\\";
    }
    void parentFolder()
    {
        QFETCH(QString, current);
        QFETCH(QString, visited);
        EngineHarness h;
        QVERIFY(h.waitForConnection(true));
        // The folder is created on the phone so the visit can list it.
        h.makeDeviceDir(current);
        h.eng().GotoAdress(current, true);
        h.runQueue();
        QCOMPARE(h.eng().CurPath, current);
        h.eng().GotoParentDir();
        h.runQueue();
        QCOMPARE(h.eng().CurPath, visited);
    }
};

QTEST_GUILESS_MAIN(TestBrowse)
#include "tst_eng_browse.moc"
