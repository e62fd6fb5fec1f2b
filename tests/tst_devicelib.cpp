// The binding of the device-access library: loading with its three failure
// messages (stub libraries built beside the test), the missing optional entries,
// and the conversions of paths and names at the boundary (fake entries).
#include "device/DeviceLib.h"
#include "device/Platform.h"
#include "support/TempPhone.h"

#include <QFile>
#include <QTest>
#include <stdexcept>

#include <cstring>
#include <dlfcn.h>
#include <string>

namespace {

// What the fake entries saw and what they hand back.
struct FakeDevice {
    // These hold the last strings given to the fake entries: folder from iFindFirst, device and pc
    // from iGetFile and iPutFile.
    std::string folder;
    std::string device;
    std::string pc;
    QByteArray name;       // written into cFileName, at most 260 bytes
    // Returned as is by FakeFindFirst; FakeFindNext turns a positive value into 1 and anything
    // else into 0.
    int32_t findAnswer = 1;
};
// A single global, because the fakes are plain function pointers with no context argument; init
// resets it before each test.
FakeDevice fake;

void WriteFakeName(PWIN32_FIND_DATA data)
{
    // Zeroing first ends a shorter name with a zero byte, while a 260-byte name leaves none, which
    // the rewrite rows rely on.
    std::memset(data, 0, sizeof *data);
    std::memcpy(data->cFileName, fake.name.constData(), size_t(qMin<qsizetype>(fake.name.size(), 260)));
}

int32_t FakeFindFirst(const char *folder, PWIN32_FIND_DATA data)
{
    // Copied into a std::string so the test can compare it after the call returns.
    fake.folder = folder;
    WriteFakeName(data);
    return fake.findAnswer;
}

uint8_t FakeFindNext(int32_t, PWIN32_FIND_DATA data)
{
    WriteFakeName(data);
    return fake.findAnswer > 0 ? 1 : 0;
}

int32_t FakeGetFile(const char *device, const char *pc, int32_t, void *)
{
    fake.device = device;
    fake.pc = pc;
    return 0;
}

int32_t FakePutFile(const char *pc, const char *device, int32_t)
{
    fake.device = device;
    fake.pc = pc;
    return 0;
}

// The value of the stub's call counter, or -1 when the stub is not loaded.
int StubInitCalls(const QString &path)
{
    // With RTLD_NOLOAD a handle comes back only when the stub is already loaded, so reading the
    // counter never loads it.
    void *handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return -1;
    // The stub exports an int32 counter; a missing symbol also gives -1.
    const auto *calls = static_cast<const int32_t *>(dlsym(handle, "kxstub_init_calls"));
    const int value = calls ? *calls : -1;
    dlclose(handle); // only drops the reference taken above
    return value;
}

// The loader's own text for a library that cannot be loaded.
QString LoaderErrorFor(const QString &path)
{
    // Clears any earlier error, so the dlerror below reports this dlopen.
    dlerror();
    // If the file loads after all, the reference is dropped and the empty result makes the
    // contains(stub) check fail.
    if (void *handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL)) {
        dlclose(handle);
        return QString();
    }
    // This is the text the load message is expected to carry after "Err-code ".
    return QString::fromLocal8Bit(dlerror());
}

void ConnectProcNoop(bool, void *) {}

QByteArray Repeat(char c, int n)
{
    return QByteArray(n, c);
}

QByteArray Times(const QByteArray &piece, int n)
{
    return piece.repeated(n);
}

// The UTF-8 bytes of U+FFFD, which the rewrite puts in place of malformed input.
const QByteArray Fffd("\xEF\xBF\xBD");

} // namespace

class TestDeviceLib : public QObject {
    Q_OBJECT

    QStringList messages;

private slots:
    void initTestCase()
    {
        // Installed once for the whole case: each message text is recorded and answered Ok so no
        // test blocks, and init empties the list.
        SetMessageBoxFunc([this](const TMessageRequest &request) {
            messages << request.text;
            return mrOk;
        });
    }

    void init()
    {
        messages.clear();
        // Resetting the fake and the binding keeps entries and answers set by an earlier test from
        // leaking into this one.
        fake = FakeDevice{};
        ResetDeviceLibraryBinding();
    }

    // An error in the engine's progress handler is shown, and abandons the transfer
    // instead of crossing into the library.
    void progressErrorAbandonsTheTransfer()
    {
        int engine = 0;
        CallbackEngine = &engine;
        CallbackProgressProc = [](void *, const char *, const char *, int32_t) -> int32_t {
            throw std::runtime_error("progress failed");
        };
        // The handler's exception is caught inside ProgressCallback, shown as a message, and
        // answered with 1, which abandons the transfer.
        QCOMPARE(ProgressCallback(0, "/a.bin", "/pc/a.bin", 1048576), 1);
        QCOMPARE(messages, QStringList{"progress failed"});
        CallbackProgressProc = nullptr;
        // With no handler set, the answer is 0 and no further message appears.
        QCOMPARE(ProgressCallback(0, "/a.bin", "/pc/a.bin", 1048576), 0); // no engine handler: go on
    }

    void cleanupTestCase()
    {
        // Leaves the binding reset and the default message box function restored for anything that
        // runs afterwards.
        ResetDeviceLibraryBinding();
        SetMessageBoxFunc({});
    }

    void loading_data()
    {
        QTest::addColumn<QString>("stub");
        QTest::addColumn<bool>("started");
        QTest::addColumn<QString>("message"); // "loader" stands for the load message with the loader's text
        QTest::addColumn<int>("initCalls");   // -1: the library is not loaded at all
        QTest::newRow("missing file") << "kxstub_not_built" << false << "loader" << -1;
        // This stub loads, yet its Init is never called (0 calls), because a required entry is
        // missing.
        QTest::newRow("lacks only iGetBuf") << "kxstub_no_getbuf" << false << "Can not load function in libkestrix.so"
                                            << 0;
        QTest::newRow("lacks only the optional entries") << "kxstub_no_optional" << true << "" << 1;
        QTest::newRow("Init answers non-zero") << "kxstub_init_fails" << false << "Can not load iPhone Mode" << 1;
        QTest::newRow("complete") << "kxstub_complete" << true << "" << 1;
    }
    void loading()
    {
        QFETCH(QString, stub);
        QFETCH(bool, started);
        QFETCH(QString, message);
        QFETCH(int, initCalls);
        const QString path = StubLibraryPath(stub);
        // The file on disk must agree with the row, so a stub that was not built shows up here,
        // not as a puzzling load failure.
        QCOMPARE(QFile::exists(path), initCalls >= 0);
        if (message == QLatin1String("loader")) {
            const QString reason = LoaderErrorFor(path);
            QVERIFY(reason.contains(stub)); // the loader names the file it could not load
            message = QStringLiteral("Can not load libkestrix.so Err-code ") + reason;
        }
        // Stubs can stay loaded between rows and keep counting, so the counter is read before the
        // call and the difference is compared; a stub not yet loaded counts as 0.
        const int callsBefore = qMax(StubInitCalls(path), 0);
        int engine = 0;

        QCOMPARE(InitDeviceLibrary(ConnectProcNoop, &engine, path), started);

        QCOMPARE(messages, message.isEmpty() ? QStringList() : QStringList{message});
        const int callsAfter = StubInitCalls(path);
        // -1 only when the stub is still not loaded after the call.
        QCOMPARE(callsAfter < 0 ? -1 : callsAfter - callsBefore, initCalls);
        // Without a started library no device can ever be reported.
        QCOMPARE(CallbackConnectProc != nullptr, started);
        // CallbackConnectProc and CallbackEngine must stay unset after any failed start.
        QCOMPARE(CallbackEngine == &engine, started);
    }

    void optionalEntries_data()
    {
        QTest::addColumn<QString>("stub");
        QTest::addColumn<bool>("present");
        QTest::newRow("missing: failure results") << "kxstub_no_optional" << false;
        QTest::newRow("present: the entries answer") << "kxstub_complete" << true;
    }
    void optionalEntries()
    {
        QFETCH(QString, stub);
        QFETCH(bool, present);
        QVERIFY(InitDeviceLibrary(ConnectProcNoop, this, StubLibraryPath(stub)));
        // iFileExists serves as the marker for whether the optional entries were bound.
        QCOMPARE(DeviceEntries.iFileExists != nullptr, present);

        QCOMPARE(LibFileExists(QStringLiteral("\\a")), present);
        QCOMPARE(LibJailbroken(), present);
        TDevFileInfoList list;
        std::memset(&list, 0x5A, sizeof list); // what a caller's block may hold before the call
        LibGetDevInfo(list);
        QCOMPARE(list.Count, present ? 1 : 0);
        // Even without the entries, the wrapper must clear the block: Count becomes 0 and the
        // first name byte is zero.
        QCOMPARE(list.Info[0][0][0], '\0');
        std::memset(&list, 0x5A, sizeof list);
        LibGetFileInfoEx(QStringLiteral("/a"), list);
        QCOMPARE(list.Count, present ? 1 : 0);
        // A byte far into the block must be zero too, not only the block's start.
        QCOMPARE(list.Info[7][1][255], '\0');
    }

    void pathsAtTheBoundary_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("devicePath");
        QTest::addColumn<QString>("pcPath");
        QTest::addColumn<QByteArray>("deviceSeen");
        QTest::addColumn<QByteArray>("pcSeen");
        // Device paths go out with slashes in place of backslashes, while PC paths pass unchanged,
        // backslashes included; non-ASCII text reaches the library as UTF-8.
        QTest::newRow("folder to iFindFirst") << "find" << R"(\a\b\)" << "" << QByteArray("/a/b/") << QByteArray();
        QTest::newRow("file to iGetFile") << "get" << R"(\a\b.txt)" << R"(/home/u/x\y.txt)"
                                          << QByteArray("/a/b.txt") << QByteArray(R"(/home/u/x\y.txt)");
        QTest::newRow("file to iPutFile, non-ASCII")
            << "put" << QString::fromUtf8("\\d\xC3\xA9j\xC3\xA0\\f.txt") << QString::fromUtf8("/tmp/a b/\xC3\xBC.txt")
            << QByteArray("/d\xC3\xA9j\xC3\xA0/f.txt") << QByteArray("/tmp/a b/\xC3\xBC.txt");
    }
    void pathsAtTheBoundary()
    {
        QFETCH(QString, call);
        QFETCH(QString, devicePath);
        QFETCH(QString, pcPath);
        QFETCH(QByteArray, deviceSeen);
        QFETCH(QByteArray, pcSeen);
        // Only the entries these rows call are replaced; the others stay as the binding reset left
        // them.
        DeviceEntries.iFindFirst = FakeFindFirst;
        DeviceEntries.iGetFile = FakeGetFile;
        DeviceEntries.iPutFile = FakePutFile;
        WIN32_FIND_DATA data;
        if (call == QLatin1String("find")) {
            QCOMPARE(LibFindFirst(devicePath, &data), 1);
            QCOMPARE(QByteArray::fromStdString(fake.folder), deviceSeen);
            // The find row has no PC side to check.
            return;
        }
        if (call == QLatin1String("get"))
            QCOMPARE(LibGetFile(devicePath, pcPath, 1, nullptr), 0);
        else
            QCOMPARE(LibPutFile(pcPath, devicePath, 1), 0);
        QCOMPARE(QByteArray::fromStdString(fake.device), deviceSeen);
        QCOMPARE(QByteArray::fromStdString(fake.pc), pcSeen);
    }

    void nameRewrite_data()
    {
        QTest::addColumn<QByteArray>("listed"); // 260 bytes: no zero byte in the record
        QTest::addColumn<QByteArray>("held");
        QTest::addColumn<bool>("viaNext");
        QTest::addColumn<int>("answer");
        const QByteArray euro("\xE2\x82\xAC");
        const QByteArray grin("\xF0\x9F\x98\x80");
        QTest::newRow("ASCII") << QByteArray("readme.txt") << QByteArray("readme.txt") << false << 1;
        QTest::newRow("UTF-8 byte for byte") << QByteArray("caf\xC3\xA9") << QByteArray("caf\xC3\xA9") << false << 1;
        QTest::newRow("leading U+FEFF kept") << QByteArray("\xEF\xBB\xBFname") << QByteArray("\xEF\xBB\xBFname")
                                             << false << 1;
        // Each malformed byte becomes one U+FFFD, so an incomplete two-byte tail gives two and an
        // encoded surrogate gives three.
        QTest::newRow("lone byte") << QByteArray("caf\xE9") << QByteArray("caf") + Fffd << false << 1;
        QTest::newRow("incomplete sequence at the end")
            << QByteArray("ab\xE2\x82") << QByteArray("ab") + Fffd + Fffd << false << 1;
        QTest::newRow("U+FEFF kept beside a malformed byte")
            << QByteArray("\xEF\xBB\xBF" "a\xFF") << QByteArray("\xEF\xBB\xBF" "a") + Fffd << false << 1;
        QTest::newRow("encoded surrogate") << QByteArray("a\xED\xA0\x80") << QByteArray("a") + Times(Fffd, 3)
                                           << false << 1;
        // A 260-byte name keeps 259 bytes, which leaves room for the terminating zero.
        QTest::newRow("260 bytes without zero") << Repeat('x', 260) << Repeat('x', 259) << false << 1;
        QTest::newRow("character ending at byte 259 kept")
            << Repeat('x', 256) + euro << Repeat('x', 256) + euro << false << 1;
        // 256 + 3 = 259 bytes fits, but 257 + 3 = 260 does not, so the euro sign is dropped whole
        // rather than cut inside its sequence.
        QTest::newRow("character over the cut dropped whole") << Repeat('x', 257) + euro << Repeat('x', 257)
                                                              << false << 1;
        QTest::newRow("4-byte character over the cut") << Repeat('x', 256) + grin << Repeat('x', 256) << false << 1;
        // Each 0xFF grows to three bytes: 200 + 19*3 = 257 fits in 259, while a 20th replacement
        // would reach 260.
        QTest::newRow("replacements grow past the cut")
            << Repeat('x', 200) + Repeat('\xFF', 59) << Repeat('x', 200) + Times(Fffd, 19) << false << 1;
        QTest::newRow("next: lone byte") << QByteArray("caf\xE9") << QByteArray("caf") + Fffd << true << 1;
        QTest::newRow("next: 260 bytes") << Repeat('y', 260) << Repeat('y', 259) << true << 1;
        // The name is rewritten even when iFindFirst reports failure.
        QTest::newRow("failed find still rewritten") << QByteArray("caf\xE9") << QByteArray("caf") + Fffd << false
                                                     << 0;
    }
    void nameRewrite()
    {
        QFETCH(QByteArray, listed);
        QFETCH(QByteArray, held);
        QFETCH(bool, viaNext);
        QFETCH(int, answer);
        QVERIFY(listed.size() <= 260);
        DeviceEntries.iFindFirst = FakeFindFirst;
        DeviceEntries.iFindNext = FakeFindNext;
        fake.findAnswer = answer;
        WIN32_FIND_DATA data;
        if (viaNext) {
            fake.name = "first";
            QCOMPARE(LibFindFirst(QStringLiteral("\\"), &data), answer);
            fake.name = listed;
            QCOMPARE(LibFindNext(1, &data), answer > 0);
        } else {
            fake.name = listed;
            QCOMPARE(LibFindFirst(QStringLiteral("\\"), &data), answer);
        }
        // A name that the narrow text changes could alias another entry: the wrappers blank it.
        const QByteArray listedName = held == listed ? held : QByteArray();
        // Bounded by the field size, because the record may hold no zero byte.
        const size_t len = strnlen(data.cFileName, sizeof data.cFileName);
        QVERIFY(len <= 259);
        QCOMPARE(QByteArray(data.cFileName, qsizetype(len)), listedName);

        // Calling RewriteFindDataName directly shows the rewritten bytes, even in rows where the
        // wrappers blank the name.
        WIN32_FIND_DATA record{};
        std::memcpy(record.cFileName, listed.constData(), size_t(listed.size()));
        RewriteFindDataName(&record);
        // Reads at most 259 bytes, the most the rewrite may keep.
        QCOMPARE(QByteArray(record.cFileName, qsizetype(strnlen(record.cFileName, 259))), held);
    }
};

QTEST_GUILESS_MAIN(TestDeviceLib)
#include "tst_devicelib.moc"
