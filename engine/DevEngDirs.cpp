// Folder chains on the device and on the PC.
#include "engine/UDevEng.h"

#include "device/DevHelpers.h"
#include "device/DeviceLib.h"

#include <QDir>
#include <QFileInfo>

namespace {
// Everything up to and including the last separator of the path's kind.
QString FolderPart(const QString &path)
{
    return path.left(path.lastIndexOf(SeparatorOf(path)) + 1);
}

// Every prefix of the folder chain: device prefixes without a trailing
// backslash (\a, \a\b), PC prefixes with one (/, /a/, /a/b/).
QStringList FolderPrefixes(const QString &folder)
{
    const bool device = IsDevicePath(folder);
    const QString sep = SeparatorOf(folder);
    QStringList prefixes;
    QString acc;
    if (!device && folder.startsWith(sep)) {
        acc = sep;
        prefixes << acc;
    }
    for (const QString &piece : SplitByDelimiter(folder, sep)) {
        if (piece.isEmpty())
            continue;
        acc = device ? acc + sep + piece : acc + piece + sep;
        prefixes << acc;
    }
    return prefixes;
}
} // namespace

bool TDevEng::ForceDirs(const QString &Path)
{
    bool result = false;
    ExistDirs.clear();
    for (const QString &prefix : FolderPrefixes(FolderPart(Path))) {
        if (IsExistDir(prefix))
            continue;
        if (IsDevicePath(prefix)) {
            result = LibMakeDir(prefix);
            if (result)
                ExistDirs << prefix;
        } else if (!QFileInfo(prefix).isDir()) {
            result = QDir().mkdir(prefix);
            if (result)
                ExistDirs << prefix;
        }
    }
    ExistDirs.clear();
    return result;
}

bool TDevEng::IsExistDir(const QString &Path) const
{
    for (const QString &dir : ExistDirs) {
        if (dir.contains(Path))
            return true;
    }
    return false;
}
