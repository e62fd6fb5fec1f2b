/*
 * Builds an engine over a simulated phone folder. The constructor sets KESTRIX_DEVICE_DIR and
 * KESTRIX_JAILBROKEN before the engine is made, and swaps in scripted message boxes that the
 * destructor puts back. Tests plug or unplug the phone by making or removing the folder, poll the
 * engine's DevConnected flag, drain its task queue by hand and read the text log that recordEvents
 * fills.
 */
#include "support/EngineHarness.h"
#include "support/ScriptedMessages.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

EngineHarness::EngineHarness(const Options &options) : m_jailbroken(options.jailbroken)
{
    m_phoneDir = options.phoneDir.isEmpty() ? m_tmp.path() + QStringLiteral("/phone") : options.phoneDir;
    QDir().mkpath(scratchDir());
    qputenv("KESTRIX_DEVICE_DIR", QFile::encodeName(m_phoneDir));
    qputenv("KESTRIX_JAILBROKEN", options.jailbroken ? "1" : "0");
    if (options.phonePresent)
        plugPhone();
    // The previous handler is kept so that the destructor can restore it.
    m_previousMessageBox = ScriptMessageBoxes(messages, answers);
    // Nothing of an earlier engine may linger in the path roots.
    RootDir.clear();
    MediaDir.clear();
    iTunesDir.clear();
    // With bindLibrary false the empty path gives an engine with no device library.
    m_eng = std::make_unique<TDevEng>(options.bindLibrary ? TDevEng::DefaultLibraryPath() : QString(), false);
}

EngineHarness::~EngineHarness()
{
    // The engine is destroyed before the handler is restored, so any message boxes it raises while
    // shutting down still reach the script.
    m_eng.reset();
    SetMessageBoxFunc(m_previousMessageBox);
    // Let the library's watcher see the folder go before the next fixture starts.
    qputenv("KESTRIX_DEVICE_DIR", "/nonexistent-brontal-test-phone");
}

QString EngineHarness::mediaDir() const
{
    // For example, a phoneDir of /t/phone gives /t/phone/private/var/mobile/Media when jailbroken,
    // and /t/phone otherwise.
    return m_jailbroken ? m_phoneDir + QStringLiteral("/private/var/mobile/Media") : m_phoneDir;
}

QString EngineHarness::pcPathOf(const QString &devicePath) const
{
    // The device path is appended with no separator added, so it must start at the root.
    return m_phoneDir + BackslashToSlash(devicePath);
}

void EngineHarness::plugPhone()
{
    QDir().mkpath(m_phoneDir);
    // Only a jailbroken phone needs its media folder made, since otherwise mediaDir is the phone
    // folder itself.
    if (m_jailbroken)
        QDir().mkpath(mediaDir());
}

void EngineHarness::unplugPhone()
{
    QDir(m_phoneDir).removeRecursively();
}

bool EngineHarness::waitForConnection(bool connected, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Each round lets queued events run for up to 20 ms, so connection changes delivered through
    // the event loop can land before the flag is checked again.
    while (m_eng->DevConnected != connected) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

bool EngineHarness::connectAndSettle()
{
    if (!waitForConnection(true))
        return false;
    // The first visit's tasks run before recording starts, and the log is emptied, so a test sees
    // only what follows.
    runQueue();
    recordEvents();
    m_log.clear();
    return true;
}

void EngineHarness::runQueue(int maxTicks)
{
    // maxTicks bounds a queue that keeps refilling itself; once it is reached, the loop stops even
    // if tasks remain.
    for (int tick = 0; tick < maxTicks && !queue().TaskList().empty(); ++tick)
        queue().ExecuteTasks();
}

void EngineHarness::recordEvents()
{
    TDevEng &e = *m_eng;
    e.OnSearchFile = [this](const QString &parent, TSearchData d) {
        // The name is left out for an empty or "-" parent, e.g. a search under "-" logs
        // "search:-|".
        m_log << QStringLiteral("search:%1|%2").arg(parent, parent.isEmpty() || parent == "-" ? QString() : d.Name);
    };
    e.OnGetFileForTree = [this](const QString &parent, TSearchData d) {
        m_log << QStringLiteral("tree:%1|%2").arg(parent, parent.isEmpty() ? QString() : d.Name);
    };
    e.OnJobBeginEnd = [this](bool begins, int64_t size) {
        m_log << QStringLiteral("job:%1:%2").arg(begins ? 1 : 0).arg(size);
    };
    e.OnScanFile = [this](const QString &name, int64_t size) { m_log << QStringLiteral("scan:%1:%2").arg(name).arg(size); };
    e.OnConnected = [this](bool connected) { m_log << QStringLiteral("connected:%1").arg(connected ? 1 : 0); };
    e.OnDirChange = [this](const QString &path, bool includeDir) {
        m_log << QStringLiteral("dirchange:%1:%2").arg(path).arg(includeDir ? 1 : 0);
    };
    e.OnDirChange1 = [this](const QString &path, bool includeDir) {
        m_log << QStringLiteral("dirchange1:%1:%2").arg(path).arg(includeDir ? 1 : 0);
    };
    e.OnProcess = [this](const QString &file, int32_t percentage, const QString &sizeInfo) {
        m_log << QStringLiteral("process:%1:%2:%3").arg(file).arg(percentage).arg(sizeInfo);
    };
}

void EngineHarness::writeDeviceFile(const QString &devicePath, const QByteArray &content)
{
    const QString path = pcPathOf(devicePath);
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    // A failed open is ignored and leaves no file; the parent folders are made first so that
    // nested device paths work.
    if (f.open(QIODevice::WriteOnly))
        f.write(content);
}

void EngineHarness::makeDeviceDir(const QString &devicePath)
{
    QDir().mkpath(pcPathOf(devicePath));
}
