// Transfer speed of libkestrix.so against cp.
//
// Copies a file of pseudo-random bytes (1 GiB by default) into the simulated
// phone's folder and back through the binding's Lib... wrappers, and copies the
// same file with cp on the same disk, three runs each. Runs interleave, the one
// that goes first alternates, every run writes new files and nothing is deleted
// before the end: deleting a large file on a disk mounted with online discard
// slows down whatever writes next, which would charge one side for the other.
// Prints the medians and the ratios.
//
// Usage: bench_kestrix_transfer [work folder [MiB]]
//   work folder: where the files go (default: the program's folder, on the build's disk)
#include "device/DeviceLib.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <unistd.h>
#include <vector>

namespace {

constexpr qint64 MiB = 1 << 20;
constexpr int Runs = 3;

bool WriteRandomFile(const QString &path, qint64 mebibytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    std::vector<quint64> block(MiB / sizeof(quint64));
    quint64 state = 0x9E3779B97F4A7C15ull;
    for (qint64 i = 0; i < mebibytes; ++i) {
        for (quint64 &word : block) { // splitmix64: incompressible, no two blocks alike
            quint64 z = (state += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            word = z ^ (z >> 31);
        }
        if (file.write(reinterpret_cast<const char *>(block.data()), MiB) != MiB)
            return false;
    }
    return true;
}

// Seconds for one copy to a new target; pending writes are flushed outside the
// timing so that no run pays for the one before it.
double TimeRun(const QString &target, const std::function<bool()> &copy, qint64 expectedSize)
{
    ::sync();
    QElapsedTimer timer;
    timer.start();
    const bool ok = copy();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (!ok || QFileInfo(target).size() != expectedSize) {
        std::fprintf(stderr, "copy to %s failed\n", qPrintable(target));
        return -1;
    }
    return seconds;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool RunCp(const QString &from, const QString &to)
{
    return QProcess::execute(QStringLiteral("cp"), {from, to}) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString work = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QCoreApplication::applicationDirPath();
    const qint64 mebibytes = argc > 2 ? QByteArray(argv[2]).toLongLong() : 1024;
    QTemporaryDir dir(work + QStringLiteral("/bench-kestrix-XXXXXX"));
    if (!dir.isValid() || mebibytes <= 0) {
        std::fprintf(stderr, "usage: %s [work folder [MiB]]\n", argv[0]);
        return 2;
    }
    const QString phone = dir.filePath(QStringLiteral("phone"));
    const QString pc = dir.filePath(QStringLiteral("pc"));
    QDir().mkpath(phone);
    QDir().mkpath(pc);
    qputenv("KESTRIX_DEVICE_DIR", QFile::encodeName(phone));
    qunsetenv("KESTRIX_CAPACITY");
    qunsetenv("KESTRIX_RATE");

    const QString source = pc + QStringLiteral("/source.bin");
    const qint64 size = mebibytes * MiB;
    if (!WriteRandomFile(source, mebibytes)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(source));
        return 1;
    }
    if (!LoadDeviceLibrary()
        || DeviceEntries.Init(KESTRIX_ABI_VERSION, ProgressCallback, NoopCallback, ConnectCallback) != 0) {
        std::fprintf(stderr, "cannot start %s\n", qPrintable(DefaultDeviceLibraryPath()));
        return 1;
    }

    std::vector<double> put, get, cpTo, cpFrom;
    for (int run = 0; run < Runs; ++run) {
        const QString n = QString::number(run);
        const QString deviceName = QStringLiteral("\\big-") + n + QStringLiteral(".bin");
        const QString onPhone = phone + QStringLiteral("/big-") + n + QStringLiteral(".bin");
        const QString back = pc + QStringLiteral("/back-") + n + QStringLiteral(".bin");
        const QString cpOnPhone = phone + QStringLiteral("/cp-") + n + QStringLiteral(".bin");
        const QString cpBack = pc + QStringLiteral("/cp-back-") + n + QStringLiteral(".bin");
        const auto libraryTo = [&] {
            put.push_back(TimeRun(onPhone, [&] { return LibPutFile(source, deviceName, 1) == 0; }, size));
        };
        const auto cpToPhone = [&] {
            cpTo.push_back(TimeRun(cpOnPhone, [&] { return RunCp(source, cpOnPhone); }, size));
        };
        const auto libraryBack = [&] {
            get.push_back(TimeRun(back, [&] { return LibGetFile(deviceName, back, 1, nullptr) == 0; }, size));
        };
        const auto cpFromPhone = [&] {
            cpFrom.push_back(TimeRun(cpBack, [&] { return RunCp(cpOnPhone, cpBack); }, size));
        };
        // The library and cp take turns at going first.
        const auto inTurn = [libraryFirst = run % 2 == 1](const std::function<void()> &library,
                                                          const std::function<void()> &cp) {
            if (libraryFirst) {
                library();
                cp();
            } else {
                cp();
                library();
            }
        };
        inTurn(libraryTo, cpToPhone);
        inTurn(libraryBack, cpFromPhone);
    }
    for (const auto *times : {&put, &get, &cpTo, &cpFrom})
        if (std::any_of(times->begin(), times->end(), [](double t) { return t < 0; }))
            return 1;

    // The median, and every run: on a shared machine the spread says how far to trust it.
    const auto report = [&](const char *what, const std::vector<double> &times) {
        const double seconds = Median(times);
        std::printf("%-28s %8.3f s  %8.1f MiB/s   runs:", what, seconds, double(mebibytes) / seconds);
        for (double t : times)
            std::printf(" %.3f", t);
        std::printf("\n");
    };
    std::printf("%lld MiB, median of %d runs, files in %s\n", static_cast<long long>(mebibytes), Runs,
                qPrintable(dir.path()));
    report("libkestrix iPutFile (to)", put);
    report("cp to the phone's folder", cpTo);
    report("libkestrix iGetFile (back)", get);
    report("cp back", cpFrom);
    std::printf("ratio library / cp: to %.2f, back %.2f, round trip %.2f\n", Median(put) / Median(cpTo),
                Median(get) / Median(cpFrom), (Median(put) + Median(get)) / (Median(cpTo) + Median(cpFrom)));
    return 0;
}
