// One measured operation of the engine against the simulated phone, for
// bench/run-all.sh, which runs it beside its peer command. Prints "key=value"
// pairs on one line; times cover the operation only, not the start of the program.
//
//   bench_one warm <MiB>                              touches that much new memory
//   bench_one files <folder> <count> <bytes> [folders] makes count files (spread over folders)
//   bench_one roundtrip <phone> <source> <out>        upload into \Brontal\up\, download into out, sync
//   bench_one list <phone> <device folder>            one listing
//   bench_one search <phone> <device folder> <key> <refine key>
//                                                     one search, then one refinement of its results
//   bench_one upload <phone> <source>                 upload alone into \Brontal\up\, sync
//   bench_one listmodel <phone> <device folder>       the process's first listing, into the file list
//   bench_one window <phone>                          the main window, from the program's start to its
//                                                     list filled with the storage folder and painted
#include "bench/BenchSupport.h"
#include "engine/EntryStore.h"
#include "engine/UDevEng.h"
#include "ui/FileListCtrl.h"
#include "ui/Unewdir.h"
#include "ui/mainpas.h"

#include <QApplication>
#include <QDir>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace {
// When the kernel started this process, in ms since the epoch.
qint64 ProcessStartMs()
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    QFile uptime(QStringLiteral("/proc/uptime"));
    if (!stat.open(QIODevice::ReadOnly) || !uptime.open(QIODevice::ReadOnly))
        return QDateTime::currentMSecsSinceEpoch();
    const QByteArray line = stat.readAll();
    // Field 22 (start time in clock ticks since boot) counts from after the name's closing parenthesis.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    const double startedSinceBoot = fields.value(19).toDouble() / double(sysconf(_SC_CLK_TCK));
    const double upNow = uptime.readAll().split(' ').value(0).toDouble();
    return QDateTime::currentMSecsSinceEpoch() - qint64((upNow - startedSinceBoot) * 1000.0);
}

// Heap in use, blocks that malloc maps of their own included, and the chunks
// that the entry stores map themselves.
size_t heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd + TChunkArena::BytesMapped();
}

long peakKiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int warm(long mib)
{
    const size_t bytes = size_t(mib) << 20;
    std::unique_ptr<char[]> block(new char[bytes]);
    for (size_t i = 0; i < bytes; i += 4096)
        block[i] = char(i);
    std::printf("warmed=%ld\n", mib);
    return 0;
}

int makeFiles(const QString &folder, int count, int bytes, int folders)
{
    const std::string content(size_t(bytes), 'x');
    for (int i = 0; i < count; ++i) {
        const QString dir = folders > 1 ? folder + QStringLiteral("/d%1").arg(i % folders) : folder;
        if (i < folders || folders <= 1)
            QDir().mkpath(dir);
        const QByteArray name = QFile::encodeName(dir + QStringLiteral("/f%1_%2.jpg").arg(i % std::max(folders, 1)).arg(i));
        const int fd = ::open(name.constData(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || (bytes > 0 && write(fd, content.data(), content.size()) != ssize_t(content.size())))
            return 1;
        ::close(fd);
    }
    return 0;
}

std::unique_ptr<TDevEng> startEngine(const QString &phone)
{
    qputenv("KESTRIX_DEVICE_DIR", QFile::encodeName(phone));
    auto eng = std::make_unique<TDevEng>(TDevEng::DefaultLibraryPath(), false);
    if (!WaitForPhone(*eng))
        return nullptr;
    // The window binds these; their cost belongs in the figures.
    eng->OnProcess = [](const QString &, int32_t, const QString &) {};
    eng->OnScanFile = [](const QString &, int64_t) {};
    return eng;
}

int roundTrip(TDevEng &eng, const QString &source, const QString &out)
{
    const QFileInfo info(source);
    const QString up = QStringLiteral("\\Brontal\\up\\");
    const QString copied = up + info.fileName() + (info.isDir() ? QStringLiteral("\\") : QString());
    QElapsedTimer t;
    t.start();
    eng.UpLoadFile(info.path(), {source}, 7, false, up);
    eng.DownloadTreeToPc({copied}, out, up, info.isDir() ? 0 : info.size(), 7, false);
    sync();
    std::printf("ms=%lld\n", static_cast<long long>(t.elapsed()));
    return 0;
}

int upload(TDevEng &eng, const QString &source)
{
    const QFileInfo info(source);
    QElapsedTimer t;
    t.start();
    eng.UpLoadFile(info.path(), {source}, 7, false, QStringLiteral("\\Brontal\\up\\"));
    sync();
    std::printf("ms=%lld\n", static_cast<long long>(t.elapsed()));
    return 0;
}

// The list as the window binds it: rows are made while the job runs, shown at its end.
int listIntoModel(TDevEng &eng, const QString &folder)
{
    TFileListFrm list;
    list.resize(800, 600);
    list.show();
    QCoreApplication::processEvents();
    list.SetDevEng(&eng);
    eng.OnJobBeginEnd = [&](bool begins, int64_t) { list.BeginUpdate(begins); };
    const size_t heapBefore = heapInUse();
    QElapsedTimer t;
    t.start();
    eng.GotoAdress(folder, false);
    const qint64 listMs = t.elapsed();
    const size_t perRow = list.RowCount() > 0 ? (heapInUse() - heapBefore) / size_t(list.RowCount()) : 0;
    std::printf("ms=%lld rows=%d heap_per_row=%zu\n", static_cast<long long>(listMs), list.RowCount(), perRow);
    return 0;
}

// From the program's start (the kernel's start time of the process) to the
// window's list filled and painted after the first visit of the storage folder.
int windowStart(const QString &phone, qint64 startedAtMs)
{
    qputenv("KESTRIX_DEVICE_DIR", QFile::encodeName(phone));
    TNewFolderDlg newFolder;
    NewFolderDlg = &newFolder;
    TMainfrm win;
    win.show();
    QElapsedTimer limit;
    limit.start();
    while ((!DevEngine->DevConnected || DevEngine->Busy || !DevEngine->Tasks->TaskList().empty()
            || FileListFrm->RowCount() == 0)
           && limit.elapsed() < 60000)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    QApplication::processEvents();
    const qint64 filledMs = QDateTime::currentMSecsSinceEpoch() - startedAtMs;
    std::printf("ms=%lld rows=%d\n", static_cast<long long>(filledMs), FileListFrm->RowCount());
    NewFolderDlg = nullptr;
    return 0;
}

int list(TDevEng &eng, const QString &folder)
{
    qint64 rows = 0;
    eng.OnSearchFile = CountDeliveredEntries(rows);
    QElapsedTimer t;
    t.start();
    eng.GotoAdress(folder, false);
    std::printf("ms=%lld rows=%lld\n", static_cast<long long>(t.elapsed()), static_cast<long long>(rows));
    return 0;
}

int search(TDevEng &eng, const QString &folder, const QString &key, const QString &refineKey)
{
    qint64 found = 0;
    eng.OnSearchFile = CountDeliveredEntries(found);
    const size_t heapBefore = heapInUse();
    QElapsedTimer t;
    t.start();
    eng.Search(folder, key, false);
    const qint64 searchMs = t.elapsed();
    const long peak = peakKiB();
    const qint64 foundBySearch = std::exchange(found, 0);
    const size_t stored = eng.SearchList.size();
    const size_t perEntry = stored > 0 ? (heapInUse() - heapBefore) / stored : 0;
    t.restart();
    eng.RefreshSearchFile(refineKey, false);
    std::printf("ms=%lld peak_kib=%ld found=%lld stored=%zu heap_per_entry=%zu refine_ms=%lld refined=%lld\n",
                static_cast<long long>(searchMs), peak, static_cast<long long>(foundBySearch), stored, perEntry,
                static_cast<long long>(t.elapsed()), static_cast<long long>(found));
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    const qint64 startedAtMs = ProcessStartMs();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString mode = args.value(0);
    if (mode == QLatin1String("warm") && args.size() == 2)
        return warm(args[1].toLong());
    if (mode == QLatin1String("files") && args.size() >= 4)
        return makeFiles(args[1], args[2].toInt(), args[3].toInt(), args.value(4, QStringLiteral("1")).toInt());
    if (mode == QLatin1String("window") && args.size() == 2)
        return windowStart(args[1], startedAtMs);
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: see the head of bench_one.cpp\n");
        return 2;
    }
    const std::unique_ptr<TDevEng> eng = startEngine(args[1]);
    if (!eng)
        return 1;
    if (mode == QLatin1String("roundtrip") && args.size() == 4)
        return roundTrip(*eng, args[2], args[3]);
    if (mode == QLatin1String("upload"))
        return upload(*eng, args[2]);
    if (mode == QLatin1String("listmodel"))
        return listIntoModel(*eng, args[2]);
    if (mode == QLatin1String("list"))
        return list(*eng, args[2]);
    if (mode == QLatin1String("search") && args.size() == 5)
        return search(*eng, args[2], args[3], args[4]);
    std::fprintf(stderr, "unknown mode\n");
    return 2;
}
