// Test fixture: a private desktop for GIO. It points XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_DATA_DIRS, XDG_CONFIG_DIRS, XDG_RUNTIME_DIR and XDG_CACHE_HOME at temporary folders, registers
// two test document types and makes a small shell script the default application of
// one of them. The script logs each launch and its arguments; a document whose first
// line holds "edit" gets a line appended, one whose first line holds "hold" keeps the
// script running until release() is called.
//
// GIO reads the XDG folders once per process: construct this before anything uses GIO.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class FakeDesktopApp {
public:
    // Extensions of the two types: one opened by the script, one that no application takes.
    static constexpr const char *EditableExtension = ".brtest";
    static constexpr const char *UnclaimedExtension = ".brnone";

    FakeDesktopApp();
    ~FakeDesktopApp();
    FakeDesktopApp(const FakeDesktopApp &) = delete;
    FakeDesktopApp &operator=(const FakeDesktopApp &) = delete;
    // Empty when the desktop is ready, else what went wrong.
    QString error() const { return m_error; }

    QString runtimeDir() const { return m_root.path() + QStringLiteral("/runtime"); }
    QString dataHome() const { return m_root.path() + QStringLiteral("/data"); }
    QString configHome() const { return m_root.path() + QStringLiteral("/config"); }
    QString cacheHome() const { return m_root.path() + QStringLiteral("/cache"); }

    // The argument lists of the script's launches so far, in order.
    QList<QStringList> launches() const;
    // Lets a holding script end.
    void release();
    // Forgets the launches and takes back a release.
    void reset();

private:
    bool write(const QString &path, const QByteArray &content);
    QString logPath() const { return m_root.path() + QStringLiteral("/launches.log"); }

    QTemporaryDir m_root;
    QString m_error;
};
