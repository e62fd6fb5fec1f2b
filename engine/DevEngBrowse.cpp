// Arrival and removal of a phone, the storage folder, listing and navigation.
#include "engine/UDevEng.h"

#include "device/DevInfo.h"
#include "device/DeviceLib.h"
#include "device/Platform.h"
#include "engine/ExecuteU.h"
#include "engine/JobGuard.h"
#include "engine/TaskManager.h"

#include <QScopeGuard>

#include <algorithm>
#include <limits>

namespace {
const QString JailbrokenMediaRoot = QStringLiteral("\\private\\var\\mobile\\Media\\");
const QString PlainMediaRoot = QStringLiteral("\\");

void SetPathRoots(bool jailbroken)
{
    RootDir = jailbroken ? JailbrokenMediaRoot : PlainMediaRoot;
    MediaDir = RootDir;
    iTunesDir = jailbroken ? QStringLiteral("\\private\\var\\mobile\\Media\\iTunes_Control\\iTunes\\")
                           : QStringLiteral("\\iTunes_Control\\iTunes\\");
}

// The listing's progress estimate: a folder's st_size counts 34 bytes per entry.
int32_t EntryEstimate(int64_t folderSize)
{
    const int64_t estimate = folderSize / 34 - 1;
    return int32_t(std::clamp<int64_t>(estimate, std::numeric_limits<int32_t>::min(),
                                       std::numeric_limits<int32_t>::max()));
}

// The id of the phone the library serves now; empty when it cannot be told (a
// figure of the information list that does not convert ends its reading).
QString PhoneIdOf(TDevEng &engine)
{
    try {
        return engine.GetDevInfo().DeviceId;
    } catch (const EConvertError &) {
        return QString();
    }
}

QString BareName(const QString &listedPath)
{
    const QString path = ExcludeBackslash(SlashToBackslash(listedPath));
    return path.mid(path.lastIndexOf(QLatin1Char('\\')) + 1);
}
} // namespace

void TDevEng::OnConnect(bool connected)
{
    ++ConnectGeneration;
    DropWorkOfPreviousPhone();
    // Results of the phone that was there would be shown and acted on as the next one's.
    ClearSearchList();
    ProcessMessages();
    DevConnected = connected;
    PhoneId = connected ? PhoneIdOf(*this) : QString();
    // Another phone, or none: what a running job knew of the device's folders no longer holds.
    ExistDirs.clear();
    MadeDirs.clear();
    SetPathRoots(LibJailbroken());
    if (connected) {
        const bool isNew = FindRootDir(RootDir).isEmpty();
        HexRootDir = QLatin1String(StorageFolderName);
        RootDir = RootDir + HexRootDir + QLatin1Char('\\');
        ForceDirs(RootDir);
        if (isNew)
            UploadReadme();
        CurPath = RootDir;
    } else {
        CurPath.clear();
    }
    if (OnConnected)
        OnConnected(connected);
    GotoAdress(RootDir, true);
    ReportNotDone();
    if (connected)
        OfferKeptEdits(*this);
    ProcessMessages();
    // The window shows nothing of the phone until the storage folder is listed: that
    // visit does not wait for the timer's next tick. Asked for last, so that it runs
    // after the arrival has been handled, not inside it.
    if (connected)
        Tasks->TickSoon();
}

void TDevEng::DropWorkOfPreviousPhone()
{
    // A task that was running at an earlier change has been noted then.
    const TTask *running = Tasks->CurTask();
    if (running && !running->Compeleted && running->Connection + 1 == ConnectGeneration)
        NoteCutTask(*running);
    NotDone += Tasks->DropTasksNotOf(ConnectGeneration);
    if (Busy)
        StopProcess();
}

void TDevEng::NoteCutTask(const TTask &task)
{
    const QString what = DescribeTask(task);
    if (!what.isEmpty())
        NotDone << what + QStringLiteral(" (ended before it was done)");
}

QString TDevEng::FindRootDir(const QString &Root)
{
    // A scanner of its own: an arrival handled in the middle of a job must not
    // disturb the job's scanner or its result.
    TFindFile finder;
    finder.InSubFolders = false;
    finder.SetPath(Root);
    finder.FileMask.clear();
    const QString wanted = QLatin1String(StorageFolderName);
    for (const QString &listed : finder.SearchForFiles(false)) {
        if (BareName(listed) == wanted)
            return wanted;
    }
    return QString();
}

int32_t TDevEng::GotoAdress(const QString &Path, bool ToTask)
{
    if (ToTask) {
        TaskManage->AddGotoAddressTask(Path);
        return 0;
    }
    if (Busy)
        return 0;
    const QString p = ExcludeBackslash(Path) + QLatin1Char('\\');
    if (p == PlainMediaRoot || p == JailbrokenMediaRoot || !DevConnected)
        return 0;
    const uint64_t connection = ConnectGeneration;
    ListDir(Path);
    // A phone that left or arrived while the listing pumped events has set the
    // current folder already; the listed folder must not undo that.
    if (ConnectGeneration != connection)
        return 0;
    CurPath = IncludeBackslash(Path);
    if (OnDirChange1)
        OnDirChange1(Path, false);
    return 0;
}

void TDevEng::ListDir(const QString &Path)
{
    TDevByteMode info;
    ParseDevInfo(*GetFileInfoEx(Path), info);
    ListingRuns = true;
    const auto listed = qScopeGuard([this] {
        ListingRuns = false;
        EndBeforeListing = TJobEnd::Completed;
        FailedFiles = 0;
    });
    RunJob(
        [&] {
            // Cleared as every job clears it: at the end it tells whether the listing was stopped.
            Stop = false;
            FireJobBeginEnd(true, EntryEstimate(info.FSize));
            ResultsOnShow = false;
            FireSearchFile(QString(), TSearchData());
            Busy = true;
            FFile->InSubFolders = false;
            FFile->SetPath(Path);
            FFile->FileMask.clear();
            // The listing's handlers take every entry as it comes; a list of a
            // million paths that nobody reads would cost an allocation per entry.
            FFile->KeepList = false;
            const auto keepListAgain = qScopeGuard([this] { FFile->KeepList = true; });
            FFile->SearchForFiles(false);
        },
        [&] {
            Busy = false;
            FireSearchFile(QStringLiteral("-"), TSearchData());
            if (OnGetFileForTree) {
                // The end marker names the listed folder, so that the tree can bring its node in line.
                TSearchData listed;
                listed.Path = IncludeBackslash(Path);
                OnGetFileForTree(QString(), listed);
            }
            FireJobBeginEnd(false, 0);
        });
}

void TDevEng::OnFindFile(const QString &ParentPath, TSearchData Fdata)
{
    if (!Fdata.iData)
        return;
    try {
        if (OnScanFile)
            OnScanFile(Fdata.Name, 0);
        FireSearchFile(ParentPath, Fdata);
        if (OnGetFileForTree)
            OnGetFileForTree(ParentPath, Fdata);
        ProcessMessages();
    } catch (...) {
        // One bad entry must not end the listing.
    }
}

void TDevEng::GotoParentDir()
{
    QString p = ExcludeBackslash(CurPath);
    p = IncludeBackslash(p.left(p.lastIndexOf(QLatin1Char('\\')) + 1));
    GotoAdress(p, true);
}
