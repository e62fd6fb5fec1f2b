// Listing and search speed of the engine against the simulated phone.
//
//   bench_engine_browse [entries-in-folder=100000] [entries-in-tree=200000]
//
// Makes a folder of N empty files and a tree of M entries on a temporary simulated
// phone, then times, through the engine and without a window: one listing of the
// folder, one search of the tree, one refinement of the stored results, and `find`
// over the same tree in the same run.
#include "bench/BenchSupport.h"
#include "engine/TaskManager.h"
#include "engine/UDevEng.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {
double rate(qint64 entries, qint64 ms)
{
    return ms > 0 ? entries * 1000.0 / double(ms) : 0.0;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int folderEntries = argc > 1 ? atoi(argv[1]) : 100000;
    const int treeEntries = argc > 2 ? atoi(argv[2]) : 200000;

    QTemporaryDir tmp;
    const QString phone = tmp.path() + "/phone";
    const QString storage = phone + "/Brontal";
    qputenv("KESTRIX_DEVICE_DIR", QFile::encodeName(phone));
    // Opened files would go below the user's own cache folder.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(tmp.path() + "/cache"));

    QElapsedTimer setup;
    setup.start();
    const int treeMade = MakeBrowseFixture(storage, folderEntries, treeEntries);
    std::printf("setup: %d + %d entries made in %lld ms\n", folderEntries, treeMade,
                static_cast<long long>(setup.elapsed()));

    TDevEng eng(TDevEng::DefaultLibraryPath(), false);
    if (!WaitForPhone(eng))
        return 1;

    qint64 delivered = 0;
    qint64 scanned = 0;
    eng.OnSearchFile = CountDeliveredEntries(delivered);
    eng.OnScanFile = [&](const QString &, int64_t) { ++scanned; };

    QElapsedTimer t;
    t.start();
    eng.GotoAdress("\\Brontal\\big\\", false);
    const qint64 listMs = t.elapsed();
    std::printf("listing:    %lld entries in %lld ms = %.0f entries/s\n", static_cast<long long>(delivered),
                static_cast<long long>(listMs), rate(delivered, listMs));

    delivered = 0;
    scanned = 0;
    t.restart();
    eng.Search("\\Brontal\\tree\\", "no such name", false);
    const qint64 searchMs = t.elapsed();
    std::printf("search:     %lld entries in %lld ms = %.0f entries/s\n", static_cast<long long>(scanned),
                static_cast<long long>(searchMs), rate(scanned, searchMs));

    delivered = 0;
    t.restart();
    eng.RefreshSearchFile("f7_", false);
    const qint64 refineMs = t.elapsed();
    std::printf("refinement: %zu stored entries in %lld ms = %.0f entries/s (%lld matches)\n",
                eng.SearchList.size(), static_cast<long long>(refineMs),
                rate(qint64(eng.SearchList.size()), refineMs), static_cast<long long>(delivered));

    QProcess find;
    t.restart();
    find.start("find", {storage + "/tree"});
    find.waitForFinished(-1);
    const qint64 findMs = t.elapsed();
    const qint64 findLines = find.readAllStandardOutput().count('\n');
    std::printf("find:       %lld entries in %lld ms = %.0f entries/s\n", static_cast<long long>(findLines),
                static_cast<long long>(findMs), rate(findLines, findMs));
    return 0;
}
