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
#include "bench/BenchSupport.h"
#include "engine/UDevEng.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace {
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
    QElapsedTimer t;
    t.start();
    eng.Search(folder, key, false);
    const qint64 searchMs = t.elapsed();
    const long peak = peakKiB();
    const qint64 foundBySearch = std::exchange(found, 0);
    const size_t stored = eng.SearchList.size();
    t.restart();
    eng.RefreshSearchFile(refineKey, false);
    std::printf("ms=%lld peak_kib=%ld found=%lld stored=%zu refine_ms=%lld refined=%lld\n",
                static_cast<long long>(searchMs), peak, static_cast<long long>(foundBySearch), stored,
                static_cast<long long>(t.elapsed()), static_cast<long long>(found));
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString mode = args.value(0);
    if (mode == QLatin1String("warm") && args.size() == 2)
        return warm(args[1].toLong());
    if (mode == QLatin1String("files") && args.size() >= 4)
        return makeFiles(args[1], args[2].toInt(), args[3].toInt(), args.value(4, QStringLiteral("1")).toInt());
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: see the head of bench_one.cpp\n");
        return 2;
    }
    const std::unique_ptr<TDevEng> eng = startEngine(args[1]);
    if (!eng)
        return 1;
    if (mode == QLatin1String("roundtrip") && args.size() == 4)
        return roundTrip(*eng, args[2], args[3]);
    if (mode == QLatin1String("list"))
        return list(*eng, args[2]);
    if (mode == QLatin1String("search") && args.size() == 5)
        return search(*eng, args[2], args[3], args[4]);
    std::fprintf(stderr, "unknown mode\n");
    return 2;
}
