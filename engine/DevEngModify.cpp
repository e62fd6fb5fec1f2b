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
    JobConnection = ConnectGeneration;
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
            DeleteFailures.clear();
            // What the scan could not take stays on the phone.
            if (!Stop)
                DeleteFailures = LeftOutFailures(FFile->LeftOut);
            DeleteDevFile(BasePath, list);
            ReportDeleteFailures();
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
    // The scanner lists a selected folder twice; removing it twice would report a failure.
    List.removeDuplicates();
    // Deepest first; a folder counts without its trailing backslash, so that it
    // comes after everything inside it.
    std::vector<std::pair<qsizetype, qsizetype>> byDepth; // depth, index
    byDepth.reserve(size_t(List.size()));
    for (qsizetype i = 0; i < List.size(); ++i)
        byDepth.emplace_back(ExcludeBackslash(List.at(i)).count(DeviceSeparator), i);
    std::stable_sort(byDepth.begin(), byDepth.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    QStringList sorted;
    sorted.reserve(List.size());
    for (const auto &[depth, index] : byDepth)
        sorted << List.at(index);
    List = std::move(sorted);

    for (qsizetype i = List.size() - 1; i >= 0; --i) {
        if (JobMustEnd())
            break;
        DeleteItem(List.at(i), Basepath);
    }
    return true;
}

// Only the entries of the delete list go: a selected entry or one inside a selected
// folder. A folder that a deletion leaves empty stays unless it is one of them.
void TDevEng::DeleteItem(const QString &item, const QString &)
{
    if (!item.endsWith(DeviceSeparator)) {
        if (!LibDeleteFile(AnsiNarrow(item))) {
            RecordDeleteFailure(item);
            return;
        }
        OnFileProcess(ToAnsi(item).constData(), "", 0);
        ++ReadedFiles;
        return;
    }
    // Without a phone RootDir is a bare media root: nothing may be judged against it.
    if (!DevConnected) {
        DeleteFailures.push_back({DeviceDisplayPath(item), CopyReasonPhoneRemoved});
        return;
    }
    if (!IsRemovableFolder(item))
        return;
    OnFileProcess(ToAnsi(item).constData(), "", 0);
    if (!LibRemoveDir(item)) {
        RecordDeleteFailure(item);
        return;
    }
    ++ReadedFiles;
}

void TDevEng::ReportDeleteFailures()
{
    if (DeleteFailures.empty())
        return;
    const std::vector<TCopyFailure> failures = std::exchange(DeleteFailures, {});
    const QString header = failures.size() == 1 ? QStringLiteral("1 entry could not be deleted:")
                                                : QStringLiteral("%1 entries could not be deleted:").arg(failures.size());
    HoldFailureText(header + NamedFailures(failures));
}

void TDevEng::RecordDeleteFailure(const QString &item)
{
    const bool folder = item.endsWith(DeviceSeparator);
    // Once the library has reported another phone, what it answers is about that one.
    if (PhoneChangedDuringJob() || !LibFileExists(QStringLiteral("\\"))) {
        DeleteFailures.push_back({DeviceDisplayPath(item), CopyReasonPhoneRemoved});
        return;
    }
    const QString bare = folder ? item.chopped(1) : item;
    if (!LibFileExists(folder ? bare : AnsiNarrow(bare)))
        return; // gone anyway, as the user wanted
    if (!folder) {
        DeleteFailures.push_back({DeviceDisplayPath(item), CopyReasonRefused});
        return;
    }
    TDevFind find;
    bool listed = false;
    for (int32_t r = find.First(item); r == 0 && !listed; r = find.Next())
        listed = find.Data().Name != QLatin1String(".") && find.Data().Name != QLatin1String("..");
    DeleteFailures.push_back({DeviceDisplayPath(item), listed ? QStringLiteral("it still holds entries")
                                                              : QStringLiteral("it holds an entry that is not listed")});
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
    FollowRenameInResults(folder, OldName, NewName);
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
