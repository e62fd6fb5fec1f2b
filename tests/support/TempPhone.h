// A simulated phone on a temporary folder for tests of the real libkestrix.so.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

// Makes a temporary base folder; the phone's folder is base/phone (made only when
// asked, so that tests can make it appear later). Sets KESTRIX_DEVICE_DIR and
// clears the other KESTRIX_* settings; set them with qputenv before Init.
class TempPhone {
public:
    explicit TempPhone(bool makeFolder = true);
    ~TempPhone();
    TempPhone(const TempPhone &) = delete;
    TempPhone &operator=(const TempPhone &) = delete;

    bool isValid() const { return base_.isValid(); }
    QString base() const { return base_.path(); }       // holds the phone and anything "outside" it
    QString root() const { return base_.filePath(QStringLiteral("phone")); }
    QString path(const QString &relative) const;        // a path inside the phone's folder

    bool makeFolder() const;
    // Writes a file (relative to the phone's folder, or absolute); folders must exist.
    bool write(const QString &pathInPhoneOrAbsolute, const QByteArray &content) const;
    QByteArray read(const QString &pathInPhoneOrAbsolute) const;
    // Names in a folder (relative to the phone's folder, or absolute), "." and ".." left out, sorted.
    QStringList names(const QString &folder) const;

private:
    QString resolve(const QString &p) const;
    QTemporaryDir base_;
};

// Everything below a folder, by relative path: a file's content, "" for a folder
// (its path ends with "/"), "-> target" for a link (never followed), "<special>"
// for anything else. Two snapshots compare equal when nothing changed.
QMap<QString, QByteArray> FolderSnapshot(const QString &folder);

// Distinct bytes at every offset, so that a misplaced chunk shows.
QByteArray ChunkPattern(qint64 size);

// The library files next to the test program.
QString KestrixLibraryPath();
QString StubLibraryPath(const QString &baseName); // BUILD/bin/stubs/lib<baseName>.so
