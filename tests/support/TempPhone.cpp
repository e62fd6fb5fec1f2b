/*
 * Sets up a simulated phone for tests in a temporary folder. The constructor points
 * KESTRIX_DEVICE_DIR at base/phone and clears the other KESTRIX_* settings, so each test starts
 * from the same environment. write, read and names resolve a relative path against that folder and
 * pass an absolute path through unchanged. The free functions build a byte pattern, library paths
 * beside the test program, and recursive folder snapshots for before/after comparison.
 */
#include "support/TempPhone.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>

namespace {
// These settings are cleared by every constructor, so values set by an earlier test do not carry
// over into the next one.
const char *const OtherSettings[] = {"KESTRIX_JAILBROKEN", "KESTRIX_MODEL", "KESTRIX_CAPACITY", "KESTRIX_RATE"};
}

TempPhone::TempPhone(bool makeFolderNow)
{
    // This can run before the folder exists, since root() only derives a path from the temporary
    // base; encodeName converts it to the local 8-bit file name encoding.
    qputenv("KESTRIX_DEVICE_DIR", QFile::encodeName(root()));
    for (const char *name : OtherSettings)
        qunsetenv(name);
    // With false, the folder stays missing until makeFolder is called.
    if (makeFolderNow)
        makeFolder();
}

TempPhone::~TempPhone() = default;

QString TempPhone::path(const QString &relative) const
{
    return root() + QLatin1Char('/') + relative;
}

bool TempPhone::makeFolder() const
{
    // mkpath also creates missing parents, and it returns true when the folder already exists.
    return QDir().mkpath(root());
}

QString TempPhone::resolve(const QString &p) const
{
    // Absolute paths pass through as they are, so tests can reach files under base() outside the
    // phone's folder.
    return QDir::isAbsolutePath(p) ? p : path(p);
}

bool TempPhone::write(const QString &p, const QByteArray &content) const
{
    QFile file(resolve(p));
    // This fails when the parent folder is missing, since open creates no folders, or when fewer
    // bytes are written than given.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

QByteArray TempPhone::read(const QString &p) const
{
    QFile file(resolve(p));
    // A missing or unreadable file gives an empty array, the same as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList TempPhone::names(const QString &folder) const
{
    return QDir(resolve(folder)).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                           QDir::Name);
}

QByteArray ChunkPattern(qint64 size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        data[i] = char((i * 7 + i / 4093) & 0xFF);
    return data;
}

QString KestrixLibraryPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/libkestrix.so");
}

QString StubLibraryPath(const QString &baseName)
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/stubs/lib") + baseName + QStringLiteral(".so");
}

QMap<QString, QByteArray> FolderSnapshot(const QString &folder)
{
    QMap<QString, QByteArray> out;
    const QDir top(folder);
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString relative = top.relativeFilePath(path);
        if (info.isSymLink()) {
            // A link is recorded by its target and never followed, so content outside the folder
            // never enters the snapshot.
            out.insert(relative, "-> " + QFile::encodeName(info.symLinkTarget()));
        } else if (info.isDir()) {
            // The trailing slash keeps a folder apart from an empty file of the same name.
            out.insert(relative + QLatin1Char('/'), QByteArray());
        } else if (info.isFile()) {
            QFile file(path);
            // Keys are relative to folder, and QMap keeps them sorted, so two snapshots of
            // unchanged trees compare equal.
            out.insert(relative, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>"));
        } else {
            out.insert(relative, "<special>");
        }
    }
    return out;
}
