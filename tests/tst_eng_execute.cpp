/*
 * Tests opening a device file on the PC with ExeRemoteFile: the file is downloaded to a local copy
 * in a private temporary work folder, launched through the desktop object, waited on, compared
 * with its digest, and on a change the user is asked whether to queue an upload back into its own
 * device folder. Pump hooks set with SetPumpHook act during that wait: they start second opens,
 * swap phones, close the window or throw. Edits whose upload did not happen stay as copies with
 * records and are offered again on later connects, across engines and phones. main re-runs this
 * same binary as a second closing program when ClosingProgramVariable is set.
 */
#include "device/Prompts.h"
#include "engine/ExecuteU.h"
#include "support/EnvSetting.h"
#include "support/EngineHarness.h"
#include "support/EntryTableGuard.h"
#include "support/FakeDesktopApp.h"
#include "support/TestLog.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QApplication>
#include <QFileInfo>
#include <QProcess>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <glib.h>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace {
// The device storage root that connect expects as the current folder.
const QString Storage = QStringLiteral("\\Brontal\\");
// When set in the environment, main runs closeAsAnotherProgram instead of the tests.
constexpr char ClosingProgramVariable[] = "BRONTAL_TEST_CLOSING_PROGRAM";

// Unlike the copy tests' writer, this one makes no folders and reports failure through its result.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

// Byte i is (i * 7) % 251; with period 251, which does not divide 16384, successive read blocks
// differ (e.g. byte 36 is 1).
QByteArray patterned(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 7) % 251);
    return data;
}

QStringList texts(const QList<TMessageRequest> &messages)
{
    QStringList result;
    for (const TMessageRequest &m : messages)
        result << m.text;
    return result;
}

// Question texts as the engine must word them; "\r" separates their lines.
QString changedQuestion(const QString &devPath)
{
    return "The file:" + devPath + " has changed \rDo you want to upload it back to device?";
}

QString keptQuestion(const QString &devPath)
{
    return "The file:" + devPath + " has changes that did not reach the device; they are kept in:" +
           LocalCopyOf(devPath) + "\rReplace them with the file from the device?";
}

QString offerAtStart(const QString &devPath)
{
    return "These opened files have changes that did not reach the device:\r" + devPath +
           " (kept in: " + LocalCopyOf(devPath) + ")\rUpload them to the device now? (No keeps them where they are.)";
}

QString closeQuestion(const QStringList &devPaths)
{
    return "These opened files have changed and the device does not have the changes:\r" + devPaths.join('\r') +
           "\rUpload them to the device now?\rYes: upload now. No: discard the changes. Cancel: keep the copies on the PC.";
}

// Files and folders of the temporary folder, by name, records shown as "record".
QStringList workDirEntries()
{
    QStringList names;
    for (const QFileInfo &entry : QDir(GetTempWorkDir()).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        names << (entry.isDir() ? "folder" : entry.suffix());
    names.sort();
    return names;
}

// The pending uploads as "<destination>|<files>".
QStringList pendingUploads(EngineHarness &h)
{
    // Only upload tasks are listed, as "<FunName>:<DestDir>|<files joined by commas>".
    QStringList result;
    for (const auto &task : h.queue().TaskList())
        if (const auto *up = std::get_if<TUploadParam>(&task->PPara))
            result << QString::number(task->FunName) + ":" + up->DestDir + "|" + up->Files.join(',');
    return result;
}

} // namespace

// One desktop object serves all tests; init resets it before each test and cleanup releases it
// after each.
class TestExecute : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeDesktopApp> desk;

    // A connected phone with the storage folder listed as the current folder.
    static void connect(EngineHarness &h)
    {
        // Running the queue lets the connection's own tasks finish, which leave the storage root
        // as CurPath.
        QVERIFY(h.waitForConnection(true));
        h.runQueue();
        QCOMPARE(h.eng().CurPath, Storage);
    }

private slots:
    void initTestCase()
    {
        desk = std::make_unique<FakeDesktopApp>();
        QVERIFY2(desk->error().isEmpty(), qPrintable(desk->error()));
        // GIO must see the private desktop, not one it read earlier.
        QCOMPARE(QFile::decodeName(g_get_user_data_dir()), desk->dataHome());
        QCOMPARE(QFile::decodeName(g_get_user_config_dir()), desk->configHome());
    }

    void init()
    {
        desk->reset();
        // A test that closes leaves AppClosing set, which would change how the next test's opens
        // behave.
        SetAppClosing(false);
        // Removes copies and records an earlier test left, so each test starts with an empty work
        // folder.
        DeleteFolderTree(GetTempWorkDir());
    }

    void cleanup()
    {
        // A hook left in place would run during the next test's waits.
        SetPumpHook(nullptr);
        desk->release();
    }

    void digest_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty") << QByteArray() << "D41D8CD98F00B204E9800998ECF8427E";
        QTest::newRow("abc") << QByteArray("abc") << "900150983CD24FB0D6963F7D28E17F72";
        // Around the 16,384-byte read size: a last block that is full, one byte, or partial.
        for (int size : {16384, 16385, 2 * 16384, 40000}) {
            const QByteArray data = patterned(size);
            // The expected value is Qt's MD5 in upper-case hex, which FileMD5Hex must match byte
            // for byte.
            QTest::addRow("%d bytes", size)
                << data << QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex().toUpper());
        }
    }
    void digest()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString path = dir.path() + "/f.bin";
        QVERIFY(writeFile(path, content));
        EngineHarness h({.bindLibrary = false});
        QCOMPARE(FileMD5Hex(path), expected);
        QVERIFY(h.messages.isEmpty());
    }

    void digestOfWhatCannotBeRead_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("messages");
        QTest::newRow("missing file") << "gone.txt" << QStringList{"Can not open:gone.txt"};
        QTest::newRow("a folder") << "folder" << QStringList();
    }
    void digestOfWhatCannotBeRead()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, messages);
        QTemporaryDir dir;
        QDir(dir.path()).mkdir("folder");
        EngineHarness h({.bindLibrary = false});
        // Both cases yield an empty digest; only the missing file produces a message.
        QCOMPARE(FileMD5Hex(dir.path() + "/" + name), QString());
        QCOMPARE(texts(h.messages), messages);
    }

    void tempWorkDirLocation_data()
    {
        QTest::addColumn<QByteArray>("cacheDir");
        QTest::addColumn<QString>("expected");
        // "@" stands for a real folder, "~" for the home folder.
        const QString fallback = "~/.cache/brontal/TarvexTmp/";
        QTest::newRow("cache folder") << QByteArray("@") << "@/brontal/TarvexTmp/";
        QTest::newRow("cache folder with slash") << QByteArray("@/") << "@/brontal/TarvexTmp/";
        QTest::newRow("no cache folder set") << QByteArray() << fallback;
        QTest::newRow("relative cache folder") << QByteArray("cache") << fallback;
    }
    void tempWorkDirLocation()
    {
        QFETCH(QByteArray, cacheDir);
        QFETCH(QString, expected);
        const QTemporaryDir cache;
        const QTemporaryDir home;
        // Fills in the placeholders with the real temporary folders.
        cacheDir.replace('@', QFile::encodeName(cache.path()));
        expected.replace('@', cache.path()).replace('~', home.path());
        EnvSetting homeGuard("HOME", QFile::encodeName(home.path()));
        EnvSetting guard("XDG_CACHE_HOME");
        // An unset variable and a relative one (e.g. "cache") both fall back to the home folder's
        // .cache.
        if (cacheDir.isEmpty())
            qunsetenv("XDG_CACHE_HOME");
        else
            qputenv("XDG_CACHE_HOME", cacheDir);
        // The runtime folder is a small RAM disk shared with the desktop's sockets: never the place.
        QCOMPARE(GetTempWorkDir(), expected);
        QVERIFY(!GetTempWorkDir().startsWith(desk->runtimeDir()));
    }

    void tempWorkDirIsPrivate_data()
    {
        QTest::addColumn<QString>("present"); // what lies at the folder's place beforehand
        QTest::addColumn<bool>("usable");
        QTest::newRow("nothing: made") << "" << true;
        QTest::newRow("own folders open to all: narrowed") << "folders 0755" << true;
        QTest::newRow("link to a folder: refused") << "link" << false;
        QTest::newRow("program folder a link: refused") << "program link" << false;
        QTest::newRow("plain file: refused") << "file" << false;
    }
    // Arranges what lies at the work folder's place beforehand, then checks that
    // PrepareTempWorkDir makes or narrows real folders and refuses links and plain files.
    void tempWorkDirIsPrivate()
    {
        QFETCH(QString, present);
        QFETCH(bool, usable);
        QTemporaryDir cache;
        EnvSetting guard("XDG_CACHE_HOME", QFile::encodeName(cache.path()));
        const QString program = cache.path() + "/brontal";
        const QString place = program + "/TarvexTmp";
        // elsewhere is what the links point to; it must come out untouched and empty.
        const QString elsewhere = cache.path() + "/elsewhere";
        QDir().mkdir(elsewhere);
        const auto openToAll = QFileDevice::Permissions(0x7755); // rwxr-xr-x in Qt's flags
        QFile::setPermissions(elsewhere, openToAll);
        if (present == "folders 0755") {
            QDir().mkpath(place);
            QFile::setPermissions(program, openToAll);
            QFile::setPermissions(place, openToAll);
        } else if (present == "link") {
            QDir().mkdir(program);
            QVERIFY(QFile::link(elsewhere, place));
        } else if (present == "program link") {
            QVERIFY(QFile::link(elsewhere, program));
        } else if (present == "file") {
            QDir().mkdir(program);
            QVERIFY(writeFile(place, "x"));
        }

        const QString dir = PrepareTempWorkDir();
        // A usable place comes back with a trailing slash; a refused one as an empty string.
        QCOMPARE(dir, usable ? place + "/" : QString());
        if (usable) {
            for (const QString &folder : {program, place}) {
                QVERIFY(QFileInfo(folder).isDir() && !QFileInfo(folder).isSymLink());
                QCOMPARE(int(QFileInfo(folder).permissions() & 0x0077), 0); // nothing for group and others
            }
        }
        QCOMPARE(QFileInfo(elsewhere).permissions(), openToAll); // a link's target is never touched
        QVERIFY(QDir(elsewhere).isEmpty());
    }

    void removeTempWorkDir_data()
    {
        QTest::addColumn<bool>("folderIsLink");
        QTest::newRow("real folder: removed") << false;
        QTest::newRow("link: left with its target") << true;
    }
    // RemoveOpenedCopies deletes a real work folder with all its content, but leaves a link at its
    // place; in either case keep.txt outside must survive.
    void removeTempWorkDir()
    {
        QFETCH(bool, folderIsLink);
        QTemporaryDir cache;
        EnvSetting guard("XDG_CACHE_HOME", QFile::encodeName(cache.path()));
        const QString outside = cache.path() + "/outside";
        QDir().mkpath(outside);
        QVERIFY(writeFile(outside + "/keep.txt", "keep"));
        const QString place = cache.path() + "/brontal/TarvexTmp";
        if (folderIsLink) {
            QDir().mkdir(cache.path() + "/brontal");
            QVERIFY(QFile::link(outside, place));
        } else {
            QVERIFY(!PrepareTempWorkDir().isEmpty());
            QDir().mkpath(place + "/sub");
            QVERIFY(writeFile(place + "/sub/a.txt", "a"));
            // A link inside the work folder points outside, so a removal that followed links would
            // delete keep.txt.
            QVERIFY(QFile::link(outside, place + "/to-outside"));
        }

        // Closing without an engine is enough to set AppClosing before the removal.
        CloseOpenedCopies(nullptr);
        RemoveOpenedCopies();
        QCOMPARE(QFileInfo(place).exists() || QFileInfo(place).isSymLink(), folderIsLink);
        QCOMPARE(readFile(outside + "/keep.txt"), QByteArray("keep"));
        QVERIFY(AppClosing()); // the window closes: no wait for an application goes on
    }

    // As the expectations show, the launched application appends "edited\n" to a copy whose
    // content contains "edit" and leaves others as they were.
    void openOnPc_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QList<int>>("answers");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<QByteArray>("deviceAfter"); // the device file once the queue has run
        QTest::newRow("left alone: no question") << "note.brtest" << QByteArray("keep\n") << QList<int>() << false
                                                 << QByteArray("keep\n");
        QTest::newRow("empty file left alone") << "empty.brtest" << QByteArray() << QList<int>() << false << QByteArray();
        // The first Yes answers the change question; the second answers the overwrite prompt when
        // the queued upload runs.
        QTest::newRow("changed, Yes: uploaded into its own folder")
            << "note.brtest" << QByteArray("edit\n") << QList<int>{mrYes, mrYes} << true
            << QByteArray("edit\nedited\n");
        QTest::newRow("changed, No: device keeps its file")
            << "note.brtest" << QByteArray("edit\n") << QList<int>{mrNo} << true << QByteArray("edit\n");
        // The launch list must hold the copy's path as one single argument, and no "pwned" file
        // may appear anywhere the tests check.
        QTest::newRow("blanks, quotes and $(...) arrive as one argument")
            << "a b 'c' \"d\" $(touch pwned) `touch pwned`.brtest" << QByteArray("keep\n") << QList<int>() << false
            << QByteArray("keep\n");
    }
    void openOnPc()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QList<int>, answers);
        QFETCH(bool, asked);
        QFETCH(QByteArray, deviceAfter);
        EngineHarness h;
        connect(h);
        const QString devPath = Storage + "docs\\" + name;
        h.writeDeviceFile(devPath, content);
        // The device file carries execute bits so the test can see that the copy does not.
        QFile::setPermissions(h.pcPathOf(devPath), QFileDevice::Permissions(0x7755));
        h.answers.assign(answers.begin(), answers.end());
        h.recordEvents();
        const QString local = LocalCopyOf(devPath);
        // The copy keeps the device file's name; only its folder differs.
        QCOMPARE(QFileInfo(local).fileName(), name); // the application sees the device file's name

        QVERIFY(h.eng().ExeRemoteFile(devPath, content.size()));

        QCOMPARE(desk->launches(), QList<QStringList>{QStringList{local}});
        QCOMPARE(texts(h.messages), asked ? QStringList{changedQuestion(devPath)} : QStringList());
        QCOMPARE(h.log().first(), "job:1:" + QString::number(content.size()));
        QCOMPARE(h.log().last(), QStringLiteral("job:0:0"));
        QVERIFY(!h.eng().Busy);
        // 0x1111 masks the four execute flags of QFileDevice::Permissions.
        QCOMPARE(int(QFileInfo(local).permissions() & 0x1111), 0); // nothing may run the copy
        const bool uploads = !answers.isEmpty() && answers.first() == mrYes;
        QCOMPARE(pendingUploads(h),
                 uploads ? QStringList{"1:" + Storage + "docs\\|" + local} : QStringList());

        h.messages.clear();
        h.runQueue();
        QCOMPARE(readFile(h.pcPathOf(devPath)), deviceAfter);
        // The device file exists, so the upload asks before replacing it.
        QCOMPARE(texts(h.messages), uploads ? QStringList{"Overwrite File:" + devPath} : QStringList());
        QVERIFY(!QFileInfo::exists(h.pcPathOf(Storage + name))); // not into the current folder
        QVERIFY(!QFileInfo::exists(QDir::currentPath() + "/pwned"));
        QVERIFY(!QFileInfo::exists(GetTempWorkDir() + "pwned"));
    }

    // Each row is a way the open cannot proceed; the busy row must do nothing at all, not even
    // report.
    void openThatCannotGoOn_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QStringList>("messages");
        QTest::newRow("no application for the type")
            << "x.brnone" << "" << QStringList{"Can not open:\\Brontal\\x.brnone (no application for its type)"};
        QTest::newRow("device file missing")
            << "doc.brtest" << "missing" << QStringList{"Can not open:\\Brontal\\doc.brtest (refused)"};
        QTest::newRow("stopped download")
            << "doc.brtest" << "stop" << QStringList{"Can not open:\\Brontal\\doc.brtest (stopped)"};
        QTest::newRow("download of another size")
            << "doc.brtest" << "size"
            << QStringList{"Can not open:\\Brontal\\doc.brtest (the download was incomplete)"};
        QTest::newRow("engine busy: nothing at all") << "doc.brtest" << "busy" << QStringList();
    }
    void openThatCannotGoOn()
    {
        QFETCH(QString, name);
        QFETCH(QString, failure);
        QFETCH(QStringList, messages);
        EngineHarness h;
        connect(h);
        const QString devPath = Storage + name;
        // The stop row uses a 3 MiB file, where the pump hook calls StopProcess.
        const QByteArray content = failure == "stop" ? patterned(3 * 1024 * 1024) : QByteArray("edit\n");
        if (failure != "missing")
            h.writeDeviceFile(devPath, content);
        // A copy that an earlier open left must never stand in for this one.
        const QString local = LocalCopyOf(devPath);
        QVERIFY(!PrepareTempWorkDir().isEmpty());
        QVERIFY(QDir().mkpath(QFileInfo(local).path()));
        QVERIFY(writeFile(local, content));
        if (failure == "stop")
            SetPumpHook([&h] { h.eng().StopProcess(); });
        if (failure == "busy")
            h.eng().Busy = true;
        h.recordEvents();

        // The size row announces one byte more than the device holds, so the download counts as
        // incomplete.
        h.eng().ExeRemoteFile(devPath, failure == "size" ? content.size() + 1 : content.size());

        QCOMPARE(texts(h.messages), messages);
        QCOMPARE(desk->launches(), QList<QStringList>());
        QCOMPARE(h.eng().Busy, failure == "busy");
        if (failure == "busy") {
            QCOMPARE(h.log(), QStringList());
            QCOMPARE(readFile(local), content);
        } else {
            QCOMPARE(h.log().last(), QStringLiteral("job:0:0"));
            // The no-application row has an empty failure, so its copy is not checked.
            if (failure != "")
                QVERIFY(!QFileInfo::exists(local));
        }
        // No failed open may leave an upload waiting in the queue.
        QVERIFY(h.queue().TaskList().empty());
    }

    // A work folder that cannot hold the file: the open says so and fills nothing.
    void openWithoutRoomOnThePc()
    {
        EngineHarness h;
        connect(h);
        const QString devPath = Storage + "video.brtest";
        h.writeDeviceFile(devPath, "edit\n");
        QVERIFY(!PrepareTempWorkDir().isEmpty());
        const int64_t room = QStorageInfo(GetTempWorkDir()).bytesAvailable();
        QVERIFY(room > 0);
        const EntryTableGuard entries;
        // Static, because a lambda without captures is needed to convert to the entry's
        // function-pointer type, and it can still reach a static local.
        static int downloads;
        downloads = 0;
        DeviceEntries.iGetFile = [](const char *, const char *, int32_t, void *) -> int32_t {
            ++downloads;
            return -1;
        };

        // Asks for a GiB more than the work folder has free, so the space check must refuse before
        // any download.
        h.eng().ExeRemoteFile(devPath, room + (int64_t(1) << 30));

        QCOMPARE(h.messages.size(), 1);
        const QString text = h.messages.first().text;
        QVERIFY2(text.startsWith("Can not open:" + devPath + " (not enough space on the PC: "), qPrintable(text));
        QVERIFY2(text.contains(GetTempWorkDir()), qPrintable(text));
        QCOMPARE(downloads, 0);
        QCOMPARE(desk->launches(), QList<QStringList>());
        QVERIFY(!QFileInfo::exists(LocalCopyOf(devPath)));
        QVERIFY(!h.eng().Busy);
    }

    void secondOpenWhileFirstWaits_data()
    {
        QTest::addColumn<QString>("secondPath");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<int>("launches");
        const QString first = Storage + "one\\doc.brtest";
        QTest::newRow("other name: both open, the first change kept")
            << "two\\other.brtest" << QStringList{changedQuestion(first)} << 2;
        QTest::newRow("same name in another folder: both open, each its own copy")
            << "two\\doc.brtest" << QStringList{changedQuestion(first)} << 2;
        QTest::newRow("same file: second refused, the first copy kept")
            << "one\\doc.brtest" << QStringList{"Can not open:" + first + " (it is open already)", changedQuestion(first)}
            << 1;
    }
    void secondOpenWhileFirstWaits()
    {
        QFETCH(QString, secondPath);
        QFETCH(QStringList, messages);
        QFETCH(int, launches);
        EngineHarness h;
        connect(h);
        const QString first = Storage + "one\\doc.brtest";
        const QString second = Storage + secondPath;
        h.writeDeviceFile(first, "hold edit\n");
        if (second != first)
            h.writeDeviceFile(second, "keep\n");
        h.answers = {mrYes};
        bool secondStarted = false;
        // Fires once, after the first application has launched: starts the second open from inside
        // the first open's wait, then lets the first application go on.
        SetPumpHook([&] {
            if (secondStarted || desk->launches().isEmpty())
                return;
            secondStarted = true;
            // A copy job that ran meanwhile has ended and cleared Busy.
            h.eng().Busy = false;
            h.eng().ExeRemoteFile(second, 5);
            desk->release();
        });

        h.eng().ExeRemoteFile(first, 10);

        QVERIFY(secondStarted);
        QCOMPARE(texts(h.messages), messages);
        QCOMPARE(desk->launches().size(), launches);
        // Only the first file's edit is queued; the second copy ("keep\n") is unchanged, so it
        // brings no question.
        QCOMPARE(pendingUploads(h), QStringList{"1:" + Storage + "one\\|" + LocalCopyOf(first)});
        h.answers = {mrYes};
        h.runQueue();
        QCOMPARE(readFile(h.pcPathOf(first)), QByteArray("hold edit\nedited\n"));
        if (second != first)
            QCOMPARE(readFile(h.pcPathOf(second)), QByteArray("keep\n"));
    }

    void reopenWhileUploadWaits()
    {
        EngineHarness h;
        connect(h);
        const QString devPath = Storage + "doc.brtest";
        h.writeDeviceFile(devPath, "edit\n");
        h.answers = {mrYes};
        h.eng().ExeRemoteFile(devPath, 5);
        QCOMPARE(pendingUploads(h).size(), 1);

        // The changed copy lives only in the temporary folder until the upload has run.
        h.messages.clear();
        // Reopening is refused while the edited copy waits in the queue; there is still only one
        // launch.
        h.eng().ExeRemoteFile(devPath, 5);
        QCOMPARE(texts(h.messages),
                 QStringList{"Can not open:" + devPath + " (its changed copy waits for its upload to the device)"});
        QCOMPARE(desk->launches().size(), 1);

        h.answers = {mrYes};
        h.runQueue();
        QCOMPARE(readFile(h.pcPathOf(devPath)), QByteArray("edit\nedited\n"));
    }

    // Leaves an edit whose upload back failed: the copy differs from the device's file.
    static void leaveFailedUploadBack(EngineHarness &h, const QString &devPath)
    {
        h.writeDeviceFile(devPath, "edit\n");
        h.answers = {mrYes};
        h.eng().ExeRemoteFile(devPath, 5);
        QCOMPARE(pendingUploads(h).size(), 1);
        const EntryTableGuard entries;
        DeviceEntries.iPutFile = [](const char *, const char *, int32_t) -> int32_t { return -1; };
        h.messages.clear();
        h.answers = {mrYes}; // replace the device's file
        h.runQueue();
    }

    void failedUploadBackKeepsTheEditThroughASecondOpen()
    {
        EngineHarness h;
        connect(h);
        const QString devPath = Storage + "doc.brtest";
        const QString local = LocalCopyOf(devPath);
        leaveFailedUploadBack(h, devPath);
        QCOMPARE(texts(h.messages), QStringList({"Overwrite File:" + devPath,
                                                 "1 file could not be copied:\r" + local + " (refused)"
                                                 "\rThe edited copy of " + devPath + " is kept in: " + local}));
        QCOMPARE(readFile(h.pcPathOf(devPath)), QByteArray("edit\n"));
        QCOMPARE(readFile(local), QByteArray("edit\nedited\n"));

        // The second open asks, keeps the edit on No, and offers it to the device again.
        h.messages.clear();
        // No to the kept question keeps the edit, which the application edits again; Yes then
        // queues "edit\nedited\nedited\n".
        h.answers = {mrNo, mrYes};
        h.eng().ExeRemoteFile(devPath, 5);
        QCOMPARE(texts(h.messages), QStringList({keptQuestion(devPath), changedQuestion(devPath)}));
        QCOMPARE(desk->launches().size(), 2);
        h.answers = {mrYes};
        h.runQueue();
        QCOMPARE(readFile(h.pcPathOf(devPath)), QByteArray("edit\nedited\nedited\n"));
        QVERIFY(ChangedCopies().empty());

        // Once the edit is on the device, an open fetches the device's file again without asking.
        h.messages.clear();
        h.answers = {mrNo};
        // 19 is the length of "edit\nedited\nedited\n" (5 + 7 + 7), matching what the device now
        // holds.
        h.eng().ExeRemoteFile(devPath, 19);
        QCOMPARE(texts(h.messages), QStringList{changedQuestion(devPath)});
    }

    // Two device files of one name in two folders: an edit kept for one is never
    // offered for, opened as, or uploaded over the other, whatever the answer.
    void sameNameInTwoFolders_data()
    {
        QTest::addColumn<int>("answer"); // to any question the second open might ask
        QTest::newRow("Yes") << int(mrYes);
        QTest::newRow("No") << int(mrNo);
    }
    void sameNameInTwoFolders()
    {
        QFETCH(int, answer);
        EngineHarness h;
        connect(h);
        const QString a = Storage + "a\\doc.brtest";
        const QString b = Storage + "b\\doc.brtest";
        leaveFailedUploadBack(h, a);
        h.writeDeviceFile(b, "keep b\n");
        // Each device folder gets its own local copy path, so the two files cannot share a copy.
        QVERIFY(LocalCopyOf(a) != LocalCopyOf(b));

        h.messages.clear();
        h.answers = {answer, answer};
        h.eng().ExeRemoteFile(b, 7);
        // b brings no question whatever the answer; its content, lacking "edit", comes back
        // unchanged and nothing is uploaded over a.
        QCOMPARE(texts(h.messages), QStringList());
        QCOMPARE(desk->launches().last(), QStringList{LocalCopyOf(b)});
        QCOMPARE(readFile(LocalCopyOf(b)), QByteArray("keep b\n"));
        h.answers = {answer, answer};
        h.runQueue();
        QCOMPARE(readFile(h.pcPathOf(b)), QByteArray("keep b\n"));
        QCOMPARE(readFile(h.pcPathOf(a)), QByteArray("edit\n"));
        QCOMPARE(readFile(LocalCopyOf(a)), QByteArray("edit\nedited\n"));

        // The kept edit is still offered for its own file, by its device path.
        h.messages.clear();
        h.answers = {mrNo, mrYes};
        h.eng().ExeRemoteFile(a, 5);
        QCOMPARE(texts(h.messages), QStringList({keptQuestion(a), changedQuestion(a)}));
        QCOMPARE(pendingUploads(h), QStringList{"1:" + Storage + "a\\|" + LocalCopyOf(a)});
    }

    // Opens devPath ("hold edit\n") on the phone in phoneDir and ends the run while
    // its application holds the saved edit.
    void leaveEditOfAKilledRun(const QString &phoneDir, const QString &devPath)
    {
        // The pump hook throws once the application has launched, ending the engine mid-wait; the
        // saved edit and its record stay on the PC.
        EngineHarness killed({.phoneDir = phoneDir});
        connect(killed);
        killed.writeDeviceFile(devPath, "hold edit\n");
        SetPumpHook([&] {
            if (!desk->launches().isEmpty())
                throw std::runtime_error("killed");
        });
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, killed.eng().ExeRemoteFile(devPath, 10));
        SetPumpHook(nullptr);
        QVERIFY(killed.messages.isEmpty());
        desk->release();
    }

    // A run that ends while the application holds a saved edit (killed, crashed, logged
    // out) leaves the copy and its record; the next engine offers the edit once.
    void editLeftByAKilledRun_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<QByteArray>("deviceAfter");
        QTest::newRow("upload: the edit reaches its own file") << int(mrYes) << QByteArray("hold edit\nedited\n");
        QTest::newRow("keep: the next open asks before replacing it") << int(mrNo) << QByteArray("hold edit\n");
    }
    void editLeftByAKilledRun()
    {
        QFETCH(int, answer);
        QFETCH(QByteArray, deviceAfter);
        const QString devPath = Storage + "notes\\doc.brtest";
        const QTemporaryDir place;
        const QString phoneDir = place.path() + "/phone";
        leaveEditOfAKilledRun(phoneDir, devPath);
        QCOMPARE(readFile(LocalCopyOf(devPath)), QByteArray("hold edit\nedited\n"));

        // The same phone again.
        EngineHarness h({.phonePresent = false, .phoneDir = phoneDir});
        // The first answer goes to the offer at connect; the Yes answers the overwrite prompt of
        // the upload it queues.
        h.answers = {answer, mrYes}; // then: replace the device's file
        h.plugPhone();
        h.writeDeviceFile(devPath, "hold edit\n");
        connect(h);
        QCOMPARE(texts(h.messages).mid(0, 1), QStringList{offerAtStart(devPath)});
        QCOMPARE(h.messages.size(), answer == mrYes ? 2 : 1); // the upload asked before replacing
        QCOMPARE(readFile(h.pcPathOf(devPath)), deviceAfter);
        QCOMPARE(ChangedCopies().empty(), answer == mrYes);

        // Offered once: a phone that arrives again brings no second question.
        h.messages.clear();
        // A reconnect of the same phone must not repeat the offer.
        h.eng().OnConnect(true);
        h.runQueue();
        QCOMPARE(texts(h.messages), QStringList());

        h.answers = {mrNo, mrNo};
        h.eng().ExeRemoteFile(devPath, deviceAfter.size());
        // After an upload, the next open finds the edited content and asks the change question;
        // otherwise the edit is still kept and asked about first.
        QCOMPARE(texts(h.messages).first(), answer == mrYes ? changedQuestion(devPath) : keptQuestion(devPath));
    }

    // The window closes while an application holds a changed copy and another copy is
    // unchanged: one question for the changed one, and each answer does what it says.
    // An upload asked for runs from the queue once the open job has ended; when it
    // fails, the edit stays on the PC and the user is told where.
    void closeWithAChangedCopy_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("uploadFails");
        QTest::addColumn<QByteArray>("deviceAfter");
        QTest::addColumn<bool>("kept");
        QTest::newRow("upload now") << int(mrYes) << false << QByteArray("hold edit\nedited\n") << false;
        QTest::newRow("upload now, the upload fails") << int(mrYes) << true << QByteArray("hold edit\n") << true;
        QTest::newRow("discard") << int(mrNo) << false << QByteArray("hold edit\n") << false;
        QTest::newRow("keep the copies") << int(mrCancel) << false << QByteArray("hold edit\n") << true;
    }
    void closeWithAChangedCopy()
    {
        QFETCH(int, answer);
        QFETCH(bool, uploadFails);
        QFETCH(QByteArray, deviceAfter);
        QFETCH(bool, kept);
        EngineHarness h;
        connect(h);
        const QString plain = Storage + "plain.brtest";
        const QString devPath = Storage + "docs\\doc.brtest";
        const QString local = LocalCopyOf(devPath);
        // plain is opened first and ends unchanged, so at the close only devPath's copy counts as
        // changed.
        h.writeDeviceFile(plain, "keep\n");
        h.eng().ExeRemoteFile(plain, 5);
        h.writeDeviceFile(devPath, "hold edit\n");
        h.answers = {answer, mrYes}; // then: replace the device's file
        // Closes the window while the second application runs; AppClosing keeps it from closing
        // twice.
        SetPumpHook([&] {
            if (desk->launches().size() == 2 && !AppClosing())
                CloseOpenedCopies(&h.eng()); // the window closes while the application runs
        });

        h.eng().ExeRemoteFile(devPath, 10);

        QVERIFY(AppClosing());
        QVERIFY(!h.eng().Busy);
        // The failing upload entry is put in place after the open has ended, so it affects only
        // the queued upload.
        const EntryTableGuard entries;
        if (uploadFails)
            DeviceEntries.iPutFile = [](const char *, const char *, int32_t) -> int32_t { return -1; };
        h.runQueue();
        RemoveOpenedCopies();
        QStringList expected{closeQuestion({devPath})};
        if (answer == mrYes)
            expected << "Overwrite File:" + devPath;
        if (uploadFails)
            expected << "1 file could not be copied:\r" + local + " (refused)\rThe edited copy of " + devPath +
                            " is kept in: " + local;
        if (kept)
            expected << "The changed copies are kept on the PC:\r" + devPath + " (kept in: " + local + ")";
        QCOMPARE(texts(h.messages), expected);
        // Yes is the default answer of the close question.
        QCOMPARE(h.messages.first().defaultResult, int(mrYes));
        QCOMPARE(readFile(h.pcPathOf(devPath)), deviceAfter);
        QCOMPARE(readFile(h.pcPathOf(plain)), QByteArray("keep\n"));
        QVERIFY(!QFileInfo::exists(LocalCopyOf(plain)));
        QCOMPARE(readFile(local), kept ? QByteArray("hold edit\nedited\n") : QByteArray("<missing>"));
        // A kept edit leaves exactly its folder and its record in the work folder; otherwise the
        // folder is empty.
        QCOMPARE(workDirEntries(), kept ? QStringList({"folder", "record"}) : QStringList());
        QVERIFY(h.queue().TaskList().empty());
    }

    void errorDuringWaitStillEndsTheJob()
    {
        EngineHarness h;
        connect(h);
        const QString devPath = Storage + "doc.brtest";
        h.writeDeviceFile(devPath, "hold\n");
        h.recordEvents();
        // The throw escapes the wait; the job must still end and clear Busy.
        SetPumpHook([&] {
            if (!desk->launches().isEmpty())
                throw std::runtime_error("pump failed");
        });

        QVERIFY_THROWS_EXCEPTION(std::runtime_error, h.eng().ExeRemoteFile(devPath, 5));
        QVERIFY(!h.eng().Busy);
        QCOMPARE(h.log().last(), QStringLiteral("job:0:0"));
    }


    // A second running program closes while this one has a file open: this program's
    // copy stays where its application has it, and the other program asks nothing
    // about it (it has no copies of its own).
    void anotherProgramCloses_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("messagesHere");
        const QString devPath = Storage + "doc.brtest";
        QTest::newRow("unchanged copy") << QByteArray("hold\n") << QStringList();
        QTest::newRow("changed copy") << QByteArray("hold edit\n") << QStringList{changedQuestion(devPath)};
    }
    void anotherProgramCloses()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, messagesHere);
        EngineHarness h;
        connect(h);
        const QString devPath = Storage + "doc.brtest";
        const QString local = LocalCopyOf(devPath);
        h.writeDeviceFile(devPath, content);
        QByteArray copyAfterTheOtherClosed;
        QString otherSaid;
        int otherEnded = -1;
        // Once the application has launched, runs this binary again as a closing program and waits
        // up to 60 seconds; a crash is noted as 99 so it differs from the expected 0.
        SetPumpHook([&] {
            if (otherEnded >= 0 || desk->launches().isEmpty())
                return;
            QProcess other;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(ClosingProgramVariable, "1");
            other.setProcessEnvironment(environment);
            other.start(QCoreApplication::applicationFilePath(), QStringList());
            other.waitForFinished(60000);
            otherEnded = other.exitStatus() == QProcess::NormalExit ? other.exitCode() : 99;
            otherSaid = QString::fromUtf8(other.readAllStandardOutput());
            copyAfterTheOtherClosed = readFile(local);
            desk->release();
        });
        h.answers = {mrNo};

        h.eng().ExeRemoteFile(devPath, content.size());

        QCOMPARE(otherEnded, 0);
        QCOMPARE(otherSaid, QString());
        // The other program must leave the copy exactly as the application saved it.
        const QByteArray saved = content.contains("edit") ? content + "edited\n" : content;
        QCOMPARE(copyAfterTheOtherClosed, saved);
        QCOMPARE(texts(h.messages), messagesHere);
        QCOMPARE(readFile(h.pcPathOf(devPath)), content);
    }

    // An edit kept by a killed run on one phone; another phone (another folder at the
    // same place) holds a file of the same path. Whatever the answers, the edit never
    // reaches that phone: it is kept, the user is told once where, and an open of the
    // path there neither opens nor replaces it. Its own phone, back, is offered it.
    void keptEditOfAnotherPhone()
    {
        const QString devPath = Storage + "notes\\doc.brtest";
        const QString local = LocalCopyOf(devPath);
        const QTemporaryDir place;
        const QString phoneDir = place.path() + "/phone";
        const QString phoneAAway = place.path() + "/phone-a";
        leaveEditOfAKilledRun(phoneDir, devPath);
        // Moving the phone folder away lets a different phone take the same place with a file of
        // the same path.
        QVERIFY(QDir().rename(phoneDir, phoneAAway));

        EngineHarness h({.phonePresent = false, .phoneDir = phoneDir});
        // Six Yes answers, so any question that could send the edit to phone B would do so.
        h.answers = {mrYes, mrYes, mrYes, mrYes, mrYes, mrYes};
        h.plugPhone();
        h.writeDeviceFile(devPath, "phone b\n");
        connect(h);
        const QString told = "These opened files have changes for another phone than the one connected; they are "
                             "kept on the PC:\r" + devPath + " (kept in: " + local + ")";
        QCOMPARE(texts(h.messages), QStringList{told});
        h.eng().ExeRemoteFile(devPath, 8);
        h.runQueue();
        h.eng().OnConnect(true); // the same phone arrives again: nothing more is said
        h.runQueue();
        QCOMPARE(texts(h.messages),
                 QStringList({told, "Can not open:" + devPath + " (an edited copy of the file of this path on another "
                                                                "phone is kept in: " + local + ")"}));
        QCOMPARE(readFile(h.pcPathOf(devPath)), QByteArray("phone b\n"));
        QCOMPARE(readFile(local), QByteArray("hold edit\nedited\n"));
        // The only launch is the killed run's; the refused open launches nothing.
        QCOMPARE(desk->launches().size(), 1); // the killed run's

        // The edit's own phone comes back to the place.
        h.messages.clear();
        h.unplugPhone();
        QVERIFY(h.waitForConnection(false));
        QVERIFY(QDir().rename(phoneAAway, phoneDir));
        connect(h);
        QCOMPARE(texts(h.messages).mid(0, 1), QStringList{offerAtStart(devPath)});
        QCOMPARE(readFile(h.pcPathOf(devPath)), QByteArray("hold edit\nedited\n"));
    }

    // The application still runs when its phone is swapped for another at the same
    // place; the user then answers Yes to the upload: the edit stays on the PC.
    void editAnsweredYesAfterItsPhoneWasSwapped()
    {
        const QTemporaryDir place;
        EngineHarness h({.phoneDir = place.path() + "/phone"});
        connect(h);
        const QString devPath = Storage + "doc.brtest";
        const QString local = LocalCopyOf(devPath);
        h.writeDeviceFile(devPath, "hold edit\n");
        bool swapped = false;
        // Once the application has launched, swaps the phone for another with different content at
        // the same place before the change question is asked.
        SetPumpHook([&] {
            if (swapped || desk->launches().isEmpty())
                return;
            swapped = true;
            h.unplugPhone();
            QVERIFY(h.waitForConnection(false));
            h.plugPhone();
            h.writeDeviceFile(devPath, "phone b\n");
            QVERIFY(h.waitForConnection(true));
            desk->release();
        });
        h.answers = {mrYes, mrYes, mrYes};

        h.eng().ExeRemoteFile(devPath, 10);
        h.runQueue();

        QVERIFY(swapped);
        QCOMPARE(texts(h.messages), QStringList({changedQuestion(devPath),
                                                 "The file:" + devPath + " was not uploaded: the phone it came from "
                                                 "is no longer connected.\rThe edited copy is kept in: " + local}));
        QCOMPARE(readFile(h.pcPathOf(devPath)), QByteArray("phone b\n"));
        QCOMPARE(readFile(local), QByteArray("hold edit\nedited\n"));
    }

    // The record of a changed copy is damaged while its application runs: the close
    // keeps the copy and says where it is.
    void damagedRecordAtClose_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::newRow("not a record") << QByteArray("{\"device\":");
        QTest::newRow("no device path") << QByteArray("{\"digest\":\"00\"}");
        QTest::newRow("another file's record") << QByteArray("{\"device\":\"\\\\Brontal\\\\other.brtest\",\"digest\":\"00\"}");
    }
    void damagedRecordAtClose()
    {
        QFETCH(QByteArray, record);
        EngineHarness h;
        connect(h);
        const QString devPath = Storage + "doc.brtest";
        const QString local = LocalCopyOf(devPath);
        h.writeDeviceFile(devPath, "hold edit\n");
        SetPumpHook([&] {
            if (desk->launches().isEmpty() || AppClosing())
                return;
            // The record sits beside the copy's folder, named as that folder plus ".record"; it is
            // damaged while the application runs, then the window closes.
            QVERIFY(writeFile(QFileInfo(local).path() + ".record", record));
            CloseOpenedCopies(&h.eng());
        });
        // Every question is answered No, yet the copy must be kept because its record cannot be
        // trusted.
        h.answers = {mrNo, mrNo, mrNo};

        h.eng().ExeRemoteFile(devPath, 10);
        h.runQueue();
        RemoveOpenedCopies();

        QCOMPARE(texts(h.messages),
                 QStringList{"The records of these opened copies cannot be read, so the copies are kept on the PC:\r" +
                             devPath + " (kept in: " + local + ")"});
        QCOMPARE(readFile(local), QByteArray("hold edit\nedited\n"));
        QCOMPARE(readFile(h.pcPathOf(devPath)), QByteArray("hold edit\n"));
    }

    // The window closes while an open waits for its application, and the user asks for
    // the upload: the upload waits for its turn; the waiting job keeps its overwrite
    // mode, stop flag, failure count and begin/end reports as they were.
    void closeDuringTheWaitLeavesTheJobAlone()
    {
        EngineHarness h;
        connect(h);
        const QString devPath = Storage + "doc.brtest";
        const QString local = LocalCopyOf(devPath);
        h.writeDeviceFile(devPath, "hold edit\n");
        h.recordEvents();
        struct JobState {
            int overwrite = 0;
            bool stop = true;
            bool busy = false;
            size_t failedFiles = 0;
            QByteArray deviceFile;
        } before, after;
        QStringList reportsDuringClose;
        auto stateOf = [&] {
            return JobState{h.eng().overwrite, h.eng().Stop, h.eng().Busy, h.eng().FailedFiles,
                            readFile(h.pcPathOf(devPath))};
        };
        SetPumpHook([&] {
            if (desk->launches().isEmpty() || AppClosing())
                return;
            // A count the close must leave as it is.
            h.eng().FailedFiles = 2; // what the job has counted so far
            before = stateOf();
            const qsizetype reported = h.log().size();
            CloseOpenedCopies(&h.eng());
            after = stateOf();
            reportsDuringClose = h.log().mid(reported);
        });
        h.answers = {mrYes, mrYes};

        h.eng().ExeRemoteFile(devPath, 10);

        QCOMPARE(after.overwrite, before.overwrite);
        QCOMPARE(after.stop, before.stop);
        QVERIFY(after.busy);
        QCOMPARE(after.failedFiles, size_t(2));
        QCOMPARE(after.deviceFile, QByteArray("hold edit\n"));
        QCOMPARE(reportsDuringClose, QStringList());
        // The upload goes to the file's folder, which here is the storage root, and waits for the
        // open job to end.
        QCOMPARE(pendingUploads(h), QStringList{"1:" + Storage + "|" + local});
        h.runQueue();
        RemoveOpenedCopies();
        QCOMPARE(readFile(h.pcPathOf(devPath)), QByteArray("hold edit\nedited\n"));
        QVERIFY(!QFileInfo::exists(local));
    }
};

// Started with ClosingProgramVariable set, this program plays another running Brontal
// that closes at once: it writes whatever it would ask or say to its output, and
// answers No (discard) to every question.
int closeAsAnotherProgram(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    SetMessageBoxFunc([](const TMessageRequest &request) {
        std::fputs(request.text.toUtf8().constData(), stdout);
        std::fflush(stdout);
        return int(mrNo);
    });
    CloseOpenedCopies(nullptr);
    RemoveOpenedCopies();
    return 0;
}

int main(int argc, char **argv)
{
    // A child started by anotherProgramCloses takes this path and never runs the tests.
    if (qEnvironmentVariableIsSet(ClosingProgramVariable))
        return closeAsAnotherProgram(argc, argv);
    QApplication app(argc, argv);
    TestExecute test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_eng_execute.moc"
