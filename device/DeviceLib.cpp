#include "device/DeviceLib.h"

#include "device/Platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringDecoder>
#include <QScopeGuard>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <dlfcn.h>

TDeviceEntries DeviceEntries;
TConnectProc CallbackConnectProc = nullptr;
void *CallbackEngine = nullptr;
TProgressProc CallbackProgressProc = nullptr;

namespace {

bool initRunning = false; // GUI thread only
// Counts Init calls: a notification queued before the latest Init belongs to an
// earlier start of the library and is dropped.
std::atomic<uint64_t> initGeneration{0};
// Connect reports the library has made, and those handled (or dropped) on the GUI
// thread. The library switches phones before the GUI thread hears of it: while the
// two differ, what the library calls the device may already be another phone.
std::atomic<uint64_t> reportedChanges{0};
std::atomic<uint64_t> handledChanges{0};

template <typename T>
void fetchEntry(void *handle, const char *name, T &slot)
{
    slot = reinterpret_cast<T>(dlsym(handle, name));
}

QString loaderError()
{
    const char *error = dlerror();
    return error ? QString::fromLocal8Bit(error) : QString();
}

// Connect notifications are handled one at a time and in order: one that arrives
// while another is being handled (the handler pumps events) waits for it.
void deliverConnect(bool connected)
{
    static std::deque<bool> pending;
    static bool delivering = false;
    pending.push_back(connected);
    if (delivering)
        return;
    delivering = true;
    const auto done = qScopeGuard([] { delivering = false; });
    while (!pending.empty()) {
        const bool next = pending.front();
        pending.pop_front();
        // Counted as the engine takes it: from then on the engine's own count of
        // connections tells its jobs that the phone changed.
        ++handledChanges;
        // One failed notification must not end the delivery of the later ones.
        try {
            if (CallbackConnectProc)
                CallbackConnectProc(next, CallbackEngine);
        } catch (const std::exception &e) {
            ShowUnhandledError(QString::fromUtf8(e.what()));
        } catch (...) {
            ShowUnhandledError(QStringLiteral("Unknown error"));
        }
    }
}

// The library reports arrivals and removals from a thread of its own, at any moment,
// also while the application object is being torn down at exit: the report must not
// reach for it then. The flag is set by the application's post routine, which runs
// first thing in its destructor, under the same lock that a report holds while it
// uses the application.
std::mutex applicationLifeMutex;
bool applicationWatched = false;   // guarded by applicationLifeMutex
bool applicationTornDown = false;  // guarded by applicationLifeMutex

void MarkApplicationTornDown()
{
    const std::lock_guard lock(applicationLifeMutex);
    applicationTornDown = true;
}

void WatchApplicationLife()
{
    const std::lock_guard lock(applicationLifeMutex);
    if (applicationWatched && !applicationTornDown)
        return;
    applicationWatched = true;
    applicationTornDown = false;
    qAddPostRoutine(MarkApplicationTornDown);
}

bool isGuiThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// The length of the well-formed UTF-8 sequence that starts at s[i]; 0 when none does.
size_t utf8SequenceAt(const unsigned char *s, size_t len, size_t i)
{
    const unsigned char c = s[i];
    if (c < 0x80)
        return 1;
    size_t extra;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        cp = c & 0x07;
    } else {
        return 0;
    }
    for (size_t k = 1; k <= extra; ++k) {
        if (i + k >= len || (s[i + k] & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (s[i + k] & 0x3F);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF
        || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return extra + 1;
}

bool isValidUtf8(const unsigned char *s, size_t len)
{
    size_t i = 0;
    while (i < len) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        const size_t sequence = utf8SequenceAt(s, len, i);
        if (sequence == 0)
            return false;
        i += sequence;
    }
    return true;
}

// The bytes as the user can read them: UTF-8 as its text, every other byte as <XX>.
QString readableBytes(const char *bytes, size_t len)
{
    const auto *s = reinterpret_cast<const unsigned char *>(bytes);
    QString text;
    size_t start = 0; // of the text not added yet
    for (size_t i = 0; i < len;) {
        const size_t sequence = utf8SequenceAt(s, len, i);
        if (sequence > 0) {
            i += sequence;
            continue;
        }
        text += QString::fromUtf8(bytes + start, qsizetype(i - start));
        text += QStringLiteral("<%1>").arg(uint(s[i]), 2, 16, QLatin1Char('0')).toUpper();
        start = ++i;
    }
    return text + QString::fromUtf8(bytes + start, qsizetype(len - start));
}

constexpr size_t MaxNameBytes = KESTRIX_MAX_PATH - 1;

// Cuts UTF-8 text to at most max bytes without splitting a character.
QByteArray cutUtf8(QByteArray bytes, size_t max)
{
    if (size_t(bytes.size()) <= max)
        return bytes;
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(bytes[qsizetype(cut)]) & 0xC0) == 0x80)
        --cut;
    bytes.truncate(qsizetype(cut));
    return bytes;
}

void clearInfoList(TDevFileInfoList &list)
{
    std::memset(&list, 0, sizeof list);
}

void clampInfoCount(TDevFileInfoList &list)
{
    list.Count = std::clamp(list.Count, 0, KESTRIX_INFO_ENTRIES);
}

} // namespace

QString DefaultDeviceLibraryPath()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QLatin1String(DeviceLibraryFileName));
}

bool LoadDeviceLibrary(const QString &absolutePath)
{
    DeviceEntries = TDeviceEntries{};
    void *handle = nullptr;
    dlerror();
    if (QDir::isAbsolutePath(absolutePath))
        handle = dlopen(QFile::encodeName(absolutePath).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const QString reason = QDir::isAbsolutePath(absolutePath) ? loaderError()
                                                                  : QStringLiteral("not an absolute path");
        ShowMessage(QStringLiteral("Can not load %1 Err-code %2").arg(QLatin1String(DeviceLibraryFileName), reason));
        return false;
    }
    // Never unloaded: the callbacks and entries stay valid for the life of the process.
    TDeviceEntries &e = DeviceEntries;
    fetchEntry(handle, "Init", e.Init);
    fetchEntry(handle, "iGetDevName", e.iGetDevName);
    fetchEntry(handle, "iFindFirst", e.iFindFirst);
    fetchEntry(handle, "iFindNext", e.iFindNext);
    fetchEntry(handle, "iFindClose", e.iFindClose);
    fetchEntry(handle, "iGetFile", e.iGetFile);
    fetchEntry(handle, "iPutFile", e.iPutFile);
    fetchEntry(handle, "iMakeDir", e.iMakeDir);
    fetchEntry(handle, "iDeleteFile", e.iDeleteFile);
    fetchEntry(handle, "iRemoveDir", e.iRemoveDir);
    fetchEntry(handle, "iRenMovFile", e.iRenMovFile);
    fetchEntry(handle, "iExeFile", e.iExeFile);
    fetchEntry(handle, "iPutBuf", e.iPutBuf);
    fetchEntry(handle, "iGetBuf", e.iGetBuf);
    fetchEntry(handle, "iFileExists", e.iFileExists);
    fetchEntry(handle, "iJailbroken", e.iJailbroken);
    fetchEntry(handle, "iGetDevInfo", e.iGetDevInfo);
    fetchEntry(handle, "iGetFileInfoEx", e.iGetFileInfoEx);
    fetchEntry(handle, "iGetStateText", e.iGetStateText);

    const bool requiredFound = e.Init && e.iGetDevName && e.iFindFirst && e.iFindNext && e.iFindClose && e.iGetFile
        && e.iPutFile && e.iMakeDir && e.iDeleteFile && e.iRemoveDir && e.iRenMovFile && e.iExeFile && e.iPutBuf
        && e.iGetBuf;
    if (!requiredFound) {
        ShowMessage(QStringLiteral("Can not load function in %1").arg(QLatin1String(DeviceLibraryFileName)));
        return false;
    }
    return true;
}

bool InitDeviceLibrary(TConnectProc connectProc, void *engine, const QString &absolutePath)
{
    if (!LoadDeviceLibrary(absolutePath))
        return false;
    WatchApplicationLife();
    initRunning = true;
    ++initGeneration;
    const int32_t answer = DeviceEntries.Init(KESTRIX_ABI_VERSION, ProgressCallback, NoopCallback, ConnectCallback);
    initRunning = false;
    if (answer != 0) {
        ShowMessage(QStringLiteral("Can not load iPhone Mode"));
        return false;
    }
    CallbackConnectProc = connectProc;
    CallbackEngine = engine;
    return true;
}

bool LibConnectionChangePending()
{
    return reportedChanges.load() != handledChanges.load();
}

uint64_t LibConnectionChangesHandled()
{
    return handledChanges.load();
}

void ResetDeviceLibraryBinding()
{
    DeviceEntries = TDeviceEntries{};
    CallbackConnectProc = nullptr;
    CallbackEngine = nullptr;
    CallbackProgressProc = nullptr;
}

extern "C" int32_t ProgressCallback(int32_t, const char *fileName, const char *secondName, int32_t bytes) noexcept
{
    try {
        if (CallbackProgressProc && CallbackEngine)
            return CallbackProgressProc(CallbackEngine, fileName, secondName, bytes);
    } catch (const std::exception &e) {
        // The transfer is abandoned: the library then leaves no partial target.
        ShowUnhandledError(QString::fromUtf8(e.what()));
        return 1;
    } catch (...) {
        ShowUnhandledError(QStringLiteral("Unknown error"));
        return 1;
    }
    return 0;
}

extern "C" int32_t NoopCallback(int32_t, int32_t, int32_t) noexcept
{
    return 0;
}

extern "C" int32_t ConnectCallback(int32_t state, int32_t) noexcept
{
    try {
        const std::lock_guard lock(applicationLifeMutex);
        if (applicationTornDown)
            return 0;
        // A report made inside Init, before it has answered, finds no engine yet.
        if (isGuiThread() && initRunning)
            return 0;
        QCoreApplication *app = QCoreApplication::instance();
        if (!app)
            return 0;
        const bool connected = state > 0;
        const uint64_t generation = initGeneration.load();
        ++reportedChanges;
        const bool queued = QMetaObject::invokeMethod(
            app,
            [connected, generation] {
                if (generation == initGeneration.load())
                    deliverConnect(connected);
                else
                    ++handledChanges;
            },
            Qt::QueuedConnection);
        if (!queued)
            ++handledChanges;
    } catch (...) {
    }
    return 0;
}

QByteArray ToU8Path(const QString &devicePath)
{
    return BackslashToSlash(devicePath).toUtf8();
}

QByteArray ToAnsi(const QString &text)
{
    return text.toUtf8();
}

QString FromAnsi(const char *text)
{
    return text ? QString::fromUtf8(text) : QString();
}

QString AnsiNarrow(const QString &text)
{
    // The narrow charset is UTF-8, which holds every character: only unpaired
    // surrogates do not survive the round trip.
    return QString::fromUtf8(text.toUtf8());
}

namespace {
// Whether the narrow text keeps the record's name as it is; `len` is its length in bytes.
bool NameSurvives(const WIN32_FIND_DATA *data, size_t &len)
{
    len = strnlen(data->cFileName, sizeof data->cFileName);
    return len <= MaxNameBytes && isValidUtf8(reinterpret_cast<const unsigned char *>(data->cFileName), len);
}
} // namespace

void RewriteFindDataName(WIN32_FIND_DATA *data)
{
    char *name = data->cFileName;
    size_t len = 0;
    if (NameSurvives(data, len)) {
        name[len] = '\0';
        return;
    }
    // Stateless: an incomplete sequence at the end becomes U+FFFD instead of vanishing.
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(QByteArrayView(name, qsizetype(len)));
    const QByteArray out = cutUtf8(text.toUtf8(), MaxNameBytes);
    std::memcpy(name, out.constData(), size_t(out.size()));
    name[out.size()] = '\0';
}

bool FindDataNameSurvives(const WIN32_FIND_DATA *data)
{
    size_t len = 0;
    return NameSurvives(data, len);
}

namespace {
// A name that the narrow text would change could stand for another entry (two
// names that read the same) or for none: the entry goes as if it had no name.
// The name is read once: a listing passes every one of its entries through here.
void NarrowListedName(WIN32_FIND_DATA *data, TLostName *lost)
{
    size_t len = 0;
    if (NameSurvives(data, len)) {
        data->cFileName[len] = '\0';
        return;
    }
    if (lost) {
        lost->TooLong = len > MaxNameBytes;
        // A name that fills the field was cut there by the library.
        lost->Shown = readableBytes(data->cFileName, len) + (lost->TooLong ? QStringLiteral("\u2026") : QString());
    }
    data->cFileName[0] = '\0';
}
} // namespace

int32_t LibFindFirst(const QString &folderPath, PWIN32_FIND_DATA data, TLostName *lost)
{
    if (!DeviceEntries.iFindFirst)
        return 0;
    const int32_t handle = DeviceEntries.iFindFirst(ToU8Path(folderPath).constData(), data);
    NarrowListedName(data, lost);
    return handle;
}

bool LibFindNext(int32_t handle, PWIN32_FIND_DATA data, TLostName *lost)
{
    if (!DeviceEntries.iFindNext)
        return false;
    const bool found = DeviceEntries.iFindNext(handle, data) != 0;
    NarrowListedName(data, lost);
    return found;
}

int32_t LibFindClose(int32_t handle)
{
    return DeviceEntries.iFindClose ? DeviceEntries.iFindClose(handle) : -1;
}

bool LibMakeDir(const QString &folderPath)
{
    return DeviceEntries.iMakeDir && DeviceEntries.iMakeDir(ToU8Path(folderPath).constData()) != 0;
}

int32_t LibGetFile(const QString &devicePath, const QString &pcPath, int32_t overwrite, void *workBlock)
{
    if (!DeviceEntries.iGetFile)
        return -1;
    return DeviceEntries.iGetFile(ToU8Path(devicePath).constData(), ToAnsi(pcPath).constData(), overwrite, workBlock);
}

int32_t LibPutFile(const QString &pcPath, const QString &devicePath, int32_t overwrite)
{
    if (!DeviceEntries.iPutFile)
        return -1;
    return DeviceEntries.iPutFile(ToAnsi(pcPath).constData(), ToU8Path(devicePath).constData(), overwrite);
}

bool LibDeleteFile(const QString &devicePath)
{
    return DeviceEntries.iDeleteFile && DeviceEntries.iDeleteFile(ToU8Path(devicePath).constData()) != 0;
}

bool LibRemoveDir(const QString &folderPath)
{
    return DeviceEntries.iRemoveDir && DeviceEntries.iRemoveDir(ToU8Path(folderPath).constData()) != 0;
}

int32_t LibRenMovFile(const QString &oldPath, const QString &newPath, uint8_t flag1, uint8_t flag2, void *workBlock)
{
    if (!DeviceEntries.iRenMovFile)
        return -1;
    return DeviceEntries.iRenMovFile(ToU8Path(oldPath).constData(), ToU8Path(newPath).constData(), flag1, flag2,
                                     workBlock);
}

bool LibFileExists(const QString &devicePath)
{
    return DeviceEntries.iFileExists && DeviceEntries.iFileExists(ToU8Path(devicePath).constData()) != 0;
}

void LibGetFileInfoEx(const QString &slashPath, TDevFileInfoList &list)
{
    clearInfoList(list);
    if (!DeviceEntries.iGetFileInfoEx)
        return;
    DeviceEntries.iGetFileInfoEx(&list, slashPath.toUtf8().constData());
    clampInfoCount(list);
}

int32_t LibPutBuf(const QString &devicePathWithBackslashes, const void *data, int32_t count)
{
    if (!DeviceEntries.iPutBuf)
        return -1;
    return DeviceEntries.iPutBuf(ToAnsi(devicePathWithBackslashes).constData(), data, 0, count);
}

QString LibStateText()
{
    char text[512] = {};
    if (!DeviceEntries.iGetStateText || DeviceEntries.iGetStateText(text, sizeof text) != 0)
        return {};
    text[sizeof text - 1] = '\0';
    return QString::fromUtf8(text);
}

bool LibJailbroken()
{
    return DeviceEntries.iJailbroken && DeviceEntries.iJailbroken() != 0;
}

void LibGetDevInfo(TDevFileInfoList &list)
{
    clearInfoList(list);
    if (!DeviceEntries.iGetDevInfo)
        return;
    DeviceEntries.iGetDevInfo(&list);
    clampInfoCount(list);
}
