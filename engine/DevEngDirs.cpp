// Folder chains on the device and on the PC.
#include "engine/UDevEng.h"

#include "device/DevHelpers.h"
#include "device/DeviceLib.h"
#include "device/FdGuard.h"
#include "device/Platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr QChar DeviceSeparator = QLatin1Char('\\');
constexpr QChar PcSeparator = QLatin1Char('/');

// The folder that holds a folder path (both end with the separator of their kind).
QString ParentFolderOf(const QString &folder)
{
    const QChar sep = SeparatorOf(folder);
    // The search for the separator starts one character before the end, so the folder's own
    // trailing separator is skipped. For "/a/b/", the search starts at index 3 and finds '/' at
    // index 2, giving "/a/".
    return folder.left(folder.lastIndexOf(sep, folder.size() - 2) + 1);
}

// Every prefix of the folder chain: device prefixes without a trailing
// backslash (\a, \a\b), PC prefixes with one (/, /a/, /a/b/).
QStringList FolderPrefixes(const QString &folder)
{
    const bool device = IsDevicePath(folder);
    const QString sep = SeparatorOf(folder);
    QStringList prefixes;
    QString acc;
    // An absolute PC path gets the root "/" as its first prefix. A device chain has no entry for
    // the bare root.
    if (!device && folder.startsWith(sep)) {
        acc = sep;
        prefixes << acc;
    }
    for (const QString &piece : SplitByDelimiter(folder, sep)) {
        if (piece.isEmpty())
            continue;
        // For "\a\b" this yields "\a" and then "\a\b". For "/a/b/" it yields "/a/" and then
        // "/a/b/", after the "/" added above.
        acc = device ? acc + sep + piece : acc + piece + sep;
        prefixes << acc;
    }
    return prefixes;
}


// Turns errno from the PC folder walk into a reason shown to the user. ELOOP comes from O_NOFOLLOW
// meeting a link, and ENOTDIR from a path component that is not a folder.
QString ReasonOfErrno(int error)
{
    switch (error) {
    case ENAMETOOLONG:
        return CopyReasonPathTooLong;
    case ELOOP:
    case ENOTDIR:
        return CopyReasonLinkInPath;
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("PC disk full");
    default:
        return CopyReasonRefused;
    }
}
} // namespace

const QString CopyReasonPhoneFull = QStringLiteral("phone full");
const QString CopyReasonPhoneRemoved = QStringLiteral("phone removed");
const QString CopyReasonRefused = QStringLiteral("refused");
const QString CopyReasonLinkInPath = QStringLiteral("a link in its PC path");
const QString CopyReasonPathTooLong = QStringLiteral("path too long for the PC");
const QString CopyReasonNoPcFolder = QStringLiteral("the PC folder could not be made");

bool TDevEng::ForceDirs(const QString &Path)
{
    // Holds the outcome of the last prefix that was actually made. Prefixes already known, or
    // already present on the PC, leave it unchanged.
    bool result = false;
    for (const QString &prefix : FolderPrefixes(FolderPart(Path))) {
        if (IsExistDir(prefix))
            continue;
        ++FolderChecks;
        if (IsDevicePath(prefix)) {
            result = LibMakeDir(prefix);
            if (result)
                ExistDirs << prefix;
        } else if (!QFileInfo(prefix).isDir()) {
            result = QDir().mkdir(prefix);
            if (result)
                ExistDirs << prefix;
        }
        ProcessMessages();
    }
    // Without RememberDirs, the known-folder cache lasts only for this call.
    if (!RememberDirs)
        ExistDirs.clear();
    return result;
}

bool TDevEng::IsExistDir(const QString &Path) const
{
    return ExistDirs.contains(Path);
}

bool TDevEng::EnsureTargetFolder(const QString &target, QString &reason)
{
    const QString folder = FolderPart(target);
    if (IsDevicePath(folder))
        return EnsureDeviceFolder(folder, reason);
    // A PC target is accepted only if its text starts with PcBaseDir. With no base folder set,
    // every PC target is refused.
    if (PcBaseDir.isEmpty() || !folder.startsWith(PcBaseDir)) {
        reason = CopyReasonRefused;
        return false;
    }
    return EnsurePcFolder(folder, reason);
}

// The unknown folders between the deepest known one (or the chain's top) and folder, top first.
static QStringList UnknownFolders(const QString &folder, const QString &top, const TDevEng &eng)
{
    QStringList missing;
    // Walks upward until it reaches a known folder or the top, prepending each step so the result
    // runs top first. With top "/base/" and folder "/base/x/y/", and nothing known, the result is
    // "/base/x/" then "/base/x/y/".
    for (QString at = folder; at.size() > top.size() && !eng.IsExistDir(at); at = ParentFolderOf(at))
        missing.prepend(at);
    return missing;
}

bool TDevEng::EnsureDeviceFolder(const QString &folder, QString &reason)
{
    for (const QString &dir : UnknownFolders(folder, QString(DeviceSeparator), *this)) {
        ++FolderChecks;
        // The library is given the folder without its trailing backslash. A failed make still
        // counts as success if the entry already exists.
        const QString bare = dir.chopped(1);
        if (LibMakeDir(bare)) {
            MadeDirs << dir;
        } else if (!LibFileExists(bare)) {
            reason = CopyReasonRefused;
            return false;
        }
        ExistDirs << dir;
        ProcessMessages();
    }
    return true;
}

// Below the chosen folder every folder is made and entered without following a
// link: a link there could lead the copy anywhere on the PC.
bool TDevEng::EnsurePcFolder(const QString &folder, QString &reason)
{
    // The whole path is checked in encoded bytes before any folder is made, so no partial chain is
    // left behind for an over-long path.
    if (QFile::encodeName(folder).size() >= PATH_MAX) {
        reason = CopyReasonPathTooLong;
        return false;
    }
    for (const QString &dir : UnknownFolders(folder, PcBaseDir, *this)) {
        ++FolderChecks;
        const QString parent = ParentFolderOf(dir);
        // Only the chosen base folder may be reached through a link. Every parent below it is
        // opened with O_NOFOLLOW, so a link there makes open fail.
        const int noFollow = parent == PcBaseDir ? 0 : O_NOFOLLOW;
        const TFdGuard parentFd(
            open(QFile::encodeName(parent).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC | noFollow));
        // The new folder's own name, relative to the parent's descriptor. For parent "/base/x/"
        // and dir "/base/x/y/", this is "y".
        const QByteArray name = QFile::encodeName(dir.mid(parent.size()).chopped(1));
        struct stat st {};
        if (parentFd.get() < 0) {
            reason = ReasonOfErrno(errno);
            return false;
        }
        if (mkdirat(parentFd.get(), name.constData(), 0777) == 0) {
            MadeDirs << dir;
        } else if (errno != EEXIST) {
            reason = ReasonOfErrno(errno);
            return false;
        } else if (fstatat(parentFd.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
            reason = S_ISLNK(st.st_mode) ? CopyReasonLinkInPath : CopyReasonRefused;
            return false;
        }
        // Recorded as known, so later calls to UnknownFolders stop here instead of checking it
        // again.
        ExistDirs << dir;
        ProcessMessages();
    }
    return true;
}
