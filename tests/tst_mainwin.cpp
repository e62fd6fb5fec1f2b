// The main window against the real libkestrix.so on temporary phone folders:
// start without a phone, arrival and removal, docking, the status bar through
// each kind of job, command states, the commands with scripted dialogs, files
// dropped from the desktop, and closing while a job runs.
#include "support/EntryTableGuard.h"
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
#include "ui/FileListCtrl.h"
#include "ui/Opendlg.h"
#include "ui/Unewdir.h"
#include "ui/mainpas.h"
#include "ui/uTreeListFrm.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QItemSelectionModel>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTest>
#include <QScopeGuard>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>

#include <deque>
#include <functional>
#include <memory>

namespace {

// The window on a temporary phone, with the task timer stopped so that tests run
// queued jobs at will, and scripted message boxes and folder picker.
class WindowFixture {
public:
    explicit WindowFixture(bool phonePresent = true) : phone(phonePresent)
    {
        previousBox = ScriptMessageBoxes(messages, answers);
        previousPicker = SetSelectFolderFunc([this](const QString &, const QString &, QString &directory) {
            ++pickerShown;
            if (pickedFolder.isEmpty())
                return false;
            directory = pickedFolder;
            return true;
        });
        newFolder = std::make_unique<TNewFolderDlg>();
        NewFolderDlg = newFolder.get();
        win = std::make_unique<TMainfrm>();
        queue().Timer().stop();
        win->show();
    }
    ~WindowFixture()
    {
        win.reset();
        NewFolderDlg = nullptr;
        newFolder.reset();
        SetMessageBoxFunc(previousBox);
        SetSelectFolderFunc(previousPicker);
        qputenv("KESTRIX_DEVICE_DIR", "/nonexistent-brontal-test-phone");
    }

    TDevEng &eng() { return *DevEngine; }
    TTaskManage &queue() { return *DevEngine->Tasks; }
    QString storage(const QString &relative = QString()) const
    {
        return phone.path(QStringLiteral("Brontal") + (relative.isEmpty() ? QString() : "/" + relative));
    }

    bool waitConnected(bool connected)
    {
        return QTest::qWaitFor([&] { return DevEngine->DevConnected == connected; }, 5000);
    }
    void runQueue()
    {
        for (int tick = 0; tick < 1000 && !queue().TaskList().empty(); ++tick)
            queue().ExecuteTasks();
    }
    // The phone noticed and its storage folder listed.
    bool settle()
    {
        if (!waitConnected(true))
            return false;
        runQueue();
        return true;
    }
    void visit(const QString &devicePath)
    {
        eng().GotoAdress(devicePath, true);
        runQueue();
    }
    // Selects the list rows whose names are given (all rows but ".." for none).
    void selectRows(const QStringList &names)
    {
        QTreeView *view = FileListFrm->FileListView;
        view->clearSelection();
        for (int row = 0; row < FileListFrm->RowCount(); ++row) {
            const QString name = FindDataName(FileListFrm->GetNodeData(row)->FIND_DATA);
            if (names.contains(name))
                view->selectionModel()->select(view->model()->index(row, 0),
                                               QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }
    QString statusText(int panel) const { return win->StatusBar1->PanelText(panel); }

    TempPhone phone;
    std::unique_ptr<TNewFolderDlg> newFolder;
    std::unique_ptr<TMainfrm> win;
    QList<TMessageRequest> messages;
    std::deque<int> answers;
    QString pickedFolder;
    int pickerShown = 0;

private:
    TMessageBoxFunc previousBox;
    TSelectFolderFunc previousPicker;
};

bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

// The device library's folder reads, by the device path they were given.
TDeviceEntries libraryAsLoaded;
QStringList foldersFound;
QStringList foldersCounted;
int32_t RecordFindFirst(const char *folder, PWIN32_FIND_DATA data)
{
    foldersFound << QString::fromUtf8(folder);
    return libraryAsLoaded.iFindFirst(folder, data);
}
int32_t RecordFileInfo(TDevFileInfoList *list, const char *path)
{
    foldersCounted << QString::fromUtf8(path);
    return libraryAsLoaded.iGetFileInfoEx(list, path);
}

QString PanelLabelText(TMainfrm &w, int panel)
{
    const QLabel *label = w.StatusBar1->findChild<QLabel *>(QStringLiteral("Panel%1").arg(panel));
    return label ? label->text() : QStringLiteral("<no label>");
}

QList<QObject *> deviceCommands(TMainfrm &w)
{
    return {w.CpyToDevBtn, w.MmCopytodevice, w.ToPcBtn,      w.MmCopytoPC,   w.NewDirBtn,
            w.MmCreatefolder, w.DelBtn,     w.MmDelete,     w.Searchbutton, w.SearchBtn,
            w.MenuCopytoPc, w.MenuDeleteselectedfile, w.MenuCreatefolder, w.GoParentBtn};
}

QList<QObject *> selectionCommands(TMainfrm &w)
{
    return {w.ToPcBtn, w.MmCopytoPC, w.DelBtn, w.MmDelete, w.MenuCopytoPc, w.MenuDeleteselectedfile};
}

bool enabledOf(QObject *o)
{
    if (auto *a = qobject_cast<QAction *>(o))
        return a->isEnabled();
    return qobject_cast<QWidget *>(o)->isEnabled();
}

QStringList enabledNames(const QList<QObject *> &commands, bool enabled)
{
    QStringList names;
    for (QObject *o : commands)
        if (enabledOf(o) == enabled)
            names << o->objectName();
    return names;
}

// Answers the next modal dialog of type Dialog with action.
template <typename Dialog>
void answerModal(std::function<void(Dialog *)> action)
{
    auto *timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, action] {
        auto *dialog = qobject_cast<Dialog *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        action(dialog);
    });
    timer->start();
}

// A desktop drop of the given URLs onto the given widget, as the window system delivers it.
bool dropUrls(QWidget *target, const QList<QUrl> &urls)
{
    QMimeData data;
    data.setUrls(urls);
    const QPointF at(target->width() / 2, target->height() / 2);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

// "base|file,file|dest" for each queued upload.
QStringList queuedUploads(TTaskManage &queue)
{
    QStringList uploads;
    for (const auto &task : queue.TaskList())
        if (const auto *up = std::get_if<TUploadParam>(&task->PPara))
            uploads << up->BasePath + "|" + up->Files.join(",") + "|" + up->DestDir;
    return uploads;
}

// Every file below folder, relative paths, sorted (hidden ones too).
QStringList filesBelow(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}

} // namespace

class TstMainWin : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void startWithoutPhone();
    void arrivalAndRemoval();
    void viewsAreDocked();
    void progressBarFollowsPanel2();
    void statusThroughJobs();
    void listingProgress_data();
    void listingProgress();
    void scanNamesInPanel0_data();
    void scanNamesInPanel0();
    void startReadsStorageFolderOnce();
    void selectionCommandsAfterJob();
    void namesArePlainText();
    void deleteQuestion_data();
    void deleteQuestion();
    void copyToPcWithoutSelection();
    void copyToDevice();
    void newFolder_data();
    void newFolder();
    void searchPanelWidth_data();
    void searchPanelWidth();
    void searchKeys();
    void closeStopsRunningCopy();
    void drops_data();
    void drops();
    void dropOntoChildren_data();
    void dropOntoChildren();
    void closeDuringCopy_data();
    void closeDuringCopy();
    void closeKeepsTheQuestionsOfTheJob();
    void closeEndsWaitForOpenedFile_data();
    void closeEndsWaitForOpenedFile();
    void jobOutcome_data();
    void jobOutcome();
    void keyTypedWhileTheSearchScans();
    void closingTheSearchPanelShowsTheFolder();
    void jobsThatChangeThePhoneDropTheResults_data();
    void jobsThatChangeThePhoneDropTheResults();
    void dotEntriesAreActedOn();
    void pathTexts_data();
    void pathTexts();
    void searchTotalInPanel1();
    void emptiedNameLeavesTheEntry();
};

namespace {
std::unique_ptr<FakeDesktopApp> desk;
}

void TstMainWin::initTestCase()
{
    // Before anything uses GIO: opened files go to the test's own application.
    desk = std::make_unique<FakeDesktopApp>();
    QVERIFY2(desk->error().isEmpty(), qPrintable(desk->error()));
}

void TstMainWin::init()
{
    desk->reset();
    SetAppClosing(false);
    DeleteFolderTree(GetTempWorkDir());
}

void TstMainWin::cleanup()
{
    SetPumpHook(nullptr);
    desk->release();
}

// Started without a phone, the window is as after a removal: the status says there
// is none and no command that needs one can be given (Create folder would take a
// name and make nothing); the tree's root says what the library waits for.
void TstMainWin::startWithoutPhone()
{
    WindowFixture f(false);
    TMainfrm &w = *f.win;
    QCOMPARE(w.windowTitle(), QStringLiteral("Brontal"));
    QTreeWidgetItem *root = TreeListFrm->RootNode();
    QVERIFY(root);
    QCOMPARE(root->text(0), QStringLiteral("Please connect iPhone ..."));
    QCOMPARE(static_cast<TTreeNode *>(root)->ImageIndex(), 1);
    QVERIFY(!root->isExpanded());
    QCOMPARE(w.PathComb->text(), QString());
    QCOMPARE(f.statusText(0), QStringLiteral("No phone connected."));
    QCOMPARE(PanelLabelText(w, 0), QStringLiteral("No phone connected."));
    QCOMPARE(f.statusText(1), QString());
    QCOMPARE(w.Label2->text(), QString());
    QCOMPARE(w.ProgressBar1->value(), 0);
    QCOMPARE(enabledNames(deviceCommands(w) << w.Stopbtn, true), QStringList());
    const QList<QObject *> alwaysOn{w.ToolButton5, w.BitBtn1, w.BitBtn4, w.Edit1, w.BitBtn5, w.MmExit, w.MmAbout};
    QCOMPARE(enabledNames(alwaysOn, false), QStringList());
    {
        const EntryTableGuard restore;
        DeviceEntries.iGetStateText = [](char *buffer, int32_t size) {
            qstrncpy(buffer, "Unlock the iPhone and tap Trust", size_t(size));
            return int32_t(0);
        };
        QTRY_COMPARE(TreeListFrm->RootNode()->text(0), QStringLiteral("Unlock the iPhone and tap Trust"));
    }

    // "Exit" closes the window as its close box does: the temporary folder goes.
    QVERIFY(!PrepareTempWorkDir().isEmpty());
    QVERIFY(writeFile(GetTempWorkDir() + "opened.txt", "x"));
    w.MmExit->trigger();
    QVERIFY(!w.isVisible());
    QVERIFY(!QFileInfo::exists(GetTempWorkDir()));
}

void TstMainWin::arrivalAndRemoval()
{
    WindowFixture f(false);
    TMainfrm &w = *f.win;
    QVERIFY(QDir().mkpath(f.storage("Music")));
    QVERIFY(QDir().mkpath(f.storage("Notes")));
    QVERIFY(QDir().mkpath(f.storage("dotted.")));
    QVERIFY(writeFile(f.storage("song.mp3"), "x"));
    QVERIFY(f.phone.makeFolder());
    QVERIFY(f.settle());

    auto childNames = [] {
        QStringList names;
        QTreeWidgetItem *root = TreeListFrm->RootNode();
        for (int i = 0; i < root->childCount(); ++i)
            names << root->child(i)->text(0);
        names.sort();
        return names;
    };
    QTreeWidgetItem *root = TreeListFrm->RootNode();
    QCOMPARE(root->text(0), QStringLiteral("Brontal"));
    QVERIFY(root->isExpanded());
    QCOMPARE(childNames(), (QStringList{"Music", "Notes"}));
    QCOMPARE(w.PathComb->text(), QStringLiteral("\\"));
    QCOMPARE(w.Label2->text(), QStringLiteral("Search on : \\"));
    f.visit(RootDir);
    QCOMPARE(childNames(), (QStringList{"Music", "Notes"}));

    // A removed phone leaves nothing of it on show, and no command that needs it.
    f.selectRows({"song.mp3"});
    QVERIFY(w.ToPcBtn->isEnabled());
    QVERIFY(QDir(f.phone.root()).removeRecursively());
    QVERIFY(f.waitConnected(false));
    QCOMPARE(TreeListFrm->RootNode()->text(0), QStringLiteral("Please connect iPhone ..."));
    QVERIFY(!TreeListFrm->RootNode()->isExpanded());
    QCOMPARE(w.PathComb->text(), QString());
    QCOMPARE(w.Label2->text(), QString());
    QCOMPARE(f.statusText(0), QStringLiteral("No phone connected."));
    QCOMPARE(f.statusText(1), QString());
    QCOMPARE(FileListFrm->RowCount(), 0);
    QCOMPARE(enabledNames(deviceCommands(w), true), QStringList());
    QVERIFY(!w.Stopbtn->isEnabled());
    // The queued visit of a phone that has gone changes none of it.
    f.runQueue();
    QCOMPARE(f.statusText(0), QStringLiteral("No phone connected."));
    QCOMPARE(enabledNames(deviceCommands(w), true), QStringList());

    QVERIFY(QDir().mkpath(f.storage("Video")));
    QVERIFY(f.settle());
    QCOMPARE(TreeListFrm->RootNode()->text(0), QStringLiteral("Brontal"));
    QCOMPARE(childNames(), (QStringList{"Video"}));
    QVERIFY(f.statusText(0).startsWith(QStringLiteral("Device : ")));
    QCOMPARE(w.PathComb->text(), QStringLiteral("\\"));
    // Only the commands that wait for a selected row are off.
    QCOMPARE(enabledNames(deviceCommands(w), false), enabledNames(selectionCommands(w), false));
    QCOMPARE(enabledNames(selectionCommands(w), true), QStringList());
}

void TstMainWin::viewsAreDocked()
{
    WindowFixture f;
    TMainfrm &w = *f.win;
    auto check = [](QWidget *view, QWidget *panel) {
        return view->parentWidget() == panel && view->geometry() == QRect(1, 1, panel->width() - 1, panel->height() - 1);
    };
    QVERIFY(check(FileListFrm, w.Panel5));
    QVERIFY(check(TreeListFrm, w.Panel1));
    w.resize(w.width() + 130, w.height() + 70);
    w.Splitter1->setSizes({260, 500});
    QTRY_VERIFY(check(FileListFrm, w.Panel5));
    QVERIFY(check(TreeListFrm, w.Panel1));
    QCOMPARE(w.Panel1->width(), 260);
}

void TstMainWin::progressBarFollowsPanel2()
{
    WindowFixture f(false);
    TMainfrm &w = *f.win;
    auto check = [&] {
        const QRect panel = w.StatusBar1->PanelRect(2);
        return w.ProgressPanel->parentWidget() == w.StatusBar1 && panel.width() > 18 &&
               w.ProgressPanel->geometry() == QRect(panel.left(), panel.top(), panel.width() - 18, panel.height());
    };
    QTRY_VERIFY(check());
    w.resize(w.width() + 200, w.height());
    QTRY_VERIFY(check());
    QCOMPARE(w.StatusBar1->PanelRect(2).left(), 480 + 138);
}

// The status bar as each kind of job reports to it, through the engine's own jobs.
void TstMainWin::statusThroughJobs()
{
    WindowFixture f;
    TMainfrm &w = *f.win;
    QVERIFY(writeFile(f.storage("docs/a.txt"), QByteArray(3000, 'a')));
    QVERIFY(writeFile(f.storage("docs/b.txt"), QByteArray(5000, 'b')));
    QVERIFY(f.settle());

    QStringList seen;
    auto watch = [&](const QString &what) {
        seen << QStringLiteral("%1 stop=%2 copy=%3 p0=%4 p1=%5 bar=%6")
                    .arg(what)
                    .arg(w.Stopbtn->isEnabled())
                    .arg(w.CpyToDevBtn->isEnabled())
                    .arg(f.statusText(0), f.statusText(1))
                    .arg(w.ProgressBar1->value());
    };
    TDevEng &e = f.eng();
    auto begin = e.OnJobBeginEnd;
    e.OnJobBeginEnd = [&](bool b, int64_t size) {
        begin(b, size);
        watch(QStringLiteral("job %1 %2").arg(b).arg(size));
    };

    // Copy to the PC: two begins, scan names with the running total, then progress.
    const QString pc = f.phone.base() + "/pc";
    QVERIFY(QDir().mkpath(pc));
    e.DownloadTreeToPc({RootDir + "docs\\"}, pc, RootDir, 0, 7, true);
    f.runQueue();
    QVERIFY2(seen.value(0).startsWith("job 1 0 stop=1 copy=0 "), qPrintable(seen.join("\n")));
    QVERIFY2(seen.value(1).startsWith("job 1 8000 stop=1 copy=0 p0=Scanning :"), qPrintable(seen.join("\n")));
    QVERIFY2(seen.value(1).contains("p1=7.81 KB") || seen.value(1).contains("p1=7,81 KB"), qPrintable(seen.value(1)));
    QVERIFY2(seen.value(2).startsWith("job 0 ") && seen.value(2).contains(" stop=0 copy=1 p0=Device : iPhone Media space: "),
             qPrintable(seen.value(2)));
    QVERIFY(f.statusText(0).endsWith(" GB free.         Completed"));
    QCOMPARE(w.ProgressBar1->value(), 0);
    QCOMPARE(readFile(pc + "/docs/b.txt").size(), 5000);

    // The transfer itself: "Process:" with the last name, the size text, the percentage.
    w.OnProcess(QStringLiteral("/some/pc/folder/b.txt"), 62, QStringLiteral("5 KB\\8 KB"));
    QCOMPARE(f.statusText(0), QStringLiteral("Process:b.txt"));
    QCOMPARE(f.statusText(1), QStringLiteral("5 KB\\8 KB"));
    QCOMPARE(w.ProgressBar1->value(), 62);

    // Search: begins with 0; its end leaves the path box alone.
    seen.clear();
    w.PathComb->setText(QStringLiteral("\\unchanged\\"));
    e.Search(QString(), QStringLiteral("a.t"), true);
    f.runQueue();
    QCOMPARE(seen.value(0).section(' ', 0, 2), QStringLiteral("job 1 0"));
    QCOMPARE(w.PathComb->text(), QStringLiteral("\\unchanged\\"));
    QCOMPARE(FileListFrm->RowCount(), 1);

    // Delete: the entry goes, the end shows the device text.
    seen.clear();
    e.DeleteDevFileTree(RootDir + "docs\\", {RootDir + "docs\\a.txt"}, 3000, true);
    f.runQueue();
    QVERIFY(!QFile::exists(f.storage("docs/a.txt")));
    QVERIFY2(seen.last().contains(" stop=0 copy=1 p0=Device : "), qPrintable(seen.last()));
}

void TstMainWin::listingProgress_data()
{
    QTest::addColumn<int64_t>("estimate");
    QTest::addColumn<QList<int>>("bars");
    QTest::newRow("estimate 4, six entries") << int64_t(4) << QList<int>{25, 50, 75, 100, 100, 100};
    QTest::newRow("estimate 3") << int64_t(3) << QList<int>{33, 66, 100};
    QTest::newRow("estimate 0 leaves the bar") << int64_t(0) << QList<int>{40, 40};
    QTest::newRow("estimate below 0 leaves the bar") << int64_t(-2) << QList<int>{40};
}

void TstMainWin::listingProgress()
{
    QFETCH(int64_t, estimate);
    QFETCH(QList<int>, bars);
    WindowFixture f(false);
    TMainfrm &w = *f.win;
    w.OnJobBeginEnd(true, estimate);
    w.ProgressBar1->setValue(40);
    if (estimate > 0)
        w.ProgressBar1->setValue(0);
    for (int bar : bars) {
        w.OnScanFile(QStringLiteral("\\Brontal\\x"), 0);
        QCOMPARE(w.ProgressBar1->value(), bar);
    }
    QCOMPARE(f.statusText(0), QStringLiteral("Scanning :\\x"));
    // A sized entry adds to the running total and leaves the bar.
    w.OnScanFile(QStringLiteral("\\Brontal\\big"), 2048);
    QCOMPARE(w.ProgressBar1->value(), bars.last());
    QCOMPARE(w.allfilesize, estimate + 2048);
}

void TstMainWin::scanNamesInPanel0_data()
{
    QTest::addColumn<bool>("jobEnds");
    QTest::newRow("the names stop") << false;
    QTest::newRow("the job ends right after the names") << true;
}

// Names come faster than the panel can usefully show them (a listing gives one per
// entry and pumps events between them): the label takes a new one at most about once
// per pacing interval, yet keeps moving; what shows in the end is the last name
// given, or the job's outcome that followed them, never an earlier name.
void TstMainWin::scanNamesInPanel0()
{
    QFETCH(bool, jobEnds);
    WindowFixture f;
    TMainfrm &w = *f.win;
    QVERIFY(f.settle());
    // A quiet spell: the panel's pacing timer has run out (under load it can fire late).
    const auto *pacing = w.StatusBar1->findChild<QTimer *>();
    QVERIFY(pacing);
    QTRY_VERIFY_WITH_TIMEOUT(!pacing->isActive(), 5000);
    w.OnJobBeginEnd(true, 500);
    w.OnScanFile(QStringLiteral("first.jpg"), 0);
    QCOMPARE(PanelLabelText(w, 0), QStringLiteral("Scanning :first.jpg"));

    // The burst lasts until the label has taken a few names, however slowly the
    // machine runs; a timer may fire up to a twentieth early.
    QString onLabel = PanelLabelText(w, 0);
    int labelTexts = 1;
    int given = 0;
    QElapsedTimer burst;
    burst.start();
    while (labelTexts < 6 && burst.elapsed() < 20000) {
        w.OnScanFile(QStringLiteral("f%1.jpg").arg(given++), 0);
        QCoreApplication::processEvents();
        if (PanelLabelText(w, 0) != onLabel) {
            onLabel = PanelLabelText(w, 0);
            ++labelTexts;
        }
    }
    const qint64 elapsed = burst.elapsed();
    QCOMPARE(labelTexts, 6);
    const qint64 mostTexts = 3 + elapsed * 20 / (19 * TStatusBar::ShowIntervalMs);
    QVERIFY2(labelTexts <= mostTexts,
             qPrintable(QStringLiteral("%1 texts of %2 names in %3 ms").arg(labelTexts).arg(given).arg(elapsed)));

    const QString lastName = QStringLiteral("Scanning :f%1.jpg").arg(given - 1);
    QCOMPARE(f.statusText(0), lastName);
    if (jobEnds)
        w.OnJobBeginEnd(false, 0);
    const QString last = jobEnds ? f.statusText(0) : lastName;
    if (jobEnds) {
        QVERIFY2(last.startsWith(QStringLiteral("Device : ")), qPrintable(last));
        QCOMPARE(PanelLabelText(w, 0), last);
    }
    QTRY_COMPARE_WITH_TIMEOUT(PanelLabelText(w, 0), last, 2000);
    // Once the pacing has run out, nothing can change the label any more.
    QTRY_VERIFY_WITH_TIMEOUT(!pacing->isActive(), 5000);
    QCOMPARE(PanelLabelText(w, 0), last);
    QCOMPARE(f.statusText(0), last);
}

// The window as it starts with a phone whose storage folder holds folders and files:
// the storage folder is read once (one find pass, at most one count of its entries,
// nothing below it), without waiting for the queue's timer, and both views are filled.
// Whatever the start left queued is run before the reads are counted.
void TstMainWin::startReadsStorageFolderOnce()
{
    WindowFixture f;
    // The timer runs, but far too slowly to bring the first listing: it comes without it.
    f.queue().Timer().start(60 * 60 * 1000);
    QVERIFY(writeFile(f.storage("Alpha/inner/deep.txt"), "1"));
    QVERIFY(writeFile(f.storage("Beta/b.txt"), "2"));
    QVERIFY(writeFile(f.storage("one.txt"), "3"));
    QVERIFY(writeFile(f.storage("two.jpg"), "4"));
    const EntryTableGuard restore;
    libraryAsLoaded = DeviceEntries;
    foldersFound.clear();
    foldersCounted.clear();
    DeviceEntries.iFindFirst = RecordFindFirst;
    DeviceEntries.iGetFileInfoEx = RecordFileInfo;

    QVERIFY(f.waitConnected(true));
    QVERIFY(QTest::qWaitFor([&] { return FileListFrm->RowCount() > 0 && !f.eng().Busy; }, 5000));
    f.runQueue();

    auto storageReads = [](const QStringList &paths) {
        QStringList reads;
        for (const QString &p : paths)
            if (p.startsWith(QStringLiteral("/Brontal")))
                reads << p;
        return reads;
    };
    QCOMPARE(storageReads(foldersFound), QStringList{QStringLiteral("/Brontal/")});
    QVERIFY2(storageReads(foldersCounted).size() <= 1, qPrintable(foldersCounted.join(' ')));

    QTreeWidgetItem *root = TreeListFrm->RootNode();
    QStringList treeFolders;
    for (int i = 0; i < root->childCount(); ++i)
        treeFolders << root->child(i)->text(0);
    treeFolders.sort();
    QCOMPARE(treeFolders, (QStringList{"Alpha", "Beta"}));
    QStringList rows;
    for (int row = 0; row < FileListFrm->RowCount(); ++row)
        rows << FindDataName(FileListFrm->GetNodeData(row)->FIND_DATA);
    rows.removeAll(QStringLiteral(".."));
    rows.sort();
    QCOMPARE(rows, (QStringList{"Alpha", "Beta", "one.txt", "two.jpg"}));
    QCOMPARE(f.win->PathComb->text(), QStringLiteral("\\"));
    QVERIFY2(f.statusText(0).startsWith(QStringLiteral("Device : ")), qPrintable(f.statusText(0)));
}

void TstMainWin::selectionCommandsAfterJob()
{
    WindowFixture f;
    TMainfrm &w = *f.win;
    QVERIFY(writeFile(f.storage("one.txt"), "1"));
    QVERIFY(f.settle());
    f.selectRows({"one.txt"});
    QCOMPARE(enabledNames(selectionCommands(w), false), QStringList());
    f.visit(RootDir);
    QCOMPARE(enabledNames(selectionCommands(w), true), QStringList());
    QVERIFY(w.CpyToDevBtn->isEnabled());
    QVERIFY(w.MenuCreatefolder->isEnabled());
    QVERIFY(!w.Stopbtn->isEnabled());
    f.selectRows({"one.txt"});
    QCOMPARE(enabledNames(selectionCommands(w), false), QStringList());

    // The popup follows the recorded selection each time it opens.
    FileListFrm->FileListView->clearSelection();
    w.OnFileSelect(true);
    w.LPopupPopup();
    QVERIFY(!w.MenuCopytoPc->isEnabled());
    QVERIFY(!w.MenuDeleteselectedfile->isEnabled());
    QVERIFY(w.MenuCreatefolder->isEnabled());

    // While a job runs, a selection enables nothing.
    w.EnableCommands(false);
    w.OnFileSelect(true);
    QCOMPARE(enabledNames(selectionCommands(w) << w.MenuCreatefolder, true), QStringList());
}

void TstMainWin::namesArePlainText()
{
    WindowFixture f;
    TMainfrm &w = *f.win;
    const QString name = QStringLiteral("<b>bold<i> &amp; <u>x");
    QVERIFY(writeFile(f.storage(name + "/x.txt"), "x"));
    QVERIFY(f.settle());
    f.visit(RootDir + name + "\\");
    QCOMPARE(w.PathComb->text(), "\\" + name + "\\");
    QCOMPARE(w.Label2->text(), "Search on : \\" + name + "\\");
    QCOMPARE(w.Label2->textFormat(), Qt::PlainText);
    w.OnScanFile(RootDir + name + "\\x.txt", 0);
    QCOMPARE(f.statusText(0), "Scanning :\\" + name + "\\x.txt");
    for (QLabel *panel : w.StatusBar1->findChildren<QLabel *>())
        QCOMPARE(panel->textFormat(), Qt::PlainText);
    f.visit(RootDir);
    f.selectRows({name});
    QStringList rowsNames;
    for (int row = 0; row < FileListFrm->RowCount(); ++row)
        rowsNames << FindDataName(FileListFrm->GetNodeData(row)->FIND_DATA);
    QVERIFY2(FileListFrm->selected, qPrintable(rowsNames.join("|") + " path " + w.PathComb->text()));
    f.answers = {mrNo};
    QTest::mouseClick(w.DelBtn, Qt::LeftButton);
    QCOMPARE(f.messages.size(), 1);
    QVERIFY(f.messages[0].text.contains(name + "\r"));
}

void TstMainWin::deleteQuestion_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("named");
    QTest::addColumn<bool>("more");
    QTest::newRow("1") << 1 << 1 << false;
    QTest::newRow("11") << 11 << 11 << false;
    QTest::newRow("12") << 12 << 12 << true;
    QTest::newRow("20") << 20 << 12 << true;
}

void TstMainWin::deleteQuestion()
{
    QFETCH(int, count);
    QFETCH(int, named);
    QFETCH(bool, more);
    WindowFixture f;
    TMainfrm &w = *f.win;
    QStringList names;
    for (int i = 0; i < count; ++i) {
        names << QStringLiteral("f%1.txt").arg(i, 2, 10, QLatin1Char('0'));
        QVERIFY(writeFile(f.storage(names.last()), "x"));
    }
    QVERIFY(f.settle());
    f.selectRows(names);

    f.answers = {mrNo};
    QTest::mouseClick(w.DelBtn, Qt::LeftButton);
    QCOMPARE(f.messages.size(), 1);
    QString expected;
    for (int i = 0; i < named; ++i)
        expected += names[i] + "\r";
    if (more)
        expected += ".....\r";
    QVERIFY2(f.messages[0].text.endsWith(expected), qPrintable(f.messages[0].text));
    QVERIFY(f.queue().TaskList().empty());

    f.answers = {mrYes};
    QTest::mouseClick(w.DelBtn, Qt::LeftButton);
    f.runQueue();
    QCOMPARE(f.phone.names(f.storage()), QStringList());
}

void TstMainWin::copyToPcWithoutSelection()
{
    WindowFixture f;
    TMainfrm &w = *f.win;
    QVERIFY(writeFile(f.storage("a.txt"), "a"));
    QVERIFY(QDir().mkpath(f.storage("folder")));
    QVERIFY(f.settle());
    f.pickedFolder = f.phone.base();
    w.ToPcBtnClick();
    QCOMPARE(f.pickerShown, 1);
    QVERIFY(f.queue().TaskList().empty());

    // A selected folder is named by its own name in the delete question.
    f.selectRows({"folder"});
    f.answers = {mrNo};
    QTest::mouseClick(w.DelBtn, Qt::LeftButton);
    QVERIFY(f.messages.value(0).text.endsWith("\rfolder\r") || f.messages.value(0).text.endsWith("folder\r"));
    QVERIFY(!f.messages.value(0).text.contains("folder\\"));
}

// Copy to device queues one upload of the picked items with the picker's folder as
// base; nothing reads the phone or the PC before that upload's turn comes.
void TstMainWin::copyToDevice()
{
    WindowFixture f;
    TMainfrm &w = *f.win;
    QVERIFY(f.settle());
    const QString pc = f.phone.base() + "/pc";
    QVERIFY(writeFile(pc + "/pics/a.jpg", QByteArray(1000, 'a')));
    QVERIFY(writeFile(pc + "/note.txt", "n"));
    QVERIFY(writeFile(pc + "/left.txt", "l"));
    int jobReports = 0;
    const auto report = f.eng().OnJobBeginEnd;
    f.eng().OnJobBeginEnd = [&](bool begins, int64_t size) {
        ++jobReports;
        report(begins, size);
    };
    bool shown = false;
    answerModal<TiOpenDlg>([&](TiOpenDlg *picker) {
        TPTShellList *list = picker->PTShellList1;
        picker->PTShellCombo1->SetSelectedFolderPath(pc);
        shown = QTest::qWaitFor([&] { return list->Items().size() == 3; }, 5000);
        for (const QString &caption : {QStringLiteral("pics"), QStringLiteral("note.txt")})
            list->CurrentView()->selectionModel()->select(list->ItemIndex(caption),
                                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QTest::mouseClick(picker->Button1, Qt::LeftButton);
    });
    QTest::mouseClick(w.CpyToDevBtn, Qt::LeftButton);
    QVERIFY(shown);
    QCOMPARE(jobReports, 0);
    const QStringList uploads = queuedUploads(f.queue());
    QCOMPARE(uploads.size(), 1);
    QStringList files = uploads[0].section('|', 1, 1).split(',');
    files.sort();
    QCOMPARE(QDir::cleanPath(uploads[0].section('|', 0, 0)), pc);
    QCOMPARE(files, (QStringList{pc + "/note.txt", pc + "/pics"}));

    f.runQueue();
    QCOMPARE(readFile(f.storage("pics/a.jpg")), QByteArray(1000, 'a'));
    QCOMPARE(readFile(f.storage("note.txt")), QByteArray("n"));
    QVERIFY(!QFile::exists(f.storage("left.txt")));
    QVERIFY(f.messages.isEmpty());
}

void TstMainWin::newFolder_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<int>("messages");
    QTest::newRow("trimmed") << "  Holiday  " << true << QStringList{"Holiday"} << 0;
    QTest::newRow("slash") << "a/b" << true << QStringList{} << 1;
    QTest::newRow("empty") << "   " << true << QStringList{} << 0;
    QTest::newRow("closed") << "Kept" << false << QStringList{} << 0;
}

void TstMainWin::newFolder()
{
    QFETCH(QString, typed);
    QFETCH(bool, ok);
    QFETCH(QStringList, folders);
    QFETCH(int, messages);
    WindowFixture f;
    TMainfrm &w = *f.win;
    QVERIFY(f.settle());
    QString proposed;
    answerModal<TNewFolderDlg>([&](TNewFolderDlg *dlg) {
        proposed = dlg->Edit1->text();
        dlg->Edit1->setText(typed);
        if (ok)
            QTest::mouseClick(dlg->BitBtn1, Qt::LeftButton);
        else
            dlg->reject();
    });
    QTest::mouseClick(w.NewDirBtn, Qt::LeftButton);
    QCOMPARE(proposed, QStringLiteral("New folder"));
    QCOMPARE(f.messages.size(), messages);
    if (messages)
        QCOMPARE(f.messages[0].text, QStringLiteral("Invalide char \\,/,:,*,?,<,>,|"));
    f.runQueue();
    QStringList made = f.phone.names(f.storage());
    made.removeAll("DoubleClickMe.txt");
    QCOMPARE(made, folders);
}

void TstMainWin::searchPanelWidth_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    QTest::newRow("150 widens") << 150 << 210;
    QTest::newRow("209 stays") << 209 << 209;
    QTest::newRow("300 stays") << 300 << 300;
}

void TstMainWin::searchPanelWidth()
{
    QFETCH(int, before);
    QFETCH(int, after);
    WindowFixture f;
    TMainfrm &w = *f.win;
    QVERIFY(f.settle());
    w.Splitter1->setSizes({before, 600});
    QCOMPARE(w.Panel1->width(), before);
    QTest::mouseClick(w.SearchBtn, Qt::LeftButton);
    QVERIFY(w.SearchBtn->isChecked());
    QVERIFY(w.SearchPnl->isVisible());
    QVERIFY(!TreeListFrm->isVisible());
    QCOMPARE(w.Panel1->width(), after);
    QTest::mouseClick(w.BitBtn5, Qt::LeftButton);
    QVERIFY(!w.SearchBtn->isChecked());
    QVERIFY(!w.SearchPnl->isVisible());
    QVERIFY(TreeListFrm->isVisible());
}

void TstMainWin::searchKeys()
{
    WindowFixture f;
    TMainfrm &w = *f.win;
    QVERIFY(writeFile(f.storage("sub/apple.txt"), "a"));
    QVERIFY(writeFile(f.storage("banana.txt"), "b"));
    QVERIFY(f.settle());
    QTest::mouseClick(w.SearchBtn, Qt::LeftButton);
    const int rows = FileListFrm->RowCount();

    // Blanks only: nothing queued, the list as it was.
    w.Edit1->setText(QStringLiteral("   "));
    QTest::mouseClick(w.Searchbutton, Qt::LeftButton);
    QVERIFY(f.queue().TaskList().empty());
    w.Edit1->clear();
    QVERIFY(f.queue().TaskList().empty());
    QCOMPARE(FileListFrm->RowCount(), rows);

    // A key, then its refinement as the text changes.
    w.Edit1->setText(QStringLiteral(" a "));
    QTest::mouseClick(w.Searchbutton, Qt::LeftButton);
    f.runQueue();
    QCOMPARE(FileListFrm->RowCount(), 2);
    w.Edit1->setText(QStringLiteral("a"));
    QTest::keyClicks(w.Edit1, QStringLiteral("pp"));
    f.runQueue();
    QCOMPARE(FileListFrm->RowCount(), 1);
    QCOMPARE(FindDataName(FileListFrm->GetNodeData(0)->FIND_DATA), QStringLiteral("apple.txt"));
}

void TstMainWin::closeStopsRunningCopy()
{
    qputenv("KESTRIX_RATE", "4000000");
    WindowFixture f;
    qunsetenv("KESTRIX_RATE");
    TMainfrm &w = *f.win;
    QVERIFY(writeFile(f.storage("big.bin"), QByteArray(40 * 1024 * 1024, 'x')));
    QVERIFY(f.settle());
    const QString pc = f.phone.base() + "/pc";
    QVERIFY(QDir().mkpath(pc));
    QTest::mouseClick(w.SearchBtn, Qt::LeftButton);
    f.eng().DownloadTreeToPc({RootDir + "big.bin"}, pc, RootDir, 40 * 1024 * 1024, 7, true);
    bool clicked = false;
    const auto previous = SetPumpHook([&] {
        if (!clicked && w.ProgressBar1->value() > 0) {
            clicked = true;
            QTest::mouseClick(w.BitBtn5, Qt::LeftButton);
        }
    });
    QElapsedTimer timer;
    timer.start();
    f.runQueue();
    SetPumpHook(previous);
    QVERIFY(clicked);
    QVERIFY2(timer.elapsed() < 8000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(filesBelow(pc), QStringList());
    QVERIFY(!w.SearchPnl->isVisible());
}

void TstMainWin::drops_data()
{
    QTest::addColumn<QStringList>("items"); // relative to the PC folder; "http:..." as is
    QTest::addColumn<QStringList>("uploads");
    QTest::addColumn<QStringList>("landed");
    QTest::newRow("one folder") << QStringList{"a/x.txt", "a/y.txt"} << QStringList{"a/|a/x.txt,a/y.txt"}
                                << QStringList{"x.txt", "y.txt"};
    QTest::newRow("two folders") << QStringList{"a/x.txt", "b/c/z.txt", "a/y.txt"}
                                 << QStringList{"a/|a/x.txt,a/y.txt", "b/c/|b/c/z.txt"}
                                 << QStringList{"x.txt", "y.txt", "z.txt"};
    QTest::newRow("a folder first") << QStringList{"b/c", "a/x.txt"} << QStringList{"b/|b/c", "a/|a/x.txt"}
                                    << QStringList{"c/z.txt", "x.txt"};
    QTest::newRow("web only") << QStringList{"https://example.org/x.txt"} << QStringList{} << QStringList{};
    QTest::newRow("nothing") << QStringList{} << QStringList{} << QStringList{};
}

void TstMainWin::drops()
{
    QFETCH(QStringList, items);
    QFETCH(QStringList, uploads);
    QFETCH(QStringList, landed);
    WindowFixture f;
    QVERIFY(f.settle());
    const QString pc = f.phone.base() + "/pc/";
    QVERIFY(writeFile(pc + "a/x.txt", "x"));
    QVERIFY(writeFile(pc + "a/y.txt", "y"));
    QVERIFY(writeFile(pc + "b/c/z.txt", "z"));
    QVERIFY(QDir().mkpath(f.storage("in")));
    f.visit(RootDir + "in\\");

    QList<QUrl> urls;
    for (const QString &item : items)
        urls << (item.startsWith("http") ? QUrl(item) : QUrl::fromLocalFile(pc + item));
    dropUrls(f.win.get(), urls);
    QStringList expected;
    for (const QString &upload : uploads) {
        const QStringList parts = upload.split('|');
        QStringList files;
        for (const QString &file : parts[1].split(','))
            files << pc + file;
        expected << pc + parts[0] + "|" + files.join(",") + "|" + RootDir + "in\\";
    }
    QCOMPARE(queuedUploads(f.queue()), expected);
    f.runQueue();
    QCOMPARE(filesBelow(f.storage("in")), landed);
}

// A desktop drop onto the views or the toolbar reaches the window, as a drop anywhere on it does.
void TstMainWin::dropOntoChildren_data()
{
    QTest::addColumn<QString>("target");
    QTest::newRow("list rows") << "list";
    QTest::newRow("folder tree") << "tree";
    QTest::newRow("toolbar") << "toolbar";
}

void TstMainWin::dropOntoChildren()
{
    QFETCH(QString, target);
    WindowFixture f;
    QVERIFY(f.settle());
    const QString pc = f.phone.base() + "/pc/";
    QVERIFY(writeFile(pc + "one/a.txt", "a"));
    QVERIFY(writeFile(pc + "two/b.txt", "b"));
    QWidget *widget = target == "list" ? FileListFrm->FileListView->viewport()
                      : target == "tree" ? TreeListFrm->TreeView->viewport()
                                         : static_cast<QWidget *>(f.win->ToolBar1);
    dropUrls(widget, {QUrl::fromLocalFile(pc + "one/a.txt"), QUrl::fromLocalFile(pc + "two/b.txt")});
    QCOMPARE(queuedUploads(f.queue()).size(), 2);
    f.runQueue();
    QCOMPARE(readFile(f.storage("a.txt")), QByteArray("a"));
    QCOMPARE(readFile(f.storage("b.txt")), QByteArray("b"));
    QVERIFY(!QFile::exists(f.storage("two")));
}

// The window closes while an upload runs: the close asks nothing of its own (the one
// message is the job's overwrite question) and does not stop the job; the window
// stays, says that it will close, and closes once the job has ended. A transfer cut
// short by the user leaves the old target whole and no partial file; once the window
// is gone the engine goes with it.
void TstMainWin::closeDuringCopy_data()
{
    QTest::addColumn<bool>("cutShort");
    QTest::newRow("runs to its end") << false;
    QTest::newRow("cut short") << true;
}

void TstMainWin::closeDuringCopy()
{
    QFETCH(bool, cutShort);
    qputenv("KESTRIX_RATE", "8000000");
    WindowFixture f;
    qunsetenv("KESTRIX_RATE");
    QVERIFY(f.settle());
    const QString pc = f.phone.base() + "/pc/";
    const QByteArray content(24 * 1024 * 1024, 'b');
    QVERIFY(writeFile(pc + "big.bin", content));
    QVERIFY(writeFile(f.storage("big.bin"), "old"));
    f.answers = {mrYes};
    f.eng().UpLoadFile(pc, {pc + "big.bin"}, 7, true);
    bool closed = false;
    bool shownAfterClose = true;
    int percentAfterClose = 0;
    SetPumpHook([&] {
        if (!closed && f.win->ProgressBar1->value() > 0) {
            closed = true;
            f.win->close();
            if (cutShort)
                f.eng().StopProcess();
        } else if (closed) {
            shownAfterClose = shownAfterClose && f.win->isVisible();
            percentAfterClose = qMax(percentAfterClose, f.win->ProgressBar1->value());
        }
    });
    f.runQueue();
    SetPumpHook(nullptr);
    QVERIFY(closed);
    QVERIFY(shownAfterClose);
    QVERIFY(f.win->ClosesWhenJobsEnd());
    QVERIFY(f.win->windowTitle().contains(QStringLiteral("closes when the job has ended")));
    QTRY_VERIFY(!f.win->isVisible());
    QCOMPARE(f.messages.size(), 1); // the overwrite question only
    QCOMPARE(readFile(f.storage("big.bin")) == content, !cutShort);
    if (cutShort)
        QCOMPARE(readFile(f.storage("big.bin")), QByteArray("old"));
    else
        QVERIFY(percentAfterClose > 50);
    QCOMPARE(filesBelow(f.storage()), (QStringList{"DoubleClickMe.txt", "big.bin"}));

    f.win.reset();
    QVERIFY(!DevEngine);
    QVERIFY(!FileListFrm);
    QVERIFY(!TreeListFrm);
    // The phone leaving now reaches neither the freed window nor its engine.
    const uint64_t handled = LibConnectionChangesHandled();
    QVERIFY(QDir(f.phone.root()).removeRecursively());
    QTRY_VERIFY_WITH_TIMEOUT(LibConnectionChangesHandled() > handled, 5000);
}

// Closed while a copy of many files runs, the window still asks about the file that
// is there already, and every file is copied; it closes after that.
void TstMainWin::closeKeepsTheQuestionsOfTheJob()
{
    qputenv("KESTRIX_RATE", "4000000");
    WindowFixture f;
    qunsetenv("KESTRIX_RATE");
    QVERIFY(f.settle());
    const QString pc = f.phone.base() + "/pc/";
    QStringList files, expected{"DoubleClickMe.txt"};
    for (int i = 0; i < 31; ++i) {
        const QString name = QStringLiteral("f%1.bin").arg(i, 2, 10, QLatin1Char('0'));
        QVERIFY(writeFile(pc + name, QByteArray(64 * 1024, char('a' + i % 26))));
        files << pc + name;
        expected << name;
    }
    QVERIFY(writeFile(f.storage("f20.bin"), "old"));
    // The question must be where the user can answer it: on the window, still shown.
    QList<bool> shownAtQuestion;
    const TMessageBoxFunc scripted = SetMessageBoxFunc([&](const TMessageRequest &request) {
        f.messages << request;
        shownAtQuestion << f.win->isVisible();
        return shownAtQuestion.last() ? int(mrYes) : int(mrCancel);
    });
    f.eng().UpLoadFile(pc, files, 7, true);
    int questionsBeforeClose = -1;
    SetPumpHook([&] {
        if (questionsBeforeClose < 0 && f.win->ProgressBar1->value() > 0) {
            questionsBeforeClose = int(f.messages.size());
            f.win->close();
        }
    });
    f.runQueue();
    SetPumpHook(nullptr);
    SetMessageBoxFunc(scripted);
    QCOMPARE(questionsBeforeClose, 0);
    QCOMPARE(shownAtQuestion, QList<bool>{true});
    QCOMPARE(f.messages.size(), 1);
    QVERIFY(f.messages[0].text.contains(QStringLiteral("f20.bin")));
    QCOMPARE(filesBelow(f.storage()), expected);
    QCOMPARE(readFile(f.storage("f20.bin")), QByteArray(64 * 1024, char('a' + 20)));
    QTRY_VERIFY(!f.win->isVisible());
}

// A file opened on the PC waits for its application; closing the window ends that
// wait and the job. The changed copy is offered once: uploaded, discarded, or kept
// on the PC (and where it is said), as the user answers.
void TstMainWin::closeEndsWaitForOpenedFile_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<QByteArray>("deviceAfter");
    QTest::addColumn<bool>("kept");
    QTest::newRow("upload now") << int(mrYes) << QByteArray("hold edit\nedited\n") << false;
    QTest::newRow("discard") << int(mrNo) << QByteArray("hold edit\n") << false;
    QTest::newRow("keep the copy") << int(mrCancel) << QByteArray("hold edit\n") << true;
}

// The window closes while the document's application still runs with a saved edit:
// the close asks once what becomes of it and ends the wait at once; the window goes
// once the jobs queued behind it have ended.
void TstMainWin::closeEndsWaitForOpenedFile()
{
    QFETCH(int, answer);
    QFETCH(QByteArray, deviceAfter);
    QFETCH(bool, kept);
    WindowFixture f;
    QVERIFY(writeFile(f.storage("doc.brtest"), "hold edit\n"));
    QVERIFY(f.settle());
    const QString devPath = RootDir + "doc.brtest";
    const QString local = LocalCopyOf(devPath);
    f.answers = {answer, mrYes}; // then: replace the device's file
    bool closed = false;
    SetPumpHook([&] {
        if (!closed && !desk->launches().isEmpty()) {
            closed = true;
            QTimer::singleShot(200, f.win.get(), [&] { f.win->close(); });
        }
    });
    QElapsedTimer timer;
    timer.start();
    QVERIFY(f.eng().ExeRemoteFile(devPath, 10));
    QVERIFY(closed);
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(!f.eng().Busy);
    // The window waited for the open job that ran when it was closed, and waits for the
    // jobs queued behind it (the listing after an upload); it goes once they have ended.
    f.runQueue();
    QTRY_VERIFY(!f.win->isVisible());
    QVERIFY(!f.messages.isEmpty());
    QCOMPARE(f.messages.first().text,
             "These opened files have changed and the device does not have the changes:\r" + devPath +
                 "\rUpload them to the device now?"
                 "\rYes: upload now. No: discard the changes. Cancel: keep the copies on the PC.");
    QCOMPARE(f.messages.size(), answer == mrNo ? 1 : 2); // the upload's overwrite prompt, or where the copy stays
    if (kept)
        QVERIFY(f.messages.last().text.contains(local));
    QCOMPARE(readFile(f.storage("doc.brtest")), deviceAfter);
    QCOMPARE(readFile(local), kept ? QByteArray("hold edit\nedited\n") : QByteArray("<missing>"));
    QCOMPARE(QFileInfo::exists(GetTempWorkDir()), kept);
}

// Panel 0 says how the job ended: completed, stopped, cancelled at a question, or
// failed with the count of files; while a job waits at its first question it says
// nothing of how the job before it ended.
void TstMainWin::jobOutcome_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("an upload that completed") << "complete" << "Completed";
    QTest::newRow("an upload stopped halfway") << "stop" << "Stopped";
    QTest::newRow("a download with folders in the way") << "fail" << "Failed: 2 files not copied";
    QTest::newRow("an upload cancelled at the overwrite question") << "cancel upload" << "Cancelled";
    QTest::newRow("a download cancelled at its one file's question") << "cancel download" << "Cancelled";
}

void TstMainWin::jobOutcome()
{
    QFETCH(QString, job);
    QFETCH(QString, outcome);
    if (job == "stop")
        qputenv("KESTRIX_RATE", "4000000");
    WindowFixture f;
    qunsetenv("KESTRIX_RATE");
    TMainfrm &w = *f.win;
    const QString pc = f.phone.base() + "/pc/";
    if (job == "fail") {
        QVERIFY(writeFile(f.storage("small.txt"), "s"));
        QVERIFY(writeFile(f.storage("big1.bin"), "b"));
        QVERIFY(writeFile(f.storage("big2.bin"), "c"));
        QVERIFY(QDir().mkpath(pc + "big1.bin"));
        QVERIFY(QDir().mkpath(pc + "big2.bin"));
        QVERIFY(f.settle());
        f.eng().DownloadTreeToPc({RootDir + "small.txt", RootDir + "big1.bin", RootDir + "big2.bin"}, pc, RootDir, 3,
                                 7, true);
    } else if (job == "cancel download") {
        QVERIFY(writeFile(f.storage("small.txt"), "s"));
        QVERIFY(writeFile(pc + "small.txt", "old"));
        QVERIFY(f.settle());
        f.eng().DownloadTreeToPc({RootDir + "small.txt"}, pc, RootDir, 1, 7, true);
    } else {
        if (job == "cancel upload")
            QVERIFY(writeFile(f.storage("small.txt"), "old"));
        QVERIFY(f.settle());
        QVERIFY(writeFile(pc + "small.txt", "s"));
        const int bigSize = job == "stop" ? 20 * 1024 * 1024 : 1000;
        QVERIFY(writeFile(pc + "big1.bin", QByteArray(bigSize, 'b')));
        QVERIFY(writeFile(pc + "big2.bin", QByteArray(bigSize, 'c')));
        f.eng().UpLoadFile(pc, {pc + "small.txt", pc + "big1.bin", pc + "big2.bin"}, 7, true);
    }
    QVERIFY2(f.statusText(0).endsWith(QStringLiteral("Completed")), qPrintable(f.statusText(0)));
    QStringList statusAtQuestions;
    const TMessageBoxFunc scripted = SetMessageBoxFunc([&](const TMessageRequest &request) {
        f.messages << request;
        statusAtQuestions << PanelLabelText(w, 0);
        return request.buttons & mbCancel ? int(mrCancel) : request.defaultResult;
    });
    const auto restoreMessages = qScopeGuard([&] { SetMessageBoxFunc(scripted); });
    bool stopped = false;
    SetPumpHook([&] {
        if (job == "stop" && !stopped && w.ProgressBar1->value() > 0) {
            stopped = true;
            QTest::mouseClick(w.Stopbtn, Qt::LeftButton);
        }
    });
    f.runQueue();
    SetPumpHook(nullptr);
    QVERIFY2(f.statusText(0).startsWith(QStringLiteral("Device : ")), qPrintable(f.statusText(0)));
    QVERIFY2(f.statusText(0).endsWith(QStringLiteral(" GB free.         ") + outcome), qPrintable(f.statusText(0)));
    if (job == "fail") {
        QCOMPARE(readFile(pc + "small.txt"), QByteArray("s"));
        QCOMPARE(f.messages.size(), 1);
    } else if (job.startsWith("cancel")) {
        const bool upload = job == "cancel upload";
        QCOMPARE(f.messages.size(), 1);
        QVERIFY2(f.messages[0].text.startsWith("Overwrite File:") &&
                     f.messages[0].text.endsWith(upload ? RootDir + "small.txt" : "/pc/small.txt"),
                 qPrintable(f.messages[0].text));
        QVERIFY2(!statusAtQuestions[0].contains(QStringLiteral("Completed")), qPrintable(statusAtQuestions[0]));
        QCOMPARE(readFile(upload ? f.storage("small.txt") : pc + "small.txt"), QByteArray("old"));
        QVERIFY(!QFile::exists(f.storage("big1.bin")));
        QVERIFY(!QFile::exists(f.storage("big2.bin")));
    } else {
        QCOMPARE(readFile(f.storage("small.txt")), QByteArray("s"));
        QCOMPARE(QFile::exists(f.storage("big2.bin")), job == "complete");
    }
    // The listing that followed the upload has shown its outcome; the next one is a job
    // of its own again. A download is followed by no listing: the next one shows its outcome.
    if (job == "fail" || job == "cancel download")
        return;
    f.visit(RootDir);
    QVERIFY2(f.statusText(0).endsWith(QStringLiteral(" GB free.         Completed")), qPrintable(f.statusText(0)));
}

// A key typed while the search still scans refines the whole scan, not the part seen so far.
void TstMainWin::keyTypedWhileTheSearchScans()
{
    WindowFixture f;
    TMainfrm &w = *f.win;
    for (int d = 0; d < 20; ++d)
        for (int i = 0; i < 10; ++i)
            QVERIFY(writeFile(f.storage(QStringLiteral("t/d%1/n%2.txt").arg(d).arg(i)), "x"));
    QVERIFY(writeFile(f.storage("t/d13/report.txt"), "report"));
    QVERIFY(f.settle());
    f.visit(RootDir + "t\\");
    QTest::mouseClick(w.SearchBtn, Qt::LeftButton);
    w.Edit1->setText(QStringLiteral("n"));
    QTest::mouseClick(w.Searchbutton, Qt::LeftButton);
    bool typed = false;
    SetPumpHook([&] {
        if (!typed && f.eng().Busy && f.eng().SearchList.size() >= 3) {
            typed = true;
            w.Edit1->setText(QStringLiteral("report"));
        }
    });
    f.runQueue();
    SetPumpHook(nullptr);
    QVERIFY(typed);
    QStringList rows;
    for (int row = 0; row < FileListFrm->RowCount(); ++row)
        rows << FindDataName(FileListFrm->GetNodeData(row)->FIND_DATA);
    QCOMPARE(rows, QStringList{"report.txt"});
    QVERIFY(f.statusText(0).endsWith(QStringLiteral("Completed")));
}

// Closing the search panel shows the folder again, and the tree highlights it.
void TstMainWin::closingTheSearchPanelShowsTheFolder()
{
    WindowFixture f;
    TMainfrm &w = *f.win;
    QVERIFY(writeFile(f.storage("docs/a.txt"), "a"));
    QVERIFY(writeFile(f.storage("docs/sub/b.txt"), "b"));
    QVERIFY(f.settle());
    f.visit(RootDir + "docs\\");
    auto rowNames = [] {
        QStringList names;
        for (int row = 0; row < FileListFrm->RowCount(); ++row)
            names << FindDataName(FileListFrm->GetNodeData(row)->FIND_DATA);
        return names;
    };
    const QStringList folder = rowNames();
    QCOMPARE(folder, (QStringList{"..", "sub", "a.txt"}));
    QTest::mouseClick(w.SearchBtn, Qt::LeftButton);
    w.Edit1->setText(QStringLiteral("b.txt"));
    QTest::mouseClick(w.Searchbutton, Qt::LeftButton);
    f.runQueue();
    QCOMPARE(rowNames(), QStringList{"b.txt"});

    QTest::mouseClick(w.BitBtn5, Qt::LeftButton);
    f.runQueue();
    QCOMPARE(rowNames(), folder);
    QCOMPARE(w.PathComb->text(), QStringLiteral("\\docs\\"));
    const QList<QTreeWidgetItem *> highlighted = TreeListFrm->TreeView->selectedItems();
    QCOMPARE(highlighted.size(), 1);
    QCOMPARE(highlighted.first()->text(0), QStringLiteral("docs"));
}

// A copy to the phone or a delete changes what the phone holds: the search's
// results go, from the list too, and the panel says that the search must be run
// again; a copy to the PC changes nothing there, and typing refines on.
void TstMainWin::jobsThatChangeThePhoneDropTheResults_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<bool>("dropped");
    QTest::newRow("copy to the phone") << "upload" << true;
    QTest::newRow("delete") << "delete" << true;
    QTest::newRow("copy to the PC") << "download" << false;
}

void TstMainWin::jobsThatChangeThePhoneDropTheResults()
{
    QFETCH(QString, job);
    QFETCH(bool, dropped);
    WindowFixture f;
    TMainfrm &w = *f.win;
    QVERIFY(writeFile(f.storage("s/q1.txt"), "1"));
    QVERIFY(writeFile(f.storage("s/deep/q2.txt"), "2"));
    QVERIFY(writeFile(f.storage("s/other.txt"), "o"));
    const QString pc = f.phone.base() + "/pc";
    QVERIFY(writeFile(pc + "/new.txt", "n"));
    QVERIFY(f.settle());
    f.visit(RootDir + "s\\");
    auto rowNames = [] {
        QStringList names;
        for (int row = 0; row < FileListFrm->RowCount(); ++row)
            names << FindDataName(FileListFrm->GetNodeData(row)->FIND_DATA);
        return names;
    };
    QTest::mouseClick(w.SearchBtn, Qt::LeftButton);
    w.Edit1->setText(QStringLiteral("q"));
    QTest::mouseClick(w.Searchbutton, Qt::LeftButton);
    f.runQueue();
    QCOMPARE(rowNames(), (QStringList{"q1.txt", "q2.txt"}));
    QCOMPARE(w.SearchNote->text(), QString());

    f.selectRows({"q1.txt"});
    if (job == "upload") {
        f.eng().UpLoadFile(pc + "/", {pc + "/new.txt"}, 7, true);
    } else if (job == "delete") {
        f.answers = {mrYes};
        QTest::mouseClick(w.DelBtn, Qt::LeftButton);
        QCOMPARE(f.messages.size(), 1); // the question
        f.messages.clear();
    } else {
        f.pickedFolder = pc;
        QTest::mouseClick(w.ToPcBtn, Qt::LeftButton);
    }
    f.runQueue();
    QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.value(0).text));
    if (dropped) {
        // The changed folder is shown again, not the results.
        const QStringList shown = rowNames();
        QCOMPARE(shown.value(0), QStringLiteral(".."));
        QVERIFY2(w.SearchNote->text().contains("search again"), qPrintable(w.SearchNote->text()));
        QVERIFY(w.SearchNote->isVisible());
        // Typing finds nothing to refine: the note stays until the next search.
        w.Edit1->setText(QStringLiteral("q2"));
        f.runQueue();
        QCOMPARE(rowNames(), shown);
        QVERIFY(w.SearchNote->text().contains("search again"));
        QTest::mouseClick(w.Searchbutton, Qt::LeftButton);
        f.runQueue();
        QCOMPARE(rowNames(), QStringList{"q2.txt"});
        QCOMPARE(w.SearchNote->text(), QString());
    } else {
        QCOMPARE(rowNames(), (QStringList{"q1.txt", "q2.txt"}));
        QCOMPARE(w.SearchNote->text(), QString());
        w.Edit1->setText(QStringLiteral("q2"));
        f.runQueue();
        QCOMPARE(rowNames(), QStringList{"q2.txt"});
    }
}

// Every selected entry but "." and ".." is acted on, whatever its name begins with;
// a folder whose name begins with "." shows in the list as in the tree.
void TstMainWin::dotEntriesAreActedOn()
{
    WindowFixture f;
    TMainfrm &w = *f.win;
    QVERIFY(writeFile(f.storage("d/.dotfile"), "dot"));
    QVERIFY(writeFile(f.storage("d/..twodots/x.txt"), "x"));
    QVERIFY(QDir().mkpath(f.storage("d/.config")));
    QVERIFY(writeFile(f.storage("d/plain.txt"), "p"));
    QVERIFY(f.settle());
    f.visit(RootDir + "d\\");
    QStringList rows;
    for (int row = 0; row < FileListFrm->RowCount(); ++row)
        rows << FindDataName(FileListFrm->GetNodeData(row)->FIND_DATA);
    QCOMPARE(rows, (QStringList{"..", "..twodots", ".config", ".dotfile", "plain.txt"}));
    QTreeWidgetItem *node = FindNodeByPath(RootDir + "d\\", TreeListFrm->TreeView);
    QVERIFY(node);
    QStringList children;
    for (int i = 0; i < node->childCount(); ++i)
        children << node->child(i)->text(0);
    children.sort();
    QCOMPARE(children, (QStringList{"..twodots", ".config"}));

    f.selectRows({"..", ".dotfile", "..twodots"});
    QVERIFY(w.ToPcBtn->isEnabled());
    const QString pc = f.phone.base() + "/pc";
    QVERIFY(QDir().mkpath(pc));
    f.pickedFolder = pc;
    QTest::mouseClick(w.ToPcBtn, Qt::LeftButton);
    f.runQueue();
    QCOMPARE(filesBelow(pc), (QStringList{"..twodots/x.txt", ".dotfile"}));
    QVERIFY(f.messages.isEmpty());
}

// One folder, one text in the path box, whatever way it was reached; only the leading
// storage folder is left out of what the window shows.
void TstMainWin::pathTexts_data()
{
    QTest::addColumn<QString>("visited"); // below the storage folder
    QTest::addColumn<QString>("shown");
    QTest::newRow("a tree visit, no trailing backslash") << "Photos" << "\\Photos\\";
    QTest::newRow("a reload, with it") << "Photos\\" << "\\Photos\\";
    QTest::newRow("the storage folder without it, as a drop onto .. gives it") << "" << "\\";
    QTest::newRow("a folder named as the storage folder") << "a\\Brontal\\" << "\\a\\Brontal\\";
}

void TstMainWin::pathTexts()
{
    QFETCH(QString, visited);
    QFETCH(QString, shown);
    WindowFixture f;
    TMainfrm &w = *f.win;
    QVERIFY(writeFile(f.storage("Photos/p.jpg"), "p"));
    QVERIFY(writeFile(f.storage("a/Brontal/b.txt"), "b"));
    QVERIFY(f.settle());
    f.visit(visited.isEmpty() ? ExcludeBackslash(RootDir) : RootDir + visited);
    QCOMPARE(w.PathComb->text(), shown);
    QCOMPARE(w.Label2->text(), QStringLiteral("Search on : ") + shown);
    w.OnScanFile(RootDir + visited + "x.txt", 0);
    QCOMPARE(f.statusText(0), QStringLiteral("Scanning :\\") + visited + "x.txt");
}

// After a search or a refinement, panel 1 holds the total size of the results.
void TstMainWin::searchTotalInPanel1()
{
    WindowFixture f;
    TMainfrm &w = *f.win;
    int64_t total = 0;
    for (int i = 0; i < 12; ++i) {
        QVERIFY(writeFile(f.storage(QStringLiteral("s/q%1.dat").arg(i, 2, 10, QLatin1Char('0'))), QByteArray(1000 + i, 'q')));
        total += 1000 + i;
    }
    QVERIFY(writeFile(f.storage("s/qbig.dat"), QByteArray(3 * 1024 * 1024, 'b')));
    total += 3 * 1024 * 1024;
    for (int i = 0; i < 15; ++i)
        QVERIFY(writeFile(f.storage(QStringLiteral("s/other%1.txt").arg(i)), QByteArray(700, 'o')));
    QVERIFY(f.settle());
    QTest::mouseClick(w.SearchBtn, Qt::LeftButton);
    w.Edit1->setText(QStringLiteral("q"));
    QTest::mouseClick(w.Searchbutton, Qt::LeftButton);
    f.runQueue();
    QCOMPARE(FileListFrm->RowCount(), 13);
    QCOMPARE(f.statusText(1), FormatSize(total));

    w.Edit1->setText(QStringLiteral("qbig"));
    f.runQueue();
    QCOMPARE(f.statusText(1), FormatSize(3 * 1024 * 1024));
    w.Edit1->setText(QStringLiteral("nothing like it"));
    f.runQueue();
    QCOMPARE(FileListFrm->RowCount(), 0);
    QCOMPARE(f.statusText(1), QString());
}

// Emptying the name while renaming leaves the entry as it is, without a message.
void TstMainWin::emptiedNameLeavesTheEntry()
{
    WindowFixture f;
    QVERIFY(writeFile(f.storage("a.txt"), "a"));
    QVERIFY(f.settle());
    int row = -1;
    for (int r = 0; r < FileListFrm->RowCount(); ++r)
        if (FindDataName(FileListFrm->GetNodeData(r)->FIND_DATA) == QStringLiteral("a.txt"))
            row = r;
    QVERIFY(row >= 0);
    QString typed;
    FileListFrm->FileListViewEdited(row, typed);
    QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.value(0).text));
    QCOMPARE(FindDataName(FileListFrm->GetNodeData(row)->FIND_DATA), QStringLiteral("a.txt"));
    QCOMPARE(readFile(f.storage("a.txt")), QByteArray("a"));
}

QTEST_MAIN(TstMainWin)
#include "tst_mainwin.moc"
