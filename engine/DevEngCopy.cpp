// Uploads, downloads, the overwrite loop and the translation of the library's
// transfer progress into a percentage and a size text.
#include "engine/UDevEng.h"

#include "device/DevHelpers.h"
#include "device/DeviceLib.h"
#include "device/Platform.h"
#include "device/Prompts.h"
#include "engine/ExecuteU.h"
#include "engine/JobGuard.h"
#include "engine/TaskManager.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <climits>
#include <limits>

namespace {

constexpr QChar DeviceSeparator = QLatin1Char('\\');
constexpr QChar PcSeparator = QLatin1Char('/');

// Overwrite mode "No": ask for every existing target. Only in this mode may the
// library refuse to replace a target (flag 0); every other mode allows it.
constexpr int32_t AskMode = 7;
constexpr int32_t CancelMode = 2;
constexpr int32_t NoPromptMode = 1;

// The library neither initialises nor reads it back; it only needs the room.
using TWorkBlock = std::array<uint8_t, 20>;

int32_t LibraryOverwriteFlag(int32_t mode)
{
    return mode == AskMode ? 0 : 1;
}

// done * 100 / total, truncated, in exact integer arithmetic so that a finished
// transfer shows 100 (floating point turned some of those into 99).
int32_t ExactPercentage(int64_t done, int64_t total)
{
    if (total <= 0)
        return 0;
    const __int128 percent = static_cast<__int128>(done) * 100 / total;
    if (percent > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (percent < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(percent);
}

// The relative path of a copied entry written with the other side's separator,
// or a null string when it cannot cross without turning into another path: a
// component that is empty, "." or "..", or that holds the target side's
// separator (a PC name with '\', a device name with '/').
QString CrossSideRelative(const QString &rel, bool toDevice)
{
    const QChar from = toDevice ? PcSeparator : DeviceSeparator;
    const QChar to = toDevice ? DeviceSeparator : PcSeparator;
    if (rel.isEmpty() || rel.contains(to))
        return QString();
    QStringView body(rel);
    if (body.endsWith(from))
        body.chop(1); // a folder entry
    for (QStringView part : body.split(from))
        if (!IsPlainName(part))
            return QString();
    QString crossed = rel;
    crossed.replace(from, to);
    return crossed;
}

// Whether target, once "." and ".." are resolved, lies strictly inside folder.
bool LiesInsidePcFolder(const QString &folder, const QString &target)
{
    const QString base = QDir::cleanPath(folder);
    const QString cleaned = QDir::cleanPath(target);
    const QString prefix = base.endsWith(PcSeparator) ? base : base + PcSeparator;
    return cleaned.size() > prefix.size() && cleaned.startsWith(prefix);
}

// The target of one entry of the copy list, or a null string when the entry must
// be skipped: it is of the wrong kind for the direction, or its relative path
// would name something outside the destination folder.
QString CopyTarget(const QString &basePath, const QString &entry, const QString &dest, bool toDevice)
{
    if (IsDevicePath(entry) == toDevice)
        return QString();
    const QString rel = CrossSideRelative(RelativePath(basePath, entry), toDevice);
    if (rel.isNull())
        return QString();
    const QString target = IncludeSeparator(dest) + rel;
    if (!toDevice && !LiesInsidePcFolder(dest, target))
        return QString();
    return target;
}

// Folders are remembered for the whole job, and its failures collected from its start.
class TCopyJobScope {
public:
    explicit TCopyJobScope(TDevEng &eng) : eng(eng), wasRemembering(eng.RememberDirs)
    {
        if (!wasRemembering) {
            ForgetDirs();
            eng.CopyFailures.clear();
        }
        eng.RememberDirs = true;
    }
    TCopyJobScope(const TCopyJobScope &) = delete;
    TCopyJobScope &operator=(const TCopyJobScope &) = delete;
    ~TCopyJobScope()
    {
        eng.RememberDirs = wasRemembering;
        if (!wasRemembering)
            ForgetDirs();
    }

private:
    void ForgetDirs()
    {
        eng.ExistDirs.clear();
        eng.MadeDirs.clear();
    }
    TDevEng &eng;
    bool wasRemembering;
};

// The PC folder a download goes into, made when missing, with every link in its
// path resolved; ends with '/'. Empty when it cannot be made.
QString PreparedPcFolder(const QString &folder)
{
    if (!QDir::isAbsolutePath(folder) || !QDir().mkpath(folder))
        return QString();
    const QString real = QFileInfo(folder).canonicalFilePath();
    return real.isEmpty() ? QString() : IncludeSeparator(real);
}

// A PC target the system can name at all: the path within PATH_MAX and its name within NAME_MAX.
bool FitsOnPc(const QString &target)
{
    const QByteArray path = QFile::encodeName(target);
    const qsizetype name = path.size() - path.lastIndexOf('/') - 1;
    return path.size() < PATH_MAX && name <= NAME_MAX;
}

// Why the library refused a transfer, as far as the phone tells: it has gone, or
// (for an upload) the file is bigger than its free space.
QString LibraryFailureReason(TDevEng &eng, const QString &uploadSource)
{
    if (!LibFileExists(QStringLiteral("\\")))
        return CopyReasonPhoneRemoved;
    if (!uploadSource.isEmpty()) {
        const TDevByteMode info = eng.GetDevInfo();
        if (info.TotalBytes > 0 && QFileInfo(uploadSource).size() > info.FreeBytes)
            return CopyReasonPhoneFull;
    }
    return CopyReasonRefused;
}

bool RecordFailure(TDevEng &eng, const QString &file, const QString &reason)
{
    eng.CopyFailures.push_back({file, reason});
    return false;
}

// What the scan met and did not take counts as not copied.
void RecordLeftOut(TDevEng &eng, const std::vector<TLeftOutEntry> &leftOut)
{
    const std::vector<TCopyFailure> failures = LeftOutFailures(leftOut);
    eng.CopyFailures.insert(eng.CopyFailures.end(), failures.begin(), failures.end());
}

// A transfer the library did not complete. One the user stopped is no failure;
// one cut by the phone leaving is, even when the stop came with the removal.
bool RecordTransferFailure(TDevEng &eng, const QString &shown, const QString &uploadSource)
{
    if (eng.PhoneChangedDuringJob())
        return RecordFailure(eng, shown, CopyReasonPhoneRemoved);
    if (eng.Stop)
        return false;
    return RecordFailure(eng, shown, LibraryFailureReason(eng, uploadSource));
}

// The folders of a list that lie in no other folder of it.
QStringList OutermostFolders(const QStringList &folders)
{
    QStringList outermost;
    for (const QString &folder : folders) {
        const QString inside = IncludeSeparator(folder);
        const bool below = std::any_of(folders.begin(), folders.end(), [&](const QString &other) {
            const QString otherInside = IncludeSeparator(other);
            return inside != otherInside && inside.startsWith(otherInside);
        });
        if (!below && !outermost.contains(inside))
            outermost << inside;
    }
    return outermost;
}

// unread: folders whose content the scan did not read to the end, and why.
QString FailureMessage(const std::vector<TCopyFailure> &failures, const QStringList &unread, const QString &whyUnread)
{
    const size_t count = failures.size();
    QString text = count == 0   ? QStringLiteral("Not everything could be copied:")
                   : count == 1 ? QStringLiteral("1 file could not be copied:")
                                : QStringLiteral("%1 files could not be copied:").arg(count);
    text += NamedFailures(failures);
    const QString lead = count == 0 ? QString() : QStringLiteral("and ");
    for (const QString &folder : unread)
        text += QStringLiteral("\r%1everything not yet read in %2 (%3)").arg(lead, DeviceDisplayPath(folder), whyUnread);
    for (const TCopyFailure &failure : failures) {
        const QString owner = KeptEditOwner(failure.File);
        if (!owner.isEmpty())
            text += QStringLiteral("\rThe edited copy of %1 is kept in: %2").arg(owner, failure.File);
    }
    return text;
}

} // namespace

QString NamedFailures(const std::vector<TCopyFailure> &failures)
{
    constexpr size_t Named = 5;
    const size_t count = failures.size();
    QString text;
    for (size_t i = 0; i < count && i < Named; ++i)
        text += QStringLiteral("\r%1 (%2)").arg(failures[i].File, failures[i].Reason);
    if (count > Named)
        text += QStringLiteral("\rand %1 more").arg(count - Named);
    return text;
}

std::vector<TCopyFailure> LeftOutFailures(const std::vector<TLeftOutEntry> &leftOut)
{
    std::vector<TCopyFailure> failures;
    failures.reserve(leftOut.size());
    for (const TLeftOutEntry &entry : leftOut)
        failures.push_back({DeviceDisplayPath(entry.Path), entry.Reason});
    return failures;
}

void TDevEng::ReportCopyFailures(const QStringList &unread)
{
    // A stop the user asked for leaves folders unread on purpose.
    const QStringList notRead = Stop && !PhoneChangedDuringJob() ? QStringList() : OutermostFolders(unread);
    if (CopyFailures.empty() && notRead.isEmpty())
        return;
    const std::vector<TCopyFailure> failures = std::exchange(CopyFailures, {});
    // An unread folder counts as one: what it held is not known.
    FailedFiles += failures.size() + size_t(notRead.size());
    const QString whyUnread = PhoneChangedDuringJob() ? CopyReasonPhoneRemoved : QStringLiteral("could not be read");
    HoldFailureText(FailureMessage(failures, notRead, whyUnread));
}

void TDevEng::UpLoadFile(const QString &BasePath, const QStringList &Files, int32_t OW, bool ToTask,
                         const QString &DestDir)
{
    if (ToTask) {
        Tasks->AddUpLoadFileTask(BasePath, Files, DestDir);
        return;
    }
    const QString dest = DestDir.isEmpty() ? CurPath : DestDir;
    const bool wasBusy = Busy;
    overwrite = OW;
    Busy = true;
    Stop = false;
    JobConnection = ConnectGeneration;
    ProcessedSize = 0;
    QStringList list;
    RunJob(
        [&] {
            ClearSearchList();
            FireJobBeginEnd(true, 0);
            QStringList selection = Files; // the scanner rewrites its argument
            // A copy: the scanner's own list may be reused by a listing that runs
            // while the transfers pump messages.
            list = FFile->SearchForFileList(selection, true);
            const std::vector<TLeftOutEntry> leftOut = FFile->LeftOut;
            const QStringList unread = FFile->Unread;
            AlSize = FFile->allsize;
            FireJobBeginEnd(true, AlSize);
            // Without a device folder to copy into there is nothing to do.
            if (IsDevicePath(dest))
                CopyFiles(BasePath, list, dest);
            if (!Stop)
                RecordLeftOut(*this, leftOut);
            ReportCopyFailures(unread);
        },
        [&] {
            Busy = wasBusy;
            FireJobBeginEnd(false, 0);
            FireDirChange(dest, HasFolderItem(list));
        });
}

bool TDevEng::DownloadTreeToPc(const QStringList &Files, const QString &LocalDir, const QString &BasePath,
                               int64_t ExtraSize, int32_t OW, bool ToTask)
{
    if (ToTask) {
        Tasks->AddDownloadFileTask(Files, LocalDir, BasePath, ExtraSize);
        return true;
    }
    const bool wasBusy = Busy;
    overwrite = OW;
    Busy = true;
    Stop = false;
    JobConnection = ConnectGeneration;
    RunJob(
        [&] {
            FireJobBeginEnd(true, 0);
            QStringList selection = Files;
            const QStringList list = FFile->SearchForFileList(selection, true);
            const std::vector<TLeftOutEntry> leftOut = FFile->LeftOut;
            const QStringList unread = FFile->Unread;
            AlSize = FFile->allsize + ExtraSize;
            FireJobBeginEnd(true, AlSize);
            ProcessedSize = 0;
            AlFileCount = int32_t(list.size());
            ReadedFiles = 0;
            DownloadFilesToPc(BasePath, list, LocalDir);
            if (!Stop)
                RecordLeftOut(*this, leftOut);
            ReportCopyFailures(unread);
        },
        [&] {
            FireJobBeginEnd(false, AlSize);
            Busy = wasBusy;
        });
    return true;
}

bool TDevEng::DownloadFilesToPc(const QString &Basepath, const QStringList &List, const QString &Local)
{
    CopyFiles(Basepath, List, Local);
    return true;
}

void TDevEng::CopyFiles(const QString &BasePath, const QStringList &List, const QString &Dest)
{
    const bool toDevice = IsDevicePath(Dest);
    // A relative or empty PC folder would put the copies wherever the program happens to run.
    if (!toDevice && !QDir::isAbsolutePath(Dest))
        return;
    const TCopyJobScope job(*this);
    const QString savedBase = PcBaseDir;
    const auto restoreBase = qScopeGuard([&] { PcBaseDir = savedBase; });
    if (!toDevice)
        PcBaseDir = PreparedPcFolder(Dest);
    const QString dest = toDevice ? Dest : PcBaseDir;
    const QString openedCopies = toDevice ? GetTempWorkDir() : QString();
    for (qsizetype i = 0; i < List.size(); ++i) {
        if (overwrite == CancelMode)
            break;
        if (JobMustEnd()) {
            if (PhoneChangedDuringJob())
                RecordNeverReached(List.mid(i), toDevice);
            break;
        }
        const QString &entry = List.at(i);
        const QString shown = toDevice ? entry : DeviceDisplayPath(entry);
        // Without the chosen folder every file fails; a folder entry is no file.
        if (dest.isEmpty()) {
            if (!IsFolderPath(entry))
                RecordFailure(*this, shown, CopyReasonNoPcFolder);
            continue;
        }
        const QString target = CopyTarget(BasePath, entry, dest, toDevice);
        if (target.isNull())
            continue;
        QString reason;
        const bool folderReady = EnsureTargetFolder(target, reason);
        // A folder that cannot be made is named through the files that were to go into it.
        if (IsFolderPath(target))
            continue;
        if (!folderReady) {
            RecordFailure(*this, shown, reason);
            continue;
        }
        // A folder this job made holds only what the job put there.
        if (!MadeDirs.contains(FolderPart(target)) && !ConfirmOverwrite(target, overwrite)) {
            Cancelled = Cancelled || overwrite == CancelMode;
            continue;
        }
        const bool copied = toDevice ? PutFileToIphone(entry, target, overwrite)
                                     : GetFileFromIphone(entry, target, overwrite);
        if (copied && toDevice && entry.startsWith(openedCopies))
            NoteEditDelivered(entry);
    }
}

void TDevEng::RecordNeverReached(const QStringList &entries, bool toDevice)
{
    for (const QString &entry : entries)
        if (!IsFolderPath(entry) && IsDevicePath(entry) != toDevice)
            RecordFailure(*this, toDevice ? entry : DeviceDisplayPath(entry), CopyReasonPhoneRemoved);
}

bool TDevEng::PutFileToIphone(const QString &Src, const QString &Des, int32_t overwriteMode)
{
    const int32_t flag = LibraryOverwriteFlag(overwriteMode);
    // An overwrite prompt may have let the phone go.
    if (PhoneChangedDuringJob())
        return RecordFailure(*this, Src, CopyReasonPhoneRemoved);
    QString reason;
    if (!EnsureTargetFolder(Des, reason))
        return RecordFailure(*this, Src, reason);
    // The library would open whatever the path now is: a FIFO or a device never ends.
    const QString notAFile = WhyNoPlainFile(Src);
    if (!notAFile.isEmpty())
        return RecordFailure(*this, Src, notAFile);
    if (LibPutFile(Src, Des, flag) == 0)
        return true;
    return RecordTransferFailure(*this, Src, Src);
}

bool TDevEng::GetFileFromIphone(const QString &Src, const QString &Des, int32_t overwriteMode)
{
    const int32_t flag = LibraryOverwriteFlag(overwriteMode);
    const QString shown = DeviceDisplayPath(Src);
    if (PhoneChangedDuringJob())
        return RecordFailure(*this, shown, CopyReasonPhoneRemoved);
    // Without a chosen folder (a single file to a given place) the target's own folder is the chosen one.
    const QString savedBase = PcBaseDir;
    const auto restoreBase = qScopeGuard([&] { PcBaseDir = savedBase; });
    QString target = Des;
    if (PcBaseDir.isEmpty()) {
        PcBaseDir = PreparedPcFolder(FolderPart(Des));
        target = PcBaseDir + Des.mid(FolderPart(Des).size());
    }
    if (PcBaseDir.isEmpty())
        return RecordFailure(*this, shown, CopyReasonNoPcFolder);
    if (!FitsOnPc(target))
        return RecordFailure(*this, shown, CopyReasonPathTooLong);
    QString reason;
    if (!EnsureTargetFolder(target, reason))
        return RecordFailure(*this, shown, reason);
    TWorkBlock block{};
    if (LibGetFile(Src, target, flag, block.data()) == 0)
        return true;
    return RecordTransferFailure(*this, shown, QString());
}

int32_t TDevEng::OnFileProcess(const char *removefile, const char *, int32_t readsize)
{
    ProcessMessages();
    if (OnProcess) {
        ProcessedSize += readsize;
        const QString name = FromAnsi(removefile);
        if (readsize != 0) {
            const QString sizeInfo = FormatSize(ProcessedSize) + DeviceSeparator + FormatSize(AlSize);
            OnProcess(name, ExactPercentage(ProcessedSize, AlSize), sizeInfo);
        } else {
            // A report of 0 bytes counts entries (the delete job reports this way).
            OnProcess(name, ExactPercentage(ReadedFiles, AlFileCount), QString());
        }
    }
    // Read after the handler: it may have asked to stop.
    return JobMustEnd() ? 1 : 0;
}

void TDevEng::DownloadTrackToPc(const QStringList &Files, const QStringList &LocalDir, int64_t ExtraSize,
                                bool ToTask)
{
    if (ToTask) {
        Tasks->AddDownloadTrackToPc(Files, LocalDir, ExtraSize);
        return;
    }
    const bool wasBusy = Busy;
    overwrite = NoPromptMode;
    Busy = true;
    Stop = false;
    JobConnection = ConnectGeneration;
    RunJob(
        [&] {
            AlSize = ExtraSize;
            FireJobBeginEnd(true, AlSize);
            ProcessedSize = 0;
            AlFileCount = int32_t(Files.size());
            ReadedFiles = 0;
            const TCopyJobScope job(*this);
            const qsizetype count = std::min(Files.size(), LocalDir.size());
            for (qsizetype i = 0; i < count; ++i) {
                GetFileFromIphone(Files.at(i), LocalDir.at(i), overwrite);
                if (PhoneChangedDuringJob())
                    RecordNeverReached(Files.mid(i + 1), false);
                if (JobMustEnd())
                    break;
            }
            ReportCopyFailures();
        },
        [&] {
            FireJobBeginEnd(false, AlSize);
            Busy = wasBusy;
        });
}

void TDevEng::DownloadiTunesDB(const QString &SaveTo)
{
    if (!IsDevicePath(iTunesDir))
        return;
    const QString compressed = iTunesDir + QStringLiteral("iTunesCDB");
    const QString source = LibFileExists(compressed) ? compressed : iTunesDir + QStringLiteral("iTunesDB");
    CopyFailures.clear();
    GetFileFromIphone(source, SaveTo, NoPromptMode);
    ReportCopyFailures();
}

void TDevEng::UpLoad(const QString &BasePath, const QStringList &Files)
{
    if (Files.isEmpty())
        return;
    const uint64_t connection = ConnectGeneration;
    const bool wasBusy = Busy;
    Busy = true;
    Stop = false;
    QStringList list;
    RunJob(
        [&] {
            FireJobBeginEnd(true, 0);
            QStringList selection = Files;
            list = FFile->SearchForFileList(selection, true);
            AlSize = FFile->allsize;
        },
        [&] {
            Busy = wasBusy;
            FireJobBeginEnd(false, AlSize);
            FireDirChange(CurPath, HasFolderItem(list));
        });
    // The picked paths, not their expansion: the upload expands its selection
    // itself, and expanding the expanded list again would copy every file of a
    // picked folder twice, the second time behind an overwrite prompt.
    // Picked for the phone that was there when the measuring began: a change of
    // phone meanwhile drops it like every other task of that phone.
    if (connection == ConnectGeneration) {
        UpLoadFile(BasePath, Files, AskMode, true);
        return;
    }
    TTask upload;
    upload.PPara = TUploadParam{BasePath, Files, QString()};
    NotDone << DescribeTask(upload);
    ReportNotDone();
}
