/*
 * Builds a private desktop in a temporary folder: a MIME package with two document types, a shell
 * script that is the default application of one of them, and XDG variables that point only at
 * these folders. update-mime-database then compiles the package. The constructor stops at the
 * first failure and leaves the reason in m_error. The script appends to a launch log that
 * launches() parses, and waits on a flag file that release() creates and reset() removes.
 */
#include "support/FakeDesktopApp.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace {
// Only *.brtest is given an application, in MimeApps; *.brnone stays unclaimed.
const char MimePackage[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<mime-info xmlns="http://www.freedesktop.org/standards/shared-mime-info">
  <mime-type type="application/x-brontal-test">
    <comment>Brontal test document</comment>
    <glob pattern="*.brtest"/>
  </mime-type>
  <mime-type type="application/x-brontal-unclaimed">
    <comment>Brontal document without an application</comment>
    <glob pattern="*.brnone"/>
  </mime-type>
</mime-info>
)";

// Edits first, then logs "launch <argc>" and "arg <value>" per argument: once a
// launch is in the log, the script is done with the document.
const char Script[] = R"(#!/bin/sh
log='@LOG@'
first=$(head -n 1 -- "$1")
case "$first" in *edit*) printf 'edited\n' >> "$1" ;; esac
printf 'launch %s\n' "$#" >> "$log"
for a in "$@"; do printf 'arg %s\n' "$a" >> "$log"; done
# Holds until released, the fixture is gone, or a minute has passed: a script that
# outlived its test would keep the test's output open.
n=0
case "$first" in *hold*)
  while [ ! -e "$log.release" ] && [ -d '@ROOT@' ] && [ $n -lt 3000 ]; do sleep 0.02; n=$((n + 1)); done ;;
esac
exit 0
)";

// %f hands the script a single file, and @SCRIPT@ becomes the quoted path of the script.
const char DesktopEntry[] = R"([Desktop Entry]
Type=Application
Name=Brontal test editor
Exec="@SCRIPT@" %f
MimeType=application/x-brontal-test;
NoDisplay=true
)";

const char MimeApps[] = R"([Default Applications]
application/x-brontal-test=brontal-test-editor.desktop
)";
} // namespace

FakeDesktopApp::FakeDesktopApp()
{
    if (!m_root.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    const QString script = m_root.path() + QStringLiteral("/editor.sh");
    QDir().mkpath(runtimeDir());
    // The runtime folder is limited to its owner, as XDG runtime folders are expected to be.
    QFile::setPermissions(runtimeDir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The placeholders are filled with encoded paths before writing. Because the script's hold
    // loop checks that the root exists, removing the root ends a holding script.
    if (!write(dataHome() + QStringLiteral("/mime/packages/brontal-test.xml"), MimePackage) ||
        !write(script, QByteArray(Script)
                                   .replace("@LOG@", QFile::encodeName(logPath()))
                                   .replace("@ROOT@", QFile::encodeName(m_root.path()))) ||
        !write(dataHome() + QStringLiteral("/applications/brontal-test-editor.desktop"),
               QByteArray(DesktopEntry).replace("@SCRIPT@", QFile::encodeName(script))) ||
        !write(configHome() + QStringLiteral("/mimeapps.list"), MimeApps))
        return;
    // The script is made executable only after it is written, since the desktop entry runs it
    // directly.
    QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // Nothing of the machine's own desktop may take part.
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome()));
    // These folders are never created, so no system-wide MIME or application data can be found.
    qputenv("XDG_DATA_DIRS", QFile::encodeName(m_root.path() + QStringLiteral("/no-system-data")));
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(m_root.path() + QStringLiteral("/no-system-config")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir()));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cacheHome()));

    // QProcess::execute returns -2 when the tool cannot start and -1 when it crashes, so any
    // nonzero result is kept with its value.
    const int updated = QProcess::execute(QStringLiteral("update-mime-database"), {dataHome() + QStringLiteral("/mime")});
    if (updated != 0) {
        m_error = QStringLiteral("update-mime-database failed (%1)").arg(updated);
        return;
    }
}

FakeDesktopApp::~FakeDesktopApp()
{
    // Releasing here lets a holding script end when the fixture goes.
    release();
}

bool FakeDesktopApp::write(const QString &path, const QByteArray &content)
{
    QDir().mkpath(path.left(path.lastIndexOf(QLatin1Char('/'))));
    QFile file(path);
    // A short write counts as a failure, just like a failed open.
    if (file.open(QIODevice::WriteOnly) && file.write(content) == content.size())
        return true;
    m_error = QStringLiteral("cannot write ") + path;
    return false;
}

QList<QStringList> FakeDesktopApp::launches() const
{
    QFile log(logPath());
    QList<QStringList> result;
    if (!log.open(QIODevice::ReadOnly))
        return result;
    // Each "launch" line starts a new list and the "arg" lines that follow join it; "arg" lines
    // before any launch are dropped, and the count after "launch" is not read. For example,
    // "launch 1" then "arg /x/a.brtest" gives [["/x/a.brtest"]].
    for (const QByteArray &line : log.readAll().split('\n')) {
        if (line.startsWith("launch "))
            result.append(QStringList());
        else if (line.startsWith("arg ") && !result.isEmpty())
            result.last() << QString::fromUtf8(line.mid(4));
    }
    return result;
}

void FakeDesktopApp::release()
{
    QFile flag(logPath() + QStringLiteral(".release"));
    // An empty file is enough, because the script only tests whether it exists.
    flag.open(QIODevice::WriteOnly);
}

void FakeDesktopApp::reset()
{
    QFile::remove(logPath());
    // Without the flag, later "hold" documents wait again.
    QFile::remove(logPath() + QStringLiteral(".release"));
}
