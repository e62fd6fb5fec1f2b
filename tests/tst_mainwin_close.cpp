// Closing the main window while work is under way: transfers that wait in the
// queue, and a file opened on the PC whose application still runs.
#include "support/FakeDesktopApp.h"
#include "support/ScriptedMessages.h"
#include "support/TempPhone.h"
#include "support/TestLog.h"
#include "device/DevHelpers.h"
#include "device/Platform.h"
#include "device/Prompts.h"
#include "engine/ExecuteU.h"
#include "engine/TaskManager.h"
#include "engine/UDevEng.h"
#include "ui/mainpas.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <QToolButton>

#include <deque>
#include <memory>

namespace {

bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

// The window on a temporary phone with its storage folder listed, the queue's timer
// stopped (the test runs the queue), and scripted message boxes.
class ClosingWindow {
public:
    ClosingWindow()
    {
        previousBox = ScriptMessageBoxes(messages, answers);
        win = std::make_unique<TMainfrm>();
        queue().Timer().stop();
        win->show();
    }
    ~ClosingWindow()
    {
        win.reset();
        SetMessageBoxFunc(previousBox);
        qputenv("KESTRIX_DEVICE_DIR", "/nonexistent-brontal-test-phone");
    }
    TTaskManage &queue() { return *DevEngine->Tasks; }
    TDevEng &eng() { return *DevEngine; }
    QString storage(const QString &name) const { return phone.path(QStringLiteral("Brontal/") + name); }
    bool settle()
    {
        if (!QTest::qWaitFor([] { return DevEngine->DevConnected; }, 5000))
            return false;
        runQueue();
        return true;
    }
    void runQueue()
    {
        for (int tick = 0; tick < 1000 && !queue().TaskList().empty(); ++tick)
            queue().ExecuteTasks();
    }

    TempPhone phone;
    QList<TMessageRequest> messages;
    std::deque<int> answers;
    std::unique_ptr<TMainfrm> win;

private:
    TMessageBoxFunc previousBox;
};

std::unique_ptr<FakeDesktopApp> desk;

} // namespace

class TstMainWinClose : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Before anything uses GIO: opened files go to the test's own application.
        desk = std::make_unique<FakeDesktopApp>();
        QVERIFY2(desk->error().isEmpty(), qPrintable(desk->error()));
    }
    void init()
    {
        desk->reset();
        SetAppClosing(false);
        DeleteFolderTree(GetTempWorkDir());
    }
    void cleanup()
    {
        SetPumpHook(nullptr);
        desk->release();
    }

    // Transfers that wait in the queue when the window is closed still run: the
    // window stays, says that it will close, and goes once they are done.
    void closeWithQueuedTransfers_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::addColumn<bool>("download");
        QTest::newRow("an upload waits") << true << false;
        QTest::newRow("a download waits") << false << true;
        QTest::newRow("both wait") << true << true;
    }
    void closeWithQueuedTransfers()
    {
        QFETCH(bool, upload);
        QFETCH(bool, download);
        ClosingWindow w;
        QVERIFY(writeFile(w.storage("on-phone.txt"), "from the phone"));
        QVERIFY(w.settle());
        const QString pc = w.phone.base() + "/pc/";
        QVERIFY(writeFile(pc + "to-phone.txt", "from the pc"));
        if (upload)
            w.eng().UpLoadFile(pc, {pc + "to-phone.txt"}, 7, true);
        if (download)
            w.eng().DownloadTreeToPc({RootDir + "on-phone.txt"}, pc + "in", RootDir, 0, 7, true);

        w.win->close();

        QVERIFY(w.win->isVisible());
        QVERIFY(w.win->ClosesWhenJobsEnd());
        w.runQueue();
        QTRY_VERIFY(!w.win->isVisible());
        QCOMPARE(readFile(w.storage("to-phone.txt")), upload ? QByteArray("from the pc") : QByteArray("<missing>"));
        QCOMPARE(readFile(pc + "in/on-phone.txt"), download ? QByteArray("from the phone") : QByteArray("<missing>"));
        QCOMPARE(w.messages.size(), 0);
    }

    // The window is closed while a file opened on the PC waits for its application,
    // and the user asks for the changed copy to be uploaded: the open job still runs,
    // so the commands stay off until it has ended; the upload runs after it.
    void closeDuringTheWaitForAnOpenedFile()
    {
        ClosingWindow w;
        QVERIFY(writeFile(w.storage("doc.brtest"), "hold edit\n"));
        QVERIFY(w.settle());
        const QString devPath = RootDir + "doc.brtest";
        bool closed = false;
        bool commandsOffAfterClose = false;
        SetPumpHook([&] {
            if (closed || desk->launches().isEmpty())
                return;
            closed = true;
            w.win->close();
            commandsOffAfterClose = !w.win->CpyToDevBtn->isEnabled() && !w.win->DelBtn->isEnabled();
        });
        w.answers = {mrYes, mrYes}; // upload now; then replace the device's file

        QVERIFY(w.eng().ExeRemoteFile(devPath, 10));

        QVERIFY(closed);
        QVERIFY(commandsOffAfterClose);
        QVERIFY(w.win->isVisible());
        QCOMPARE(readFile(w.storage("doc.brtest")), QByteArray("hold edit\n"));
        w.runQueue();
        QTRY_VERIFY(!w.win->isVisible());
        QCOMPARE(readFile(w.storage("doc.brtest")), QByteArray("hold edit\nedited\n"));
        QVERIFY(!QFileInfo::exists(LocalCopyOf(devPath)));
    }
};

QTEST_MAIN(TstMainWinClose)
#include "tst_mainwin_close.moc"
