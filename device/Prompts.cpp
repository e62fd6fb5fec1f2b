/*
 * Holds the user prompts, the existence test for copy targets and the removal of a PC folder tree,
 * plus two replaceable function slots (home page, folder picker) kept in function-local statics.
 * Each setter swaps its slot and hands back the previous function, and the callers run whatever is
 * installed. Deletion splits the path into a parent and a last name, opens the parent, and lets
 * deleteTreeAt recurse through descriptors relative to it.
 */
#include "device/Prompts.h"

#include "device/DevHelpers.h"
#include "device/DeviceLib.h"
#include "device/DevTypes.h"
#include "device/FdGuard.h"
#include "device/Platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

THomePageFunc &homePageFunc()
{
    static THomePageFunc func;
    return func;
}

TSelectFolderFunc &selectFolderFunc()
{
    static TSelectFolderFunc func;
    return func;
}

TMessageRequest confirmation(const QString &text, int buttons)
{
    // Yes is the request's default result, which an installed message box function may use as its
    // preselected answer.
    return TMessageRequest{TMsgDlgType::mtConfirmation, QStringLiteral("Confirm"), text, buttons, mrYes};
}

struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};
using TDirHandle = std::unique_ptr<DIR, DirCloser>;


bool isFolderEntry(int parentFd, const dirent *entry)
{
    // Some file systems report DT_UNKNOWN; fstatat then looks without following links, so a link
    // to a folder counts as a plain entry and is unlinked.
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type == DT_DIR;
    struct stat st;
    return fstatat(parentFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Empties and removes the folder `name` inside parentFd. Everything goes
// through descriptors opened with O_NOFOLLOW, so a link (also one swapped in
// while we work) is removed as an entry and never entered.
void deleteTreeAt(int parentFd, const char *name)
{
    TFdGuard folderFd(openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folderFd.get() < 0)
        return;
    const int fd = folderFd.get();
    TDirHandle dir(fdopendir(fd));
    if (!dir)
        return;
    // Only released once fdopendir succeeded: from here closedir closes fd, and the guard closing
    // it too would close it twice.
    folderFd.release(); // now owned by dir
    while (const dirent *entry = readdir(dir.get())) {
        const char *child = entry->d_name;
        if (std::strcmp(child, ".") == 0 || std::strcmp(child, "..") == 0)
            continue;
        if (isFolderEntry(fd, entry))
            deleteTreeAt(fd, child);
        else
            unlinkat(fd, child, 0);
    }
    // The directory stream is closed first; if anything could not be removed, the final rmdir
    // fails and the folder stays.
    dir.reset();
    unlinkat(parentFd, name, AT_REMOVEDIR);
}

} // namespace

bool ConfirmDelete(const QString &text)
{
    return MessageDlg(confirmation(QStringLiteral("Delete file ?\r") + text, mbYes | mbNo)) == mrYes;
}

bool ConfirmOverwrite(const QString &target, int32_t &mode)
{
    if (mode == mrAll)
        return true;
    if (!PathExists(target))
        return true;
    // mode keeps the answer, so All (8) lets every later call return true at once, while Cancel
    // (2) and No (7) return false.
    mode = MessageDlg(confirmation(QStringLiteral("Overwrite File:") + target, mbYes | mbNo | mbCancel | mbAll));
    return mode != mrNo && mode != mrCancel;
}

bool PathExists(const QString &path)
{
    if (path.isEmpty() || IsFolderPath(path))
        return false;
    if (IsDevicePath(path))
        return LibFileExists(path);
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void OpenHomePage()
{
    if (const THomePageFunc &func = homePageFunc())
        func();
}

THomePageFunc SetHomePageFunc(THomePageFunc func)
{
    return std::exchange(homePageFunc(), std::move(func));
}

bool SelectFolder(const QString &caption, const QString &root, QString &directory)
{
    const QFileInfo start(directory);
    // The cleared value is what directory keeps on cancel or when no picker is installed.
    if (directory.isEmpty() || IsDevicePath(directory) || !start.isAbsolute() || !start.isDir())
        directory.clear();
    const TSelectFolderFunc &func = selectFolderFunc();
    if (!func)
        return false;
    QString chosen = directory;
    if (!func(caption, root, chosen))
        return false;
    directory = chosen;
    return true;
}

TSelectFolderFunc SetSelectFolderFunc(TSelectFolderFunc func)
{
    return std::exchange(selectFolderFunc(), std::move(func));
}

bool DeleteFolderTree(const QString &path)
{
    QString folder = path;
    // Trailing slashes go, but one character is kept: "/a/b//" becomes "/a/b", "///" becomes "/".
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    if (folder.isEmpty() || folder == QLatin1String("/"))
        return true;
    const qsizetype cut = folder.lastIndexOf(QLatin1Char('/'));
    // "/a/b" cuts at 2 giving parent "/a" and name "b"; "/x" gives parent "/"; "x" gives parent
    // ".".
    const QString parent = cut < 0 ? QStringLiteral(".") : (cut == 0 ? QStringLiteral("/") : folder.left(cut));
    const QString name = folder.mid(cut + 1);
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return true;
    // Links in the parent's own path are followed; only the last name is opened with O_NOFOLLOW,
    // which fails on a link and leaves it untouched.
    const TFdGuard parentFd(open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parentFd.get() >= 0)
        deleteTreeAt(parentFd.get(), QFile::encodeName(name).constData());
    return true;
}
