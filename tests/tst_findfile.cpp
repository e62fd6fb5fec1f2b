// The folder scanner: PC folders on a temporary tree, device folders through the
// simulated phone of libkestrix.so and through a scripted in-process device.
#include "device/DeviceLib.h"
#include "engine/iFindFile.h"
#include "support/EntryTableGuard.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// ---- A scripted device: folders and their listings in a fixed order ----------

struct FakeEntry {
    std::string name;
    uint32_t attr;
    uint64_t size;
};

struct FakeDevice {
    std::map<std::string, std::vector<FakeEntry>> folders; // key: the folder as iFindFirst receives it
    struct Open {
        const std::vector<FakeEntry> *entries;
        size_t next;
    };
    std::map<int32_t, Open> open;
    int32_t lastHandle = 0;
};
FakeDevice *fakeDevice = nullptr;

void FillFindData(PWIN32_FIND_DATA data, const FakeEntry &entry)
{
    std::memset(data, 0, sizeof *data);
    data->dwFileAttributes = entry.attr;
    data->nFileSizeHigh = uint32_t(entry.size >> 32);
    data->nFileSizeLow = uint32_t(entry.size);
    // As the library does: a name of 260 bytes or more fills the field without a zero byte.
    std::memcpy(data->cFileName, entry.name.data(), std::min(entry.name.size(), sizeof data->cFileName));
}

extern "C" int32_t FakeFindFirst(const char *folder, PWIN32_FIND_DATA data)
{
    const auto it = fakeDevice->folders.find(folder);
    if (it == fakeDevice->folders.end() || it->second.empty())
        return 0;
    const int32_t handle = ++fakeDevice->lastHandle;
    fakeDevice->open[handle] = {&it->second, 1};
    FillFindData(data, it->second.front());
    return handle;
}

extern "C" uint8_t FakeFindNext(int32_t handle, PWIN32_FIND_DATA data)
{
    const auto it = fakeDevice->open.find(handle);
    if (it == fakeDevice->open.end() || it->second.next >= it->second.entries->size())
        return 0;
    FillFindData(data, (*it->second.entries)[it->second.next++]);
    return 1;
}

extern "C" int32_t FakeFindClose(int32_t handle)
{
    fakeDevice->open.erase(handle);
    return 0;
}

// ---- Counting wrappers around whatever find entries are installed ------------

struct FindCounts {
    KxFindFirst first = nullptr;
    KxFindNext next = nullptr;
    KxFindClose close = nullptr;
    std::vector<int32_t> opened; // every handle iFindFirst answered, failures included
    std::vector<int32_t> closed;
};
FindCounts *findCounts = nullptr;

extern "C" int32_t CountingFindFirst(const char *folder, PWIN32_FIND_DATA data)
{
    const int32_t handle = findCounts->first(folder, data);
    findCounts->opened.push_back(handle);
    return handle;
}

extern "C" uint8_t CountingFindNext(int32_t handle, PWIN32_FIND_DATA data)
{
    return findCounts->next(handle, data);
}

extern "C" int32_t CountingFindClose(int32_t handle)
{
    findCounts->closed.push_back(handle);
    return findCounts->close(handle);
}

class FakeDeviceScope {
public:
    explicit FakeDeviceScope(FakeDevice &device)
    {
        fakeDevice = &device;
        DeviceEntries.iFindFirst = FakeFindFirst;
        DeviceEntries.iFindNext = FakeFindNext;
        DeviceEntries.iFindClose = FakeFindClose;
    }
    ~FakeDeviceScope() { fakeDevice = nullptr; }

private:
    EntryTableGuard guard;
};

class CountingScope {
public:
    CountingScope()
    {
        counts.first = DeviceEntries.iFindFirst;
        counts.next = DeviceEntries.iFindNext;
        counts.close = DeviceEntries.iFindClose;
        findCounts = &counts;
        DeviceEntries.iFindFirst = CountingFindFirst;
        DeviceEntries.iFindNext = CountingFindNext;
        DeviceEntries.iFindClose = CountingFindClose;
    }
    ~CountingScope() { findCounts = nullptr; }
    FindCounts counts;

private:
    EntryTableGuard guard;
};

constexpr uint32_t Dir = KESTRIX_DIRECTORY_ATTRIBUTE;

std::vector<FakeEntry> FolderOf(std::vector<FakeEntry> entries)
{
    entries.insert(entries.begin(), {{".", Dir, 0}, {"..", Dir, 0}});
    return entries;
}

// The folders of the worked example: A holds a.txt, then folder C with c.txt; B is empty.
FakeDevice ExampleDevice()
{
    FakeDevice device;
    device.folders["/S/A/"] = FolderOf({{"a.txt", 32, 5}, {"C", Dir, 0}});
    device.folders["/S/A/C/"] = FolderOf({{"c.txt", 32, 7}});
    device.folders["/S/B/"] = FolderOf({});
    return device;
}

// ---- Recording the scanner's events ------------------------------------------

struct ScanEvent {
    QString parent;
    TSearchData data;
    qsizetype linesBefore; // AlFiles' size when the event came
};

void RecordScanEvents(TFindFile &finder, std::vector<ScanEvent> &events)
{
    finder.OnScanFile = [&finder, &events](const QString &parent, TSearchData data) {
        events.push_back({parent, data, finder.AlFiles.size()});
    };
}

QStringList EventTexts(const std::vector<ScanEvent> &events)
{
    QStringList texts;
    for (const ScanEvent &e : events)
        texts << e.parent + QLatin1Char('|') + e.data.Name;
    return texts;
}

// Every folder line is followed at once by all lines below it, and only then by
// the rest (the closing repeat of a selected folder excepted).
bool IsDepthFirst(const QStringList &lines)
{
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &folder = lines[i];
        if (!EndsWithSeparator(folder) || lines.indexOf(folder) != i)
            continue;
        qsizetype j = i + 1;
        while (j < lines.size() && lines[j].startsWith(folder) && lines[j] != folder)
            ++j;
        for (qsizetype k = j; k < lines.size(); ++k)
            if (lines[k].startsWith(folder) && lines[k] != folder)
                return false;
    }
    return true;
}

// ---- PC fixtures -------------------------------------------------------------

void WriteFile(const QString &path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    f.write(QByteArray(size, 'x'));
}

void MakeLink(const QString &target, const QString &link)
{
    QVERIFY2(symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) == 0,
             qPrintable(link));
}

void MakeSocket(const QString &path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    QVERIFY(size_t(bytes.size()) < sizeof address.sun_path);
    std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
    const bool bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    QVERIFY(bound);
}

QStringList Prefixed(const QString &prefix, const QStringList &items)
{
    QStringList out;
    for (const QString &item : items)
        out << prefix + item;
    return out;
}

} // namespace

class TestFindFile : public QObject {
    Q_OBJECT

    QTemporaryDir pcTmp;
    QString pc; // root of the PC tree, with a trailing "/"
    QTemporaryDir phoneTmp;
    bool deviceBound = false;

    QString phonePath(const QString &devicePath) const
    {
        return phoneTmp.path() + BackslashToSlash(devicePath);
    }
    // Builds device content: "A\a.txt=5" is a file of 5 bytes, "A\C\" a folder.
    void makeDeviceTree(const QString &top, const QStringList &layout)
    {
        for (const QString &line : layout) {
            const QString path = phonePath(top + line.section(QLatin1Char('='), 0, 0));
            if (line.endsWith(QLatin1Char('\\')))
                QVERIFY(QDir().mkpath(path));
            else
                WriteFile(path, line.section(QLatin1Char('='), 1).toLongLong());
        }
    }
    // Writes a file whose name may hold a backslash: the phone folder takes it as one name.
    void makeRawDeviceFile(const QString &folder, const QByteArray &name)
    {
        const QByteArray path = QFile::encodeName(phonePath(folder)) + '/' + name;
        QFile f(QString::fromUtf8(path));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("data");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(pcTmp.isValid());
        QVERIFY(phoneTmp.isValid());
        pc = pcTmp.path() + QLatin1Char('/');
        WriteFile(pc + "top.txt", 3);
        WriteFile(pc + ".hidden", 2);
        WriteFile(pc + "sub/a.bin", 10);
        WriteFile(pc + "sub/deeper/b.bin", 7);
        QVERIFY(QDir().mkpath(pc + "empty"));
        MakeLink(QStringLiteral(".."), pc + "sub/loop");
        MakeLink(pc, pc + "sub/deeper/home");
        MakeLink(QStringLiteral("top.txt"), pc + "linkfile");
        MakeLink(QStringLiteral("nowhere"), pc + "dangling");
        QVERIFY(mkfifo(QFile::encodeName(pc + "fifo").constData(), 0600) == 0);
        MakeSocket(pc + "sock");
        WriteFile(pc + "back\\slash.txt", 11);
        WriteFile(pc + "ro.txt", 4);
        QVERIFY(QFile::setPermissions(pc + "ro.txt", QFileDevice::ReadOwner));

        qputenv("KESTRIX_DEVICE_DIR", QFile::encodeName(phoneTmp.path()));
        deviceBound = InitDeviceLibrary(nullptr, nullptr);
    }

    // ---- paths ---------------------------------------------------------------

    void setPath_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("after");
        QTest::newRow("empty keeps") << R"(\S\)" << "" << R"(\S\)";
        QTest::newRow("device gets a backslash") << R"(\S\)" << R"(\S\A)" << R"(\S\A\)";
        QTest::newRow("pc gets a slash") << R"(\S\)" << "/home/u" << "/home/u/";
        QTest::newRow("separator kept") << "/tmp/" << R"(\S\A\)" << R"(\S\A\)";
    }
    void setPath()
    {
        QFETCH(QString, before);
        QFETCH(QString, value);
        QFETCH(QString, after);
        TFindFile finder;
        QCOMPARE(finder.GetPath(), QDir::currentPath() + (QDir::currentPath() == "/" ? "" : "/"));
        finder.SetPath(before);
        finder.SetPath(value);
        QCOMPARE(finder.GetPath(), after);
    }

    // ---- PC entries ----------------------------------------------------------

    void pcOwnEntry_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("attr");
        QTest::addColumn<qint64>("size");
        QTest::newRow("file") << "top.txt" << true << "top.txt" << 0 << qint64(3);
        QTest::newRow("folder") << "sub" << true << "sub" << 16 << qint64(0);
        QTest::newRow("folder with slash") << "sub/deeper/" << true << "deeper" << 16 << qint64(0);
        QTest::newRow("dot name") << ".hidden" << true << ".hidden" << 2 << qint64(2);
        QTest::newRow("read-only") << "ro.txt" << true << "ro.txt" << 1 << qint64(4);
        QTest::newRow("link to a file") << "linkfile" << true << "linkfile" << 0 << qint64(3);
        QTest::newRow("link to a folder") << "sub/loop" << true << "loop" << 16 << qint64(0);
        QTest::newRow("link to a folder, slash") << "sub/loop/" << true << "loop" << 16 << qint64(0);
        QTest::newRow("dangling link") << "dangling" << false << "" << 0 << qint64(0);
        QTest::newRow("fifo") << "fifo" << false << "" << 0 << qint64(0);
        QTest::newRow("socket") << "sock" << false << "" << 0 << qint64(0);
        QTest::newRow("backslash in name") << "back\\slash.txt" << false << "" << 0 << qint64(0);
        QTest::newRow("missing") << "missing.txt" << false << "" << 0 << qint64(0);
    }
    void pcOwnEntry()
    {
        QFETCH(QString, item);
        QFETCH(bool, found);
        QFETCH(QString, name);
        QFETCH(int, attr);
        QFETCH(qint64, size);
        if (attr & faReadOnly && geteuid() == 0)
            QSKIP("every file is writable for root");
        TDevFind find;
        QCOMPARE(find.First(pc + item) == 0, found);
        const TSearchData &sd = find.Data();
        QVERIFY(!sd.Dev);
        QVERIFY(!sd.iData);
        if (!found)
            return;
        QCOMPARE(sd.Name, name);
        QCOMPARE(sd.Attr, attr);
        QCOMPARE(sd.size, size);
        QCOMPARE(sd.Ldata.Size, size);
        QVERIFY(find.Next() != 0);
    }

    void pcListing()
    {
        QStringList names;
        TDevFind find;
        for (int r = find.First(pc + "*.*"); r == 0; r = find.Next())
            names << find.Data().Name;
        names.sort();
        QStringList expected{".", "..", ".hidden", "empty", "ro.txt", "sub", "top.txt"};
        QCOMPARE(names, expected);

        TFindFile finder;
        finder.SetPath(pc);
        QStringList listed = finder.SearchForFiles(false);
        listed.sort();
        QCOMPARE(listed, Prefixed(pc, expected));
    }

    // A tree with a link loop, a link back to its top, a FIFO and a socket ends,
    // holds exactly the plain files and real folders, and says why it left out the rest.
    void pcTreeScan()
    {
        TFindFile finder;
        std::vector<ScanEvent> events;
        RecordScanEvents(finder, events);
        const QString top = pc.chopped(1);
        QStringList files{top};
        const QStringList result = finder.SearchForFileList(files, true);

        QCOMPARE(files, QStringList{pc});
        QCOMPARE(result.first(), pc);
        QCOMPARE(result.last(), pc);
        QVERIFY(IsDepthFirst(result));
        QStringList sorted = result;
        sorted.sort();
        QCOMPARE(sorted, Prefixed(pc, {"", "", ".hidden", "empty/", "ro.txt", "sub/", "sub/a.bin", "sub/deeper/",
                                       "sub/deeper/b.bin", "top.txt"}));
        QCOMPARE(finder.allsize, qint64(3 + 2 + 10 + 7 + 4));
        QStringList leftOut;
        for (const TLeftOutEntry &entry : finder.LeftOut)
            leftOut << entry.Path.mid(pc.size()) + " (" + entry.Reason + ")";
        leftOut.sort();
        const QString link = QStringLiteral(" (a link inside a copied folder, not followed)");
        QCOMPARE(leftOut, QStringList({"back\\slash.txt (a name the phone cannot hold)", "dangling" + link,
                                       "fifo (a FIFO)", "linkfile" + link, "sock (a socket)",
                                       "sub/deeper/home" + link, "sub/loop" + link}));

        // One event per entry, in the order of the lines, each one before its line;
        // the last one is the selected folder's own.
        QCOMPARE(qsizetype(events.size()), result.size() - 1);
        for (size_t i = 0; i + 1 < events.size(); ++i) {
            const ScanEvent &e = events[i];
            const QString line = e.parent + e.data.Name + (e.data.Attr & faDirectory ? "/" : "");
            QCOMPARE(result.at(qsizetype(i) + 1), line);
            QCOMPARE(e.linesBefore, qsizetype(i) + 1);
            QVERIFY(!e.data.Dev);
        }
        QCOMPARE(events.back().parent, pc);
        QCOMPARE(events.back().data.Attr & faDirectory, faDirectory);
    }

    void pcSelection_data()
    {
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<bool>("subDir");
        QTest::addColumn<QStringList>("result");
        QTest::addColumn<qint64>("allsize");
        QTest::addColumn<QStringList>("itemsAfter");
        QTest::newRow("empty") << QStringList{} << true << QStringList{} << qint64(0) << QStringList{};
        QTest::newRow("file") << QStringList{"top.txt"} << true << QStringList{"top.txt"} << qint64(3)
                              << QStringList{"top.txt"};
        QTest::newRow("folder, no sub folders")
            << QStringList{"sub"} << false << QStringList{"sub/"} << qint64(0) << QStringList{"sub/"};
        QTest::newRow("files stay in place")
            << QStringList{"top.txt", "sub/deeper", "linkfile"} << true
            << QStringList{"top.txt", "sub/deeper/", "sub/deeper/b.bin", "sub/deeper/", "linkfile"} << qint64(13)
            << QStringList{"top.txt", "sub/deeper/", "linkfile"};
        QTest::newRow("vanished") << QStringList{"missing.txt"} << true << QStringList{"missing.txt"} << qint64(0)
                                  << QStringList{"missing.txt"};
        QTest::newRow("picked link to a folder taken")
            << QStringList{"sub/loop", "top.txt"} << false << QStringList{"sub/loop/", "top.txt"} << qint64(3)
            << QStringList{"sub/loop/", "top.txt"};
        QTest::newRow("fifo and socket left out")
            << QStringList{"fifo", "sock", "back\\slash.txt"} << true << QStringList{} << qint64(0)
            << QStringList{"fifo", "sock", "back\\slash.txt"};
    }
    void pcSelection()
    {
        QFETCH(QStringList, items);
        QFETCH(bool, subDir);
        QFETCH(QStringList, result);
        QFETCH(qint64, allsize);
        QFETCH(QStringList, itemsAfter);
        TFindFile finder;
        std::vector<ScanEvent> events;
        RecordScanEvents(finder, events);
        QStringList files = Prefixed(pc, items);
        QCOMPARE(finder.SearchForFileList(files, subDir), Prefixed(pc, result));
        QCOMPARE(finder.allsize, allsize);
        QCOMPARE(files, Prefixed(pc, itemsAfter));
        if (items.isEmpty())
            QVERIFY(events.empty());
    }

    // On Linux "*.*" is a name a file can have: selected, it is that file, not its folder.
    void pcFileNamedLikeThePattern()
    {
        QTemporaryDir tmp;
        const QString dir = tmp.path() + "/star/";
        WriteFile(dir + "*.*", 4);
        TFindFile finder;
        QStringList file{dir + "*.*"};
        QCOMPARE(finder.SearchForFileList(file, true), QStringList{dir + "*.*"});
        QCOMPARE(finder.allsize, qint64(4));
        QStringList folder{dir};
        QCOMPARE(finder.SearchForFileList(folder, true), QStringList({dir, dir + "*.*", dir}));
        QCOMPARE(finder.allsize, qint64(4));
    }

    // ---- a scripted device ---------------------------------------------------

    void fakeExample()
    {
        FakeDevice device = ExampleDevice();
        FakeDeviceScope scope(device);
        TFindFile finder;
        std::vector<ScanEvent> events;
        RecordScanEvents(finder, events);
        QStringList files{R"(\S\A\)", R"(\S\x.txt)", R"(\S\B\)", R"(\S\y.txt)"};
        const QStringList result = finder.SearchForFileList(files, true);
        QCOMPARE(result, (QStringList{R"(\S\A\)", R"(\S\A\a.txt)", R"(\S\A\C\)", R"(\S\A\C\c.txt)", R"(\S\A\)",
                                      R"(\S\B\)", R"(\S\B\)", R"(\S\y.txt)", R"(\S\x.txt)"}));
        QCOMPARE(finder.allsize, qint64(12));
        QCOMPARE(files, (QStringList{R"(\S\A\)", R"(\S\B\)"}));
        QCOMPARE(EventTexts(events), (QStringList{R"(\S\A\|a.txt)", R"(\S\A\|C)", R"(\S\A\C\|c.txt)", R"(\S\A\|.)",
                                                  R"(\S\B\|.)", R"(\S\y.txt|y.txt)", R"(\S\x.txt|x.txt)"}));
        // Set-aside files carry only their name: no find block, no size.
        QVERIFY(!events[5].data.iData);
        QCOMPARE(events[5].data.size, qint64(0));
        QVERIFY(events[0].data.iData);
        QVERIFY(device.open.empty());
    }

    // A device name with a separator, or none at all, reads as another path; an
    // empty folder name would make the scan enter the same folder for ever.
    void fakeUnsafeNames()
    {
        FakeDevice device;
        device.folders["/S/"] = FolderOf(
            {{"a/b", Dir, 0}, {"", Dir, 0}, {"x\\y", 32, 9}, {"ok.txt", 32, 4}, {"..\\..\\x", 32, 9}});
        device.folders["/S/a/b/"] = FolderOf({{"inner.txt", 32, 1}});
        FakeDeviceScope scope(device);
        TFindFile finder;
        finder.SetPath(R"(\S\)");
        QCOMPARE(finder.SearchForFiles(false), (QStringList{R"(\S\.)", R"(\S\..)", R"(\S\ok.txt)"}));
        QStringList files{R"(\S\)"};
        QCOMPARE(finder.SearchForFileList(files, true), (QStringList{R"(\S\)", R"(\S\ok.txt)", R"(\S\)"}));
        QCOMPARE(finder.allsize, qint64(4));
    }

    // Every device entry a scan passes over is noted by a name the user can read
    // (bytes that are no text as <XX>, a name cut by the library with "…"), and why.
    void deviceNamesPassedOver_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("shown"); // after \S\; empty when the entry is taken
        QTest::addColumn<QString>("reason");
        const QString noText = "a name that is not valid text";
        const QString tooLong = "a name too long for the PC";
        QTest::newRow("backslash") << QByteArray("a\\b") << "a\\b" << "a name holding a backslash";
        QTest::newRow("slash") << QByteArray("x/y") << "x/y" << "a name holding a slash";
        QTest::newRow("no name") << QByteArray() << "" << "an entry without a name";
        QTest::newRow("a cut sequence") << QByteArray("\xC3(") << "<C3>(" << noText;
        QTest::newRow("text, then a stray byte") << QByteArray("caf\xC3\xA9\xFF") << "caf\u00E9<FF>" << noText;
        QTest::newRow("a surrogate's bytes") << QByteArray("\xED\xA0\x80z") << "<ED><A0><80>z" << noText;
        QTest::newRow("260 bytes") << QByteArray(260, 'n') << QString(260, 'n') + "\u2026" << tooLong;
        QTest::newRow("300 bytes, cut in a character")
            << QByteArray(259, 'n') + "\xC3\xA9" + QByteArray(40, 'm') << QString(259, 'n') + "<C3>\u2026" << tooLong;
        QTest::newRow("259 bytes are taken") << QByteArray(259, 'n') << "" << "";
    }
    void deviceNamesPassedOver()
    {
        QFETCH(QByteArray, name);
        QFETCH(QString, shown);
        QFETCH(QString, reason);
        FakeDevice device;
        device.folders["/S/"] = FolderOf({{name.toStdString(), 32, 1}, {"ok.txt", 32, 4}});
        FakeDeviceScope scope(device);
        TFindFile finder;
        QStringList files{R"(\S\)"};
        const QStringList result = finder.SearchForFileList(files, true);
        QCOMPARE(result.contains(R"(\S\ok.txt)"), true);
        QStringList leftOut;
        for (const TLeftOutEntry &entry : finder.LeftOut)
            leftOut << entry.Path + " (" + entry.Reason + ")";
        const bool taken = reason.isEmpty();
        QCOMPARE(leftOut, taken ? QStringList() : QStringList{R"(\S\)" + shown + " (" + reason + ")"});
        QCOMPARE(result.size(), taken ? 4 : 3);
    }

    // A listing whose first entry is unsafe still starts at the next safe one.
    void fakeUnsafeFirst()
    {
        FakeDevice device;
        device.folders["/S/"] = {{"a\\b", 32, 1}, {"ok.txt", 32, 4}};
        FakeDeviceScope scope(device);
        TDevFind find;
        QCOMPARE(find.First(R"(\S\)"), 0);
        QCOMPARE(find.Data().Name, QStringLiteral("ok.txt"));
        QVERIFY(find.Next() != 0);
    }

    // ---- the simulated phone -------------------------------------------------

    void deviceListing()
    {
        QVERIFY(deviceBound);
        makeDeviceTree(R"(\L\)", {R"(sub\)", R"(f.txt=6)"});
        makeRawDeviceFile(R"(\L\)", "a\\b");
        makeRawDeviceFile(R"(\L\)", "..\\..\\x");
        TFindFile finder;
        std::vector<TSearchData> seen;
        finder.OnGetFile = [&seen](const QString &, TSearchData data) {
            QVERIFY(data.iData);
            QCOMPARE(FindDataName(data.iData), data.Name);
            seen.push_back(data);
        };
        finder.SetPath(R"(\L)");
        const QStringList listed = finder.SearchForFiles(true);
        QCOMPARE(listed.size(), 4);
        QCOMPARE(listed[0], QStringLiteral(R"(\L\.)"));
        QCOMPARE(listed[1], QStringLiteral(R"(\L\..)"));
        QCOMPARE(QSet<QString>(listed.begin() + 2, listed.end()), (QSet<QString>{R"(\L\sub)", R"(\L\f.txt)"}));
        QCOMPARE(seen.size(), size_t(4));
        for (const TSearchData &sd : seen) {
            QVERIFY(sd.Dev);
            QCOMPARE(sd.Attr == 16, sd.Name != "f.txt");
            QCOMPARE(sd.size, sd.Name == "f.txt" ? qint64(6) : qint64(0));
        }
    }

    // The worked example on the simulated phone. The order inside A is the phone's
    // listing order, which the expected list follows.
    void deviceExample()
    {
        QVERIFY(deviceBound);
        makeDeviceTree(R"(\S\)", {R"(A\a.txt=5)", R"(A\C\c.txt=7)", R"(B\)", R"(x.txt=100)", R"(y.txt=200)"});
        TFindFile finder;
        finder.SetPath(R"(\S\A\)");
        const QStringList inA = finder.SearchForFiles(false).mid(2);
        QStringList expectedA;
        for (const QString &line : inA)
            expectedA << (line.endsWith('C') ? QStringList{line + "\\", line + R"(\c.txt)"} : QStringList{line});

        QStringList files{R"(\S\A\)", R"(\S\x.txt)", R"(\S\B\)", R"(\S\y.txt)"};
        const QStringList result = finder.SearchForFileList(files, true);
        const QStringList expected = QStringList{R"(\S\A\)"} + expectedA
            + QStringList{R"(\S\A\)", R"(\S\B\)", R"(\S\B\)", R"(\S\y.txt)", R"(\S\x.txt)"};
        QCOMPARE(result, expected);
        QCOMPARE(finder.allsize, qint64(12));
        QCOMPARE(files, (QStringList{R"(\S\A\)", R"(\S\B\)"}));
    }

    void deviceSelection_data()
    {
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<bool>("subDir");
        QTest::addColumn<QStringList>("result");
        QTest::addColumn<qint64>("allsize");
        QTest::addColumn<QStringList>("itemsAfter");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("plain files only")
            << QStringList{R"(\P\x.txt)", R"(\P\y.txt)", R"(\P\z.txt)"} << true
            << QStringList{R"(\P\z.txt)", R"(\P\y.txt)", R"(\P\x.txt)"} << qint64(0) << QStringList{}
            << QStringList{R"(\P\z.txt|z.txt)", R"(\P\y.txt|y.txt)", R"(\P\x.txt|x.txt)"};
        QTest::newRow("folder once without its content")
            << QStringList{R"(\P\F\)"} << false << QStringList{R"(\P\F\)"} << qint64(0) << QStringList{R"(\P\F\)"}
            << QStringList{R"(\P\F\|.)"};
        QTest::newRow("vanished folder is a file of 0 bytes")
            << QStringList{R"(\P\gone\)", R"(\P\F\)"} << true
            << QStringList{R"(\P\gone\)", R"(\P\F\)", R"(\P\F\f.txt)", R"(\P\F\)"} << qint64(8)
            << QStringList{R"(\P\gone\)", R"(\P\F\)"}
            << QStringList{R"(\P\gone\|gone)", R"(\P\F\|f.txt)", R"(\P\F\|.)"};
        QTest::newRow("unsafe names left out")
            << QStringList{R"(\P\U\)"} << true << QStringList{R"(\P\U\)", R"(\P\U\ok.txt)", R"(\P\U\)"} << qint64(2)
            << QStringList{R"(\P\U\)"} << QStringList{R"(\P\U\|ok.txt)", R"(\P\U\|.)"};
    }
    void deviceSelection()
    {
        QFETCH(QStringList, items);
        QFETCH(bool, subDir);
        QFETCH(QStringList, result);
        QFETCH(qint64, allsize);
        QFETCH(QStringList, itemsAfter);
        QFETCH(QStringList, events);
        QVERIFY(deviceBound);
        makeDeviceTree(R"(\P\)", {"x.txt=1", "y.txt=2", "z.txt=3", R"(F\f.txt=8)", R"(U\ok.txt=2)"});
        makeRawDeviceFile(R"(\P\U\)", "a\\b");
        makeRawDeviceFile(R"(\P\U\)", "..\\..\\x");
        QVERIFY(QDir().mkpath(phonePath(R"(\P\U\)") + "/evil\\dir"));
        WriteFile(phonePath(R"(\P\U\)") + "/evil\\dir/inner.txt", 5);

        TFindFile finder;
        std::vector<ScanEvent> seen;
        RecordScanEvents(finder, seen);
        QStringList files = items;
        QCOMPARE(finder.SearchForFileList(files, subDir), result);
        QCOMPARE(finder.allsize, allsize);
        QCOMPARE(files, itemsAfter);
        QCOMPARE(EventTexts(seen), events);
    }

    // A stop from an event handler keeps the lines found so far, ends the scan and
    // still appends the set-aside files with their events.
    void deviceStop_data()
    {
        QTest::addColumn<int>("stopAt");
        QTest::addColumn<int>("linesOfA"); // content lines of A kept
        QTest::newRow("first entry") << 1 << 1;
        QTest::newRow("third entry") << 3 << 3;
    }
    void deviceStop()
    {
        QFETCH(int, stopAt);
        QFETCH(int, linesOfA);
        QVERIFY(deviceBound);
        makeDeviceTree(R"(\T\)", {"A\\1=1", "A\\2=1", "A\\3=1", "A\\4=1", "A\\5=1", "B\\b=1", "x.txt=1", "y.txt=1"});
        TFindFile finder;
        int seen = 0;
        QStringList events;
        finder.OnScanFile = [&](const QString &parent, TSearchData data) {
            events << parent + "|" + data.Name;
            if (++seen == stopAt)
                finder.StopSearch();
        };
        QStringList files{R"(\T\A\)", R"(\T\x.txt)", R"(\T\B\)", R"(\T\y.txt)"};
        const QStringList result = finder.SearchForFileList(files, true);
        QCOMPARE(result.size(), 1 + linesOfA + 1 + 2);
        QCOMPARE(result.first(), QStringLiteral(R"(\T\A\)"));
        QCOMPARE(result.mid(1 + linesOfA), (QStringList{R"(\T\A\)", R"(\T\y.txt)", R"(\T\x.txt)"}));
        QCOMPARE(finder.allsize, qint64(linesOfA));
        QCOMPARE(files, (QStringList{R"(\T\A\)", R"(\T\B\)"}));
        QCOMPARE(events.mid(events.size() - 2), (QStringList{R"(\T\y.txt|y.txt)", R"(\T\x.txt|x.txt)"}));

        // A stop from the listing's handler ends the listing after that entry.
        seen = 0;
        finder.OnGetFile = [&](const QString &, TSearchData) {
            if (++seen == stopAt)
                finder.StopSearch();
        };
        finder.SetPath(R"(\T\A\)");
        QCOMPARE(finder.SearchForFiles(false).size(), stopAt);
    }

    // Every find that was started is closed once with the handle it answered,
    // whatever ends the listing.
    void oneClosePerFirst_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::newRow("listing") << "listing";
        QTest::newRow("listing of a missing folder") << "missing";
        QTest::newRow("example scan") << "scan";
        QTest::newRow("vanished item") << "vanished";
        QTest::newRow("stop in a scan") << "stop";
        QTest::newRow("handler throws in a scan") << "throw-scan";
        QTest::newRow("handler throws in a listing") << "throw-list";
    }
    void oneClosePerFirst()
    {
        QFETCH(QString, scenario);
        QVERIFY(deviceBound);
        makeDeviceTree(R"(\C\)", {R"(A\a.txt=5)", R"(A\C\c.txt=7)", R"(A\C\d.txt=7)", R"(B\)", "x.txt=1"});
        CountingScope counting;
        TFindFile finder;
        QStringList files{R"(\C\A\)", R"(\C\x.txt)", R"(\C\B\)"};
        int events = 0;
        if (scenario == "listing" || scenario == "missing") {
            finder.SetPath(scenario == "listing" ? R"(\C\A\)" : R"(\C\none\)");
            finder.SearchForFiles(false);
        } else if (scenario == "scan") {
            finder.SearchForFileList(files, true);
        } else if (scenario == "vanished") {
            files = QStringList{R"(\C\gone\)", R"(\C\B\)"};
            finder.SearchForFileList(files, true);
        } else if (scenario == "stop") {
            finder.OnScanFile = [&](const QString &, TSearchData) {
                if (++events == 3)
                    finder.StopSearch();
            };
            finder.SearchForFileList(files, true);
        } else if (scenario == "throw-scan") {
            finder.OnScanFile = [&](const QString &, TSearchData) {
                if (++events == 3)
                    throw std::runtime_error("handler failed");
            };
            QVERIFY_THROWS_EXCEPTION(std::runtime_error, finder.SearchForFileList(files, true));
        } else {
            finder.OnGetFile = [&](const QString &, TSearchData) { throw std::runtime_error("handler failed"); };
            finder.SetPath(R"(\C\A\)");
            QVERIFY_THROWS_EXCEPTION(std::runtime_error, finder.SearchForFiles(false));
        }
        std::vector<int32_t> opened = counting.counts.opened;
        std::vector<int32_t> closed = counting.counts.closed;
        QVERIFY(!opened.empty());
        std::sort(opened.begin(), opened.end());
        std::sort(closed.begin(), closed.end());
        QCOMPARE(closed, opened);
    }
};

QTEST_GUILESS_MAIN(TestFindFile)
#include "tst_findfile.moc"
