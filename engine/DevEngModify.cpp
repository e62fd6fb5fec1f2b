// Deleting selections deepest first, creating folders, renaming and moving entries.
#include "engine/UDevEng.h"

#include "device/DevHelpers.h"
#include "device/DeviceLib.h"
#include "device/Platform.h"
#include "engine/JobGuard.h"
#include "engine/TaskManager.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace {

constexpr QChar DeviceSeparator = QLatin1Char('\\');

// The longest entry name the library can hand back in a find record.
constexpr qsizetype MaxNameBytes = KESTRIX_MAX_PATH - 1;

using TWorkBlock = std::array<uint8_t, 20>;

// The components of a device path after its leading '\' (a trailing '\' ignored);
// empty for the device root itself.
QList<QStringView> DeviceComponents(QStringView path)
{
    QStringView body = path.mid(1);
    if (body.endsWith(DeviceSeparator))
        body.chop(1);
    if (body.isEmpty())
        return {};
    return body.split(DeviceSeparator);
}

// A device path below the root whose every component is a real name, so that the
// text names exactly the entry it seems to (no "..", no ".", no empty piece).
bool IsPlainDevicePath(const QString &path)
{
    if (!IsDevicePath(path))
        return false;
    const QList<QStringView> parts = DeviceComponents(path);
    return !parts.isEmpty() && std::all_of(parts.begin(), parts.end(), IsPlainName);
}

QString LastComponent(const QString &path)
{
    const QString body = ExcludeBackslash(path);
    return body.mid(body.lastIndexOf(DeviceSeparator) + 1);
}

bool IsSameOrBelow(const QString &folder, const QString &path)
{
    const QString base = ExcludeBackslash(folder);
    const QString candidate = ExcludeBackslash(path);
    return candidate == base || candidate.startsWith(base + DeviceSeparator);
}

// A rename or move that would lose or bury an entry is refused before the
// library sees it: odd components, an over-long name, a folder into itself.
bool MayRenameOrMove(const QString &src, const QString &target)
{
    return IsPlainDevicePath(src) && IsPlainDevicePath(target)
        && ToAnsi(LastComponent(target)).size() <= MaxNameBytes && !IsSameOrBelow(src, target);
}

// Whether the delete walk may remove this folder: only folders strictly below the
// storage folder, never the storage folder itself or anything above it.
bool IsRemovableFolder(const QString &folder)
{
    if (!IsDevicePath(RootDir))
        return false;
    const QString root = IncludeBackslash(RootDir);
    if (folder.size() <= root.size() || !folder.startsWith(root))
        return false;
    QStringView rest = QStringView(folder).mid(root.size());
    if (rest.endsWith(DeviceSeparator))
        rest.chop(1);
    const QList<QStringView> parts = rest.split(DeviceSeparator);
    return std::all_of(parts.begin(), parts.end(), IsPlainName);
}

QString ParentFolder(const QString &folder)
{
    const QString body = ExcludeBackslash(folder);
    return body.left(body.lastIndexOf(DeviceSeparator) + 1);
}

int32_t RenameOrMove(const QString &src, const QString &target)
{
    TWorkBlock block{};
    return LibRenMovFile(src, target, 1, 1, block.data());
}

} // namespace

bool TDevEng::DeleteDevFileTree(const QString &BasePath, const QStringList &TopDirs, int64_t ExtraSize, bool ToTask)
{
    if (ToTask) {
        Tasks->AddDeleteDevFile(BasePath, TopDirs, ExtraSize);
        return true;
    }
    const bool wasBusy = Busy;
    Busy = true;
    Stop = false;
    QStringList selection = TopDirs; // the scanner drops plain files and marks folders
    RunJob(
        [&] {
            FireJobBeginEnd(true, 0);
            ClearSearchList();
            // A copy: the visit below pumps messages, and a listing may reuse the scanner.
            QStringList list = FFile->SearchForFileList(selection, true);
            AlSize = ExtraSize + FFile->allsize;
            ProcessedSize = 0;
            AlFileCount = int32_t(list.size());
            ReadedFiles = 0;
            DeleteDevFile(BasePath, list);
        },
        [&] {
            FireJobBeginEnd(false, AlSize);
            Busy = wasBusy;
            FireDirChange(BasePath, HasFolderItem(selection));
        });
    return true;
}

bool TDevEng::DeleteDevFile(const QString &Basepath, QStringList &List)
{
    std::vector<std::pair<qsizetype, qsizetype>> byDepth; // depth, index
    byDepth.reserve(size_t(List.size()));
    for (qsizetype i = 0; i < List.size(); ++i)
        byDepth.emplace_back(List.at(i).count(DeviceSeparator), i);
    std::stable_sort(byDepth.begin(), byDepth.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    QStringList sorted;
    sorted.reserve(List.size());
    for (const auto &[depth, index] : byDepth)
        sorted << List.at(index);
    List = std::move(sorted);

    for (qsizetype i = List.size() - 1; i >= 0; --i) {
        if (Stop)
            break;
        DeleteItem(List.at(i), Basepath);
    }
    return true;
}

void TDevEng::DeleteItem(const QString &item, const QString &base)
{
    if (!item.endsWith(DeviceSeparator)) {
        if (!LibDeleteFile(AnsiNarrow(item)))
            return; // what cannot be deleted keeps its folders
        OnFileProcess(ToAnsi(item).constData(), "", 0);
        ++ReadedFiles;
    }
    const QString stopAt = IncludeBackslash(base);
    QString folder = item.left(item.lastIndexOf(DeviceSeparator) + 1);
    while (!folder.isEmpty()) {
        // Without a phone RootDir is a bare media root: nothing may be judged against it.
        if (Stop || !DevConnected || folder == stopAt || !IsRemovableFolder(folder))
            return;
        OnFileProcess(ToAnsi(folder).constData(), "", 0);
        if (!LibRemoveDir(folder))
            return; // still holds entries
        ++ReadedFiles;
        folder = ParentFolder(folder);
    }
}

bool TDevEng::NewDir(const QString &Dir, bool ToTask)
{
    if (ToTask) {
        Tasks->AddNewDirTask(Dir);
        return false;
    }
    const QString path = IncludeBackslash(CurPath) + Dir + DeviceSeparator;
    if (!ForceDirs(path))
        return false;
    FireDirChange(CurPath, true);
    return true;
}

bool TDevEng::ReName(const QString &OldName, const QString &NewName, bool isDir, const QString &Folder)
{
    if (!IsValidFileName(NewName)) {
        ShowMessage(QStringLiteral("Invalide char \\,/,:,*,?,<,>,|"));
        return false;
    }
    const QString folder = Folder.isEmpty() ? CurPath : IncludeBackslash(Folder);
    const QString oldPath = AnsiNarrow(folder + OldName);
    const QString newPath = AnsiNarrow(folder + NewName);
    if (!IsPlainName(NewName) || !MayRenameOrMove(oldPath, newPath))
        return false;
    if (RenameOrMove(oldPath, newPath) != 0)
        return false;
    if (isDir)
        FireDirChange(folder, true);
    return true;
}

bool TDevEng::MoveFile(const QString &src, const QString &targe)
{
    const QString from = AnsiNarrow(src);
    const QString to = AnsiNarrow(targe);
    if (!MayRenameOrMove(from, to))
        return false;
    return RenameOrMove(from, to) == 0;
}

bool MoveNodeInto(const TNodeInfo *entry, const TNodeInfo *target, TDevEng &engine)
{
    if (!entry || !target || !entry->FIND_DATA || !target->FIND_DATA)
        return false;
    const QString name = FindDataName(entry->FIND_DATA);
    const QString src = IncludeBackslash(entry->ParentPath) + name;
    const QString targe = IncludeBackslash(NodeFullPath(target)) + name;
    return engine.MoveFile(src, targe);
}
