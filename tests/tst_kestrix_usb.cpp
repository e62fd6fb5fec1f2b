// The USB backend of libkestrix.so, loaded through the binding, over the stand-in
// of libimobiledevice (tests/fakeimd): phones that do not trust this PC, a stale
// pairing, a missing usbmuxd, the two file services, several phones, and the phone's
// errors in the middle of a call.
// The contract that the simulated phone follows is run on this backend by
// tst_kestrix_contract_usb.
#include "device/DeviceLib.h"
#include "device/Platform.h"
#include "support/TempPhone.h"

#include "FakeImobiledevice.h"

#include <libimobiledevice/afc.h>
#include <libimobiledevice/lockdown.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <atomic>
#include <unistd.h>

namespace {

constexpr qint64 MiB = 1 << 20;

QList<bool> connects;

void RecordConnect(bool connected, void *)
{
    connects.append(connected);
}

int32_t GoOn(void *, const char *, const char *, int32_t)
{
    return 0;
}

bool Write(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QByteArray Read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArrayList ListedNames(const QString &folder)
{
    QByteArrayList names;
    WIN32_FIND_DATA data;
    const int32_t handle = LibFindFirst(folder, &data);
    for (bool more = handle > 0; more; more = LibFindNext(handle, &data))
        names << QByteArray(data.cFileName);
    if (handle > 0)
        LibFindClose(handle);
    std::sort(names.begin(), names.end());
    return names;
}

// Standard error of the whole process, kept in a file while this lives.
class StderrCapture {
public:
    StderrCapture()
    {
        file_.open();
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        dup2(file_.handle(), STDERR_FILENO);
    }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    ~StderrCapture() { restore(); }

    // Everything written so far; standard error goes back where it was.
    QString text()
    {
        restore();
        file_.seek(0);
        return QString::fromUtf8(file_.readAll());
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }

    QTemporaryFile file_;
    int saved_ = -1;
};

QString DeviceName()
{
    char name[64] = {};
    return DeviceEntries.iGetDevName && DeviceEntries.iGetDevName(name, sizeof name) == 0 ? QString::fromUtf8(name)
                                                                                           : QString();
}

// A host slow to hear of the phone that takes over: the library's report of the
// second arrival waits in the connect callback until the test lets it go.
std::atomic<int> arrivalsReported{0};
QSemaphore secondArrivalBegun;
QSemaphore secondArrivalLetGo;

extern "C" int32_t HoldSecondArrival(int32_t state, int32_t) noexcept
{
    if (state > 0 && ++arrivalsReported == 2) {
        secondArrivalBegun.release();
        secondArrivalLetGo.acquire();
    }
    return 0;
}

// Makes one call of an entry on the phone's "same.txt", "empty" folder or root, as
// the host would for the phone it knows; true when the phone did it.
bool CallSucceeds(const QString &entry, const QString &pcFolder)
{
    const QString file = QStringLiteral("\\same.txt");
    if (entry == QLatin1String("delete"))
        return LibDeleteFile(file);
    if (entry == QLatin1String("exists"))
        return LibFileExists(QStringLiteral("\\"));
    if (entry == QLatin1String("rename"))
        return LibRenMovFile(file, QStringLiteral("\\moved.txt"), 1, 1, nullptr) == 0;
    if (entry == QLatin1String("upload"))
        return LibPutFile(pcFolder + "/up.txt", file, 1) == 0;
    if (entry == QLatin1String("download"))
        return LibGetFile(file, pcFolder + "/down.txt", 1, nullptr) == 0;
    if (entry == QLatin1String("make a folder"))
        return LibMakeDir(QStringLiteral("\\made\\"));
    if (entry == QLatin1String("remove a folder"))
        return LibRemoveDir(QStringLiteral("\\empty\\"));
    if (entry == QLatin1String("write a buffer"))
        return LibPutBuf(file, "new", 3) == 0;
    if (entry == QLatin1String("read a buffer")) {
        char bytes[8];
        return DeviceEntries.iGetBuf("\\same.txt", bytes, 0, sizeof bytes) > 0;
    }
    if (entry == QLatin1String("list")) {
        WIN32_FIND_DATA data;
        const int32_t handle = LibFindFirst(QStringLiteral("\\"), &data);
        if (handle > 0)
            LibFindClose(handle);
        return handle > 0;
    }
    TDevFileInfoList info;
    if (entry == QLatin1String("file information"))
        LibGetFileInfoEx(QStringLiteral("/same.txt"), info);
    else if (entry == QLatin1String("device information"))
        LibGetDevInfo(info);
    else if (entry == QLatin1String("device name"))
        return !DeviceName().isEmpty();
    else
        qFatal("no such entry: %s", qPrintable(entry));
    return info.Count > 0;
}

} // namespace

class TestKestrixUsb : public QObject {
    Q_OBJECT

    QStringList messages;

    bool start()
    {
        const bool started = InitDeviceLibrary(RecordConnect, nullptr, KestrixLibraryPath());
        CallbackProgressProc = GoOn;
        return started && messages.isEmpty();
    }

    // Waits for the connect reports to be `expected`, and for nothing more.
    static bool ConnectsAre(const QList<bool> &expected)
    {
        if (!QTest::qWaitFor([&] { return connects.size() >= expected.size(); }, 5000))
            return false;
        QTest::qWait(200);
        // Not QList's ==: it hands a null pointer to memcmp for two empty lists.
        return std::equal(connects.begin(), connects.end(), expected.begin(), expected.end());
    }

    // A plugged phone whose arrival has been reported.
    bool plugAndConnect(const QString &folder, bool jailbroken = false)
    {
        kxfake_plug("phone-1", QFile::encodeName(folder).constData(), jailbroken, 1);
        return start() && ConnectsAre({true});
    }

private slots:
    void initTestCase()
    {
        SetMessageBoxFunc([this](const TMessageRequest &request) {
            messages << request.text;
            return mrOk;
        });
        qputenv("KESTRIX_BACKEND", "usb");
    }

    void init()
    {
        kxfake_reset();
        connects.clear();
    }

    void cleanup()
    {
        CallbackConnectProc = nullptr;
        CallbackProgressProc = nullptr;
        // Stops the USB backend: the simulated phone without a folder reports nothing
        // between the tests, while a USB backend would take the next test's phones.
        qputenv("KESTRIX_BACKEND", "sim");
        if (DeviceEntries.Init)
            DeviceEntries.Init(KESTRIX_ABI_VERSION, ProgressCallback, NoopCallback, ConnectCallback);
        qputenv("KESTRIX_BACKEND", "usb");
        QCoreApplication::sendPostedEvents();
        ResetDeviceLibraryBinding();
        QCOMPARE(kxfake_open_files(), 0);
        QCOMPARE(kxfake_bad_paths(), 0);
        messages.clear();
    }

    void unknownBackendIsRefused()
    {
        qputenv("KESTRIX_BACKEND", "bluetooth");
        const bool started = InitDeviceLibrary(RecordConnect, nullptr, KestrixLibraryPath());
        qputenv("KESTRIX_BACKEND", "usb");
        QVERIFY(!started);
        QCOMPARE(messages, QStringList{"Can not load iPhone Mode"});
        messages.clear();
    }

    void notTrustedUntilTheUserTapsTrust_data()
    {
        QTest::addColumn<bool>("announced");
        QTest::newRow("the phone reports the pairing") << true;
        QTest::newRow("the phone says nothing: asked again") << false;
    }
    void notTrustedUntilTheUserTapsTrust()
    {
        QFETCH(bool, announced);
        QTemporaryDir folder;
        QVERIFY(Write(folder.filePath("a.txt"), "a"));
        kxfake_plug("phone-1", QFile::encodeName(folder.path()).constData(), 0, 0);
        QVERIFY(start());
        QTRY_VERIFY(kxfake_calls("lockdownd_client_new_with_handshake") >= 1);
        QVERIFY(ConnectsAre({}));
        WIN32_FIND_DATA data;
        QCOMPARE(LibFindFirst(QStringLiteral("\\"), &data), 0);

        kxfake_trust("phone-1", announced);

        QVERIFY(ConnectsAre({true}));
        QCOMPARE(ListedNames(QStringLiteral("\\")), (QByteArrayList{".", "..", "a.txt"}));
    }

    // A jailbroken phone's whole file system is read through the second service;
    // otherwise the media area is the root.
    void fileService_data()
    {
        QTest::addColumn<bool>("jailbroken");
        QTest::addColumn<QByteArrayList>("root");
        QTest::newRow("not jailbroken: the media area") << false << QByteArrayList{".", "..", "inmedia.txt"};
        QTest::newRow("jailbroken: the whole file system")
            << true << QByteArrayList{".", "..", "private", "top.txt"};
    }
    void fileService()
    {
        QFETCH(bool, jailbroken);
        QFETCH(QByteArrayList, root);
        QTemporaryDir folder;
        const QString media = folder.filePath("private/var/mobile/Media");
        QVERIFY(QDir().mkpath(media));
        QVERIFY(Write(media + "/inmedia.txt", "m"));
        // The plain phone's service shows only its media area.
        const QString served = jailbroken ? folder.path() : media;
        if (jailbroken)
            QVERIFY(Write(folder.filePath("top.txt"), "t"));
        QVERIFY(plugAndConnect(served, jailbroken));

        QCOMPARE(DeviceEntries.iJailbroken(), uint8_t(jailbroken));
        QCOMPARE(ListedNames(QStringLiteral("\\")), root);
        TDevFileInfoList info;
        LibGetDevInfo(info);
        QStringList keys;
        for (int i = 0; i < info.Count; ++i)
            keys << QString::fromUtf8(info.Info[i][0]);
        QCOMPARE(keys, (QStringList{"FSTotalBytes", "FSFreeBytes", "Model", "UniqueDeviceID"}));
        // The phone's own id, by which opened files are bound to it.
        QCOMPARE(QString::fromUtf8(info.Info[3][1]), QStringLiteral("phone-1"));
        QCOMPARE(DeviceName(), QStringLiteral("Phone phone-1"));
    }

    // A phone that was reset no longer knows this PC's pairing: the record goes, the
    // phone is paired again and shows Trust, and it connects once the user taps it.
    void staleRecordIsReplaced()
    {
        QTemporaryDir folder;
        QVERIFY(Write(folder.filePath("a.txt"), "a"));
        kxfake_plug("phone-1", QFile::encodeName(folder.path()).constData(), 0, 1);
        kxfake_forget_pairing("phone-1");
        QVERIFY(start());

        QTRY_COMPARE(LibStateText(), QStringLiteral("Unlock the iPhone and tap Trust"));
        QVERIFY(kxfake_calls("trust dialog") >= 1);
        QVERIFY(ConnectsAre({}));
        kxfake_trust("phone-1", 1);

        QVERIFY(ConnectsAre({true}));
        QVERIFY(kxfake_has_pairing("phone-1"));
        QCOMPARE(LibStateText(), QString());
        QCOMPARE(ListedNames(QStringLiteral("\\")), (QByteArrayList{".", "..", "a.txt"}));
    }

    // What keeps a phone from connecting is said once, in the state text and on
    // standard error; a phone whose user refused is not asked again until it is
    // plugged in again, the others every two seconds.
    void phoneHeldUp_data()
    {
        QTest::addColumn<QString>("holdup");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("askedAgain");
        QTest::newRow("waits for Trust") << "pending" << "Unlock the iPhone and tap Trust" << true;
        QTest::newRow("locked") << "locked" << "The iPhone is locked: unlock it with its passcode, then tap Trust"
                                << true;
        QTest::newRow("the user refused")
            << "denied" << "The iPhone does not trust this PC: unplug it and plug it in again to be asked again"
            << false;
    }
    void phoneHeldUp()
    {
        QFETCH(QString, holdup);
        QFETCH(QString, text);
        QFETCH(bool, askedAgain);
        QTemporaryDir folder;
        const QByteArray path = QFile::encodeName(folder.path());
        kxfake_plug("phone-1", path.constData(), 0, 0);
        if (holdup == QLatin1String("locked"))
            kxfake_lock("phone-1", 1);
        else if (holdup == QLatin1String("denied"))
            kxfake_deny("phone-1");
        StderrCapture errors;
        QVERIFY(start());
        QTRY_COMPARE(LibStateText(), text);
        const int tries = kxfake_calls("lockdownd_client_new_with_handshake");
        QTest::qWait(4500);
        const int triesLater = kxfake_calls("lockdownd_client_new_with_handshake");
        if (askedAgain)
            QVERIFY(triesLater >= tries + 2);
        else
            QCOMPARE(triesLater, tries);
        QCOMPARE(errors.text().count(text), 1);

        // The user taps Trust: found by the next try; a refused phone is not asked, even
        // when a paired event comes.
        kxfake_trust("phone-1", !askedAgain);
        if (askedAgain) {
            QVERIFY(ConnectsAre({true}));
            kxfake_unplug("phone-1");
            QVERIFY(ConnectsAre({true, false}));
        } else {
            QVERIFY(ConnectsAre({}));
            QCOMPARE(kxfake_calls("lockdownd_client_new_with_handshake"), tries);
            QCOMPARE(LibStateText(), text);
            kxfake_unplug("phone-1");
            QTRY_COMPARE(LibStateText(), QString());
        }

        // Plugged in again, the phone is asked again.
        kxfake_plug("phone-1", path.constData(), 0, 0);
        kxfake_trust("phone-1", 0);
        QVERIFY(ConnectsAre(askedAgain ? QList<bool>{true, false, true} : QList<bool>{true}));
        QCOMPARE(LibStateText(), QString());
    }

    // libusbmuxd's subscription waits for a missing daemon without failing: the daemon's
    // socket is what tells, and the phone is taken once the daemon runs.
    void missingDaemonIsSaid()
    {
        QTemporaryDir folder;
        kxfake_daemon(0);
        const auto restart = qScopeGuard([] { kxfake_daemon(1); });
        kxfake_plug("phone-1", QFile::encodeName(folder.path()).constData(), 0, 1);
        QVERIFY(start());
        const QString socket = qEnvironmentVariable("USBMUXD_SOCKET_ADDRESS").mid(5);
        QVERIFY(!socket.isEmpty());
        QCOMPARE(LibStateText(),
                 "usbmuxd is not running: plug the iPhone in, which starts it, or run \"sudo systemctl start "
                 "usbmuxd\" (nothing answers on "
                     + socket + ")");
        QVERIFY(ConnectsAre({}));

        kxfake_daemon(1);
        QVERIFY(ConnectsAre({true}));
        QCOMPARE(LibStateText(), QString());
    }

    void firstArrivedIsTheDeviceTheNextTakesOver()
    {
        QTemporaryDir a;
        QTemporaryDir b;
        QTemporaryDir c;
        QVERIFY(Write(a.filePath("a.txt"), "a") && Write(b.filePath("b.txt"), "b") && Write(c.filePath("c.txt"), "c"));
        kxfake_plug("A", QFile::encodeName(a.path()).constData(), 0, 1);
        QVERIFY(start());
        QVERIFY(ConnectsAre({true}));
        kxfake_plug("B", QFile::encodeName(b.path()).constData(), 0, 0); // not trusted: skipped
        kxfake_plug("C", QFile::encodeName(c.path()).constData(), 0, 1);
        QVERIFY(ConnectsAre({true}));
        QCOMPARE(DeviceName(), QStringLiteral("Phone A"));

        kxfake_unplug("A");
        QVERIFY(ConnectsAre({true, false, true}));
        QCOMPARE(DeviceName(), QStringLiteral("Phone C"));
        QCOMPARE(ListedNames(QStringLiteral("\\")), (QByteArrayList{".", "..", "c.txt"}));

        kxfake_trust("B", 1); // waits behind C now
        QTest::qWait(200);
        kxfake_unplug("C");
        QVERIFY(ConnectsAre({true, false, true, false, true}));
        QCOMPARE(DeviceName(), QStringLiteral("Phone B"));
        kxfake_unplug("B");
        QVERIFY(ConnectsAre({true, false, true, false, true, false}));
        QCOMPARE(DeviceName(), QString());
    }

    // The next phone is taken on the library's thread while the host still acts for the
    // one that left: a call made between the host's last look and the report of the new
    // phone fails as a call to a removed phone, and the same call reaches the new phone
    // once the report has been made.
    void noCallReachesTheNextPhoneBeforeItIsReported_data()
    {
        QTest::addColumn<QString>("entry");
        for (const char *entry : {"delete", "exists", "rename", "upload", "download", "make a folder",
                                  "remove a folder", "write a buffer", "read a buffer", "list", "file information",
                                  "device information", "device name"})
            QTest::newRow(entry) << QString::fromLatin1(entry);
    }
    void noCallReachesTheNextPhoneBeforeItIsReported()
    {
        QFETCH(QString, entry);
        QTemporaryDir a;
        QTemporaryDir b;
        QTemporaryDir pc;
        QVERIFY(Write(a.filePath("same.txt"), "A") && Write(b.filePath("same.txt"), "B"));
        QVERIFY(QDir(b.path()).mkdir("empty") && Write(pc.filePath("up.txt"), "up"));
        kxfake_plug("A", QFile::encodeName(a.path()).constData(), 0, 1);
        kxfake_plug("B", QFile::encodeName(b.path()).constData(), 0, 1);
        QVERIFY(LoadDeviceLibrary(KestrixLibraryPath()));
        arrivalsReported = 0;
        QCOMPARE(DeviceEntries.Init(KESTRIX_ABI_VERSION, ProgressCallback, NoopCallback, HoldSecondArrival), 0);
        QTRY_COMPARE(DeviceName(), QStringLiteral("Phone A"));
        auto letGo = qScopeGuard([] { secondArrivalLetGo.release(); }); // never leave the library's thread waiting
        const auto phoneBefore = FolderSnapshot(b.path());
        const auto pcBefore = FolderSnapshot(pc.path());

        kxfake_unplug("A");
        QVERIFY(secondArrivalBegun.tryAcquire(1, 5000));

        QVERIFY(!CallSucceeds(entry, pc.path()));
        QCOMPARE(FolderSnapshot(b.path()), phoneBefore);
        QCOMPARE(FolderSnapshot(pc.path()), pcBefore);
        letGo.dismiss();
        secondArrivalLetGo.release();
        // Once: a call that changes the phone succeeds only the first time.
        QVERIFY(QTest::qWaitFor([&] { return CallSucceeds(entry, pc.path()); }, 5000));
    }

    // The phone refuses or leaves in the middle of a transfer: the entry fails and
    // neither side keeps a partial file.
    void transferCutShort_data()
    {
        QTest::addColumn<QString>("direction");
        QTest::addColumn<QString>("call");
        QTest::addColumn<int>("nth");
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("unplug");
        QTest::newRow("put, phone full at the second chunk")
            << "put" << "afc_file_write" << 2 << int(AFC_E_NO_SPACE_LEFT) << false;
        QTest::newRow("put, phone gone at the third chunk")
            << "put" << "afc_file_write" << 3 << int(AFC_E_MUX_ERROR) << true;
        QTest::newRow("put, refused when opening") << "put" << "afc_file_open" << 1 << int(AFC_E_PERM_DENIED) << false;
        QTest::newRow("put, write lost at closing") << "put" << "afc_file_close" << 1 << int(AFC_E_IO_ERROR) << false;
        QTest::newRow("put, send broken at the last chunk: success with a wrapped count")
            << "put" << "broken send" << 4 << 0 << false;
        QTest::newRow("put, rename refused") << "put" << "afc_rename_path" << 1 << int(AFC_E_PERM_DENIED) << false;
        QTest::newRow("get, read fails at the second chunk")
            << "get" << "afc_file_read" << 2 << int(AFC_E_IO_ERROR) << false;
        QTest::newRow("get, phone gone at the first chunk")
            << "get" << "afc_file_read" << 1 << int(AFC_E_MUX_ERROR) << true;
    }
    void transferCutShort()
    {
        QFETCH(QString, direction);
        QFETCH(QString, call);
        QFETCH(int, nth);
        QFETCH(int, error);
        QFETCH(bool, unplug);
        QTemporaryDir phone;
        QTemporaryDir pc;
        const QByteArray content = ChunkPattern(3 * MiB + 7);
        const bool put = direction == QLatin1String("put");
        QVERIFY(Write(put ? pc.filePath("source.bin") : phone.filePath("source.bin"), content));
        QVERIFY(Write(put ? phone.filePath("target.bin") : pc.filePath("target.bin"), "old"));
        const auto phoneBefore = FolderSnapshot(phone.path());
        const auto pcBefore = FolderSnapshot(pc.path());
        QVERIFY(plugAndConnect(phone.path()));
        if (call == QLatin1String("broken send"))
            kxfake_break_send_at(nth);
        else
            kxfake_fail_at(call.toUtf8().constData(), nth, error, unplug);

        const int32_t answer = put ? LibPutFile(pc.filePath("source.bin"), QStringLiteral("\\target.bin"), 1)
                                   : LibGetFile(QStringLiteral("\\source.bin"), pc.filePath("target.bin"), 1, nullptr);

        QVERIFY(answer != 0);
        QCOMPARE(FolderSnapshot(pc.path()), pcBefore);
        if (!unplug) {
            QCOMPARE(FolderSnapshot(phone.path()), phoneBefore); // the temporary file went too
            return;
        }
        QVERIFY(ConnectsAre({true, false}));
        // Back again: what the transfer left on the phone is no entry of it.
        kxfake_plug("phone-1", QFile::encodeName(phone.path()).constData(), 0, 1);
        QVERIFY(ConnectsAre({true, false, true}));
        QByteArrayList names{".", ".."};
        for (const QString &name : phoneBefore.keys())
            names << name.toUtf8();
        QCOMPARE(ListedNames(QStringLiteral("\\")), names);
        if (!put)
            return;
        QCOMPARE(Read(phone.filePath("target.bin")), QByteArray("old"));
        // The next upload into that folder clears what the cut one left there.
        QCOMPARE(LibPutFile(pc.filePath("source.bin"), QStringLiteral("\\again.bin"), 0), 0);
        auto expected = phoneBefore;
        expected.insert(QStringLiteral("again.bin"), content);
        QCOMPARE(FolderSnapshot(phone.path()), expected);
    }

    // Every other entry gives its failure result when the phone refuses.
    void refusedCall_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("call");
        QTest::newRow("list") << "find" << "afc_read_directory";
        QTest::newRow("make a folder") << "mkdir" << "afc_make_directory";
        QTest::newRow("delete") << "delete" << "afc_remove_path";
        QTest::newRow("remove a folder") << "rmdir" << "afc_remove_path";
        QTest::newRow("rename") << "rename" << "afc_rename_path";
        QTest::newRow("write a buffer") << "putbuf" << "afc_file_write";
        QTest::newRow("exists") << "exists" << "afc_get_file_info";
        QTest::newRow("device information") << "devinfo" << "afc_get_device_info";
    }
    void refusedCall()
    {
        QFETCH(QString, entry);
        QFETCH(QString, call);
        QTemporaryDir phone;
        QVERIFY(QDir(phone.path()).mkdir("empty") && Write(phone.filePath("a.txt"), "a"));
        const auto before = FolderSnapshot(phone.path());
        QVERIFY(plugAndConnect(phone.path()));
        kxfake_fail_at(call.toUtf8().constData(), 1, AFC_E_PERM_DENIED, 0);

        bool succeeded = true;
        if (entry == QLatin1String("find")) {
            WIN32_FIND_DATA data;
            succeeded = LibFindFirst(QStringLiteral("\\"), &data) > 0;
        } else if (entry == QLatin1String("mkdir")) {
            succeeded = LibMakeDir(QStringLiteral("\\new\\"));
        } else if (entry == QLatin1String("delete")) {
            succeeded = LibDeleteFile(QStringLiteral("\\a.txt"));
        } else if (entry == QLatin1String("rmdir")) {
            succeeded = LibRemoveDir(QStringLiteral("\\empty\\"));
        } else if (entry == QLatin1String("rename")) {
            succeeded = LibRenMovFile(QStringLiteral("\\a.txt"), QStringLiteral("\\b.txt"), 1, 1, nullptr) == 0;
        } else if (entry == QLatin1String("putbuf")) {
            succeeded = LibPutBuf(QStringLiteral("\\a.txt"), "new", 3) == 0;
        } else if (entry == QLatin1String("exists")) {
            succeeded = LibFileExists(QStringLiteral("\\a.txt"));
        } else if (entry == QLatin1String("devinfo")) {
            TDevFileInfoList info;
            LibGetDevInfo(info);
            succeeded = info.Count > 0;
        }

        QVERIFY(!succeeded);
        QCOMPARE(kxfake_calls(call.toUtf8().constData()) >= 1, true);
        QCOMPARE(FolderSnapshot(phone.path()), before);
    }
};

QTEST_GUILESS_MAIN(TestKestrixUsb)
#include "tst_kestrix_usb.moc"
