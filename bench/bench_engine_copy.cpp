// Transfer speed of the engine against the simulated phone, beside cp -r.
//
//   bench_engine_copy [big-file-MiB=1024] [small-files=10000] [small-file-bytes=1024]
//
// Makes one big file and a tree of small files (100 per folder) on the PC side of
// a temporary folder, then times, through the engine and without a window: the
// upload of each into the storage folder of a simulated phone and the download of
// each back into a PC folder, and `cp -r` of the same data in the same run.
#include "bench/BenchSupport.h"
#include "engine/TaskManager.h"
#include "engine/UDevEng.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <cstdlib>

namespace {
// Small files are spread 100 to a folder, so 10000 files fill folders d0 to d99, and the file name
// carries the global index, such as d3/f345.txt.
constexpr int FilesPerFolder = 100;

bool writeBigFile(const QString &path, qint64 mib)
{
    QByteArray chunk(1024 * 1024, Qt::Uninitialized);
    // The fixed seed makes every run write the same bytes; one 1 MiB chunk of pseudo-random words
    // is reused for every mebibyte of the file.
    QRandomGenerator gen(42);
    gen.fillRange(reinterpret_cast<quint32 *>(chunk.data()), chunk.size() / 4);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // The same chunk is written mib times, and any short write fails the whole setup; a mib of 0
    // leaves an empty file.
    for (qint64 i = 0; i < mib; ++i)
        if (f.write(chunk) != chunk.size())
            return false;
    return true;
}

bool writeSmallFiles(const QString &root, int count, int bytes)
{
    const QByteArray content(bytes, 'x');
    for (int i = 0; i < count; ++i) {
        const QString folder = root + QStringLiteral("/d%1").arg(i / FilesPerFolder);
        // A folder is made only at its first file, at i = 0, 100, 200 and so on; this works only
        // because files are written in index order.
        if (i % FilesPerFolder == 0 && !QDir().mkpath(folder))
            return false;
        QFile f(folder + QStringLiteral("/f%1.txt").arg(i));
        if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
            return false;
    }
    return true;
}

// Files below root and their byte total.
std::pair<qint64, qint64> filesAndBytes(const QString &root)
{
    qint64 files = 0;
    qint64 bytes = 0;
    // Hidden files count too, and folders are not counted, so the figures compare directly with
    // the number and size of the files made.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++files;
        bytes += it.fileInfo().size();
    }
    return {files, bytes};
}

qint64 timeCopy(const QString &source, const QString &target)
{
    // The target folder exists before cp -r runs, so cp puts the source inside it, as
    // target/big.bin or target/tree/d0/...; filesAndBytes of target still finds every file. Making
    // the folder happens before the clock starts.
    QDir().mkpath(target);
    QElapsedTimer t;
    t.start();
    QProcess cp;
    cp.start(QStringLiteral("cp"), {QStringLiteral("-r"), source, target});
    cp.waitForFinished(-1);
    return t.elapsed();
}

void report(const char *what, qint64 ms, const QString &copied, qint64 expectedFiles, qint64 expectedBytes)
{
    const auto [files, bytes] = filesAndBytes(copied);
    // Clamped to 1 ms so a very fast copy cannot divide by zero; for example, 1024 MiB in 2000 ms
    // prints 512.0 MiB/s.
    const double seconds = std::max<qint64>(ms, 1) / 1000.0;
    // A run counts as complete only when both the file count and the byte total match exactly, so
    // a missing file or a truncated one shows as INCOMPLETE.
    std::printf("%-22s %8lld ms  %8.1f MiB/s  %9.0f files/s  %s\n", what, static_cast<long long>(ms),
                double(bytes) / (1024.0 * 1024.0) / seconds, double(files) / seconds,
                files == expectedFiles && bytes == expectedBytes ? "complete" : "INCOMPLETE");
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 bigMiB = argc > 1 ? std::atoll(argv[1]) : 1024;
    const int smallFiles = argc > 2 ? std::atoi(argv[2]) : 10000;
    const int smallBytes = argc > 3 ? std::atoi(argv[3]) : 1024;

    QTemporaryDir tmp;
    const QString phone = tmp.path() + "/phone";
    const QString source = tmp.path() + "/source";
    const QString storage = phone + "/Brontal";
    qputenv("KESTRIX_DEVICE_DIR", QFile::encodeName(phone));
    // Opened files would go below the user's own cache folder.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(tmp.path() + "/cache"));
    QDir().mkpath(storage);
    QDir().mkpath(source);

    QElapsedTimer setup;
    setup.start();
    if (!writeBigFile(source + "/big.bin", bigMiB) || !writeSmallFiles(source + "/tree", smallFiles, smallBytes)) {
        std::fprintf(stderr, "could not write the source data\n");
        return 1;
    }
    std::printf("setup: %lld MiB file and %d files of %d bytes in %lld ms\n", static_cast<long long>(bigMiB),
                smallFiles, smallBytes, static_cast<long long>(setup.elapsed()));

    TDevEng eng(TDevEng::DefaultLibraryPath(), false);
    if (!WaitForPhone(eng))
        return 1;

    // The window's progress handler is bound in the program; its cost belongs in the figures.
    qint64 reports = 0;
    int lastPercentage = 0;
    // reports is never reset, so it counts only up to the printout after the big upload; later
    // jobs keep adding to it unseen.
    eng.OnProcess = [&](const QString &, int32_t percentage, const QString &) {
        ++reports;
        lastPercentage = percentage;
    };

    const qint64 bigBytes = bigMiB * 1024 * 1024;
    const qint64 treeBytes = qint64(smallFiles) * smallBytes;
    const QString storageDevice = QStringLiteral("\\Brontal\\");
    QElapsedTimer t;

    // The target folder is made on disk first; CurPath holds its device path with a trailing
    // backslash.
    QDir().mkpath(storage + "/bigup");
    eng.CurPath = storageDevice + "bigup\\";
    t.start();
    eng.UpLoadFile(source, {source + "/big.bin"}, 7, false);
    const qint64 upBigMs = t.elapsed();
    std::printf("(upload of the big file: %lld progress reports, last at %d%%)\n", static_cast<long long>(reports),
                lastPercentage);

    QDir().mkpath(storage + "/treeup");
    eng.CurPath = storageDevice + "treeup\\";
    t.restart();
    // The tree folder itself is uploaded, so its files land below treeup/tree.
    eng.UpLoadFile(source, {source + "/tree"}, 7, false);
    const qint64 upTreeMs = t.elapsed();

    const QString down = tmp.path() + "/down";
    t.restart();
    // Both downloads read the uploaded copies, so a file missing from an upload also shows up as
    // missing in the download.
    eng.DownloadTreeToPc({storageDevice + "bigup\\big.bin"}, down + "/big", storageDevice + "bigup\\", bigBytes, 7,
                         false);
    const qint64 downBigMs = t.elapsed();
    t.restart();
    eng.DownloadTreeToPc({storageDevice + "treeup\\tree\\"}, down + "/tree", storageDevice + "treeup\\", 0, 7, false);
    const qint64 downTreeMs = t.elapsed();

    const QString cpOut = tmp.path() + "/cp";
    // cp copies from the PC source, not from the phone, and runs after the engine jobs on the same
    // disk.
    const qint64 cpBigMs = timeCopy(source + "/big.bin", cpOut + "/big");
    const qint64 cpTreeMs = timeCopy(source + "/tree", cpOut + "/tree");

    std::printf("%-22s %8s     %8s        %9s\n", "", "time", "rate", "files");
    // All counting happens here, after every job has run, against 1 file of bigBytes or smallFiles
    // files totalling treeBytes.
    report("upload big file", upBigMs, storage + "/bigup", 1, bigBytes);
    report("download big file", downBigMs, down + "/big", 1, bigBytes);
    report("cp -r big file", cpBigMs, cpOut + "/big", 1, bigBytes);
    report("upload tree", upTreeMs, storage + "/treeup", smallFiles, treeBytes);
    report("download tree", downTreeMs, down + "/tree", smallFiles, treeBytes);
    report("cp -r tree", cpTreeMs, cpOut + "/tree", smallFiles, treeBytes);
    return 0;
}
