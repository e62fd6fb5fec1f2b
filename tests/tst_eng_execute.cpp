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
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <glib.h>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace {
const QString Storage = QStringLiteral("\\Brontal\\");

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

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

QString changedQuestion(const QString &name)
{
    return "The file:" + name + " has changed \rDo you want to upload it back to device?";
}

// The pending uploads as "<destination>|<files>".
QStringList pendingUploads(EngineHarness &h)
{
    QStringList result;
    for (const auto &task : h.queue().TaskList())
        if (const auto *up = std::get_if<TUploadParam>(&task->PPara))
            result << QString::number(task->FunName) + ":" + up->DestDir + "|" + up->Files.join(',');
    return result;
}

} // namespace

class TestExecute : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeDesktopApp> desk;

    // A connected phone with the storage folder listed as the current folder.
    static void connect(EngineHarness &h)
    {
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
        SetAppClosing(false);
        DeleteFolderTree(GetTempWorkDir());
    }

    void cleanup()
    {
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
        QCOMPARE(FileMD5Hex(dir.path() + "/" + name), QString());
        QCOMPARE(texts(h.messages), messages);
    }

    void tempWorkDirLocation_data()
    {
        QTest::addColumn<QByteArray>("runtimeDir");
        QTest::addColumn<QString>("expected");
        const QString fallback = QDir::tempPath() + "/TarvexTmp-" + QString::number(getuid()) + "/";
        QTest::newRow("runtime folder") << QByteArray("@") << "@/TarvexTmp/";
        QTest::newRow("runtime folder with slash") << QByteArray("@/") << "@/TarvexTmp/";
        QTest::newRow("no runtime folder") << QByteArray() << fallback;
        QTest::newRow("relative runtime folder") << QByteArray("run/user") << fallback;
        QTest::newRow("runtime folder that is not there") << QByteArray("@/gone") << fallback;
    }
    void tempWorkDirLocation()
    {
        QFETCH(QByteArray, runtimeDir);
        QFETCH(QString, expected);
        // "@" stands for a real folder.
        const QTemporaryDir runtime;
        runtimeDir.replace('@', QFile::encodeName(runtime.path()));
        expected.replace('@', runtime.path());
        EnvSetting guard("XDG_RUNTIME_DIR");
        if (runtimeDir.isEmpty())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", runtimeDir);
        QCOMPARE(GetTempWorkDir(), expected);
    }

    void tempWorkDirIsPrivate_data()
    {
        QTest::addColumn<QString>("present"); // what lies at the folder's place beforehand
        QTest::addColumn<bool>("usable");
        QTest::newRow("nothing: made") << "" << true;
        QTest::newRow("own folder open to all: narrowed") << "folder 0755" << true;
        QTest::newRow("link to a folder: refused") << "link" << false;
        QTest::newRow("plain file: refused") << "file" << false;
    }
    void tempWorkDirIsPrivate()
    {
        QFETCH(QString, present);
        QFETCH(bool, usable);
        QTemporaryDir runtime;
        EnvSetting guard("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        const QString place = runtime.path() + "/TarvexTmp";
        const QString elsewhere = runtime.path() + "/elsewhere";
        QDir().mkdir(elsewhere);
        const auto openToAll = QFileDevice::Permissions(0x7755); // rwxr-xr-x in Qt's flags
        QFile::setPermissions(elsewhere, openToAll);
        if (present == "folder 0755") {
            QDir().mkdir(place);
            QFile::setPermissions(place, openToAll);
        } else if (present == "link") {
            QVERIFY(QFile::link(elsewhere, place));
        } else if (present == "file") {
            QVERIFY(writeFile(place, "x"));
        }

        const QString dir = PrepareTempWorkDir();
        QCOMPARE(dir, usable ? place + "/" : QString());
        if (usable) {
            QVERIFY(QFileInfo(place).isDir() && !QFileInfo(place).isSymLink());
            QCOMPARE(int(QFileInfo(place).permissions() & 0x0077), 0); // nothing for group and others
        }
        QCOMPARE(QFileInfo(elsewhere).permissions(), openToAll); // a link's target is never touched
    }

    void removeTempWorkDir_data()
    {
        QTest::addColumn<bool>("folderIsLink");
        QTest::newRow("real folder: removed") << false;
        QTest::newRow("link: left with its target") << true;
    }
    void removeTempWorkDir()
    {
        QFETCH(bool, folderIsLink);
        QTemporaryDir runtime;
        EnvSetting guard("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        const QString outside = runtime.path() + "/outside";
        QDir().mkpath(outside);
        QVERIFY(writeFile(outside + "/keep.txt", "keep"));
        const QString place = runtime.path() + "/TarvexTmp";
        if (folderIsLink) {
            QVERIFY(QFile::link(outside, place));
        } else {
            QVERIFY(!PrepareTempWorkDir().isEmpty());
            QDir().mkpath(place + "/sub");
            QVERIFY(writeFile(place + "/sub/a.txt", "a"));
            QVERIFY(QFile::link(outside, place + "/to-outside"));
        }

        RemoveTempWorkDir();
        QCOMPARE(QFileInfo(place).exists() || QFileInfo(place).isSymLink(), folderIsLink);
        QCOMPARE(readFile(outside + "/keep.txt"), QByteArray("keep"));
        QVERIFY(AppClosing()); // the window closes: no wait for an application goes on
    }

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
        QTest::newRow("changed, Yes: uploaded into its own folder")
            << "note.brtest" << QByteArray("edit\n") << QList<int>{mrYes, mrYes} << true
            << QByteArray("edit\nedited\n");
        QTest::newRow("changed, No: device keeps its file")
            << "note.brtest" << QByteArray("edit\n") << QList<int>{mrNo} << true << QByteArray("edit\n");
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
        QFile::setPermissions(h.pcPathOf(devPath), QFileDevice::Permissions(0x7755));
        h.answers.assign(answers.begin(), answers.end());
        h.recordEvents();
        const QString local = GetTempWorkDir() + name;

        QVERIFY(h.eng().ExeRemoteFile(devPath, content.size()));

        QCOMPARE(desk->launches(), QList<QStringList>{QStringList{local}});
        QCOMPARE(texts(h.messages), asked ? QStringList{changedQuestion(name)} : QStringList());
        QCOMPARE(h.log().first(), "job:1:" + QString::number(content.size()));
        QCOMPARE(h.log().last(), QStringLiteral("job:0:0"));
        QVERIFY(!h.eng().Busy);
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

    void openThatCannotGoOn_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QStringList>("messages");
        QTest::newRow("no application for the type") << "x.brnone" << "" << QStringList{"Can not open:x.brnone"};
        QTest::newRow("device file missing") << "doc.brtest" << "missing" << QStringList{"Can not open:doc.brtest"};
        QTest::newRow("stopped download") << "doc.brtest" << "stop" << QStringList{"Can not open:doc.brtest"};
        QTest::newRow("download of another size") << "doc.brtest" << "size" << QStringList{"Can not open:doc.brtest"};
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
        const QByteArray content = failure == "stop" ? patterned(3 * 1024 * 1024) : QByteArray("edit\n");
        if (failure != "missing")
            h.writeDeviceFile(devPath, content);
        // A copy that an earlier open left must never stand in for this one.
        const QString local = GetTempWorkDir() + name;
        QVERIFY(!PrepareTempWorkDir().isEmpty());
        QVERIFY(writeFile(local, content));
        if (failure == "stop")
            SetPumpHook([&h] { h.eng().StopProcess(); });
        if (failure == "busy")
            h.eng().Busy = true;
        h.recordEvents();

        h.eng().ExeRemoteFile(devPath, failure == "size" ? content.size() + 1 : content.size());

        QCOMPARE(texts(h.messages), messages);
        QCOMPARE(desk->launches(), QList<QStringList>());
        QCOMPARE(h.eng().Busy, failure == "busy");
        if (failure == "busy") {
            QCOMPARE(h.log(), QStringList());
            QCOMPARE(readFile(local), content);
        } else {
            QCOMPARE(h.log().last(), QStringLiteral("job:0:0"));
            if (failure != "")
                QVERIFY(!QFileInfo::exists(local));
        }
        QVERIFY(h.queue().TaskList().empty());
    }

    void secondOpenWhileFirstWaits_data()
    {
        QTest::addColumn<QString>("secondPath");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<int>("launches");
        QTest::newRow("other name: both open, the first change kept")
            << "two\\other.brtest" << QStringList{changedQuestion("doc.brtest")} << 2;
        QTest::newRow("same name: second refused, the first copy kept")
            << "two\\doc.brtest" << QStringList{"Can not open:doc.brtest", changedQuestion("doc.brtest")} << 1;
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
        h.writeDeviceFile(second, "keep\n");
        h.answers = {mrYes};
        bool secondStarted = false;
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
        QCOMPARE(pendingUploads(h), QStringList{"1:" + Storage + "one\\|" + GetTempWorkDir() + "doc.brtest"});
        h.answers = {mrYes};
        h.runQueue();
        QCOMPARE(readFile(h.pcPathOf(first)), QByteArray("hold edit\nedited\n"));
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
        h.eng().ExeRemoteFile(devPath, 5);
        QCOMPARE(texts(h.messages), QStringList{"Can not open:doc.brtest"});
        QCOMPARE(desk->launches().size(), 1);

        h.answers = {mrYes};
        h.runQueue();
        QCOMPARE(readFile(h.pcPathOf(devPath)), QByteArray("edit\nedited\n"));
    }

    void failedUploadBackKeepsTheEditThroughASecondOpen()
    {
        EngineHarness h;
        connect(h);
        const QString devPath = Storage + "doc.brtest";
        const QString local = GetTempWorkDir() + "doc.brtest";
        h.writeDeviceFile(devPath, "edit\n");
        h.answers = {mrYes};
        h.eng().ExeRemoteFile(devPath, 5);
        QCOMPARE(pendingUploads(h).size(), 1);
        {
            const EntryTableGuard entries;
            DeviceEntries.iPutFile = [](const char *, const char *, int32_t) -> int32_t { return -1; };
            h.messages.clear();
            h.answers = {mrYes}; // replace the device's file
            h.runQueue();
        }
        QCOMPARE(texts(h.messages), QStringList({"Overwrite File:" + devPath,
                                                 "1 file could not be copied:\r" + local + " (refused)"
                                                 "\rThe edited copy is kept in: " + local}));
        QCOMPARE(readFile(h.pcPathOf(devPath)), QByteArray("edit\n"));
        QCOMPARE(readFile(local), QByteArray("edit\nedited\n"));

        // The second open asks, keeps the edit on No, and offers it to the device again.
        h.messages.clear();
        h.answers = {mrNo, mrYes};
        h.eng().ExeRemoteFile(devPath, 5);
        QCOMPARE(texts(h.messages),
                 QStringList({"The file:doc.brtest has changes that did not reach the device; they are kept in:" +
                                  local + "\rReplace them with the file from the device?",
                              changedQuestion("doc.brtest")}));
        QCOMPARE(desk->launches().size(), 2);
        h.answers = {mrYes};
        h.runQueue();
        QCOMPARE(readFile(h.pcPathOf(devPath)), QByteArray("edit\nedited\nedited\n"));
        QVERIFY(h.eng().UnsentCopies.empty());

        // Once the edit is on the device, an open fetches the device's file again without asking.
        h.messages.clear();
        h.answers = {mrNo};
        h.eng().ExeRemoteFile(devPath, 19);
        QCOMPARE(texts(h.messages), QStringList{changedQuestion("doc.brtest")});
    }

    void closingKeepsAnEditThatDidNotReachTheDevice()
    {
        EngineHarness h({.bindLibrary = false});
        const QString temp = PrepareTempWorkDir();
        QVERIFY(!temp.isEmpty());
        QVERIFY(writeFile(temp + "kept.brtest", "edited"));
        QVERIFY(writeFile(temp + "other.brtest", "plain"));
        h.eng().UnsentCopies.insert(temp + "kept.brtest");

        RemoveTempWorkDir();

        QCOMPARE(readFile(temp + "kept.brtest"), QByteArray("edited"));
        QVERIFY(!QFileInfo::exists(temp + "other.brtest"));
    }

    void errorDuringWaitStillEndsTheJob()
    {
        EngineHarness h;
        connect(h);
        const QString devPath = Storage + "doc.brtest";
        h.writeDeviceFile(devPath, "hold\n");
        h.recordEvents();
        SetPumpHook([&] {
            if (!desk->launches().isEmpty())
                throw std::runtime_error("pump failed");
        });

        QVERIFY_THROWS_EXCEPTION(std::runtime_error, h.eng().ExeRemoteFile(devPath, 5));
        QVERIFY(!h.eng().Busy);
        QCOMPARE(h.log().last(), QStringLiteral("job:0:0"));
    }

    void closingEndsTheWait()
    {
        EngineHarness h;
        connect(h);
        const QString devPath = Storage + "doc.brtest";
        h.writeDeviceFile(devPath, "hold edit\n");
        h.answers = {mrYes};
        SetPumpHook([&] {
            if (!desk->launches().isEmpty() && !AppClosing())
                RemoveTempWorkDir(); // the window closes while the application runs
        });
        h.eng().ExeRemoteFile(devPath, 10);
        QVERIFY(AppClosing());
        // The copy went with the folder: nothing is left to ask about.
        QCOMPARE(texts(h.messages), QStringList());
        QVERIFY(!QFileInfo::exists(GetTempWorkDir()));
        QVERIFY(!h.eng().Busy);
    }
};

QTEST_MAIN(TestExecute)
#include "tst_eng_execute.moc"
