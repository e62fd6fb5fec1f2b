/*
 * Tests the engine's task queue through a harness built with bindLibrary false. Each test swaps
 * TaskRunner for a lambda that logs a short code per task, adds tasks by those codes, and calls
 * ExecuteTasks once per tick. The tests check which queued tasks later additions drop, and that a
 * tick runs at most one task. They check that adding a task sets the engine's and scanner's Stop
 * flags only while certain kinds of task are running. They also check that a nested tick or a
 * thrown exception never stalls the queue, and that a queued delete keeps its own copy of its
 * lists.
 */
#include "support/EngineHarness.h"

#include <QTest>
#include <stdexcept>

namespace {
// What a task is, as a short text: "G:x" navigation, "S:k" search, "R:k" refinement,
// "U" upload, "W" download, "D" new folder, "X" delete.
QString describe(const TTask &task)
{
    // Any parameter variant not listed below is reported as "T", so such a task still shows up in
    // the log.
    return std::visit(
        [](const auto &p) -> QString {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, TGotoAddressParam>)
                return "G:" + p.Address;
            else if constexpr (std::is_same_v<P, TSearchParam>)
                return "S:" + p.Key;
            else if constexpr (std::is_same_v<P, TRefreshSearchParam>)
                return "R:" + p.SearchStr;
            else if constexpr (std::is_same_v<P, TUploadParam>)
                return "U";
            else if constexpr (std::is_same_v<P, TDownloadParam>)
                return "W";
            else if constexpr (std::is_same_v<P, TNewDirParam>)
                return "D";
            else if constexpr (std::is_same_v<P, TDeleteParam>)
                return "X";
            else
                return "T";
        },
        task.PPara);
}

void addTask(TTaskManage &q, const QString &code)
{
    // Skips the letter and its colon, so "G:A" gives "A"; for one-letter codes such as "U" the
    // result is empty and unused.
    const QString arg = code.mid(2);
    switch (code.at(0).toLatin1()) {
    case 'G': q.AddGotoAddressTask(arg); break;
    // The key goes in the second argument; the first is left empty.
    case 'S': q.AddSearchTask(QString(), arg); break;
    case 'R': q.AddRefreshSearchTask(arg); break;
    case 'U': q.AddUpLoadFileTask("/pc", {"/pc/a"}); break;
    case 'W': q.AddDownloadFileTask({"\\S\\a"}, "/pc", "\\S\\", 0); break;
    case 'D': q.AddNewDirTask("new"); break;
    case 'X': q.AddDeleteDevFile("\\S\\", {"\\S\\a"}, 0); break;
    // QFAIL marks the current test as failed and returns from addTask, so nothing is queued for an
    // unknown letter.
    default: QFAIL("unknown task");
    }
}
} // namespace

class TestQueue : public QObject {
    Q_OBJECT
private slots:
    // Each column holds space-separated task codes; an empty string means no tasks.
    void order_data()
    {
        QTest::addColumn<QString>("added");   // tasks added before the first tick
        QTest::addColumn<QString>("ran");     // tasks run, in order, one per tick
        QTest::addColumn<int>("ticks");       // ticks that ran a task
        QTest::newRow("no task") << "" << "" << 0;
        QTest::newRow("N,N: the older navigation is dropped") << "G:A G:B" << "G:B" << 1;
        QTest::newRow("U,N: both run in order") << "U G:A" << "U G:A" << 2;
        QTest::newRow("N,U: the navigation is dropped") << "G:A U" << "U" << 1;
        QTest::newRow("N,N,U: both navigations dropped") << "G:A G:B U" << "U" << 1;
        QTest::newRow("N1,D,N2: N1 dropped, N2 after D") << "G:A D G:B" << "D G:B" << 2;
        QTest::newRow("copies all run in order") << "U W X D" << "U W X D" << 4;
        QTest::newRow("search then key change") << "S:a R:ab" << "R:ab" << 1;
        QTest::newRow("search behind a download") << "W S:a" << "W S:a" << 2;
    }
    void order()
    {
        QFETCH(QString, added);
        QFETCH(QString, ran);
        QFETCH(int, ticks);
        EngineHarness h({.bindLibrary = false});
        QStringList log;
        h.queue().TaskRunner = [&](TTask &t) { log << describe(t); };
        for (const QString &code : added.split(' ', Qt::SkipEmptyParts))
            addTask(h.queue(), code);
        int ticksThatRan = 0;
        // Twenty ticks are far more than the four tasks in the largest row, so the last ticks must
        // run nothing and the queue must end up empty.
        for (int i = 0; i < 20; ++i) {
            const int before = log.size();
            h.queue().ExecuteTasks();
            if (log.size() > before) {
                ++ticksThatRan;
                QCOMPARE(log.size(), before + 1); // at most one task per tick
            }
        }
        QCOMPARE(log.join(' '), ran);
        QCOMPARE(ticksThatRan, ticks);
        QVERIFY(h.queue().TaskList().empty());
    }

    void addingStopsOnlyCancellableRunningTasks_data()
    {
        QTest::addColumn<QString>("running");
        QTest::addColumn<QString>("added");
        QTest::addColumn<bool>("stopped");
        QTest::newRow("navigation") << "G:A" << "D" << true;
        QTest::newRow("search") << "S:a" << "D" << true;
        QTest::newRow("refinement") << "R:a" << "D" << true;
        QTest::newRow("upload") << "U" << "D" << false;
        QTest::newRow("download") << "W" << "D" << false;
        QTest::newRow("delete") << "X" << "D" << false;
        // A new key lets the search complete its scan; its refinement follows.
        QTest::newRow("search, then a refinement") << "S:a" << "R:b" << false;
        QTest::newRow("search, then a new search") << "S:a" << "S:b" << true;
        QTest::newRow("search, then a navigation") << "S:a" << "G:B" << true;
        QTest::newRow("refinement, then a refinement") << "R:a" << "R:b" << true;
        QTest::newRow("navigation, then a refinement") << "G:A" << "R:b" << true;
    }
    // The runner, on its first call, adds a second task while the first is still current and
    // captures both Stop flags right after the add. Any true value therefore comes from that add
    // alone.
    void addingStopsOnlyCancellableRunningTasks()
    {
        QFETCH(QString, running);
        QFETCH(QString, added);
        QFETCH(bool, stopped);
        EngineHarness h({.bindLibrary = false});
        QStringList log;
        bool stopSeen = false;
        bool scannerStopSeen = false;
        h.queue().TaskRunner = [&](TTask &t) {
            log << describe(t);
            // The second call is the added task running on the next tick; it only logs itself.
            if (log.size() > 1)
                return;
            // Clearing both flags here makes the captured values depend only on the add that
            // follows.
            h.eng().Stop = false; // the job started and cleared its stop flag
            h.eng().FFile->Stop = false;
            addTask(h.queue(), added);
            stopSeen = h.eng().Stop;
            scannerStopSeen = h.eng().FFile->Stop;
        };
        addTask(h.queue(), running);
        h.queue().ExecuteTasks();
        QCOMPARE(stopSeen, stopped);
        QCOMPARE(scannerStopSeen, stopped);
        // After the first tick the current task is marked Compeleted, whether or not it was
        // stopped.
        QVERIFY(h.queue().CurTask()->Compeleted);
        h.queue().ExecuteTasks();
        // Even a stopped task's successor is kept: it runs on the second tick.
        QCOMPARE(log, QStringList({running, added}));
    }

    void nestedTickDoesNothing()
    {
        EngineHarness h({.bindLibrary = false});
        QStringList log;
        h.queue().TaskRunner = [&](TTask &t) {
            log << describe(t);
            if (log.size() == 1)
                h.queue().ExecuteTasks(); // a tick from a nested message loop
        };
        addTask(h.queue(), "U");
        addTask(h.queue(), "D");
        h.queue().ExecuteTasks();
        QCOMPARE(log, QStringList({"U"}));
        h.queue().ExecuteTasks();
        QCOMPARE(log, QStringList({"U", "D"}));
    }

    void failingTaskDoesNotBlockTheQueue()
    {
        EngineHarness h({.bindLibrary = false});
        QStringList log;
        h.queue().TaskRunner = [&](TTask &t) {
            log << describe(t);
            if (log.size() == 1)
                throw std::runtime_error("boom");
        };
        addTask(h.queue(), "U");
        addTask(h.queue(), "D");
        h.queue().ExecuteTasks();
        QVERIFY(!h.queue().IsBusy());
        QVERIFY(h.queue().CurTask()->Compeleted);
        QCOMPARE(h.messages.size(), 1);
        QCOMPARE(h.messages.first().text, QString("boom"));
        h.queue().ExecuteTasks();
        // Two more ticks show that "D" runs once and "U" is not retried, so no second message
        // appears.
        h.queue().ExecuteTasks();
        QCOMPARE(log, QStringList({"U", "D"})); // the failed task never runs again
        QCOMPARE(h.messages.size(), 1);
    }

    // A visit that has ended is the usual state: a click or a key then must not
    // stop what runs outside the queue (an opened file's download).
    void finishedCancellableTaskStopsNothingOnAdd()
    {
        EngineHarness h({.bindLibrary = false});
        h.queue().TaskRunner = [](TTask &) {};
        addTask(h.queue(), "G:A");
        h.queue().ExecuteTasks();
        // The navigation allows auto-cancel but has already completed, so adding the search next
        // must leave both flags false.
        QVERIFY(h.queue().CurTask()->EabledAutoCancel);
        h.eng().Stop = false;
        h.eng().FFile->Stop = false;
        addTask(h.queue(), "S:a");
        QVERIFY(!h.eng().Stop);
        QVERIFY(!h.eng().FFile->Stop);
    }

    void queuedOperationsCopyTheirLists()
    {
        EngineHarness h({.bindLibrary = false});
        QStringList files{"\\S\\a\\", "\\S\\b.txt"};
        // The delete is queued with the caller's list and the extra size 5. Clearing `files` right
        // after checks that the queued TopDirs do not share its storage.
        h.eng().DeleteDevFileTree("\\S\\", files, 5, true);
        files.clear();
        const auto &p = std::get<TDeleteParam>(h.queue().TaskList().front()->PPara);
        QCOMPARE(p.TopDirs, QStringList({"\\S\\a\\", "\\S\\b.txt"}));
        QCOMPARE(p.ExtraSize, int64_t(5));
    }
};

QTEST_GUILESS_MAIN(TestQueue)
#include "tst_eng_queue.moc"
