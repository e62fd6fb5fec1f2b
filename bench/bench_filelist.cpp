// Speed of the device file list against the simulated phone.
//
//   bench_filelist [entries-in-folder=100000] [rounds=3]
//
// Makes a folder of N files of several types and sizes on a temporary simulated
// phone, then in each round lists it through the engine alone and through the
// engine into the file list (to the end of the job, and to the first paint after
// it), and prints both side by side. Then sorts the list by each column, fills in
// the first 100 rows, and reports the heap the list keeps per row.
#include "bench/BenchSupport.h"
#include "engine/UDevEng.h"
#include "ui/FileListCtrl.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

namespace {
void makeFiles(const QString &folder, int count)
{
    static const char *const extensions[] = {".JPG", ".PNG", ".MOV", ".AAE", ".HEIC", ""};
    QDir().mkpath(folder);
    const QByteArray base = QFile::encodeName(folder) + '/';
    for (int i = 0; i < count; ++i) {
        const QByteArray name = base + "IMG_" + QByteArray::number(i) + extensions[i % 6];
        const int fd = ::open(name.constData(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0)
            continue;
        // Sparse: sizes to sort by without disk space taken.
        if (::ftruncate(fd, off_t((uint64_t(i) * 7919u) % 50000000u)) != 0)
            std::fprintf(stderr, "could not size %s\n", name.constData());
        ::close(fd);
    }
}

size_t heapInUse()
{
    return mallinfo2().uordblks;
}

double ms(qint64 ns)
{
    return double(ns) / 1e6;
}
} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int entries = argc > 1 ? atoi(argv[1]) : 100000;
    const int rounds = std::max(1, argc > 2 ? atoi(argv[2]) : 3);

    QTemporaryDir tmp;
    const QString phone = tmp.path() + "/phone";
    qputenv("KESTRIX_DEVICE_DIR", QFile::encodeName(phone));
    // Opened files would go below the user's own cache folder.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(tmp.path() + "/cache"));
    makeFiles(phone + "/Brontal/big", entries);
    const QString folder = QStringLiteral("\\Brontal\\big\\");

    TDevEng eng(TDevEng::DefaultLibraryPath(), false);
    if (!WaitForPhone(eng))
        return 1;

    TFileListFrm list;
    list.resize(800, 600);
    list.show();
    QApplication::processEvents();

    qint64 delivered = 0;
    const TGetFileEvent countOnly = CountDeliveredEntries(delivered);
    QElapsedTimer t;
    qint64 bestEngine = -1, bestList = -1;
    size_t heapPerRow = 0;
    for (int round = 1; round <= rounds; ++round) {
        eng.OnSearchFile = countOnly;
        eng.OnJobBeginEnd = nullptr;
        delivered = 0;
        t.start();
        eng.GotoAdress(folder, false);
        const qint64 engineNs = t.nsecsElapsed();

        // The list of the previous round goes first, so that the heap counts this one alone.
        list.OnGetFile(QString(), TSearchData());
        const size_t heapBefore = heapInUse();
        list.SetDevEng(&eng);
        eng.OnJobBeginEnd = [&](bool begins, int64_t) { list.BeginUpdate(begins); };
        t.restart();
        eng.GotoAdress(folder, false);
        const qint64 listNs = t.nsecsElapsed();
        QApplication::processEvents();
        const qint64 paintedNs = t.nsecsElapsed();
        heapPerRow = list.RowCount() > 0 ? (heapInUse() - heapBefore) / size_t(list.RowCount()) : 0;

        std::printf("round %d: engine only %lld entries in %.1f ms | into the list %d rows in %.1f ms "
                    "(%+.1f%%), painted after %.1f ms (%+.1f%%)\n",
                    round, static_cast<long long>(delivered), ms(engineNs), list.RowCount(), ms(listNs),
                    100.0 * double(listNs - engineNs) / double(engineNs), ms(paintedNs),
                    100.0 * double(paintedNs - engineNs) / double(engineNs));
        bestEngine = bestEngine < 0 ? engineNs : std::min(bestEngine, engineNs);
        bestList = bestList < 0 ? listNs : std::min(bestList, listNs);
    }
    std::printf("best of %d: engine only %.1f ms, into the list %.1f ms (%+.1f%%)\n", rounds, ms(bestEngine),
                ms(bestList), 100.0 * double(bestList - bestEngine) / double(bestEngine));
    std::printf("heap kept by the list: %zu bytes per row\n", heapPerRow);

    // Each column is clicked after another, so that every sort has rows to move.
    static const char *const columns[] = {"Name", "Size", "Type"};
    for (int round = 1; round <= rounds; ++round)
        for (int column = 0; column < 3; ++column) {
            t.restart();
            list.FileListViewColumnClick(column);
            const qint64 sortNs = t.nsecsElapsed();
            QApplication::processEvents();
            std::printf("sort by %s: %d rows in %.1f ms, painted after %.1f ms\n", columns[column], list.RowCount(),
                        ms(sortNs), ms(t.nsecsElapsed()));
        }

    list.SetViewMode(vsReport);
    QApplication::processEvents();
    for (int pass = 1; pass <= 2; ++pass) {
        t.restart();
        qsizetype filled = 0;
        for (int row = 0; row < 100; ++row)
            filled += list.FileListViewData(row).Caption.size();
        std::printf("data of the first 100 rows (%s): %.3f ms (%lld characters)\n",
                    pass == 1 ? "types new to the cache" : "types known", ms(t.nsecsElapsed()),
                    static_cast<long long>(filled));
    }
    return 0;
}
