// A job and the tasks queued behind it belong to the phone that was connected when
// they were queued: when that phone leaves, the running job ends at its next step,
// the queued tasks are dropped, one message says what was not done, and nothing
// touches the phone that takes its place. Run on the simulated phone (unplugged
// and another plugged in while the job runs) and on the USB backend with two
// phones on the libimobiledevice stand-in (the first leaves in the middle of a call).
// The queue runs from its timer, as in the window.
#include "device/DeviceLib.h"
#include "support/EngineHarness.h"
#include "support/EnvSetting.h"

#include "FakeImobiledevice.h"

#include <libimobiledevice/afc.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {
const QString Storage = QStringLiteral("\\Brontal\\");
const QStringList PhotoNames{"p01", "p02", "p03", "p04", "p05", "p06", "p07", "p08"};
const QStringList MusicNames{"m1", "m2", "m3"};

bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// A phone's storage folder on the PC: Photos and Music, every file holding `mark`.
void fillPhone(const QString &root, const QByteArray &mark)
{
    for (const QString &name : PhotoNames)
        QVERIFY(writeFile(root + "/Brontal/Photos/" + name, mark));
    for (const QString &name : MusicNames)
        QVERIFY(writeFile(root + "/Brontal/Music/" + name, mark));
}

// Files below folder whose content is `mark`, by name, sorted.
QStringList filesHolding(const QString &folder, const QByteArray &mark)
{
    QStringList names;
    for (const QFileInfo &info : QDir(folder).entryInfoList(QDir::Files, QDir::Name)) {
        QFile file(info.filePath());
        if (file.open(QIODevice::ReadOnly) && file.readAll() == mark)
            names << info.fileName();
    }
    return names;
}

// Whether the library's entries reach B: its arrival has been reported (the window
// may not have handled it yet).
int PhoneBReported()
{
    char name[64] = {};
    return DeviceEntries.iGetDevName && DeviceEntries.iGetDevName(name, sizeof name) == 0
        && QByteArray(name) == "Phone B";
}

bool queueIdle(EngineHarness &h)
{
    const TTask *task = h.queue().CurTask();
    return h.queue().TaskList().empty() && !h.queue().IsBusy() && (!task || task->Compeleted) && !h.eng().Busy;
}
} // namespace

class TestPhoneChange : public QObject {
    Q_OBJECT

    // Stops the USB backend between tests: the next test's phones are its own.
    void stopUsbBackend()
    {
        const EnvSetting backend("KESTRIX_BACKEND", "sim");
        if (DeviceEntries.Init)
            DeviceEntries.Init(KESTRIX_ABI_VERSION, ProgressCallback, NoopCallback, ConnectCallback);
        QCoreApplication::sendPostedEvents();
        kxfake_reset();
    }

private slots:
    void cleanup() { stopUsbBackend(); }

    void jobAndQueueStayOnTheirPhone_data()
    {
        QTest::addColumn<bool>("usb");
        QTest::addColumn<bool>("midCall"); // the phone leaves inside a library call, unannounced
        QTest::newRow("simulated: unplugged, another plugged in during the job") << false << false;
        QTest::newRow("USB: the first of two phones leaves during the job") << true << false;
        QTest::newRow("USB: the first of two phones leaves in the middle of a call") << true << true;
    }
    void jobAndQueueStayOnTheirPhone()
    {
        QFETCH(bool, usb);
        QFETCH(bool, midCall);
        const EnvSetting backend("KESTRIX_BACKEND", usb ? "usb" : "sim");
        QTemporaryDir phones;
        const QString phoneA = phones.filePath("A");
        const QString phoneB = phones.filePath("B");
        fillPhone(phoneA, "A");
        fillPhone(phoneB, "B");
        if (usb) {
            kxfake_reset();
            kxfake_plug("A", QFile::encodeName(phoneA).constData(), 0, 1);
            kxfake_plug("B", QFile::encodeName(phoneB).constData(), 0, 1);
        }
        EngineHarness h({.phonePresent = false});
        QList<bool> connects;
        h.eng().OnConnected = [&](bool connected) { connects << connected; };
        if (!usb)
            QVERIFY(QDir().rename(phoneA, h.phoneDir()));
        QVERIFY(h.waitForConnection(true));
        h.runQueue();
        connects.clear();

        // The phone is swapped after the second file deleted, with the window
        // handling the removal and the arrival while the job waits in its step.
        int deleted = 0;
        const auto swapPhones = [&] {
            if (usb) {
                kxfake_unplug("A");
                QVERIFY(QTest::qWaitFor([&] { return connects.size() == 2; }, 5000));
                return;
            }
            QVERIFY(QDir().rename(h.phoneDir(), phoneA));
            QVERIFY(h.waitForConnection(false));
            QVERIFY(QDir().rename(phoneB, h.phoneDir()));
            QVERIFY(h.waitForConnection(true));
        };
        if (midCall) {
            // A leaves at its third removal; the backend takes B at once, before the
            // window has heard of it.
            kxfake_fail_at("afc_remove_path", 3, AFC_E_MUX_ERROR, 1);
        } else {
            h.eng().OnProcess = [&](const QString &, int32_t, const QString &) {
                if (++deleted == 2)
                    swapPhones();
            };
        }
        const QString out = h.scratchDir() + "/out";
        h.eng().DeleteDevFileTree(Storage, {Storage + "Photos\\"}, 0, true);
        h.eng().DownloadTreeToPc({Storage + "Music\\"}, out, Storage, 0, 7, true);
        h.eng().DeleteDevFileTree(Storage, {Storage + "Music\\"}, 0, true);
        h.eng().NewDir("made", true);
        h.queue().Timer().start();

        QTRY_VERIFY2_WITH_TIMEOUT(connects == QList<bool>({false, true}) && queueIdle(h) && !h.messages.isEmpty(),
                                  qPrintable(QStringLiteral("connects %1, tasks %2, messages %3")
                                                 .arg(connects.size())
                                                 .arg(h.queue().TaskList().size())
                                                 .arg(h.messages.size())),
                                  15000);
        // Nothing more comes: the queue's timer ticks on and finds nothing to run or to say.
        int ticks = 0;
        QObject tickWatch;
        QObject::connect(&h.queue().Timer(), &QTimer::timeout, &tickWatch, [&] { ++ticks; });
        const qsizetype messagesSaid = h.messages.size();
        QTRY_VERIFY_WITH_TIMEOUT(ticks >= 3, 10000);
        QVERIFY(queueIdle(h));
        QCOMPARE(h.messages.size(), messagesSaid);
        QCOMPARE(connects, QList<bool>({false, true}));

        const QString storageOfB = (usb ? phoneB : h.phoneDir()) + "/Brontal";
        QCOMPARE(filesHolding(storageOfB + "/Photos", "B"), PhotoNames);
        QCOMPARE(filesHolding(storageOfB + "/Music", "B"), MusicNames);
        QVERIFY(!QFileInfo::exists(storageOfB + "/made"));
        QVERIFY(!QFileInfo::exists(out));
        // The delete reached A's Photos and stopped there.
        const int left = int(filesHolding(phoneA + "/Brontal/Photos", "A").size());
        QVERIFY2(left > 0 && left < PhotoNames.size(), qPrintable(QString::number(left)));
        const QString dropped = QStringLiteral("download of 1 item into %1\r"
                                               "delete of 1 item in \\\r"
                                               "new folder made")
                                    .arg(out);
        const QString header = "The phone these were meant for was disconnected, so this was not done:\r";
        const QString cut = "delete of 1 item in \\ (ended before it was done)\r";
        if (!midCall) {
            QCOMPARE(h.messages.size(), 1);
            QCOMPARE(h.messages.first().text, header + cut + dropped);
            return;
        }
        // The delete's call failed as the phone went: its own failures, each as "phone
        // removed", are said before what was not done, in a message of their own or in
        // the same message, as the timing falls; never left out.
        QString failures;
        if (h.messages.size() == 2)
            failures = h.messages.takeFirst().text;
        QCOMPARE(h.messages.size(), 1);
        QString notDone = h.messages.first().text;
        const qsizetype notDoneAt = notDone.indexOf(header);
        QVERIFY2(notDoneAt >= 0, qPrintable(notDone));
        if (notDoneAt > 0) {
            QVERIFY2(failures.isEmpty(), qPrintable(failures));
            failures = notDone.left(notDoneAt);
            notDone = notDone.mid(notDoneAt);
        }
        QVERIFY2(failures.contains("could not be deleted") && failures.contains("(phone removed)") &&
                     !failures.contains("(refused)"),
                 qPrintable(failures));
        // Whether the job ran out of files before the removal was reported is a
        // matter of timing; the queued tasks are named either way.
        QVERIFY2(notDone == header + cut + dropped || notDone == header + dropped, qPrintable(notDone));
    }

    // On USB, with B taking A's place at a chosen step of a job: inside a failing call
    // (reported before the window could handle it), or handled while the window pumps
    // events in the job's own progress report. Nothing of the job may reach B.
    void jobStopsWhenThePhoneChangesAtAStep_data()
    {
        QTest::addColumn<QString>("job");
        QTest::newRow("delete: A leaves inside a failing removal, B reported, not yet handled") << "delete";
        QTest::newRow("search: changed while a found folder waits to be searched") << "search";
        QTest::newRow("download: changed while its first picked folder is listed") << "download";
        QTest::newRow("upload: changed while the picked files are measured") << "upload";
    }
    void jobStopsWhenThePhoneChangesAtAStep()
    {
        QFETCH(QString, job);
        const EnvSetting backend("KESTRIX_BACKEND", "usb");
        QTemporaryDir phones;
        const QString phoneA = phones.filePath("A");
        const QString phoneB = phones.filePath("B");
        fillPhone(phoneA, "A");
        fillPhone(phoneB, "B");
        // Names that only B holds tell its entries from A's.
        QVERIFY(writeFile(phoneB + "/Brontal/Photos/onlyOnB", "B"));
        QVERIFY(writeFile(phoneB + "/Brontal/Music/onlyOnB", "B"));
        kxfake_reset();
        kxfake_plug("A", QFile::encodeName(phoneA).constData(), 0, 1);
        kxfake_plug("B", QFile::encodeName(phoneB).constData(), 0, 1);
        EngineHarness h({.phonePresent = false});
        QList<bool> connects;
        h.eng().OnConnected = [&](bool connected) { connects << connected; };
        QVERIFY(h.waitForConnection(true));
        h.runQueue();
        connects.clear();
        const auto swapPhones = [&] {
            kxfake_unplug("A");
            QVERIFY(QTest::qWaitFor([&] { return connects.size() == 2; }, 5000));
        };
        QStringList scanned;
        h.eng().OnScanFile = [&](const QString &name, int64_t) {
            if (scanned.isEmpty() && (job == QLatin1String("search") || job == QLatin1String("download")))
                swapPhones();
            scanned << name;
        };
        bool measuring = false;
        h.eng().OnJobBeginEnd = [&](bool begins, int64_t) {
            if (begins && !std::exchange(measuring, true) && job == QLatin1String("upload"))
                swapPhones();
        };
        const QString out = h.scratchDir() + "/out";
        const QString picked = h.scratchDir() + "/picked";
        QVERIFY(writeFile(picked + "/new1", "new") && writeFile(picked + "/new2", "new"));

        if (job == QLatin1String("delete")) {
            kxfake_switch_at("afc_remove_path", 3, AFC_E_MUX_ERROR, PhoneBReported);
            h.eng().DeleteDevFileTree(Storage, {Storage + "Photos\\"}, 0, true);
        } else if (job == QLatin1String("search")) {
            h.eng().Search(Storage, QString(), true);
        } else if (job == QLatin1String("download")) {
            h.eng().DownloadTreeToPc({Storage + "Music\\", Storage + "Photos\\"}, out, Storage, 0, 7, true);
        } else {
            h.eng().UpLoad(h.scratchDir(), {picked});
        }
        h.queue().Timer().start();
        QTRY_VERIFY_WITH_TIMEOUT(connects == QList<bool>({false, true}) && queueIdle(h), 15000);

        const QString storageOfB = phoneB + "/Brontal";
        const auto withOnlyOnB = [](QStringList names) {
            names << "onlyOnB";
            names.sort();
            return names;
        };
        QCOMPARE(filesHolding(storageOfB + "/Photos", "B"), withOnlyOnB(PhotoNames));
        QCOMPARE(filesHolding(storageOfB + "/Music", "B"), withOnlyOnB(MusicNames));
        QVERIFY(!QFileInfo::exists(storageOfB + "/picked"));
        QVERIFY2(!scanned.contains("onlyOnB"), qPrintable(scanned.join(' ')));
        QVERIFY(filesHolding(out, "B").isEmpty());
        if (job == QLatin1String("delete")) {
            // Two photos went; the third removal failed as A left; the rest was not tried.
            QCOMPARE(filesHolding(phoneA + "/Brontal/Photos", "A").size(), PhotoNames.size() - 2);
            const QString said = h.messages.isEmpty() ? QString() : h.messages.last().text;
            QVERIFY2(said.contains("1 entry could not be deleted:") && said.contains("(phone removed)") &&
                         said.contains("delete of 1 item in \\ (ended before it was done)"),
                     qPrintable(said));
        }
        if (job == QLatin1String("upload")) {
            QCOMPARE(h.messages.size(), 1);
            QVERIFY2(h.messages.first().text.startsWith(
                         "The phone these were meant for was disconnected, so this was not done:\rupload of"),
                     qPrintable(h.messages.first().text));
        }
    }
};

QTEST_GUILESS_MAIN(TestPhoneChange)
#include "tst_eng_phonechange.moc"
