// Times the folder scanner on one folder of many entries, on the PC and on the
// simulated phone. Usage: bench_findfile [entries]  (default 100000)
#include "device/DeviceLib.h"
#include "engine/iFindFile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Each file gets exactly 10 bytes; the first failed open or short write stops the fill, and main
// then exits with 1.
bool FillFolder(const QString &folder, int entries)
{
    for (int i = 0; i < entries; ++i) {
        const QByteArray path = QFile::encodeName(folder + QStringLiteral("/file%1.dat").arg(i));
        const int fd = open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        const bool written = write(fd, "0123456789", 10) == 10;
        close(fd);
        if (!written)
            return false;
    }
    return true;
}

// run is called once, and the count it returns is printed beside the elapsed time, which includes
// building the result.
template <typename F>
void Time(const char *what, F &&run)
{
    QElapsedTimer timer;
    timer.start();
    const qsizetype lines = run();
    std::printf("%-40s %8lld ms  (%lld lines)\n", what, static_cast<long long>(timer.elapsed()),
                static_cast<long long>(lines));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int entries = argc > 1 ? std::atoi(argv[1]) : 100000;
    QTemporaryDir pcDir;
    QTemporaryDir phoneDir;
    if (!pcDir.isValid() || !phoneDir.isValid())
        return 1;
    const QString pcFolder = pcDir.path() + QStringLiteral("/big");
    const QString phoneFolder = phoneDir.path() + QStringLiteral("/big");
    if (!QDir().mkpath(pcFolder) || !QDir().mkpath(phoneFolder) || !FillFolder(pcFolder, entries)
        || !FillFolder(phoneFolder, entries))
        return 1;

    TFindFile finder;
    Time("PC scan (SearchForFileList)", [&] {
        QStringList files{pcFolder};
        return finder.SearchForFileList(files, true).size();
    });
    // The same finder scans the same folder a second time, so its figure shows a second pass
    // beside the first.
    Time("PC scan again", [&] {
        QStringList files{pcFolder};
        return finder.SearchForFileList(files, true).size();
    });

    qputenv("KESTRIX_DEVICE_DIR", QFile::encodeName(phoneDir.path()));
    if (!InitDeviceLibrary(nullptr, nullptr))
        return 1;
    Time("device listing (SearchForFiles)", [&] {
        // The path is set before the listing, which covers only that one folder.
        finder.SetPath(QStringLiteral("\\big\\"));
        return finder.SearchForFiles(false).size();
    });
    Time("device scan (SearchForFileList)", [&] {
        QStringList files{QStringLiteral("\\big\\")};
        return finder.SearchForFileList(files, true).size();
    });
    int64_t events = 0;
    // The handler is set only for the last run, so events counts the scan events of that run
    // alone.
    finder.OnScanFile = [&events](const QString &, TSearchData) { ++events; };
    Time("device scan with an event handler", [&] {
        QStringList files{QStringLiteral("\\big\\")};
        return finder.SearchForFileList(files, true).size();
    });
    // Success requires exactly one more event than files, for example 100001 events for 100000
    // entries.
    return events == entries + 1 ? 0 : 1;
}
