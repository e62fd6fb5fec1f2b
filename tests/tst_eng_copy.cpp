// Uploads, downloads, the overwrite loop and progress, against the stand-in
// library on temporary folders, with scripted prompts.
#include "device/DeviceLib.h"
#include "support/EngineHarness.h"
#include "support/EntryTableGuard.h"
#include "support/TestLog.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTest>

#include <limits>
#include <stdexcept>

namespace {
const QString Storage = QStringLiteral("\\Brontal\\");

// Produces size pseudo-random bytes that are the same on every run for a given size, so a failed
// comparison repeats identically.
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Seeding with the size is what makes the content reproducible; two calls with equal sizes
    // return equal arrays.
    QRandomGenerator gen(size);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(gen.generate() & 0xFF);
    return bytes;
}

// Creates any missing parent folders first. QVERIFY returns only from this helper on failure, so
// the calling test goes on and fails at its own later comparison.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
}

// Every path below root, relative to it, sorted.
QStringList treeOf(const QString &root)
{
    QStringList paths;
    // Hidden and System are included so dot files and special entries also count; Subdirectories
    // makes the walk recursive, and paths are made relative so the expected lists do not depend on
    // where the scratch folder lies.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << QDir(root).relativeFilePath(it.next());
    // QDirIterator gives no defined order, so the list is sorted before it is compared.
    paths.sort();
    return paths;
}

// Records the overwrite flag of every file transfer (folder paths left out) and
// passes the call on to the real library.
KxPutFile realPutFile = nullptr;
// Saved by overwriteAnswers before it redirects the entry table, so the recorders can forward each
// call.
KxGetFile realGetFile = nullptr;
// Entries look like "f2:1" (target name, overwrite flag) in call order; overwriteAnswers clears it
// before each run.
QStringList transferFlags;

// Returns the text after the last '/', e.g. "/Brontal/side/f2" gives "f2"; a path ending in '/'
// gives an empty string, which is how folder transfers are left out of the record.
QString lastName(const char *path)
{
    return QString::fromUtf8(path).section(QLatin1Char('/'), -1);
}

int32_t recordingPutFile(const char *pc, const char *dev, int32_t overwrite)
{
    // An empty last name means a folder target, which the recorder skips but still forwards.
    if (!lastName(dev).isEmpty())
        transferFlags << lastName(dev) + ":" + QString::number(overwrite);
    return realPutFile(pc, dev, overwrite);
}

int32_t recordingGetFile(const char *dev, const char *pc, int32_t overwrite, void *work)
{
    if (!lastName(pc).isEmpty())
        transferFlags << lastName(pc) + ":" + QString::number(overwrite);
    return realGetFile(dev, pc, overwrite, work);
}

// A library that takes whatever it is given, and makes every folder asked for.
QStringList putFileTargets;
// Records each device target exactly as the engine passes it (slash form) and reports success, so
// every entry that reaches the library shows in putFileTargets.
int32_t acceptingPutFile(const char *, const char *dev, int32_t)
{
    putFileTargets << QString::fromUtf8(dev);
    return 0;
}
// Answers nonzero for every folder, so CopyFiles is never held up by folder creation.
uint8_t acceptingMakeDir(const char *)
{
    return 1;
}

// A library that hands out whatever it is asked for: it writes the PC target it
// is given, wherever that is.
QStringList getFileTargets;
// Writes "payload" wherever it is told; any path the engine hands it outside the chosen folder
// would therefore appear both in getFileTargets and on disk, where treeOf finds it.
int32_t writeAnywhereGetFile(const char *, const char *pc, int32_t, void *)
{
    getFileTargets << QString::fromUtf8(pc);
    QFile f(QString::fromUtf8(pc));
    // A target that cannot be opened (e.g. a missing parent folder) is reported to the engine as a
    // failed transfer with -1.
    if (!f.open(QIODevice::WriteOnly))
        return -1;
    f.write("payload");
    return 0;
}
} // namespace

// Each slot builds its own EngineHarness; the only state shared between slots is the file-scope
// recording lists and saved entries above.
class TestEngineCopy : public QObject {
    Q_OBJECT

private slots:
    // Uploads a folder holding a 1536 KiB picture and an empty subfolder into CurPath, then
    // downloads it back to a fresh PC folder and checks both trees, the job reports and the last
    // progress line.
    void uploadExampleAndDownloadBack()
    {
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        const QString data = h.scratchDir() + "/x/data";
        const QByteArray picture = randomBytes(1536 * 1024);
        writeFile(data + "/pics/a.jpg", picture);
        QVERIFY(QDir().mkpath(data + "/pics/empty"));
        h.eng().CurPath = "\\m\\s\\";
        h.eng().SearchList.Add(WIN32_FIND_DATA{}, "\\m\\");

        h.eng().UpLoadFile(data, {data + "/pics"}, 7, false);

        QVERIFY(QFileInfo(h.pcPathOf("\\m\\s\\pics")).isDir());
        QVERIFY(QFileInfo(h.pcPathOf("\\m\\s\\pics\\empty")).isDir());
        QCOMPARE(readFile(h.pcPathOf("\\m\\s\\pics\\a.jpg")), picture);
        QCOMPARE(treeOf(h.pcPathOf("\\m\\s")), QStringList({"pics", "pics/a.jpg", "pics/empty"}));
        const QString size = QString::number(picture.size());
        // An upload reports begin twice (size 0, then the measured total), end with 0, then a
        // folder change for CurPath with its flag 1.
        QCOMPARE(framesOf(h.log()), QStringList({"job:1:0", "job:1:" + size, "job:0:0", "dirchange:\\m\\s\\:1"}));
        const QStringList upProgress = linesStartingWith(h.log(), "process:");
        QVERIFY(!upProgress.isEmpty());
        // 1536 * 1024 = 1,572,864 bytes, shown as "1.50 MB" on both sides of the backslash at 100
        // percent.
        QCOMPARE(upProgress.last(), "process:/m/s/pics/a.jpg:100:1.50 MB\\1.50 MB");
        QVERIFY(h.eng().SearchList.empty());
        QVERIFY(!h.eng().Busy);

        h.log().clear();
        const QString out = h.scratchDir() + "/back";
        h.eng().SearchList.Add(WIN32_FIND_DATA{}, "\\m\\");
        h.eng().DownloadTreeToPc({"\\m\\s\\pics\\"}, out, "\\m\\s\\", 0, 7, false);

        QCOMPARE(readFile(out + "/pics/a.jpg"), picture);
        QCOMPARE(treeOf(out), QStringList({"pics", "pics/a.jpg", "pics/empty"}));
        // Unlike the upload, the download's end report carries the transferred size, and no
        // folder-change report follows.
        QCOMPARE(framesOf(h.log()), QStringList({"job:1:0", "job:1:" + size, "job:0:" + size}));
        QCOMPARE(linesStartingWith(h.log(), "process:").last(), "process:/m/s/pics/a.jpg:100:1.50 MB\\1.50 MB");
        // A download changes nothing on the phone: the search results stay.
        QCOMPARE(h.eng().SearchList.size(), size_t(1));
        // The selected folder stands before and after its content: pics, a.jpg, empty, pics.
        QCOMPARE(h.eng().AlFileCount, 4);
    }

    // With nothing selected the job is still framed: two begin reports, an end report and a folder
    // change for the connected storage root with flag 0.
    void emptyUploadStillFramesTheJob()
    {
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        h.eng().UpLoadFile(h.scratchDir(), {}, 7, false);
        QCOMPARE(framesOf(h.log()), QStringList({"job:1:0", "job:1:0", "job:0:0", "dirchange:" + Storage + ":0"}));
    }

    // Checks whether a queued upload goes to the folder named at queueing time or, when none is
    // named, to the folder current when the queue runs.
    void queuedUploadDestination_data()
    {
        QTest::addColumn<QString>("destDir");
        QTest::addColumn<QString>("landsIn");
        QTest::newRow("none: the folder current when the task runs") << "" << "\\Brontal\\later\\";
        QTest::newRow("given: the folder the caller named") << "\\Brontal\\origin\\" << "\\Brontal\\origin\\";
    }
    void queuedUploadDestination()
    {
        QFETCH(QString, destDir);
        QFETCH(QString, landsIn);
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        writeFile(h.scratchDir() + "/up/n.txt", "note");
        h.makeDeviceDir("\\Brontal\\origin");
        h.makeDeviceDir("\\Brontal\\later");
        h.eng().CurPath = "\\Brontal\\origin\\";
        // The true argument queues the upload instead of running it; CurPath is changed before
        // runQueue so the two rows land in different folders.
        h.eng().UpLoadFile(h.scratchDir() + "/up", {h.scratchDir() + "/up/n.txt"}, 7, true, destDir);
        h.eng().CurPath = "\\Brontal\\later\\";
        h.runQueue();
        QCOMPARE(readFile(h.pcPathOf(landsIn + "n.txt")), QByteArray("note"));
        // For landsIn "\Brontal\later\", mid(9) gives "later\", turned into "later/" and joined to
        // "later/n.txt"; DoubleClickMe.txt is part of the simulated storage that every row
        // expects.
        QStringList expected{"DoubleClickMe.txt", "later", "origin", BackslashToSlash(landsIn.mid(9)) + "n.txt"};
        expected.sort();
        QCOMPARE(treeOf(h.pcPathOf("\\Brontal")), expected);
        QCOMPARE(framesOf(h.log()).last(), "dirchange:" + landsIn + ":0");
    }

    // Each row's answers are used one per prompt in order; prompted names the files asked about,
    // contents gives f1..f4 on the target side afterwards, flags gives every file transfer
    // actually made with its overwrite flag.
    void overwriteAnswers_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::addColumn<QList<int>>("answers");
        QTest::addColumn<QStringList>("prompted");
        QTest::addColumn<QStringList>("contents");
        QTest::addColumn<QStringList>("flags");
        for (const bool upload : {true, false}) {
            const char *dir = upload ? "up " : "down ";
            // f4 has no target, so it is never asked about and goes with flag 0; f1 and f3 keep
            // "old" because the user declined them.
            QTest::addRow("%sno, yes, no", dir) << upload << QList<int>{7, 6, 7} << QStringList{"f1", "f2", "f3"}
                                                << QStringList{"old", "new", "old", "new"}
                                                << QStringList{"f2:1", "f4:0"};
            QTest::addRow("%syes, then all", dir) << upload << QList<int>{6, 8} << QStringList{"f1", "f2"}
                                                  << QStringList{"new", "new", "new", "new"}
                                                  << QStringList{"f1:1", "f2:1", "f3:1", "f4:1"};
            QTest::addRow("%syes each time", dir) << upload << QList<int>{6, 6, 6} << QStringList{"f1", "f2", "f3"}
                                                  << QStringList{"new", "new", "new", "new"}
                                                  << QStringList{"f1:1", "f2:1", "f3:1", "f4:1"};
            // Cancelling ends the whole copy: no transfer is made at all, so f4 never appears on
            // the target side.
            QTest::addRow("%scancel at once", dir) << upload << QList<int>{2} << QStringList{"f1"}
                                                   << QStringList{"old", "old", "old", "<missing>"} << QStringList{};
            QTest::addRow("%sno, then cancel", dir) << upload << QList<int>{7, 2} << QStringList{"f1", "f2"}
                                                    << QStringList{"old", "old", "old", "<missing>"} << QStringList{};
        }
    }
    // Targets f1..f3 exist with "old", f4 does not; the folder sub exists on both
    // sides and is never asked about.
    void overwriteAnswers()
    {
        QFETCH(bool, upload);
        QFETCH(QList<int>, answers);
        QFETCH(QStringList, prompted);
        QFETCH(QStringList, contents);
        QFETCH(QStringList, flags);
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        const EntryTableGuard entries;
        // The library's own entries are kept before the recorders replace them, so real copies
        // still happen.
        realPutFile = DeviceEntries.iPutFile;
        realGetFile = DeviceEntries.iGetFile;
        DeviceEntries.iPutFile = recordingPutFile;
        DeviceEntries.iGetFile = recordingGetFile;
        transferFlags.clear();

        const QString pcDir = h.scratchDir() + "/side";
        const QString devDir = "\\Brontal\\side\\";
        const QStringList names{"f1", "f2", "f3", "f4"};
        for (const QString &name : names) {
            // Upload rows put "new" on the PC and "old" on the device; download rows swap the
            // sides. f4 exists only on the source side.
            writeFile((upload ? pcDir + "/" : h.pcPathOf(devDir)) + name, "new");
            if (name != "f4")
                writeFile((upload ? h.pcPathOf(devDir) : pcDir + "/") + name, "old");
        }
        // The sub folder exists on both sides; the expected prompts prove that an existing folder
        // is never asked about.
        QDir().mkpath(pcDir + "/sub");
        h.makeDeviceDir(devDir + "sub");
        h.answers.assign(answers.begin(), answers.end());

        if (upload) {
            h.eng().CurPath = devDir;
            QStringList selection;
            // sub is placed between files so that a folder in the middle of the selection must not
            // disturb the prompt order.
            for (const char *name : {"f1", "f2", "sub", "f3", "f4"})
                selection << pcDir + "/" + name;
            h.eng().UpLoadFile(pcDir, selection, 7, false);
        } else {
            // Listed in this order: a device selection of plain files would come reversed.
            QStringList list;
            for (const char *entry : {"f1", "f2", "sub\\", "f3", "f4"})
                list << devDir + entry;
            // DownloadFilesToPc is called directly, without a job around it, so the test sets the
            // overwrite mode and clears Stop itself.
            h.eng().overwrite = 7;
            h.eng().Stop = false;
            h.eng().DownloadFilesToPc(devDir, list, pcDir);
        }

        QStringList asked;
        for (const TMessageRequest &m : h.messages)
            asked << m.text;
        QStringList expectedAsked;
        // Prompts name the target: a backslash device path for uploads, a slash PC path for
        // downloads.
        for (const QString &name : prompted)
            expectedAsked << "Overwrite File:" + (upload ? devDir + name : pcDir + "/" + name);
        QCOMPARE(asked, expectedAsked);
        QStringList got;
        for (const QString &name : names)
            got << QString::fromUtf8(readFile((upload ? h.pcPathOf(devDir) : pcDir + "/") + name));
        QCOMPARE(got, contents);
        QCOMPARE(transferFlags, flags);
    }

    // Worked cases for OnFileProcess: 524288 of 2097152 bytes gives 25; 1 of 3 gives 33,
    // truncated; 6 + 1 of 7 gives 100. Sizes print with two decimals: 7 bytes is 0.0068 KB, shown
    // as "0.01 KB".
    void progress_data()
    {
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("doneBefore");
        QTest::addColumn<int>("readsize");
        QTest::addColumn<int>("fileCount");
        QTest::addColumn<int>("filesDone");
        QTest::addColumn<int>("percentage");
        QTest::addColumn<QString>("sizeInfo");
        QTest::newRow("a quarter") << qint64(2097152) << qint64(0) << 524288 << 0 << 0 << 25
                                   << "512.00 KB\\2.00 MB";
        QTest::newRow("one of three, truncated") << qint64(3) << qint64(0) << 1 << 0 << 0 << 33 << "0.00 KB\\0.00 KB";
        QTest::newRow("finished shows 100") << qint64(7) << qint64(6) << 1 << 0 << 0 << 100 << "0.01 KB\\0.01 KB";
        QTest::newRow("finished, large") << qint64(1073741823) << qint64(1073741822) << 1 << 0 << 0 << 100
                                         << "1024.00 MB\\1024.00 MB";
        // A zero total gives 0 percent instead of a division by zero, while the done part still
        // shows 4096 bytes as "4.00 KB".
        QTest::newRow("nothing to measure against") << qint64(0) << qint64(0) << 4096 << 0 << 0 << 0
                                                    << "4.00 KB\\0.00 KB";
        // Half of int64 max plus 1 is 2^62 bytes, i.e. 2^42 = 4398046511104 MB; the percentage
        // over a 1-byte total is clamped to int32 max.
        QTest::newRow("saturated") << qint64(1) << qint64(std::numeric_limits<int64_t>::max() / 2) << 1 << 0 << 0
                                   << std::numeric_limits<int32_t>::max()
                                   << "4398046511104.00 MB\\0.00 KB";
        // With readsize 0 the percentage comes from file counts instead, 2 of 8 giving 25, and the
        // size text is empty; zero entries give 0.
        QTest::newRow("count report") << qint64(100) << qint64(40) << 0 << 8 << 2 << 25 << "";
        QTest::newRow("count report, no entries") << qint64(100) << qint64(40) << 0 << 0 << 0 << 0 << "";
    }
    void progress()
    {
        QFETCH(qint64, total);
        QFETCH(qint64, doneBefore);
        QFETCH(int, readsize);
        QFETCH(int, fileCount);
        QFETCH(int, filesDone);
        QFETCH(int, percentage);
        QFETCH(QString, sizeInfo);
        EngineHarness h(EngineHarness::Options{false, false, false});
        TDevEng &e = h.eng();
        QStringList reports;
        e.OnProcess = [&](const QString &file, int32_t percent, const QString &info) {
            reports << QStringLiteral("%1|%2|%3").arg(file).arg(percent).arg(info);
        };
        e.AlSize = total;
        e.ProcessedSize = doneBefore;
        e.AlFileCount = fileCount;
        e.ReadedFiles = filesDone;
        e.Stop = false;
        // The device name arrives as UTF-8 bytes and must reach the report decoded; a return of 0
        // means the transfer goes on.
        QCOMPARE(e.OnFileProcess("\\Brontal\\bild \xc3\xa4.jpg", "ignored", readsize), 0);
        QCOMPARE(reports, QStringList{QStringLiteral("\\Brontal\\bild \u00e4.jpg|%1|%2").arg(percentage).arg(sizeInfo)});
        // Every report adds readsize to ProcessedSize, whatever the percentage came out as.
        QCOMPARE(e.ProcessedSize, doneBefore + readsize);
    }

    // OnFileProcess answers 1 when Stop was set beforehand or when the OnProcess handler calls
    // StopProcess during the report, so Stop is read after the handler has run; 0 otherwise.
    void progressAnswersStop_data()
    {
        QTest::addColumn<bool>("handler");
        QTest::addColumn<bool>("stopBefore");
        QTest::addColumn<bool>("handlerStops");
        QTest::addColumn<int>("answer");
        QTest::newRow("no handler, going") << false << false << false << 0;
        QTest::newRow("no handler, stopped") << false << true << false << 1;
        QTest::newRow("handler, stopped") << true << true << false << 1;
        QTest::newRow("handler presses Stop") << true << false << true << 1;
    }
    void progressAnswersStop()
    {
        QFETCH(bool, handler);
        QFETCH(bool, stopBefore);
        QFETCH(bool, handlerStops);
        QFETCH(int, answer);
        EngineHarness h(EngineHarness::Options{false, false, false});
        TDevEng &e = h.eng();
        e.AlSize = 10;
        e.Stop = stopBefore;
        if (handler)
            e.OnProcess = [&](const QString &, int32_t, const QString &) {
                if (handlerStops)
                    e.StopProcess();
            };
        QCOMPARE(e.OnFileProcess("f", nullptr, 1), answer);
    }

    // A transfer stopped at its first progress report must leave no partial file: a new target is
    // absent afterwards, an existing one still holds "old". The job still ends once and clears
    // Busy.
    void stoppedTransferLeavesNoPartialTarget_data()
    {
        QTest::addColumn<bool>("upload");
        QTest::addColumn<bool>("targetExists");
        QTest::newRow("upload, new target") << true << false;
        QTest::newRow("upload, existing target") << true << true;
        QTest::newRow("download, new target") << false << false;
        QTest::newRow("download, existing target") << false << true;
    }
    void stoppedTransferLeavesNoPartialTarget()
    {
        QFETCH(bool, upload);
        QFETCH(bool, targetExists);
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        // 3 MiB plus 17 bytes, a size that is no whole number of mebibytes.
        const QByteArray big = randomBytes(3 * 1024 * 1024 + 17);
        const QString pcDir = h.scratchDir() + "/big";
        const QString devDir = "\\Brontal\\big\\";
        writeFile((upload ? pcDir + "/" : h.pcPathOf(devDir)) + "b.bin", big);
        QDir().mkpath(upload ? h.pcPathOf(devDir) : pcDir);
        if (targetExists)
            writeFile((upload ? h.pcPathOf(devDir) : pcDir + "/") + "b.bin", "old");
        h.answers = {8}; // overwrite
        int reports = 0;
        h.eng().OnProcess = [&](const QString &, int32_t, const QString &) {
            if (++reports == 1)
                h.eng().StopProcess();
        };

        if (upload) {
            h.eng().CurPath = devDir;
            h.eng().UpLoadFile(pcDir, {pcDir + "/b.bin"}, 7, false);
        } else {
            // The download takes the size as known up front; the upload measures it itself.
            h.eng().DownloadTreeToPc({devDir + "b.bin"}, pcDir, devDir, big.size(), 7, false);
        }

        QCOMPARE(reports, 1);
        const QString targetFolder = upload ? h.pcPathOf(devDir) : pcDir;
        QCOMPARE(treeOf(targetFolder), targetExists ? QStringList{"b.bin"} : QStringList{});
        if (targetExists)
            QCOMPARE(readFile(targetFolder + "/b.bin"), QByteArray("old"));
        QCOMPARE(framesOf(h.log()).filter("job:0:").size(), 1);
        QVERIFY(!h.eng().Busy);
    }

    // StopProcess called from the scan callback stops the download before any file is written, and
    // the job still sends its end report.
    void stopDuringDownloadScanCopiesNothing()
    {
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        for (const QString &name : QStringList{"a", "b", "c"})
            h.writeDeviceFile("\\Brontal\\tree\\" + name, "x");
        h.eng().OnScanFile = [&](const QString &, int64_t) { h.eng().StopProcess(); };
        const QString out = h.scratchDir() + "/out";
        h.eng().DownloadTreeToPc({"\\Brontal\\tree\\"}, out, Storage, 0, 7, false);
        QCOMPARE(treeOf(out), QStringList{});
        QCOMPARE(framesOf(h.log()).last().left(6), "job:0:");
    }

    // The scanner leaves such entries out; the copy loop must hold on its own, for
    // every list it is handed (the open-on-PC job builds its own).
    void downloadWritesNothingOutsideTheChosenFolder_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::newRow("climbing name") << "\\S\\..\\..\\evil";
        QTest::newRow("climbing folder") << "\\S\\..\\";
        QTest::newRow("climbing inside a name") << "\\S\\sub\\..\\..\\..\\evil";
        QTest::newRow("dot component") << "\\S\\.\\evil";
        QTest::newRow("empty component") << "\\S\\a\\\\evil";
        QTest::newRow("name holding a slash") << "\\S\\a/../../evil";
        QTest::newRow("plain slash name") << "\\S\\a/b";
        QTest::newRow("the base itself") << "\\S\\";
        QTest::newRow("a PC path in a download") << "/etc/evil";
    }
    // Each unsafe entry comes first in the list with "\S\ok" after it: the bad one must never
    // reach the library, and ok must still be fetched.
    void downloadWritesNothingOutsideTheChosenFolder()
    {
        QFETCH(QString, entry);
        EngineHarness h(EngineHarness::Options{false, false, false});
        const EntryTableGuard entries;
        DeviceEntries.iGetFile = writeAnywhereGetFile;
        getFileTargets.clear();
        // out lies three folders below the scratch folder, so a climb of up to three levels still
        // lands where treeOf looks.
        const QString out = h.scratchDir() + "/deep/er/out";
        QVERIFY(QDir().mkpath(out));
        h.eng().overwrite = 8;
        h.eng().Stop = false;

        h.eng().DownloadFilesToPc("\\S\\", {entry, "\\S\\ok"}, out);

        QCOMPARE(getFileTargets, QStringList{out + "/ok"});
        // The whole scratch tree holds only the chosen folder and ok; anything written elsewhere
        // by writeAnywhereGetFile would show here.
        QCOMPARE(treeOf(h.scratchDir()), QStringList({"deep", "deep/er", "deep/er/out", "deep/er/out/ok"}));
    }

    void uploadNeverMangledIntoAnotherDevicePath_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::newRow("PC name holding a backslash") << "/src/a\\b";
        QTest::newRow("climbing") << "/src/../x";
        QTest::newRow("dot component") << "/src/./x";
        QTest::newRow("empty component") << "/src/a//x";
        QTest::newRow("a device path in an upload") << "\\src\\x";
    }
    // Every unsafe PC entry is dropped before PutFile; only ok is sent, as "\Brontal\in\" plus
    // "ok" in slash form.
    void uploadNeverMangledIntoAnotherDevicePath()
    {
        QFETCH(QString, entry);
        EngineHarness h(EngineHarness::Options{false, false, false});
        const EntryTableGuard entries;
        DeviceEntries.iPutFile = acceptingPutFile;
        DeviceEntries.iMakeDir = acceptingMakeDir;
        putFileTargets.clear();
        h.eng().overwrite = 8;
        h.eng().Stop = false;

        h.eng().CopyFiles("/src", {entry, "/src/ok"}, "\\Brontal\\in\\");

        QCOMPARE(putFileTargets, QStringList{"/Brontal/in/ok"});
    }

    // On the PC the backslashes are part of one file name, so the phone's listing offers names
    // that read like climbing components; only ok.txt may arrive.
    void downloadOfEvilDeviceNamesStaysInside()
    {
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        h.writeDeviceFile("\\Brontal\\dl\\ok.txt", "fine");
        writeFile(h.pcPathOf("\\Brontal\\dl") + "/..\\..\\evil", "bad");
        writeFile(h.pcPathOf("\\Brontal\\dl") + "/..\\evildir/x", "bad");
        const QString out = h.scratchDir() + "/a/b/out";
        h.eng().DownloadTreeToPc({"\\Brontal\\dl\\"}, out, Storage, 0, 7, false);
        // Only the chosen folder dl and its ok.txt appear below the scratch folder.
        QCOMPARE(treeOf(h.scratchDir()), QStringList({"a", "a/b", "a/b/out", "a/b/out/dl", "a/b/out/dl/ok.txt"}));
        QCOMPARE(readFile(out + "/dl/ok.txt"), QByteArray("fine"));
    }

    // Search results offer a folder and a file inside it at once: the file is
    // copied once, and nothing is reported as failed. "%" stands for the side's
    // folder A (a device path for a download, a PC path for an upload).
    void folderPickedWithAFileInsideIt_data()
    {
        QTest::addColumn<bool>("download");
        QTest::addColumn<QStringList>("picked");
        QTest::addColumn<QStringList>("landed"); // below the target's A
        const QStringList both{"sub/y.txt", "x.txt"};
        QTest::newRow("download: folder, then file") << true << QStringList{"%", "%x.txt"} << both;
        QTest::newRow("download: file, then folder") << true << QStringList{"%x.txt", "%"} << both;
        QTest::newRow("download: a sub-folder too") << true << QStringList{"%", "%sub\\", "%sub\\y.txt"} << both;
        QTest::newRow("download: the same file twice") << true << QStringList{"%x.txt", "%x.txt"} << QStringList{"x.txt"};
        QTest::newRow("upload: folder, then file") << false << QStringList{"%", "%x.txt"} << both;
        QTest::newRow("upload: file, then folder") << false << QStringList{"%x.txt", "%"} << both;
        QTest::newRow("upload: a sub-folder too") << false << QStringList{"%", "%sub", "%sub/y.txt"} << both;
    }
    void folderPickedWithAFileInsideIt()
    {
        QFETCH(bool, download);
        QFETCH(QStringList, picked);
        QFETCH(QStringList, landed);
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        const QString pcA = h.scratchDir() + "/src/A/";
        const QString deviceA = Storage + "A\\";
        for (const QString &file : {QStringLiteral("x.txt"), QStringLiteral("sub/y.txt")}) {
            writeFile(pcA + file, file.toUtf8());
            h.writeDeviceFile(deviceA + SlashToBackslash(file), file.toUtf8());
        }
        // Substitutes the side's folder A for "%", e.g. "%x.txt" becomes "\Brontal\A\x.txt" for a
        // download.
        picked.replaceInStrings("%", download ? deviceA : pcA);
        const QString out = h.scratchDir() + "/out";

        // The download base is the storage root, so the folder arrives as out/A; the upload goes
        // into "\Brontal\in\", so it arrives as in\A.
        if (download)
            h.eng().DownloadTreeToPc(picked, out, Storage, 0, 7, false);
        else
            h.eng().UpLoadFile(h.scratchDir() + "/src", picked, 7, false, Storage + "in\\");

        // On failure the first message's text is shown; value(0) yields an empty request when
        // there is none.
        QVERIFY2(h.messages.isEmpty(), qPrintable(h.messages.value(0).text));
        QCOMPARE(h.eng().FailedFiles, size_t(0));
        const QString target = download ? out + "/A" : h.pcPathOf(Storage + "in\\A");
        QStringList files;
        for (QDirIterator it(target, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
            const QString file = QDir(target).relativeFilePath(it.next());
            QCOMPARE(readFile(target + "/" + file), file.toUtf8());
            files << file;
        }
        files.sort();
        QCOMPARE(files, landed);
    }

    void relativeOrEmptyPcFolderReceivesNothing_data()
    {
        QTest::addColumn<QString>("local");
        QTest::newRow("empty") << "";
        QTest::newRow("relative") << "out";
    }
    // An empty or relative PC folder must stop the download before any file is requested.
    void relativeOrEmptyPcFolderReceivesNothing()
    {
        QFETCH(QString, local);
        EngineHarness h(EngineHarness::Options{false, false, false});
        const EntryTableGuard entries;
        DeviceEntries.iGetFile = writeAnywhereGetFile;
        getFileTargets.clear();
        h.eng().Stop = false;
        h.eng().DownloadFilesToPc("\\S\\", {"\\S\\ok"}, local);
        QCOMPARE(getFileTargets, QStringList{});
    }

    // The upload closes with an end report and a folder change, the download with the end report
    // alone.
    void jobEndsAndBusyComesBackWhenAnErrorEscapes_data()
    {
        QTest::addColumn<QString>("job");
        QTest::addColumn<bool>("busyBefore");
        QTest::addColumn<QStringList>("closing");
        for (const bool busy : {false, true}) {
            const char *state = busy ? "inside another job" : "alone";
            QTest::addRow("upload, %s", state) << "upload" << busy
                                               << QStringList{"job:0:0", "dirchange:" + Storage + ":0"};
            QTest::addRow("download, %s", state) << "download" << busy << QStringList{"job:0:0"};
        }
    }
    void jobEndsAndBusyComesBackWhenAnErrorEscapes()
    {
        QFETCH(QString, job);
        QFETCH(bool, busyBefore);
        QFETCH(QStringList, closing);
        EngineHarness h;
        QVERIFY(h.connectAndSettle());
        QStringList log;
        // The begin handler throws, so the error escapes at job start; the end report and the
        // folder change must still come afterwards.
        h.eng().OnJobBeginEnd = [&](bool begins, int64_t size) {
            if (begins)
                throw std::runtime_error("handler failed");
            log << QStringLiteral("job:0:%1").arg(size);
        };
        h.eng().OnDirChange = [&](const QString &path, bool dirs) {
            log << QStringLiteral("dirchange:%1:%2").arg(path).arg(dirs ? 1 : 0);
        };
        h.eng().Busy = busyBefore;
        h.eng().AlSize = 0;
        bool thrown = false;
        try {
            if (job == "upload")
                h.eng().UpLoadFile(h.scratchDir(), {}, 7, false);
            else
                h.eng().DownloadTreeToPc({}, h.scratchDir(), Storage, 0, 7, false);
        } catch (const std::runtime_error &) {
            thrown = true;
        }
        QVERIFY(thrown);
        QCOMPARE(log, closing);
        // Busy returns to what it was before, true when the job ran inside another one, false
        // otherwise.
        QCOMPARE(h.eng().Busy, busyBefore);
    }
};

QTEST_GUILESS_MAIN(TestEngineCopy)
#include "tst_eng_copy.moc"
