// Responsiveness of the real window while long jobs run against the simulated phone.
//
//   bench_mainwin_responsive [entries-in-folder=100000] [entries-in-tree=200000] [copy-MiB=1024]
//                            [rate=104857600] [small-files=1000]
//
// Built a second time as bench_mainwin_responsive_usb: the USB backend over the
// stand-in of libimobiledevice, every call of which takes as long as a USB round trip:
//
//   bench_mainwin_responsive_usb [entries-in-folder=10000] [entries-in-tree=20000] [copy-MiB=1024]
//                                [call-microseconds=1000] [small-files=1000]
//
// For each job (listing a folder of N entries, searching a tree of M entries, copying
// a file of the given size to the device with KESTRIX_RATE bytes per second, and
// copying a folder of small files) it prints the longest gap between two turns of
// the event loop while the job runs to its end, and, in a second run, the time from
// a click on Stop to the job's end.
// Targets: no gap over 100 ms; Stop ends a job within 200 ms.
// Runs offscreen unless QT_QPA_PLATFORM says otherwise.
#include "bench/BenchSupport.h"
#include "engine/TaskManager.h"
#include "engine/UDevEng.h"
#include "ui/Unewdir.h"
#include "ui/mainpas.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

#ifdef BENCH_USB_PHONE
#include "FakeImobiledevice.h"
#endif

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace {

bool makeFile(const QString &path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    const QByteArray block(1 << 20, 'x');
    for (qint64 done = 0; done < size; done += block.size())
        if (f.write(block.constData(), std::min<qint64>(block.size(), size - done)) < 0)
            return false;
    return true;
}

struct Run {
    qint64 longestGapMs = 0;
    qint64 longestGapEndsAtMs = 0; // since the job began
    qint64 totalMs = 0;
    qint64 stopToEndMs = -1;
    qint64 stopClickedAtMs = -1;
    bool ended = false;
};

// Queues a job, lets the window's own timer start it, and turns the event loop
// until the job has ended. With stopAfterMs >= 0, clicks Stop that long after the
// job began and measures the time to its end.
Run runJob(TMainfrm &win, const std::function<void()> &queueJob, int stopAfterMs)
{
    Run run;
    QElapsedTimer clock;
    bool began = false;
    qint64 stopClickedAt = -1;
    auto previous = DevEngine->OnJobBeginEnd;
    DevEngine->OnJobBeginEnd = [&](bool begins, int64_t size) {
        if (previous)
            previous(begins, size);
        if (begins && !began) {
            began = true;
            clock.start();
            if (stopAfterMs >= 0)
                QTimer::singleShot(stopAfterMs, &win, [&] {
                    stopClickedAt = clock.elapsed();
                    win.Stopbtn->click();
                });
        } else if (!begins && began) {
            run.ended = true;
            run.totalMs = clock.elapsed();
            if (stopClickedAt >= 0) {
                run.stopToEndMs = run.totalMs - stopClickedAt;
                run.stopClickedAtMs = stopClickedAt;
            }
        }
    };

    QElapsedTimer gap;
    gap.start();
    QTimer beat;
    beat.setInterval(1);
    QObject::connect(&beat, &QTimer::timeout, [&] {
        if (began && !run.ended && gap.elapsed() > run.longestGapMs) {
            run.longestGapMs = gap.elapsed();
            run.longestGapEndsAtMs = clock.elapsed();
        }
        gap.restart();
    });
    beat.start();

    queueJob();
    QElapsedTimer limit;
    limit.start();
    while (!run.ended && limit.elapsed() < 600000)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    // Let the job's frame unwind before the next one is queued.
    while (DevEngine->Busy && limit.elapsed() < 600000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    beat.stop();
    DevEngine->OnJobBeginEnd = previous;
    return run;
}

void print(const char *what, const Run &full, const Run &stopped)
{
    std::printf("%-34s whole job %6lld ms, longest gap %4lld ms (ending %lld ms in) | stopped run: longest gap %4lld ms, "
                "(ending %lld ms in), Stop to end %4lld ms%s\n",
                what, static_cast<long long>(full.totalMs), static_cast<long long>(full.longestGapMs),
                static_cast<long long>(full.longestGapEndsAtMs),
                static_cast<long long>(stopped.longestGapMs), static_cast<long long>(stopped.longestGapEndsAtMs),
                static_cast<long long>(stopped.stopToEndMs),
                full.ended && stopped.ended ? "" : "  (a job did not end)");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#ifdef BENCH_USB_PHONE
    const int folderEntries = argc > 1 ? atoi(argv[1]) : 10000;
    const int treeEntries = argc > 2 ? atoi(argv[2]) : 20000;
    const QByteArray pace = argc > 4 ? QByteArray(argv[4]) : QByteArray("1000");
    qputenv("KESTRIX_BACKEND", "usb");
    kxfake_set_call_us(pace.toInt());
    const QByteArray paceText = "USB backend, KXFAKE_CALL_US=" + pace;
#else
    const int folderEntries = argc > 1 ? atoi(argv[1]) : 100000;
    const int treeEntries = argc > 2 ? atoi(argv[2]) : 200000;
    const QByteArray pace = argc > 4 ? QByteArray(argv[4]) : QByteArray("104857600");
    qputenv("KESTRIX_RATE", pace);
    const QByteArray paceText = "KESTRIX_RATE=" + pace;
#endif
    const qint64 copyBytes = (argc > 3 ? atoll(argv[3]) : 1024) * 1024 * 1024;
    const int smallFiles = argc > 5 ? atoi(argv[5]) : 1000;

    QTemporaryDir tmp;
    const QString phone = tmp.path() + "/phone";
    const QString storage = phone + "/Brontal";
    qputenv("KESTRIX_DEVICE_DIR", QFile::encodeName(phone));
    // Opened files would go below the user's own cache folder.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(tmp.path() + "/cache"));

    QElapsedTimer setup;
    setup.start();
    const int treeMade = MakeBrowseFixture(storage, folderEntries, treeEntries);
    const QString pcFile = tmp.path() + "/pc/big.bin";
    const QString pcSmall = tmp.path() + "/pc/small";
    QDir().mkpath(pcSmall);
    if (!makeFile(pcFile, copyBytes)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(pcFile));
        return 1;
    }
    for (int i = 0; i < smallFiles; ++i)
        if (!makeFile(pcSmall + QStringLiteral("/f%1.txt").arg(i), 4096)) {
            std::fprintf(stderr, "cannot write in %s\n", qPrintable(pcSmall));
            return 1;
        }
    std::printf("setup: %d + %d entries, a %lld MiB file and %d small ones made in %lld ms; %s\n", folderEntries,
                treeMade, static_cast<long long>(copyBytes >> 20), smallFiles,
                static_cast<long long>(setup.elapsed()), paceText.constData());

    QApplication app(argc, argv);
    TNewFolderDlg newFolder;
    NewFolderDlg = &newFolder;
    TMainfrm win;
    win.show();
    QElapsedTimer wait;
    wait.start();
    while (!DevEngine->DevConnected && wait.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!DevEngine->DevConnected) {
        std::fprintf(stderr, "the simulated phone did not arrive\n");
        return 1;
    }
    while (DevEngine->Busy || !DevEngine->Tasks->TaskList().empty())
        QApplication::processEvents(QEventLoop::AllEvents, 20);

    auto list = [] { DevEngine->GotoAdress("\\Brontal\\big\\", true); };
    auto home = [] { DevEngine->GotoAdress("\\Brontal\\", true); };
    auto search = [] { DevEngine->Search("\\Brontal\\tree\\", "no such name", true); };
    auto copy = [&] {
        QFile::remove(storage + "/big.bin");
        DevEngine->UpLoadFile(tmp.path() + "/pc/", {pcFile}, 7, true, "\\Brontal\\");
    };
    auto copySmall = [&] {
        QDir(storage + "/small").removeRecursively();
        DevEngine->UpLoadFile(tmp.path() + "/pc/", {pcSmall}, 7, true, "\\Brontal\\");
    };

    const Run listFull = runJob(win, list, -1);
    runJob(win, home, -1);
    // Stop is clicked a third of the way through the job.
    const Run listStopped = runJob(win, list, int(listFull.totalMs / 3));
    print(qPrintable(QStringLiteral("listing a %1-entry folder").arg(folderEntries)), listFull, listStopped);

    const Run searchFull = runJob(win, search, -1);
    const Run searchStopped = runJob(win, search, int(searchFull.totalMs / 3));
    print(qPrintable(QStringLiteral("search of a %1-entry tree").arg(treeEntries)), searchFull, searchStopped);

    const Run copyFull = runJob(win, copy, -1);
    const qint64 copied = QFileInfo(storage + "/big.bin").size();
    const Run copyStopped = runJob(win, copy, int(copyFull.totalMs / 3));
    print(qPrintable(QStringLiteral("copy of %1 MiB to the device").arg(copyBytes >> 20)), copyFull, copyStopped);
    std::printf("copied: %lld of %lld bytes; after the stopped copy the target %s\n", static_cast<long long>(copied),
                static_cast<long long>(copyBytes), QFile::exists(storage + "/big.bin") ? "exists" : "is absent");

    const Run smallFull = runJob(win, copySmall, -1);
    const qint64 smallCopied = QDir(storage + "/small").entryList(QDir::Files).size();
    const Run smallStopped = runJob(win, copySmall, int(smallFull.totalMs / 3));
    print(qPrintable(QStringLiteral("copy of %1 small files to the device").arg(smallFiles)), smallFull, smallStopped);
    std::printf("copied: %lld of %d small files\n", static_cast<long long>(smallCopied), smallFiles);

    NewFolderDlg = nullptr;
    return 0;
}
