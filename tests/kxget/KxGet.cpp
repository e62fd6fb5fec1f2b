// A second program that downloads one file of a simulated phone, for tests that
// need another process (one in another PID namespace, say):
//   kx_get <phone folder> <device path> <PC path>     exit status 0: downloaded
#include "device/DeviceLib.h"
#include "device/Platform.h"
#include "support/TempPhone.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

namespace {
void IgnoreConnect(bool, void *) {}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4)
        return 2;
    qputenv("KESTRIX_DEVICE_DIR", argv[1]);
    qunsetenv("KESTRIX_BACKEND"); // the simulated phone
    SetMessageBoxFunc([](const TMessageRequest &request) {
        std::fprintf(stderr, "%s\n", qPrintable(request.text));
        return mrOk;
    });
    if (!InitDeviceLibrary(IgnoreConnect, nullptr, KestrixLibraryPath()))
        return 3;
    const int status =
        LibGetFile(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), 0, nullptr) == 0 ? 0 : 1;
    // The library's watcher thread reports the phone's arrival whenever it gets to it, which
    // can be while the application object is torn down on a normal return: leave without
    // running exit handlers, once what was printed has gone out.
    std::fflush(nullptr);
    std::_Exit(status);
}
