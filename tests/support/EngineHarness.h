// Test fixture for the engine: a temporary simulated phone (the folder that
// libkestrix.so serves), an engine bound to the real library with its queue
// timer off, an event log, and scripted message box answers.
#pragma once

#include "device/Platform.h"
#include "engine/TaskManager.h"
#include "engine/UDevEng.h"

#include <QStringList>
#include <QTemporaryDir>
#include <deque>
#include <memory>

class EngineHarness {
public:
    struct Options {
        bool jailbroken = false;
        bool phonePresent = true; // make the phone folder before the library starts
        bool bindLibrary = true;  // false: an engine without a device library
        QString phoneDir;         // the phone's folder; empty: one inside the harness's own folder
    };

    EngineHarness() : EngineHarness(Options()) {}
    explicit EngineHarness(const Options &options);
    ~EngineHarness();

    // The phone's file system root on the PC, and a device path mapped into it.
    QString phoneDir() const { return m_phoneDir; }
    QString pcPathOf(const QString &devicePath) const;
    // The media root as the PC sees it (phoneDir, or phoneDir/private/var/mobile/Media).
    QString mediaDir() const;
    // A scratch folder on the PC side, outside the phone.
    QString scratchDir() const { return m_tmp.path() + QStringLiteral("/pc"); }

    void plugPhone();   // makes the phone folder
    void unplugPhone(); // removes it
    // Pumps events until the engine's connection state is `connected` (false on timeout).
    bool waitForConnection(bool connected, int timeoutMs = 5000);
    // Waits for the phone, runs its first visit, then records events into an empty log.
    bool connectAndSettle();
    // Runs queued tasks, one per tick, until none is pending.
    void runQueue(int maxTicks = 10000);

    // Records every engine event into log() as a short text, e.g. "search:<parent>|<name>".
    void recordEvents();
    QStringList &log() { return m_log; }

    // Message boxes: answers are taken in order (when none is left, the default
    // result); every request is kept.
    std::deque<int> answers;
    QList<TMessageRequest> messages;

    TDevEng &eng() { return *m_eng; }
    TTaskManage &queue() { return *m_eng->Tasks; }

    // Writes a file below the phone's root (a device path) with the given content.
    void writeDeviceFile(const QString &devicePath, const QByteArray &content);
    void makeDeviceDir(const QString &devicePath);

private:
    QTemporaryDir m_tmp;
    QString m_phoneDir;
    bool m_jailbroken = false;
    std::unique_ptr<TDevEng> m_eng;
    QStringList m_log;
    TMessageBoxFunc m_previousMessageBox;
};
