// The simulated phone library, loaded and called through the binding, on
// temporary folders: listings, arrival and removal, transfers, folder removal,
// renaming, confinement to the phone's folder and a full phone.
//
// Built a second time with KESTRIX_TEST_USB, the same tests run on the USB
// backend over the stand-in of libimobiledevice, which serves the same folder.
#include "device/DeviceLib.h"
#include "device/Platform.h"
#include "support/TempPhone.h"

#include "FsFaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QScopeGuard>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef KESTRIX_TEST_USB
#include "FakeImobiledevice.h"
// Set only when the tests are built for the USB backend. Tests read it to skip rows and to expect
// what the phone's file service reports differently, such as a single time that serves as both the
// access and the change time.
constexpr bool OnUsb = true;
#else
constexpr bool OnUsb = false;
#endif

namespace {

// 1 << 20 is 1,048,576 bytes. The transfer test expects progress to be reported in chunks of
// exactly this size: a file of 3 MiB + 5 bytes gives reports of MiB, MiB, MiB and then 5.
constexpr qint64 MiB = 1 << 20;

// One record per arrival or removal report from the library. It keeps the reported state, and
// where and when the report came, so that tests can require it on the application's thread and
// after Init has returned.
struct ConnectEvent {
    bool connected;
    bool onGuiThread;
    bool afterInit;
};

// Stands in for the engine behind the binding's callbacks.
struct Probe {
    QList<ConnectEvent> connects;
    // Set by start() just after InitDeviceLibrary returns. A ConnectEvent recorded while this is
    // still false therefore came from inside Init.
    bool initReturned = false;

    // One record per progress report. The two C strings are copied into QByteArrays, so they stay
    // valid after the callback returns.
    struct Progress {
        QByteArray device;
        QByteArray pc;
        int bytes;
    };
    QList<Progress> progress;
    int abandonAtCall = 0; // 1-based; 0: never
};

// Connect callback handed to InitDeviceLibrary. The engine pointer is the Probe that start()
// passed in. It records the state, whether the call runs on the application object's thread, and
// whether Init had already returned at that moment.
void RecordConnect(bool connected, void *engine)
{
    auto *probe = static_cast<Probe *>(engine);
    const bool onGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
    probe->connects.append({connected, onGuiThread, probe->initReturned});
}

// Progress callback. It appends the report and then compares the new count with abandonAtCall.
// Returning 1 asks the library to abandon the transfer. With abandonAtCall 4, the fourth report
// returns 1. With 0, a count that is at least 1 after the append never matches, so the transfer
// runs to the end.
int32_t RecordProgress(void *engine, const char *device, const char *pc, int32_t bytes)
{
    auto *probe = static_cast<Probe *>(engine);
    probe->progress.append({device, pc, bytes});
    return probe->progress.size() == probe->abandonAtCall ? 1 : 0;
}

// What a listing of \dir\ shows from inside a transfer's progress report, and what
// the folder holds on disk at that moment.
struct InsideTransfer {
    // The folder on disk behind the phone path \dir\. It is read directly to compare with what the
    // binding lists.
    QString diskFolder;
    QStringList listed;
    QStringList onDisk;
    // True if the binding reports any file found on disk beside old.txt as existing. Those files
    // can only be the running transfer's own file.
    bool tempExists = false;
};
// A global, because the progress callback receives only the engine pointer and the paths. The test
// points it at a local before the transfer and sets it back to null afterwards.
InsideTransfer *insideTransfer = nullptr;

int32_t ListDuringTransfer(void *, const char *, const char *, int32_t)
{
    InsideTransfer &t = *insideTransfer;
    if (!t.listed.isEmpty())
        return 0;
    WIN32_FIND_DATA fd{};
    const int32_t handle = LibFindFirst(QStringLiteral("\\dir\\"), &fd);
    // LibFindFirst has already filled fd with the first entry, so the loop adds that entry before
    // calling LibFindNext. A handle of 0 or less adds nothing.
    for (bool more = handle > 0; more; more = LibFindNext(handle, &fd))
        t.listed << FindDataName(&fd);
    LibFindClose(handle);
    // Hidden is included so that dot-named temporary files on disk are counted, not only the
    // visible old.txt.
    t.onDisk = QDir(t.diskFolder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : t.onDisk)
        if (name != QLatin1String("old.txt"))
            t.tempExists = t.tempExists || LibFileExists("\\dir\\" + name);
    return 0;
}

// Runs once, at a transfer's first progress report.
std::function<void()> atFirstChunk;

// Progress callback that calls atFirstChunk once. std::exchange empties the function before
// calling it, so later reports find nothing to run, even if the action itself triggers another
// report.
int32_t ActAtFirstChunk(void *, const char *, const char *, int32_t)
{
    if (atFirstChunk)
        std::exchange(atFirstChunk, nullptr)();
    return 0;
}

// Grows a file on disk. It returns true only if the open succeeded and every byte was written.
bool Append(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::Append) && file.write(content) == content.size();
}

// The id of a process that has ended (and been reaped).
pid_t EndedProcess()
{
    // The child calls _exit, which skips the parent's atexit handlers and stdio flushing. The
    // parent waits for the child, so the returned id no longer belongs to a running process.
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

// A transfer's temporary name as the library makes them, for a process id.
QString TempNameOf(qint64 pid)
{
    // For pid 4321 this gives .kestrix-4321-7-12345.part. Only the process id varies; the other
    // two numbers are the same for every name made here.
    return QStringLiteral(".kestrix-%1-7-12345.part").arg(pid);
}

// Fills in the temporary names that a table row names by their owner: {ended}
// (a process that is gone), {running} (another process that runs) and {this}
// (this process, whose transfers do not hold that name).
QStringList WithOwners(const QStringList &names)
{
    // Static, so the fork happens once per test run and every row refers to the same ended
    // process.
    static const pid_t ended = EndedProcess();
    QStringList out;
    for (QString name : names) {
        name.replace(QLatin1String("{ended}"), TempNameOf(ended));
        // The parent of the test process is still running while the tests run, so its id serves as
        // the owner of a transfer that could still finish.
        name.replace(QLatin1String("{running}"), TempNameOf(getppid()));
        name.replace(QLatin1String("{this}"), TempNameOf(getpid()));
        out << name;
    }
    return out;
}

// Keeps only the connected flags, so a sequence of reports can be compared directly with a list
// such as {true, false, true}.
QList<bool> States(const QList<ConnectEvent> &events)
{
    QList<bool> states;
    for (const ConnectEvent &e : events)
        states << e.connected;
    return states;
}

// One entry as the binding lists it. Equality covers name, attributes and size, and the
// QTest::toString specialisation below prints an entry when a comparison fails.
struct Listed {
    QByteArray name;
    uint32_t attributes;
    qint64 size;
    bool operator==(const Listed &o) const
    {
        return name == o.name && attributes == o.attributes && size == o.size;
    }
};

// Returns the listing in the order the binding gives it. A handle of 0 or less, for a folder that
// is missing or is not a folder, gives an empty list. The do-while keeps the entry that
// LibFindFirst filled in before asking for more.
QList<Listed> ListThroughBinding(const QString &folder)
{
    QList<Listed> out;
    WIN32_FIND_DATA data;
    const int32_t handle = LibFindFirst(folder, &data);
    if (handle <= 0)
        return out;
    do
        out.append({QByteArray(data.cFileName), data.dwFileAttributes, FindDataSize(&data)});
    while (LibFindNext(handle, &data));
    LibFindClose(handle);
    return out;
}

// An entry that a listing test puts in the phone's folder before it lists it.
struct PlannedEntry {
    // LinkToFolder points at ".", that is, at the listed folder itself. LinkToNothing points at a
    // name that does not exist, so the link dangles.
    enum Kind { File, Folder, LinkToFile, LinkToFolder, LinkToNothing };
    QByteArray name;
    Kind kind = File;
    qint64 size = 0;
    qint64 modifiedNs = 0;
    qint64 accessedNs = 0;
};

// Distinct times for every entry, with nanoseconds that a 100 ns step keeps in part.
PlannedEntry Planned(const QByteArray &name, PlannedEntry::Kind kind = PlannedEntry::File, qint64 size = 0)
{
    // Counts calls across the whole test run, so no two planned entries share a time, even across
    // rows.
    static qint64 serial = 0;
    ++serial;
    // Each call adds one day plus 7 ns. For serial 1, 1,000,000,000,123,456,789 +
    // 86,400,000,000,007 gives 1,000,086,400,123,456,796 ns. Dividing by 100 keeps ...1,234,567
    // and drops the last 96, so a shift of whole ticks shows up in the ticks while a loss of
    // sub-tick nanoseconds does not. The access time is one hour and 11 ns later.
    const qint64 modified = 1'000'000'000'123'456'789 + serial * 86'400'000'000'007;
    return PlannedEntry{name, kind, size, modified, modified + 3'600'000'000'011};
}

// Sizes cycle from 0 to 6 bytes (i % 7), so the listing has to carry the size of each entry and
// cannot rely on one shared value.
QList<PlannedEntry> NumberedFiles(int count, const QByteArray &stem)
{
    QList<PlannedEntry> plan;
    for (int i = 0; i < count; ++i)
        plan << Planned(stem + QByteArray::number(i), PlannedEntry::File, i % 7);
    return plan;
}

// utimensat takes the access time first and the modification time second. For example,
// 1,000,086,400,123,456,796 ns splits into 1,000,086,400 s and 123,456,796 ns. AT_SYMLINK_NOFOLLOW
// sets the times of the entry itself rather than of what a link names.
bool SetTimes(const QByteArray &path, qint64 modifiedNs, qint64 accessedNs)
{
    const timespec times[2] = {{time_t(accessedNs / 1'000'000'000), long(accessedNs % 1'000'000'000)},
                               {time_t(modifiedNs / 1'000'000'000), long(modifiedNs % 1'000'000'000)}};
    return utimensat(AT_FDCWD, path.constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Returns false if the entry cannot be made, and the caller reports the name. Links get no times
// set, because they are never expected in a listing.
bool MakePlannedEntry(const QByteArray &folder, const PlannedEntry &entry)
{
    const QByteArray path = folder + '/' + entry.name;
    switch (entry.kind) {
    case PlannedEntry::File: {
        // O_EXCL makes a second entry with the same name in one plan fail instead of quietly
        // reusing the first.
        const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_EXCL, 0644);
        const bool made = fd >= 0 && ftruncate(fd, off_t(entry.size)) == 0; // sparse: no disk space
        if (fd >= 0)
            ::close(fd);
        return made && SetTimes(path, entry.modifiedNs, entry.accessedNs);
    }
    case PlannedEntry::Folder:
        return mkdir(path.constData(), 0755) == 0 && SetTimes(path, entry.modifiedNs, entry.accessedNs);
    case PlannedEntry::LinkToFile: {
        // The file it names lies beside the listed folder.
        const int fd = ::open((folder + "/../" + entry.name + "-target").constData(), O_CREAT | O_WRONLY, 0644);
        return fd >= 0 && ::close(fd) == 0 && symlink(("../" + entry.name + "-target").constData(), path.constData()) == 0;
    }
    case PlannedEntry::LinkToFolder:
        return symlink(".", path.constData()) == 0;
    case PlannedEntry::LinkToNothing:
        return symlink("nothing-here", path.constData()) == 0;
    }
    // Reached only for a kind value outside the enumeration.
    return false;
}

// FILETIME ticks (100 ns since 1601) of a time in ns since 1970.
quint64 TicksOf(qint64 ns)
{
    // Dividing by 100 turns nanoseconds into 100 ns ticks and truncates, so 796 ns gives 7 ticks.
    // The constant is the number of ticks between the 1601 epoch and the 1970 epoch, so 0 ns gives
    // 116444736000000000.
    return quint64(ns / 100 + 116444736000000000);
}

quint64 TicksOf(const FILETIME &time)
{
    // Joins the two 32-bit halves of a FILETIME into one 64-bit tick count, high half first.
    return quint64(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

// One line per entry: name, attributes, size and the three times, sorted by name.
QByteArrayList Described(QByteArrayList lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

QByteArray Describe(const QByteArray &name, uint32_t attributes, qint64 size, quint64 created, quint64 written,
                    quint64 accessed)
{
    return name + " attr " + QByteArray::number(attributes) + " size " + QByteArray::number(size) + " created "
        + QByteArray::number(created) + " written " + QByteArray::number(written) + " accessed "
        + QByteArray::number(accessed);
}

// Searches the key/value pairs in order and parses the value of the first matching key. It returns
// -1 if the key is absent, which the "missing" row of fileInformation relies on.
qint64 InfoValue(const TDevFileInfoList &list, const char *key)
{
    for (int i = 0; i < list.Count; ++i)
        if (std::strcmp(list.Info[i][0], key) == 0)
            return QByteArray(list.Info[i][1]).toLongLong();
    return -1;
}

} // namespace

// Lets QList<PlannedEntry> serve as a column of a data-driven test.
Q_DECLARE_METATYPE(PlannedEntry)

QT_BEGIN_NAMESPACE
namespace QTest {
// QTest calls this to print a Listed value when a comparison fails, and frees the result with
// delete[]. qstrdup therefore hands QTest a copy it may free.
template <>
char *toString(const Listed &l)
{
    return qstrdup(QByteArray(l.name + " attr " + QByteArray::number(l.attributes) + " size "
                              + QByteArray::number(l.size))
                       .constData());
}
} // namespace QTest
QT_END_NAMESPACE

class TestKestrix : public QObject {
    Q_OBJECT

    QStringList messages;

    // Starts the real library on the phone that the fixture configured. A phone on
    // USB is ready once its arrival has been reported.
    bool start(Probe &probe)
    {
        // The Probe is passed as the engine pointer, and RecordConnect casts it back. Init can
        // report an arrival before it returns, which is why initReturned is set only on the next
        // line.
        const bool started = InitDeviceLibrary(RecordConnect, &probe, KestrixLibraryPath());
        probe.initReturned = true;
        // Set after Init, so a test can replace it with another callback after start() returns, as
        // several tests do.
        CallbackProgressProc = RecordProgress;
        // On USB, a phone folder that exists is ready only once its first connect report has
        // arrived, waiting at most 5 s. When the folder is absent, as in arrival tests that make
        // it later, there is nothing to wait for.
        if (OnUsb && QDir(QFile::decodeName(qgetenv("KESTRIX_DEVICE_DIR"))).exists()
            && !QTest::qWaitFor([&] { return !probe.connects.isEmpty(); }, 5000))
            return false;
#ifdef KESTRIX_TEST_USB
        if (!probe.connects.isEmpty() && kxfake_calls("afc_client_new") == 0)
            return false; // the real libimobiledevice answered instead of the stand-in
#endif
        // Any message box the library asked for during Init also counts as a failed start.
        return started && messages.isEmpty();
    }

private slots:
    void initTestCase()
    {
#ifdef KESTRIX_TEST_USB
        // Resets the fake USB library's counters before the first test, so that counts such as
        // kxfake_calls refer to this run only.
        kxfake_reset();
#endif
        // Every message the library would show is recorded and answered with OK, so no test waits
        // on a dialog. start() treats any recorded message as failure.
        SetMessageBoxFunc([this](const TMessageRequest &request) {
            messages << request.text;
            return mrOk;
        });
    }

    void cleanup()
    {
        // Point the watcher at nothing, so that the removal of this test's folder is
        // not reported into the next test, and drop what is already queued.
        CallbackConnectProc = nullptr;
        CallbackProgressProc = nullptr;
        CallbackEngine = nullptr;
        // Points the library at a folder that does not exist, so no phone is served until the next
        // test sets its own.
        qputenv("KESTRIX_DEVICE_DIR", "/nonexistent-brontal-test-phone");
        // Init is called again with the binding's own callbacks while the test's pointers are
        // null. Any report it produces then reaches no Probe, and the Probe is a local of the
        // finished test.
        if (DeviceEntries.Init)
            DeviceEntries.Init(KESTRIX_ABI_VERSION, ProgressCallback, NoopCallback, ConnectCallback);
        // Delivers events that are already queued now, while the callback pointers are null,
        // instead of during the next test.
        QCoreApplication::sendPostedEvents();
        ResetDeviceLibraryBinding();
        messages.clear();
        atFirstChunk = nullptr;
    }

    void listing()
    {
        TempPhone phone;
        QVERIFY(phone.isValid());
        QVERIFY(phone.write("a.txt", "abc"));
        QVERIFY(phone.write("empty", ""));
        QVERIFY(QDir(phone.root()).mkdir("sub"));
        QVERIFY(phone.write("sub/inner.txt", "12345"));
        const QString cafe = QString::fromUtf8("caf\xC3\xA9 \xE2\x82\xAC.txt");
        QVERIFY(phone.write(cafe, "xy"));
        // 5 × 1024 MiB + 123 = 5,368,709,243 bytes, more than 32 bits can hold. The high half of
        // the listed size is 1 and the low half is 1,073,741,947.
        const qint64 bigSize = 5 * 1024 * MiB + 123; // needs both halves of the size
        {
            QFile big(phone.path("big.bin"));
            QVERIFY(big.open(QIODevice::WriteOnly));
            QVERIFY(big.resize(bigSize)); // sparse: costs no disk space
        }
        // Never listed: links (in or out of the folder) and special files.
        QVERIFY(QFile::link(phone.base(), phone.path("link-out")));
        QVERIFY(QFile::link("a.txt", phone.path("link-in")));
        QCOMPARE(mkfifo(QFile::encodeName(phone.path("pipe")).constData(), 0600), 0);
        Probe probe;
        QVERIFY(start(probe));

        const QList<Listed> listed = ListThroughBinding(QStringLiteral("\\"));

        // The first two entries are always "." and ".." with attribute 16 (directory) and size 0.
        // The rest come in no fixed order, so they are sorted before the comparison.
        QVERIFY(listed.size() >= 2);
        QCOMPARE(listed[0], (Listed{".", 16, 0}));
        QCOMPARE(listed[1], (Listed{"..", 16, 0}));
        QList<Listed> entries = listed.mid(2);
        std::sort(entries.begin(), entries.end(), [](const Listed &a, const Listed &b) { return a.name < b.name; });
        // Files carry attribute 32 (archive), the folder carries 16 with size 0, and sub's content
        // does not appear. The two links and the fifo are absent.
        const QList<Listed> expected{
            {"a.txt", 32, 3}, {"big.bin", 32, bigSize}, {cafe.toUtf8(), 32, 2}, {"empty", 32, 0}, {"sub", 16, 0}};
        QCOMPARE(entries, expected);
    }

    void listingsOpenTogether()
    {
        TempPhone phone;
        QVERIFY(QDir(phone.root()).mkdir("sub"));
        QVERIFY(phone.write("sub/inner.txt", "12345"));
        QVERIFY(phone.write("top.txt", "1"));
        Probe probe;
        QVERIFY(start(probe));
        WIN32_FIND_DATA outer;
        WIN32_FIND_DATA inner;
        // Two listings are opened before either is read, to show that each handle keeps its own
        // position and that the two handles differ.
        const int32_t outerHandle = LibFindFirst(QStringLiteral("\\"), &outer);
        const int32_t innerHandle = LibFindFirst(QStringLiteral("\\sub\\"), &inner);
        QVERIFY(outerHandle > 0);
        QVERIFY(innerHandle > 0);
        QVERIFY(outerHandle != innerHandle);

        QByteArrayList outerNames{outer.cFileName};
        QByteArrayList innerNames{inner.cFileName};
        bool outerMore = true;
        bool innerMore = true;
        // Alternates one read from each handle until both are exhausted. The assignment inside the
        // condition records when a handle has no more entries.
        while (outerMore || innerMore) {
            if (outerMore && (outerMore = LibFindNext(outerHandle, &outer)))
                outerNames << outer.cFileName;
            if (innerMore && (innerMore = LibFindNext(innerHandle, &inner)))
                innerNames << inner.cFileName;
        }
        // Only the outer handle is closed here. Reading from it afterwards must fail like reading
        // from an unknown handle, while the inner one is closed at the end.
        LibFindClose(outerHandle);

        // Compared unsorted: the inner listing must give "." and ".." first and then its only
        // file.
        QCOMPARE(innerNames, (QByteArrayList{".", "..", "inner.txt"}));
        std::sort(outerNames.begin(), outerNames.end());
        QCOMPARE(outerNames, (QByteArrayList{".", "..", "sub", "top.txt"}));
        QVERIFY(!LibFindNext(outerHandle, &outer)); // closed: an unknown handle
        // A path naming a file rather than a folder gives the handle 0.
        QCOMPARE(LibFindFirst(QStringLiteral("\\sub\\inner.txt"), &outer), 0); // not a folder
        LibFindClose(innerHandle);
    }

    // Every file and folder comes once, with its whole name, size and times, also
    // where the folder needs several reads from the kernel; links never come.
    void listingKeepsEveryEntry_data()
    {
        QTest::addColumn<QList<PlannedEntry>>("plan");
        using K = PlannedEntry;
        QList<PlannedEntry> longNames;
        // 26 × 12 = 312 names, each 253 + 1 + 1 = 255 bytes. With names this long the folder takes
        // several reads from the kernel. Each file's size is the code of its first letter, 97 to
        // 122 bytes.
        for (char c = 'a'; c <= 'z'; ++c)
            for (char d = 'a'; d <= 'l'; ++d)
                longNames << Planned(QByteArray(253, c) + d + 'x', K::File, c);
        // 127 × 2 + 1 = 255 bytes, the longest such name, made of two-byte characters.
        const QByteArray e = "\xC3\xA9"; // two bytes
        QTest::newRow("empty folder") << QList<PlannedEntry>{};
        QTest::newRow("more entries than one read brings") << NumberedFiles(4000, "a-name-of-some-forty-bytes-or-so-");
        QTest::newRow("names of 255 bytes, over several reads") << longNames;
        QTest::newRow("multi-byte names, one of 255 bytes")
            << QList<PlannedEntry>{Planned(e.repeated(127) + "z"), Planned("caf\xC3\xA9 \xE2\x82\xAC.txt"),
                                   Planned("\xE6\x97\xA5\xE6\x9C\xAC", K::Folder),
                                   Planned("\xF0\x9F\x93\xB7 photo.jpg", K::File, 9)};
        // 0xFFFF'FFFF (4,294,967,295) fits in the low half alone. 0x1'0000'0000 is a high half of
        // 1 with a low half of 0. The third size needs both halves.
        QTest::newRow("sizes about 4 GiB")
            << QList<PlannedEntry>{Planned("below", K::File, 0xFFFF'FFFFLL), Planned("at", K::File, 0x1'0000'0000LL),
                                   Planned("above", K::File, 5 * 1024 * MiB + 123)};
        QTest::newRow("folders and files") << QList<PlannedEntry>{Planned("sub", K::Folder), Planned("file", K::File, 3),
                                                                   Planned(".hidden", K::File, 1)};
        // Only links, so the expected listing holds nothing after "..".
        QTest::newRow("only links")
            << QList<PlannedEntry>{Planned("to-file", K::LinkToFile), Planned("to-folder", K::LinkToFolder),
                                   Planned("to-nothing", K::LinkToNothing)};
    }
    void listingKeepsEveryEntry()
    {
        QFETCH(QList<PlannedEntry>, plan);
        TempPhone phone;
        QVERIFY(QDir(phone.root()).mkdir("dir"));
        // Encoded for the POSIX calls that make the entries.
        const QByteArray folder = QFile::encodeName(phone.path("dir"));
        QByteArrayList expected;
        for (const PlannedEntry &entry : plan) {
            QVERIFY2(MakePlannedEntry(folder, entry), entry.name.constData());
            const bool isFolder = entry.kind == PlannedEntry::Folder;
            // Links are made but never expected, so they get no line in the expected listing.
            if (entry.kind != PlannedEntry::File && !isFolder)
                continue;
            // The phone's file service gives one time: the access time is the change time there.
            const qint64 accessed = OnUsb ? entry.modifiedNs : entry.accessedNs;
            // Both the creation time and the write time are expected to equal the entry's
            // modification time.
            expected << Describe(entry.name, isFolder ? 16 : 32, isFolder ? 0 : entry.size, TicksOf(entry.modifiedNs),
                                 TicksOf(entry.modifiedNs), TicksOf(accessed));
        }
        Probe probe;
        QVERIFY(start(probe));

        WIN32_FIND_DATA data;
        const int32_t handle = LibFindFirst(QStringLiteral("\\dir\\"), &data);
        QVERIFY(handle > 0);
        QByteArrayList listed;
        // LibFindFirst's own entry, ".", is never added. The loop starts from the second entry,
        // which must be "..". The first LibFindNext that finds nothing ends it.
        while (LibFindNext(handle, &data)) {
            listed << Describe(QByteArray(data.cFileName), data.dwFileAttributes, FindDataSize(&data),
                               TicksOf(data.ftCreationTime), TicksOf(data.ftLastWriteTime),
                               TicksOf(data.ftLastAccessTime));
        }
        // Closing an open handle returns 0.
        QCOMPARE(LibFindClose(handle), 0);

        QVERIFY(listed.size() >= 1);
        QVERIFY(listed.takeFirst().startsWith(".. attr 16 "));
        QCOMPARE(listed.size(), expected.size());
        QCOMPARE(Described(listed), Described(expected));
    }

    void arrivalAndRemoval_data()
    {
        QTest::addColumn<bool>("presentAtInit");
        QTest::addColumn<QString>("change");
        QTest::addColumn<QList<bool>>("afterChange");
        // Each row gives the reports expected after the first arrival. A folder of the same name
        // made again counts as a removal followed by a new arrival.
        QTest::newRow("made after Init, then removed") << false << "remove" << QList<bool>{false};
        QTest::newRow("present at Init, then renamed away") << true << "rename" << QList<bool>{false};
        QTest::newRow("replaced by another folder of that name") << true << "replace" << QList<bool>{false, true};
    }
    void arrivalAndRemoval()
    {
        QFETCH(bool, presentAtInit);
        QFETCH(QString, change);
        QFETCH(QList<bool>, afterChange);
        // The row's flag goes to TempPhone. When it is false, the test makes the folder itself
        // only after Init.
        TempPhone phone(presentAtInit);
        Probe probe;
        QVERIFY(start(probe));
        if (!presentAtInit) {
            // For 300 ms, a folder that does not exist yet must produce no report at all.
            QTest::qWait(300);
            QVERIFY(probe.connects.isEmpty());
            QVERIFY(phone.makeFolder());
        }

        QTRY_COMPARE_WITH_TIMEOUT(probe.connects.size(), 1, 2000);
        // After the first report, 400 ms more pass to catch any duplicate or late report.
        QTest::qWait(400); // and nothing more
        QCOMPARE(States(probe.connects), QList<bool>{true});
        QVERIFY(probe.connects[0].onGuiThread);
        QVERIFY(probe.connects[0].afterInit);

        const QString away = phone.base() + QStringLiteral("/away");
        if (change == QLatin1String("remove")) {
            QVERIFY(QDir(phone.root()).removeRecursively());
        } else {
            // The folder is renamed into phone.base(), so its content stays on disk but no longer
            // sits at the phone's path.
            QVERIFY(QDir().rename(phone.root(), away));
            if (change == QLatin1String("replace"))
                QVERIFY(phone.makeFolder());
        }
        // The first arrival is followed by the row's list. For "replace" this gives {true, false,
        // true}.
        const QList<bool> expected = QList<bool>{true} + afterChange;
        QTRY_COMPARE_WITH_TIMEOUT(probe.connects.size(), expected.size(), 2000);
        QTest::qWait(400);
        QCOMPARE(States(probe.connects), expected);
        for (const ConnectEvent &e : probe.connects)
            QVERIFY(e.onGuiThread);
    }

    // The simulated phone's id goes with its folder: the same folder gives the same id
    // (also to a later Init, and once renamed), another folder put at the same place
    // another one. It is no entry of the phone.
    void simulatedPhoneIdGoesWithItsFolder()
    {
        if (OnUsb)
            QSKIP("a phone on USB reports its own id");
        TempPhone phone;
        QVERIFY(phone.write("a.txt", "a"));
        // A snapshot of the whole base folder. Reading the id must leave it unchanged, so the id
        // is not kept as a file next to or inside the phone.
        const auto before = FolderSnapshot(phone.base());
        auto phoneId = [] {
            TDevFileInfoList info;
            LibGetDevInfo(info);
            for (int i = 0; i < info.Count; ++i)
                if (qstrcmp(info.Info[i][0], "UniqueDeviceID") == 0)
                    return QByteArray(info.Info[i][1]);
            return QByteArray();
        };
        Probe probe;
        QVERIFY(start(probe));
        const QByteArray first = phoneId();
        // The id has 32 characters, and two calls return the same value.
        QCOMPARE(first.size(), 32);
        QCOMPARE(phoneId(), first);
        QCOMPARE(FolderSnapshot(phone.base()), before);
        QByteArrayList listed;
        for (const Listed &entry : ListThroughBinding(QStringLiteral("\\")))
            listed << entry.name;
        // Only the file the test wrote appears, so the id has added no entry to the phone.
        QCOMPARE(listed, (QByteArrayList{".", "..", "a.txt"}));

        // A second Init with a new Probe must see the same folder as the same phone.
        Probe again;
        QVERIFY(start(again));
        QCOMPARE(phoneId(), first);

        // Moved away and back: the same phone. A new folder at its place: another phone.
        const QString away = phone.base() + QStringLiteral("/away");
        QVERIFY(QDir().rename(phone.root(), away));
        QVERIFY(QDir().rename(away, phone.root()));
        QCOMPARE(phoneId(), first);
        // Removing the folder and making a new one at the same path gives a different 32-character
        // id.
        QVERIFY(QDir(phone.root()).removeRecursively());
        QVERIFY(phone.makeFolder());
        const QByteArray second = phoneId();
        QCOMPARE(second.size(), 32);
        QVERIFY(second != first);
    }

    // An unfinished transfer is not an entry of the phone: a listing made from its
    // progress report shows only the finished entries, and the file does not exist yet.
    void unfinishedTransferIsNotAnEntry()
    {
        TempPhone phone;
        QVERIFY(QDir(phone.root()).mkdir("dir"));
        QVERIFY(phone.write("dir/old.txt", "old"));
        const QString source = phone.base() + QStringLiteral("/source.bin");
        // 2 MiB of data, so the transfer reports progress at least once before it finishes.
        // ListDuringTransfer does its work at the first report.
        QVERIFY(phone.write(source, ChunkPattern(2 * MiB)));
        Probe probe;
        QVERIFY(start(probe));
        InsideTransfer inside;
        inside.diskFolder = phone.path("dir");
        insideTransfer = &inside;
        // Replaces the progress callback that start() set.
        CallbackProgressProc = ListDuringTransfer;
        QCOMPARE(LibPutFile(source, QStringLiteral("\\dir\\new.bin"), 1), 0);
        // Reset before the local InsideTransfer goes out of scope, so no callback can reach it
        // later.
        insideTransfer = nullptr;
        QCOMPARE(inside.onDisk.size(), 2); // old.txt and the transfer's own file
        QCOMPARE(inside.listed, QStringList({".", "..", "old.txt"}));
        QVERIFY(!inside.tempExists);
    }

    void transfer_data()
    {
        QTest::addColumn<QString>("direction");
        // With -1, the transfer is refused before any data moves, so no progress is reported. 0
        // means it runs to the end; n means it is abandoned at the nth report.
        QTest::addColumn<int>("abandonAtCall"); // -1: refused before the first chunk
        QTest::addColumn<bool>("oldTarget");
        QTest::addColumn<int>("overwrite");
        QTest::newRow("put, complete") << "put" << 0 << true << 1;
        QTest::newRow("put, abandoned at the first chunk") << "put" << 1 << true << 1;
        QTest::newRow("put, abandoned at the last chunk") << "put" << 4 << true << 1;
        QTest::newRow("put, abandoned, no old target") << "put" << 2 << false << 1;
        QTest::newRow("put, no overwrite, target exists") << "put" << -1 << true << 0;
        // Without overwrite and with no target present, the transfer completes like an ordinary
        // one.
        QTest::newRow("put, no overwrite, no target") << "put" << 0 << false << 0;
        QTest::newRow("get, complete") << "get" << 0 << false << 1;
        QTest::newRow("get, abandoned at the second chunk") << "get" << 2 << true << 1;
        QTest::newRow("get, abandoned, no old target") << "get" << 1 << false << 1;
        QTest::newRow("get, no overwrite, target exists") << "get" << -1 << true << 0;
    }
    void transfer()
    {
        QFETCH(QString, direction);
        QFETCH(int, abandonAtCall);
        QFETCH(bool, oldTarget);
        QFETCH(int, overwrite);
        TempPhone phone;
        const QString pcFolder = phone.base() + QStringLiteral("/pc");
        QVERIFY(QDir().mkpath(pcFolder));
        QVERIFY(QDir(phone.root()).mkdir("dir"));
        const QByteArray content = ChunkPattern(3 * MiB + 5); // four chunks, the last one short
        const bool put = direction == QLatin1String("put");
        const QString sourcePc = pcFolder + QStringLiteral("/source.bin");
        const QString targetPc = pcFolder + QStringLiteral("/target.bin");
        // On an upload the target lies in the phone's dir. On a download it lies in the PC folder.
        const QString targetFolder = put ? phone.path("dir") : pcFolder;
        const QString target = targetFolder + QStringLiteral("/target.bin");
        QVERIFY(phone.write(put ? sourcePc : phone.path("dir/source.bin"), content));
        if (oldTarget)
            QVERIFY(phone.write(target, "old"));
        const QStringList namesBefore = phone.names(targetFolder);
        Probe probe;
        probe.abandonAtCall = abandonAtCall;
        QVERIFY(start(probe));

        const int32_t answer = put ? LibPutFile(sourcePc, QStringLiteral("\\dir\\target.bin"), overwrite)
                                   : LibGetFile(QStringLiteral("\\dir\\source.bin"), targetPc, overwrite, nullptr);

        // The phone path is reported with forward slashes and a leading slash, whatever form the
        // caller used. The PC path is reported in its encoded form.
        const QByteArray devicePath = put ? "/dir/target.bin" : "/dir/source.bin";
        const QByteArray pcPath = QFile::encodeName(put ? sourcePc : targetPc);
        const QList<int> chunks{int(MiB), int(MiB), int(MiB), 5};
        // -1 gives 0 reports, 0 gives all 4, and any other value gives that many. For example,
        // "get, abandoned at the second chunk" expects 2 reports of MiB each.
        QCOMPARE(probe.progress.size(), abandonAtCall < 0 ? 0 : abandonAtCall ? abandonAtCall : 4);
        for (int i = 0; i < probe.progress.size(); ++i) {
            QCOMPARE(probe.progress[i].bytes, chunks[i]);
            QCOMPARE(probe.progress[i].device, devicePath);
            QCOMPARE(probe.progress[i].pc, pcPath);
        }
        if (abandonAtCall == 0) {
            QCOMPARE(answer, 0);
            QCOMPARE(phone.read(target), content);
            return;
        }
        // Every other row must fail without leaving a temporary file, and must leave an old target
        // holding "old".
        QVERIFY(answer != 0);
        QCOMPARE(phone.names(targetFolder), namesBefore); // no temporary file left behind
        if (oldTarget)
            QCOMPARE(phone.read(target), QByteArray("old"));
    }

    // On a file system whose renames cannot refuse to replace and that has no hard
    // links (some FUSE and network mounts), a copy that may not replace lands where
    // its target is absent and leaves an existing target as it was.
    void copyWithoutNoReplaceOrLinks_data()
    {
        QTest::addColumn<QString>("direction");
        QTest::addColumn<int>("linkError");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("targetExists");
        // 2 directions × 2 errors × 2 sizes × 2 target states give 16 rows. Both sizes are used: 5
        // bytes and 2 MiB + 3.
        for (const char *direction : {"get", "put"})
            for (const auto &[error, errorName] : {std::pair{EPERM, "EPERM"}, std::pair{EXDEV, "EXDEV"}})
                for (const qint64 size : {qint64(5), 2 * MiB + 3})
                    for (const bool exists : {false, true})
                        QTest::addRow("%s, link answers %s, %lld bytes, %s", direction, errorName, size,
                                      exists ? "target exists" : "no target")
                            << direction << error << size << exists;
    }
    void copyWithoutNoReplaceOrLinks()
    {
        QFETCH(QString, direction);
        QFETCH(int, linkError);
        QFETCH(qint64, size);
        QFETCH(bool, targetExists);
        const bool put = direction == QLatin1String("put");
        if (OnUsb && put)
            QSKIP("the phone's file service moves an upload into place");
        TempPhone phone;
        const QString pc = phone.base() + QStringLiteral("/pc");
        QVERIFY(QDir().mkpath(pc) && QDir(phone.root()).mkdir("dir"));
        const QByteArray content = ChunkPattern(size);
        QVERIFY(phone.write(put ? pc + "/source.bin" : phone.path("dir/source.bin"), content));
        const QString targetFolder = put ? phone.path("dir") : pc;
        const QString target = targetFolder + QStringLiteral("/target.bin");
        if (targetExists)
            QVERIFY(phone.write(target, "old"));
        // Expected to be unchanged, except that when no target existed, target.bin is added in
        // sorted position.
        QStringList expectedNames = phone.names(targetFolder);
        if (!targetExists) {
            expectedNames << QStringLiteral("target.bin");
            expectedNames.sort();
        }
        Probe probe;
        QVERIFY(start(probe));
        // Switched on after start(), so Init itself runs without the injected refusals. The
        // argument is the error the link call answers with in that row.
        kxfs_refuse_noreplace_and_links(linkError);
        // The guard switches the injection off even when a check fails and the test returns early.
        const auto restore = qScopeGuard([] { kxfs_refuse_noreplace_and_links(0); });

        // The 0 argument asks that an existing target is never replaced.
        const int32_t answer = put ? LibPutFile(pc + "/source.bin", QStringLiteral("\\dir\\target.bin"), 0)
                                   : LibGetFile(QStringLiteral("\\dir\\source.bin"), target, 0, nullptr);

        QCOMPARE(phone.names(targetFolder), expectedNames); // no temporary file left
        if (targetExists) {
            QVERIFY(answer != 0);
            QCOMPARE(phone.read(target), QByteArray("old"));
            return;
        }
        QVERIFY(kxfs_injected() >= 2); // the flagged rename and the link were both refused
        QCOMPARE(answer, 0);
        QCOMPARE(phone.read(target), content);
    }

    // The same on a real such file system: a FUSE passthrough, where the machine lets
    // one be mounted.
    void downloadOntoAFusePassthrough_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("targetExists");
        for (const qint64 size : {qint64(5), 2 * MiB + 3})
            for (const bool exists : {false, true})
                QTest::addRow("%lld bytes, %s", size, exists ? "target exists" : "no target") << size << exists;
    }
    void downloadOntoAFusePassthrough()
    {
        QFETCH(qint64, size);
        QFETCH(bool, targetExists);
        // Without /dev/fuse no FUSE file system can be mounted, so the test is skipped rather than
        // failed.
        if (!QFileInfo::exists(QStringLiteral("/dev/fuse")))
            QSKIP("no /dev/fuse on this machine");
        const QString script = QFINDTESTDATA("fuse/passthrough.py");
        const QString python = QStringLiteral("/usr/bin/python3");
        if (script.isEmpty()
            || QProcess::execute(python, {QStringLiteral("-c"), QStringLiteral("import fusepy")}) != 0)
            QSKIP("python3-fusepy is not installed (scripts/install-deps.sh --tests installs it)");
        TempPhone phone;
        const QString backing = phone.base() + QStringLiteral("/backing");
        const QString mounted = phone.base() + QStringLiteral("/mounted");
        QVERIFY(QDir().mkpath(backing) && QDir().mkpath(mounted));
        const QByteArray content = ChunkPattern(size);
        QVERIFY(phone.write("source.bin", content));
        if (targetExists)
            QVERIFY(phone.write(backing + "/target.bin", "old"));
        QStringList expectedNames = phone.names(backing);
        // When there is no target, backing starts empty and must end up holding target.bin only.
        if (!targetExists)
            expectedNames = QStringList{"target.bin"};
        QProcess fs;
        fs.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The script mounts backing at mounted and keeps running while the mount is in use. Its
        // error output is forwarded so that mount problems show in the test log.
        fs.start(python, {script, backing, mounted});
        // Returns the device number of a path, or 0 if stat fails. The mount has taken effect once
        // mounted reports a device different from backing.
        auto device = [](const QString &path) {
            struct stat st{};
            return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : dev_t(0);
        };
        const QByteArray mountPoint = QFile::encodeName(mounted);
        // Detaches the mount lazily, falling back to fusermount -u. It then waits up to 5 s for
        // the file system process to end before killing it.
        auto unmount = qScopeGuard([&] {
            if (umount2(mountPoint.constData(), MNT_DETACH) != 0)
                QProcess::execute(QStringLiteral("fusermount"), {QStringLiteral("-u"), mounted});
            if (!fs.waitForFinished(5000))
                fs.kill();
        });
        // Waits up to 10 s until either the mount appears or the script has already ended. An
        // ended script means the mount failed here.
        QTRY_VERIFY_WITH_TIMEOUT(device(mounted) != device(backing) || fs.state() == QProcess::NotRunning, 10000);
        if (fs.state() == QProcess::NotRunning)
            QSKIP("a FUSE file system cannot be mounted here (it needs root or fusermount)");
        Probe probe;
        QVERIFY(start(probe));

        // Downloads through the mount with overwrite 0, then checks the result in backing, which
        // holds the same files.
        const int32_t answer = LibGetFile(QStringLiteral("\\source.bin"), mounted + "/target.bin", 0, nullptr);

        QCOMPARE(phone.names(backing), expectedNames); // no temporary file left
        if (targetExists) {
            QVERIFY(answer != 0);
            QCOMPARE(phone.read(backing + "/target.bin"), QByteArray("old"));
            return;
        }
        QCOMPARE(answer, 0);
        QCOMPARE(phone.read(backing + "/target.bin"), content);
    }

    // iRemoveDir removes empty folders only, iDeleteFile plain files only.
    void removal_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("removed");
        QTest::newRow("remove an empty folder") << "rmdir" << R"(\empty\)" << true;
        QTest::newRow("remove a folder holding a file") << "rmdir" << R"(\full\)" << false;
        QTest::newRow("remove a folder holding an empty folder") << "rmdir" << R"(\nested\)" << false;
        QTest::newRow("remove a file as a folder") << "rmdir" << R"(\file.txt)" << false;
        // The root itself is never removed, even though it contains only what the row set up.
        QTest::newRow("remove the root") << "rmdir" << R"(\)" << false;
        QTest::newRow("delete a file") << "delete" << R"(\file.txt)" << true;
        QTest::newRow("delete an empty folder") << "delete" << R"(\empty)" << false;
        QTest::newRow("delete a folder holding a file") << "delete" << R"(\full)" << false;
        QTest::newRow("delete what is not there") << "delete" << R"(\none.txt)" << false;
    }
    void removal()
    {
        QFETCH(QString, call);
        QFETCH(QString, path);
        QFETCH(bool, removed);
        TempPhone phone;
        // The layout is the same for every row: an empty folder, a folder holding a file, nested
        // empty folders and one plain file.
        QDir root(phone.root());
        QVERIFY(root.mkdir("empty") && root.mkdir("full") && root.mkpath("nested/inner"));
        QVERIFY(phone.write("full/keep.txt", "keep") && phone.write("file.txt", "f"));
        auto expected = FolderSnapshot(phone.root());
        // BackslashToSlash and mid(1) turn the row's path into a snapshot key, so \file.txt
        // becomes file.txt.
        if (removed)
            expected.remove(BackslashToSlash(path).mid(1));
        Probe probe;
        QVERIFY(start(probe));

        // Both calls return a plain bool, compared with the row's expectation. The snapshot then
        // shows that a refused call changed nothing.
        const bool answer = call == QLatin1String("rmdir") ? LibRemoveDir(path) : LibDeleteFile(path);

        QCOMPARE(answer, removed);
        QCOMPARE(FolderSnapshot(phone.root()), expected);
    }

    void renameNeverReplaces_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("done");
        QTest::newRow("file to a new name") << R"(\a.txt)" << R"(\new.txt)" << true;
        QTest::newRow("file into a folder") << R"(\a.txt)" << R"(\dir\a.txt)" << true;
        QTest::newRow("onto an existing file") << R"(\a.txt)" << R"(\c.txt)" << false;
        QTest::newRow("file onto an existing folder") << R"(\a.txt)" << R"(\dir)" << false;
        QTest::newRow("folder onto an existing empty folder") << R"(\dir)" << R"(\empty)" << false;
        // Renaming a file onto itself is refused as well, although the name would not change.
        QTest::newRow("onto itself") << R"(\a.txt)" << R"(\a.txt)" << false;
        QTest::newRow("folder into itself") << R"(\dir)" << R"(\dir\dir)" << false;
        QTest::newRow("folder below itself") << R"(\dir)" << R"(\dir\sub\dir)" << false;
    }
    void renameNeverReplaces()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, done);
        TempPhone phone;
        QDir root(phone.root());
        QVERIFY(root.mkpath("dir/sub") && root.mkdir("empty"));
        QVERIFY(phone.write("a.txt", "A") && phone.write("c.txt", "C") && phone.write("dir/d.txt", "D"));
        const auto before = FolderSnapshot(phone.root());
        Probe probe;
        QVERIFY(start(probe));

        // The rename counts as done only when it returns 0.
        const int32_t answer = LibRenMovFile(from, to, 1, 1, nullptr);

        QCOMPARE(answer == 0, done);
        const auto after = FolderSnapshot(phone.root());
        // A refused rename must leave every entry as it was.
        if (!done) {
            QCOMPARE(after, before);
            return;
        }
        const QString fromKey = BackslashToSlash(from).mid(1);
        const QString toKey = BackslashToSlash(to).mid(1);
        QVERIFY(!after.contains(fromKey));
        // The moved entry keeps its snapshot value under the new key, and the entry count stays
        // the same, so nothing else appeared or vanished.
        QCOMPARE(after.value(toKey), before.value(fromKey));
        QCOMPARE(after.size(), before.size());
    }

    // A link, or anything else that is neither a folder nor a plain file, is an entry
    // of the phone: it exists, and nothing takes its place or goes through it.
    void otherEntriesAreNeverReplaced_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("call");
        const QStringList entries{"link to a file", "link to a folder", "dangling link", "fifo"};
        // Each of the 4 kinds of entry is tried with each of the 10 calls, giving 40 rows.
        const QStringList calls{"exists",      "put",    "put, overwrite", "write a buffer", "rename onto it",
                                "make a folder", "delete", "remove a folder", "get",          "rename it"};
        for (const QString &entry : entries)
            for (const QString &call : calls)
                QTest::addRow("%s: %s", qPrintable(entry), qPrintable(call)) << entry << call;
    }
    void otherEntriesAreNeverReplaced()
    {
        QFETCH(QString, entry);
        QFETCH(QString, call);
        TempPhone phone;
        const QString pcFolder = phone.base() + QStringLiteral("/pc");
        QVERIFY(QDir().mkpath(pcFolder) && QDir(phone.root()).mkdir("dir"));
        QVERIFY(phone.write(pcFolder + QStringLiteral("/upload.txt"), "upload"));
        QVERIFY(phone.write("a.txt", "A") && phone.write("dir/d.txt", "D"));
        // Each row places its kind of entry at x in the phone's root. Link targets are relative to
        // the root.
        const QString x = phone.path("x");
        if (entry == QLatin1String("link to a file"))
            QVERIFY(QFile::link("a.txt", x));
        else if (entry == QLatin1String("link to a folder"))
            QVERIFY(QFile::link("dir", x));
        else if (entry == QLatin1String("dangling link"))
            QVERIFY(QFile::link("nowhere", x));
        else
            QCOMPARE(mkfifo(QFile::encodeName(x).constData(), 0600), 0);
        // Taken over the whole base folder, so a write through a link into the PC folder or
        // outside would also show.
        const auto before = FolderSnapshot(phone.base());
        Probe probe;
        QVERIFY(start(probe));

        bool succeeded = false;
        if (call == QLatin1String("exists"))
            succeeded = LibFileExists(QStringLiteral("\\x"));
        else if (call == QLatin1String("put"))
            succeeded = LibPutFile(pcFolder + QStringLiteral("/upload.txt"), QStringLiteral("\\x"), 0) == 0;
        else if (call == QLatin1String("put, overwrite"))
            succeeded = LibPutFile(pcFolder + QStringLiteral("/upload.txt"), QStringLiteral("\\x"), 1) == 0;
        else if (call == QLatin1String("write a buffer"))
            succeeded = LibPutBuf(QStringLiteral("\\x"), "buf", 3) == 0;
        else if (call == QLatin1String("rename onto it"))
            succeeded = LibRenMovFile(QStringLiteral("\\a.txt"), QStringLiteral("\\x"), 1, 1, nullptr) == 0;
        else if (call == QLatin1String("make a folder"))
            succeeded = LibMakeDir(QStringLiteral("\\x"));
        else if (call == QLatin1String("delete"))
            succeeded = LibDeleteFile(QStringLiteral("\\x"));
        else if (call == QLatin1String("remove a folder"))
            succeeded = LibRemoveDir(QStringLiteral("\\x\\"));
        else if (call == QLatin1String("get"))
            succeeded = LibGetFile(QStringLiteral("\\x"), pcFolder + QStringLiteral("/got.txt"), 1, nullptr) == 0;
        else if (call == QLatin1String("rename it"))
            succeeded = LibRenMovFile(QStringLiteral("\\x"), QStringLiteral("\\moved"), 1, 1, nullptr) == 0;
        else
            QFAIL("unknown call");

        // Only the existence check succeeds: x is an entry of the phone. Every other call is
        // refused.
        QCOMPARE(succeeded, call == QLatin1String("exists"));
        QCOMPARE(FolderSnapshot(phone.base()), before);
    }

    // A small file is copied before its target is looked at: a target that may
    // not be replaced stays as it was all the same, and no temporary file is left.
    void smallCopyNeverReplaces_data()
    {
        QTest::addColumn<QString>("direction");
        QTest::addColumn<QString>("existing");
        for (const char *direction : {"put", "get"})
            for (const char *existing : {"file", "folder", "link"})
                QTest::addRow("%s onto a %s", direction, existing) << direction << existing;
    }
    void smallCopyNeverReplaces()
    {
        QFETCH(QString, direction);
        QFETCH(QString, existing);
        const bool put = direction == QLatin1String("put");
        if (OnUsb && put && existing == QLatin1String("link"))
            QSKIP("links on a real phone are the phone's own business");
        TempPhone phone;
        const QString pc = phone.base() + QStringLiteral("/pc");
        const QString outside = phone.base() + QStringLiteral("/outside");
        QVERIFY(QDir().mkpath(pc) && QDir().mkpath(outside));
        QVERIFY(phone.write("source.txt", "small") && phone.write(pc + "/source.txt", "small"));
        QVERIFY(phone.write(outside + "/kept.txt", "outside"));
        // On an upload the target lies in the phone's root. On a download it lies in the PC
        // folder.
        const QString target = (put ? phone.root() : pc) + QStringLiteral("/target.txt");
        if (existing == QLatin1String("file"))
            QVERIFY(phone.write(target, "old"));
        else if (existing == QLatin1String("folder"))
            QVERIFY(QDir().mkdir(target));
        else
            QVERIFY(QFile::link(outside + "/kept.txt", target));
        const auto before = FolderSnapshot(phone.base());
        Probe probe;
        QVERIFY(start(probe));

        const int32_t answer = put ? LibPutFile(pc + "/source.txt", QStringLiteral("\\target.txt"), 0)
                                   : LibGetFile(QStringLiteral("\\source.txt"), target, 0, nullptr);

        // Every row is refused with overwrite 0, whatever kind of entry already holds the name.
        QVERIFY(answer != 0);
        QCOMPARE(FolderSnapshot(phone.base()), before);
    }

    // What appears at the target while an upload runs is kept: the upload fails and
    // leaves no temporary file.
    void uploadKeepsWhatAppearsMeanwhile_data()
    {
        QTest::addColumn<QString>("appears");
        QTest::addColumn<int>("overwrite");
        QTest::newRow("a file, never replace") << "file" << 0;
        QTest::newRow("a folder, never replace") << "folder" << 0;
        QTest::newRow("a folder, overwrite") << "folder" << 1;
    }
    void uploadKeepsWhatAppearsMeanwhile()
    {
        QFETCH(QString, appears);
        QFETCH(int, overwrite);
        TempPhone phone;
        QVERIFY(QDir(phone.root()).mkdir("dir"));
        const QString source = phone.base() + QStringLiteral("/source.bin");
        // 2 MiB, so there is a first progress report, at which the competing entry is made, before
        // the upload can finish.
        QVERIFY(phone.write(source, ChunkPattern(2 * MiB)));
        const QString target = phone.path("dir/new.bin");
        bool made = false;
        atFirstChunk = [&] {
            made = appears == QLatin1String("file") ? phone.write(target, "theirs") : QDir().mkdir(target);
        };
        Probe probe;
        QVERIFY(start(probe));
        // Set after start(), which would otherwise put RecordProgress in place.
        CallbackProgressProc = ActAtFirstChunk;

        const int32_t answer = LibPutFile(source, QStringLiteral("\\dir\\new.bin"), overwrite);

        QVERIFY(made);
        QVERIFY(answer != 0);
        // new.bin is the only name in dir, and it is what the test made, not the upload's file.
        QCOMPARE(phone.names("dir"), QStringList{"new.bin"});
        if (appears == QLatin1String("file"))
            QCOMPARE(phone.read(target), QByteArray("theirs"));
        else
            QVERIFY(QFileInfo(target).isDir());
    }

    // Temporary files left by transfers that cannot finish any more do not keep a
    // folder from going; anything else does, a running transfer's file included.
    void removeDirClearsLeftovers_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("folders");
        // Names whose files the test itself keeps open with an exclusive flock during the call.
        QTest::addColumn<QStringList>("held"); // files whose lock a transfer holds
        QTest::addColumn<bool>("removed");
        QTest::addColumn<QStringList>("left");
        const QStringList none;
        QTest::newRow("the file of a process that is gone")
            << QStringList{"{ended}"} << none << none << true << none;
        QTest::newRow("a file of this process that no transfer holds")
            << QStringList{"{this}"} << none << none << true << none;
        QTest::newRow("two leftovers") << QStringList{"{ended}", "{this}"} << none << none << true << none;
        QTest::newRow("the file of a running process")
            << QStringList{"{running}"} << none << none << false << QStringList{"{running}"};
        // The owner has ended, but the file is locked. The lock alone keeps it, and the folder
        // with it.
        QTest::newRow("the file of a process out of sight, held by its transfer")
            << QStringList{"{ended}"} << none << QStringList{"{ended}"} << false << QStringList{"{ended}"};
        QTest::newRow("a leftover beside a file")
            << QStringList{"{ended}", "keep.txt"} << none << none << false << QStringList{"keep.txt"};
        // A name that does not have the form TempNameOf makes is never treated as a leftover.
        QTest::newRow("a name of another form") << QStringList{".kestrix-notours.part"} << none << none << false
                                                << QStringList{".kestrix-notours.part"};
        QTest::newRow("a folder named like a leftover")
            << none << QStringList{"{ended}"} << none << false << QStringList{"{ended}"};
    }
    void removeDirClearsLeftovers()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, folders);
        QFETCH(QStringList, held);
        QFETCH(bool, removed);
        QFETCH(QStringList, left);
        if (OnUsb && !held.isEmpty())
            QSKIP("the phone's file service has no locks: a phone knows its transfers by their process");
        TempPhone phone;
        QVERIFY(QDir(phone.root()).mkdir("dir"));
        // The placeholders are filled in here, so each row names files by their owner rather than
        // by a fixed process id.
        for (const QString &name : WithOwners(files))
            QVERIFY(phone.write("dir/" + name, "unfinished"));
        for (const QString &name : WithOwners(folders))
            QVERIFY(QDir(phone.path("dir")).mkdir(name));
        // The QFile objects live until the end of the test, so their descriptors, and the flocks
        // on them, stay held during LibRemoveDir.
        std::vector<std::unique_ptr<QFile>> locks;
        for (const QString &name : WithOwners(held)) {
            locks.push_back(std::make_unique<QFile>(phone.path("dir/" + name)));
            QVERIFY(locks.back()->open(QIODevice::ReadOnly));
            // LOCK_NB makes the lock fail at once instead of waiting, so a lock that cannot be
            // taken shows up as a failed check.
            QCOMPARE(flock(locks.back()->handle(), LOCK_EX | LOCK_NB), 0);
        }
        Probe probe;
        QVERIFY(start(probe));

        QCOMPARE(LibRemoveDir(QStringLiteral("\\dir\\")), removed);

        // The folder exists afterwards exactly when it was not removed. Otherwise only the row's
        // remaining names are left in it.
        QCOMPARE(QFileInfo::exists(phone.path("dir")), !removed);
        if (!removed) {
            QStringList expected = WithOwners(left);
            expected.sort();
            QCOMPARE(phone.names("dir"), expected);
        }
    }

    // Before a transfer first writes into a folder, on the phone or on the PC, the
    // temporary files there that can never be finished go, and their space with them.
    void transferClearsLeftovers_data()
    {
        QTest::addColumn<QString>("direction");
        QTest::newRow("upload: the phone's folder") << "put";
        QTest::newRow("download: the PC folder") << "get";
    }
    void transferClearsLeftovers()
    {
        QFETCH(QString, direction);
        const bool put = direction == QLatin1String("put");
        TempPhone phone;
        const QString pcFolder = phone.base() + QStringLiteral("/pc");
        QVERIFY(QDir().mkpath(pcFolder) && QDir(phone.root()).mkdir("dir"));
        QVERIFY(phone.write(pcFolder + QStringLiteral("/source.txt"), "new") && phone.write("dir/source.txt", "new"));
        const QString folder = put ? phone.path("dir") : pcFolder;
        // Leftovers that can never be finished: one of an ended process and one of this process.
        // They must go.
        const QStringList stale = WithOwners({"{ended}", "{this}"});
        const QStringList kept = WithOwners({"{running}", ".kestrix-notours.part", "keep.txt"});
        // Each file is 512 KiB, so the two stale files together take 1 MiB.
        for (const QString &name : stale + kept)
            QVERIFY(phone.write(folder + "/" + name, ChunkPattern(MiB / 2)));
        QStringList expected = QStringList{"source.txt", "target.txt"} + kept;
        expected.sort();
        // Capacity is set before start(), so the free space the phone reports is measured against
        // 16 MiB.
        qputenv("KESTRIX_CAPACITY", QByteArray::number(16 * MiB));
        Probe probe;
        QVERIFY(start(probe));
        TDevFileInfoList info;
        LibGetDevInfo(info);
        const qint64 freeBefore = InfoValue(info, "FSFreeBytes");

        const int32_t answer = put ? LibPutFile(pcFolder + QStringLiteral("/source.txt"),
                                                QStringLiteral("\\dir\\target.txt"), 0)
                                   : LibGetFile(QStringLiteral("\\dir\\source.txt"),
                                                pcFolder + QStringLiteral("/target.txt"), 0, nullptr);

        QCOMPARE(answer, 0);
        QCOMPARE(phone.names(folder), expected);
        LibGetDevInfo(info);
        // An upload frees the two stale files, 1,048,576 bytes, and writes the 3-byte "new". So
        // free space rises to freeBefore + 1,048,576 − 3. A download clears leftovers on the PC,
        // and the phone's free space does not change.
        QCOMPARE(InfoValue(info, "FSFreeBytes"), put ? freeBefore + MiB - 3 : freeBefore);
    }

    // A second program in another PID namespace (a sandbox, a container), which
    // cannot see this process, downloads into the same folder while a download of
    // this process runs there: the running download's file is left alone.
    void downloadBesideAProgramInAnotherPidNamespace()
    {
        // -p makes a new PID namespace, -f forks into it, and --mount-proc gives it its own /proc.
        // A run of true checks whether this is allowed here.
        const QStringList isolated{QStringLiteral("-pf"), QStringLiteral("--mount-proc")};
        if (QProcess::execute(QStringLiteral("unshare"), isolated + QStringList{QStringLiteral("true")}) != 0)
            QSKIP("unshare -pf --mount-proc is not allowed here: it needs root or user namespaces");
        TempPhone phone;
        const QString pc = phone.base() + QStringLiteral("/pc");
        QVERIFY(QDir().mkpath(pc));
        const QByteArray content = ChunkPattern(2 * MiB + 5);
        QVERIFY(phone.write("big.bin", content) && phone.write("small.txt", "small"));
        const QString secondProgram = QCoreApplication::applicationDirPath() + QStringLiteral("/kx_get");
        int secondExit = -1;
        // Runs at the first chunk of the large download. The other program downloads small.txt
        // into the same PC folder and must succeed without disturbing this process's unfinished
        // file.
        atFirstChunk = [&] {
            secondExit = QProcess::execute(QStringLiteral("unshare"),
                                           isolated + QStringList{secondProgram, phone.root(), "\\small.txt",
                                                                  pc + "/small.txt"});
        };
        Probe probe;
        QVERIFY(start(probe));
        CallbackProgressProc = ActAtFirstChunk;

        const int32_t answer = LibGetFile(QStringLiteral("\\big.bin"), pc + "/big.bin", 0, nullptr);

        QCOMPARE(secondExit, 0);
        QCOMPARE(phone.read(pc + "/small.txt"), QByteArray("small"));
        QCOMPARE(answer, 0);
        QCOMPARE(phone.read(pc + "/big.bin"), content);
        // Both files are complete and nothing else is left in the folder.
        QCOMPARE(phone.names(pc), (QStringList{"big.bin", "small.txt"}));
    }

    // A program that ends at once after a transfer: the library may report the phone's
    // arrival from its own thread while the application object is torn down, and that
    // report must leave the application alone (it crashed the program about once in 15).
    void programEndsWhileTheArrivalIsReported()
    {
        TempPhone phone;
        const QString pc = phone.base() + QStringLiteral("/pc");
        QVERIFY(QDir().mkpath(pc) && phone.write("small.txt", "small"));
        const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/kx_get");
        // 100 runs, each a separate process that downloads one small file and ends at once.
        for (int run = 0; run < 100; ++run) {
            // Removed so that every run must write the file again, instead of failing on an
            // existing target or passing on an old one.
            QFile::remove(pc + "/small.txt");
            QProcess get;
            get.start(program, {phone.root(), QStringLiteral("\\small.txt"), pc + "/small.txt"});
            QVERIFY(get.waitForFinished(30000));
            // On failure, the message gives the run number, whether the process crashed or ended,
            // its exit code and its error output.
            QVERIFY2(get.exitStatus() == QProcess::NormalExit && get.exitCode() == 0,
                     qPrintable(QStringLiteral("run %1: %2, exit code %3: %4")
                                    .arg(run)
                                    .arg(get.exitStatus() == QProcess::NormalExit ? "ended" : "crashed")
                                    .arg(get.exitCode())
                                    .arg(QString::fromLocal8Bit(get.readAllStandardError()))));
        }
        QCOMPARE(phone.read(pc + "/small.txt"), QByteArray("small"));
    }

    void confinedToTheFolder_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("other");
        QTest::newRow("list above the root") << "find" << R"(\..\)" << "";
        QTest::newRow("list through a link") << "find" << R"(\out\)" << "";
        QTest::newRow("list through a relative link") << "find" << R"(\up\outside\)" << "";
        QTest::newRow("get from above the root") << "get" << R"(\..\outside\secret.txt)" << "";
        QTest::newRow("get by climbing out of a folder") << "get" << R"(\sub\..\..\outside\secret.txt)" << "";
        QTest::newRow("get a file link") << "get" << R"(\secret-link)" << "";
        QTest::newRow("get through a folder link") << "get" << R"(\out\secret.txt)" << "";
        QTest::newRow("put above the root") << "put" << R"(\..\outside\new.txt)" << "";
        QTest::newRow("put through a folder link") << "put" << R"(\out\new.txt)" << "";
        QTest::newRow("make a folder through a link") << "mkdir" << R"(\out\made\)" << "";
        QTest::newRow("make a folder above the root") << "mkdir" << R"(\..\made\)" << "";
        QTest::newRow("delete through a link") << "delete" << R"(\out\secret.txt)" << "";
        QTest::newRow("delete above the root") << "delete" << R"(\..\outside\secret.txt)" << "";
        QTest::newRow("remove a folder through a link") << "rmdir" << R"(\out\empty\)" << "";
        QTest::newRow("move out above the root") << "move" << R"(\a.txt)" << R"(\..\outside\a.txt)";
        QTest::newRow("move out through a link") << "move" << R"(\a.txt)" << R"(\out\a.txt)";
        QTest::newRow("move in from outside") << "move" << R"(\out\secret.txt)" << R"(\stolen.txt)";
        QTest::newRow("write a buffer above the root") << "putbuf" << R"(\..\outside\buf.txt)" << "";
        QTest::newRow("write a buffer through a link") << "putbuf" << R"(\out\buf.txt)" << "";
        QTest::newRow("read a buffer through a link") << "getbuf" << R"(\out\secret.txt)" << "";
        QTest::newRow("read a buffer above the root") << "getbuf" << R"(\..\outside\secret.txt)" << "";
        QTest::newRow("exists through a link") << "exists" << R"(\out\secret.txt)" << "";
        QTest::newRow("information through a link") << "info" << R"(\out\secret.txt)" << "";
    }
    void confinedToTheFolder()
    {
        QFETCH(QString, call);
        QFETCH(QString, path);
        QFETCH(QString, other);
        // On USB, only rows that climb with .. are run. Rows that go through links are skipped.
        if (OnUsb && !path.contains(QLatin1String("..")) && !other.contains(QLatin1String("..")))
            QSKIP("links on a real phone are the phone's own business");
        TempPhone phone;
        const QString outside = phone.base() + QStringLiteral("/outside");
        const QString pcFolder = phone.base() + QStringLiteral("/pc");
        QVERIFY(QDir().mkpath(outside + QStringLiteral("/empty")) && QDir().mkpath(pcFolder));
        QVERIFY(phone.write(outside + QStringLiteral("/secret.txt"), "secret"));
        QVERIFY(phone.write(pcFolder + QStringLiteral("/upload.txt"), "upload"));
        QVERIFY(QDir(phone.root()).mkdir("sub") && phone.write("a.txt", "A"));
        // out links to a folder outside the phone, secret-link to a file there, and up links to ..
        // through a relative target.
        QVERIFY(QFile::link(outside, phone.path("out")));
        QVERIFY(QFile::link(outside + QStringLiteral("/secret.txt"), phone.path("secret-link")));
        QVERIFY(QFile::link("..", phone.path("up")));
        const auto before = FolderSnapshot(phone.base());
        Probe probe;
        QVERIFY(start(probe));

        // Starts true so that no branch can pass without setting it. Every row expects false.
        bool succeeded = true;
        if (call == QLatin1String("find")) {
            WIN32_FIND_DATA data;
            succeeded = LibFindFirst(path, &data) > 0;
        } else if (call == QLatin1String("get")) {
            succeeded = LibGetFile(path, pcFolder + QStringLiteral("/got.txt"), 1, nullptr) == 0;
        } else if (call == QLatin1String("put")) {
            succeeded = LibPutFile(pcFolder + QStringLiteral("/upload.txt"), path, 1) == 0;
        } else if (call == QLatin1String("mkdir")) {
            succeeded = LibMakeDir(path);
        } else if (call == QLatin1String("delete")) {
            succeeded = LibDeleteFile(path);
        } else if (call == QLatin1String("rmdir")) {
            succeeded = LibRemoveDir(path);
        } else if (call == QLatin1String("move")) {
            succeeded = LibRenMovFile(path, other, 1, 1, nullptr) == 0;
        } else if (call == QLatin1String("putbuf")) {
            succeeded = LibPutBuf(path, "buf", 3) == 0;
        } else if (call == QLatin1String("getbuf")) {
            char buffer[16] = {};
            // Calls the library entry directly. A return of 0 or more means something was read.
            // The buffer must stay empty either way.
            succeeded = DeviceEntries.iGetBuf(path.toUtf8().constData(), buffer, 0, sizeof buffer) >= 0;
            QCOMPARE(buffer[0], '\0');
        } else if (call == QLatin1String("exists")) {
            succeeded = LibFileExists(path);
        } else if (call == QLatin1String("info")) {
            TDevFileInfoList list;
            // This call takes forward slashes. A list with no pairs means no information was
            // given.
            LibGetFileInfoEx(BackslashToSlash(path), list);
            succeeded = list.Count > 0;
        } else {
            QFAIL("unknown call");
        }

        QVERIFY(!succeeded);
        // Taken over the whole base folder, so any change outside the phone, in the PC folder, or
        // inside it would show.
        QCOMPARE(FolderSnapshot(phone.base()), before);
#ifdef KESTRIX_TEST_USB
        QCOMPARE(kxfake_bad_paths(), 0); // refused before the phone saw it
#endif
    }

    void modelTextCutOnACharacter()
    {
        TempPhone phone;
        QByteArray model;
        // 200 two-byte characters make 400 bytes.
        for (int i = 0; i < 200; ++i)
            model += "\xC3\xA9"; // é
        qputenv("KESTRIX_MODEL", model);
        Probe probe;
        QVERIFY(start(probe));
        TDevFileInfoList info;
        LibGetDevInfo(info);
        // Removed right after the read, so no later test sees this model.
        qunsetenv("KESTRIX_MODEL");
        QByteArray shown;
        for (int i = 0; i < info.Count; ++i)
            if (qstrcmp(info.Info[i][0], "Model") == 0)
                shown = QByteArray(info.Info[i][1]);
        QVERIFY(!shown.isEmpty());
        // The shown text is a leading part of the model. Its even length shows that no two-byte
        // character was split.
        QCOMPARE(shown, model.left(shown.size()));
        QCOMPARE(shown.size() % 2, 0); // whole characters only
        // The cut keeps the text within two bytes of KESTRIX_INFO_TEXT.
        QVERIFY(shown.size() >= KESTRIX_INFO_TEXT - 2);
    }

    void downloadNeverEntersALinkedFolder()
    {
        TempPhone phone;
        QVERIFY(phone.write("x.txt", "payload"));
        const QString elsewhere = phone.base() + QStringLiteral("/elsewhere");
        QVERIFY(QDir().mkpath(elsewhere));
        const QString link = phone.base() + QStringLiteral("/link");
        // link sits beside the phone's folder and names elsewhere, so the PC path of the download
        // goes through a link.
        QVERIFY(QFile::link(elsewhere, link));
        Probe probe;
        QVERIFY(start(probe));

        QVERIFY(LibGetFile(QStringLiteral("\\x.txt"), link + QStringLiteral("/x.txt"), 1, nullptr) != 0);
        // The refused download wrote nothing into the folder the link names.
        QCOMPARE(phone.names(elsewhere), QStringList());
    }

    void folderRenamedBetweenCallsIsWalkedAfresh()
    {
        TempPhone phone;
        QVERIFY(QDir().mkpath(phone.path("a/b")));
        QVERIFY(phone.write("a/b/one.txt", "1"));
        const QString source = phone.base() + QStringLiteral("/two.txt");
        QVERIFY(phone.write(source, "2"));
        Probe probe;
        QVERIFY(start(probe));
        // This call walks \a\b. The rename below then changes what that path means on disk.
        QCOMPARE(LibFileExists(QStringLiteral("\\a\\b\\one.txt")), true);
        // The folder the last call reached moves away, and another takes its name.
        QVERIFY(QDir(phone.root()).rename("a", "moved"));
        QVERIFY(QDir().mkpath(phone.path("a/b")));

        // The upload must follow the path afresh, into the new a/b, and not into the folder the
        // last call reached.
        QCOMPARE(LibPutFile(source, QStringLiteral("\\a\\b\\two.txt"), 1), 0);
        QCOMPARE(phone.read("a/b/two.txt"), QByteArray("2"));
        // The moved folder holds only what it had before.
        QCOMPARE(phone.names("moved/b"), QStringList{"one.txt"});
    }

    // A job's folders are held from one file to the next. One that moves between
    // two files is never written or read through: a link put in its place is
    // refused, another folder that takes its name is the one used.
    void folderSwappedBetweenTwoFiles_data()
    {
        QTest::addColumn<QString>("direction");
        QTest::addColumn<QString>("swapped"); // the phone's folder or the PC's
        QTest::addColumn<QString>("replacement");
        QTest::newRow("upload, the phone's folder becomes a link") << "put" << "phone" << "link";
        QTest::newRow("upload, another phone folder takes its name") << "put" << "phone" << "folder";
        QTest::newRow("download, the phone's folder becomes a link") << "get" << "phone" << "link";
        QTest::newRow("download, another phone folder takes its name") << "get" << "phone" << "folder";
        QTest::newRow("download, the PC folder becomes a link") << "get" << "pc" << "link";
        QTest::newRow("download, another PC folder takes its name") << "get" << "pc" << "folder";
    }
    void folderSwappedBetweenTwoFiles()
    {
        QFETCH(QString, direction);
        QFETCH(QString, swapped);
        QFETCH(QString, replacement);
        if (OnUsb && swapped == QLatin1String("phone") && replacement == QLatin1String("link"))
            QSKIP("links on a real phone are the phone's own business");
        const bool put = direction == QLatin1String("put");
        TempPhone phone;
        const QString pc = phone.base() + QStringLiteral("/pc");
        const QString outside = phone.base() + QStringLiteral("/outside");
        const QString moved = phone.base() + QStringLiteral("/moved");
        QVERIFY(QDir().mkpath(phone.path("a/b")) && QDir().mkpath(pc) && QDir().mkpath(outside));
        // Both files are written into both folders. The lines below then remove them from the side
        // the job writes into.
        for (const QString &folder : {pc, phone.path("a/b")})
            QVERIFY(phone.write(folder + "/one.txt", "1") && phone.write(folder + "/two.txt", "2"));
        // True when the swapped folder is the one a download reads from.
        const bool phoneSource = !put && swapped == QLatin1String("phone");
        // A leftover name owned by an ended process. It is put into the replacement folder to show
        // whether the job clears leftovers there.
        const QString stale = WithOwners({"{ended}"}).constFirst(); // a leftover of a transfer that cannot finish
        // What a link would lead to: a file to read, or room to write.
        QVERIFY(phone.write(outside + (phoneSource ? "/two.txt" : "/other.txt"), "outside"));
        const QString folder = swapped == QLatin1String("pc") ? pc : phone.path("a/b");
        const QString pcTargets = phone.base() + QStringLiteral("/pc-targets");
        // On an upload, or when the PC folder is the one swapped, files come from or go to pc.
        // When the phone's folder is swapped on a download, files land in pc-targets.
        const QString pcSide = put ? pc : swapped == QLatin1String("pc") ? pc : pcTargets;
        QVERIFY(QDir().mkpath(pcTargets));
        if (!put)
            QVERIFY(QFile::remove(pc + "/one.txt") && QFile::remove(pc + "/two.txt"));
        else
            QVERIFY(QFile::remove(phone.path("a/b/one.txt")) && QFile::remove(phone.path("a/b/two.txt")));
        Probe probe;
        QVERIFY(start(probe));
        auto copy = [&](const QString &name) {
            const QString device = QStringLiteral("\\a\\b\\") + name;
            return put ? LibPutFile(pc + "/" + name, device, 0) : LibGetFile(device, pcSide + "/" + name, 0, nullptr);
        };
        // The first file is copied before the swap, so the job already holds its folders when the
        // second file comes.
        QCOMPARE(copy(QStringLiteral("one.txt")), 0);

        // The folder moves away, and either a link to outside or a new folder takes its name. A
        // new phone folder read by a download also gets a fresh two.txt.
        QVERIFY(QDir().rename(folder, moved));
        if (replacement == QLatin1String("link"))
            QVERIFY(QFile::link(outside, folder));
        else
            QVERIFY(QDir().mkdir(folder) && phone.write(folder + "/" + stale, "unfinished")
                    && (!phoneSource || phone.write(folder + "/two.txt", "fresh")));
        const auto outsideBefore = FolderSnapshot(outside);
        const auto movedBefore = FolderSnapshot(moved);

        const int32_t answer = copy(QStringLiteral("two.txt"));

        // Neither the folder a link leads to nor the moved folder may change.
        QCOMPARE(FolderSnapshot(outside), outsideBefore);
        QCOMPARE(FolderSnapshot(moved), movedBefore);
        const QString written = (put ? phone.path("a/b") : pcSide) + QStringLiteral("/two.txt");
        if (replacement == QLatin1String("link")) {
            QVERIFY(answer != 0);
            if (phoneSource)
                QVERIFY(!QFileInfo::exists(written)); // nothing was read through the link
            return;
        }
        QCOMPARE(answer, 0);
        // The second file comes from the new folder when that is the source ("fresh"), and is
        // otherwise the "2" copied from the other side.
        QCOMPARE(phone.read(written), QByteArray(phoneSource ? "fresh" : "2"));
        // The new folder is one the job had not written into: its leftovers go (a
        // phone on USB knows its folders by path only).
        if (!(OnUsb && swapped == QLatin1String("phone")))
            QCOMPARE(QFileInfo::exists(folder + "/" + stale), phoneSource);
    }

    // The PC folder held from one file to the next is only ever the folder of the
    // file's own path: each file of two downloads in a row lands where its path says.
    void downloadFolderIsHeldForItsPathOnly_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("a sibling folder") << "pc/a/one.txt" << "pc/b/two.txt";
        QTest::newRow("the folder above") << "pc/a/one.txt" << "pc/two.txt";
        QTest::newRow("a folder below") << "pc/one.txt" << "pc/a/two.txt";
        QTest::newRow("a folder of the same name elsewhere") << "pc/a/one.txt" << "pc/b/a/two.txt";
        // pc/b/../a names the same folder as pc/a, but in another spelling.
        QTest::newRow("a path of another spelling") << "pc/a/one.txt" << "pc/b/../a/two.txt";
    }
    void downloadFolderIsHeldForItsPathOnly()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        TempPhone phone;
        QVERIFY(QDir().mkpath(phone.base() + "/pc/a") && QDir().mkpath(phone.base() + "/pc/b/a"));
        QVERIFY(phone.write("one.txt", "1") && phone.write("two.txt", "2"));
        const QString firstPath = phone.base() + "/" + first;
        const QString secondPath = phone.base() + "/" + second;
        Probe probe;
        QVERIFY(start(probe));

        QCOMPARE(LibGetFile(QStringLiteral("\\one.txt"), firstPath, 0, nullptr), 0);
        QCOMPARE(LibGetFile(QStringLiteral("\\two.txt"), secondPath, 0, nullptr), 0);

        QCOMPARE(phone.read(secondPath), QByteArray("2"));
        const QString firstFolder = QFileInfo(firstPath).path();
        // cleanPath resolves .., so pc/b/../a/two.txt counts as the same folder as pc/a/one.txt,
        // and pc/a is then expected to hold both files.
        const bool sameFolder = firstFolder == QDir::cleanPath(QFileInfo(secondPath).path());
        const QStringList expected = sameFolder ? QStringList{"one.txt", "two.txt"} : QStringList{"one.txt"};
        QCOMPARE(QDir(firstFolder).entryList(QDir::Files | QDir::Hidden), expected);
    }

    // A mount placed over the PC folder between two files of a download: the second
    // file goes where the user now sees the folder, not into the hidden one.
    void downloadFolderHiddenUnderAMount()
    {
        TempPhone phone;
        const QString pc = phone.base() + QStringLiteral("/pc");
        const QString mounted = phone.base() + QStringLiteral("/mounted");
        QVERIFY(QDir().mkpath(pc) && QDir().mkpath(mounted));
        QVERIFY(phone.write("one.txt", "1") && phone.write("two.txt", "2"));
        Probe probe;
        QVERIFY(start(probe));
        QCOMPARE(LibGetFile(QStringLiteral("\\one.txt"), pc + "/one.txt", 0, nullptr), 0);

        const QByteArray pcPath = QFile::encodeName(pc);
        // Bind-mounts mounted over pc after the first file. Without permission the test is
        // skipped, and strerror gives the reason.
        if (mount(QFile::encodeName(mounted).constData(), pcPath.constData(), nullptr, MS_BIND, nullptr) != 0)
            QSKIP(qPrintable(QStringLiteral("a bind mount is not allowed here (%1); it needs root")
                                 .arg(QString::fromLocal8Bit(strerror(errno)))));
        // Detaches the mount even if a check fails before the explicit unmount below.
        auto unmount = qScopeGuard([&pcPath] { umount2(pcPath.constData(), MNT_DETACH); });

        QCOMPARE(LibGetFile(QStringLiteral("\\two.txt"), pc + "/two.txt", 0, nullptr), 0);

        QCOMPARE(phone.names(mounted), QStringList{"two.txt"});
        // The guard is dismissed so that the explicit unmount can be checked. The original pc then
        // shows only one.txt.
        unmount.dismiss();
        QCOMPARE(umount2(pcPath.constData(), MNT_DETACH), 0);
        QCOMPARE(phone.names(pc), QStringList{"one.txt"}); // nothing went into the hidden folder
    }

    // The PC folder of a download is held for the next file only while files keep
    // coming: an open descriptor would keep its drive from being unmounted.
    void downloadFolderIsLetGoWhenIdle()
    {
        TempPhone phone;
        const QString pc = phone.base() + QStringLiteral("/pc");
        QVERIFY(QDir().mkpath(pc) && phone.write("one.txt", "1"));
        // The links in /proc/self/fd give resolved paths, so the folder is compared in its
        // canonical form.
        const QString real = QFileInfo(pc).canonicalFilePath();
        // True if any open descriptor of this process refers to the PC folder.
        auto held = [&real] {
            const QDir fds(QStringLiteral("/proc/self/fd"));
            for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
                if (QFile::symLinkTarget(fds.filePath(fd)) == real)
                    return true;
            return false;
        };
        Probe probe;
        QVERIFY(start(probe));

        QCOMPARE(LibGetFile(QStringLiteral("\\one.txt"), pc + QStringLiteral("/one.txt"), 0, nullptr), 0);

        // Right after the download the folder is still held. Within 5 s of no further files it is
        // released.
        QVERIFY(held()); // for a next file that comes soon
        QTRY_VERIFY_WITH_TIMEOUT(!held(), 5000);
    }

    // A folder's size counts what its listing shows (34 bytes an entry, plus three),
    // never an unfinished transfer; a file's size is its own.
    void fileInformation_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("size");
        // dir lists a.txt, b.txt and sub, but not the .part file, so its size is 34 × (3 + 3) =
        // 204. The empty sub gives 34 × 3 = 102.
        QTest::newRow("folder") << "/dir" << qint64(34 * (3 + 3));
        QTest::newRow("empty folder") << "/dir/sub" << qint64(34 * 3);
        QTest::newRow("file") << "/dir/a.txt" << qint64(5);
        // For a path that does not exist, no st_size pair is returned, so InfoValue gives -1.
        QTest::newRow("missing") << "/dir/none" << qint64(-1);
    }
    void fileInformation()
    {
        QFETCH(QString, path);
        QFETCH(qint64, size);
        TempPhone phone;
        QVERIFY(QDir().mkpath(phone.path("dir/sub")));
        QVERIFY(phone.write("dir/a.txt", "12345") && phone.write("dir/b.txt", ""));
        // A name in the form of an unfinished transfer's file. It must not count towards dir's
        // size.
        QVERIFY(phone.write("dir/.kestrix-1-2-3.part", "unfinished"));
        Probe probe;
        QVERIFY(start(probe));

        TDevFileInfoList info;
        LibGetFileInfoEx(path, info);

        QCOMPARE(InfoValue(info, "st_size"), size);
    }

    void fullPhone_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("fits");
        QTest::addColumn<qint64>("freeAfter");
        // The phone holds 1.5 MiB of 3 MiB, 1 MiB of it in old.bin.
        QTest::newRow("more than the free space") << 2 * MiB << "new.bin" << false << MiB + MiB / 2;
        QTest::newRow("one byte more than the free space") << MiB + MiB / 2 + 1 << "new.bin" << false << MiB + MiB / 2;
        QTest::newRow("exactly the free space") << MiB + MiB / 2 << "new.bin" << true << qint64(0);
        // Replacing the 1 MiB old.bin with 256 KiB leaves 1.5 MiB + 1 MiB − 0.25 MiB = 2.25 MiB
        // free.
        QTest::newRow("a replaced file gives its space back") << MiB / 4 << "old.bin" << true << 2 * MiB + MiB / 4;
    }
    void fullPhone()
    {
        QFETCH(qint64, size);
        QFETCH(QString, target);
        QFETCH(bool, fits);
        QFETCH(qint64, freeAfter);
        TempPhone phone;
        QVERIFY(QDir(phone.root()).mkdir("sub"));
        // old.bin (1 MiB) and sub/x.bin (512 KiB) take 1.5 MiB of the 3 MiB capacity set below,
        // leaving 1,572,864 bytes free.
        QVERIFY(phone.write("old.bin", ChunkPattern(MiB)) && phone.write("sub/x.bin", ChunkPattern(MiB / 2)));
        const QString source = phone.base() + QStringLiteral("/upload.bin");
        QVERIFY(phone.write(source, ChunkPattern(size)));
        // Set before start(), so the phone reports a total of 3 MiB.
        qputenv("KESTRIX_CAPACITY", QByteArray::number(3 * MiB));
        const auto before = FolderSnapshot(phone.root());
        Probe probe;
        QVERIFY(start(probe));
        TDevFileInfoList info;
        LibGetDevInfo(info);
        QCOMPARE(InfoValue(info, "FSTotalBytes"), 3 * MiB);
        QCOMPARE(InfoValue(info, "FSFreeBytes"), MiB + MiB / 2);

        // Uploads with overwrite 1, so the "old.bin" row replaces the existing file.
        const int32_t answer = LibPutFile(source, "\\" + target, 1);

        LibGetDevInfo(info);
        // After a refused upload, free space is unchanged at 1.5 MiB. After an upload that fits,
        // it is the row's value.
        QCOMPARE(InfoValue(info, "FSFreeBytes"), freeAfter);
        if (fits) {
            QCOMPARE(answer, 0);
            QCOMPARE(phone.read(target).size(), size);
        } else {
            QVERIFY(answer != 0);
            // A refused upload leaves the phone exactly as it was.
            QCOMPARE(FolderSnapshot(phone.root()), before); // no partial or temporary file
        }
    }

    // A source that grows during the upload past the phone's free space: the upload
    // fails and leaves neither a target nor a temporary file.
    void sourceGrowsPastTheFreeSpace()
    {
        TempPhone phone;
        // With 1.5 MiB used of 3 MiB, 1.5 MiB is free. The MiB + 1 source fits when the upload
        // starts.
        QVERIFY(phone.write("old.bin", ChunkPattern(MiB + MiB / 2)));
        const QString source = phone.base() + QStringLiteral("/growing.bin");
        QVERIFY(phone.write(source, ChunkPattern(MiB + 1)));
        qputenv("KESTRIX_CAPACITY", QByteArray::number(3 * MiB));
        const auto before = FolderSnapshot(phone.root());
        bool grown = false;
        // At the first chunk, 2 MiB are appended, so the source grows to 3 MiB + 1, more than the
        // free space.
        atFirstChunk = [&] { grown = Append(source, ChunkPattern(2 * MiB)); };
        Probe probe;
        QVERIFY(start(probe));
        CallbackProgressProc = ActAtFirstChunk;

        const int32_t answer = LibPutFile(source, QStringLiteral("\\new.bin"), 1);

        QVERIFY(grown);
        QVERIFY(answer != 0);
        QCOMPARE(FolderSnapshot(phone.root()), before);
        TDevFileInfoList info;
        LibGetDevInfo(info);
        // Free space is back at 1.5 MiB, so nothing of the failed upload stays counted.
        QCOMPARE(InfoValue(info, "FSFreeBytes"), MiB + MiB / 2);
    }
};

// QCoreApplication without a GUI. The event loop it provides drives qWait, the QTRY macros and the
// queued connect reports.
QTEST_GUILESS_MAIN(TestKestrix)
#include "tst_kestrix.moc"
