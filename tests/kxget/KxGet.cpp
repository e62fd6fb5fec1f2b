// A second program that downloads one file of a simulated phone, for tests that
// need another process (one in another PID namespace, say):
//   kx_get <phone folder> <device path> <PC path>     exit status 0: downloaded
#include "device/DeviceLib.h"
#include "device/Platform.h"
#include "support/TempPhone.h"

#include <QCoreApplication>

#include <cstdio>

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
    return LibGetFile(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), 0, nullptr) == 0 ? 0 : 1;
}
