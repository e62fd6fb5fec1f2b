/*
 * Builds the engine and its task queue, binds the device library with callbacks that reach this
 * engine, and holds the small operations and job frame helpers. The queue is published through
 * TaskManage and the engine through DevEngine; the destructor unhooks both only when they still
 * name this engine. FireJobBeginEnd clears the failure state when a job begins and records its
 * outcome when it ends, except while a listing runs. ReportNotDone holds failure text and undone
 * tasks back until no queued task runs and no change of phone waits.
 */
#include "engine/UDevEng.h"

#include "device/DevInfo.h"
#include "device/DeviceLib.h"
#include "device/Platform.h"
#include "engine/TaskManager.h"

#include <utility>

TDevEng *DevEngine = nullptr;

namespace {
// The library passes the engine back as an untyped pointer; the progress call goes to
// OnFileProcess, and its answer goes back to the library.
int32_t progressToEngine(void *engine, const char *removefile, const char *localfile, int32_t readsize)
{
    return static_cast<TDevEng *>(engine)->OnFileProcess(removefile, localfile, readsize);
}
} // namespace

void ConnectProc(bool Connected, void *engine)
{
    if (engine)
        static_cast<TDevEng *>(engine)->OnConnect(Connected);
}

QString TDevEng::DefaultLibraryPath()
{
    return DefaultDeviceLibraryPath();
}

// The queue is made before the library is bound, so TaskManage is already set when the library's
// first connect notification arrives.
TDevEng::TDevEng(const QString &libraryPath, bool startTaskTimer)
{
    Tasks = std::make_unique<TTaskManage>(startTaskTimer);
    TaskManage = Tasks.get();
    Tasks->SetDevEng(this);

    CallbackProgressProc = progressToEngine;
    // An empty path leaves LibraryBound false and binds no callbacks: the engine works without a
    // device.
    if (!libraryPath.isEmpty())
        LibraryBound = InitDeviceLibrary(ConnectProc, this, libraryPath);

    FFile = std::make_unique<TFindFile>();
    FFile->FileAttr = {ffaAnyFile};
    // The lambdas capture this; FFile belongs to the engine and dies with it, so they cannot
    // outlive it.
    FFile->OnGetFile = [this](const QString &parent, TSearchData data) { OnFindFile(parent, data); };
    FFile->OnScanFile = [this](const QString &parent, TSearchData data) { OnFindScanFile(parent, data); };

    DevEngine = this;
}

TDevEng::~TDevEng()
{
    // Later notifications of the library must not reach a dead engine.
    if (CallbackEngine == this) {
        CallbackEngine = nullptr;
        CallbackConnectProc = nullptr;
    }
    if (DevEngine == this)
        DevEngine = nullptr;
}

TDevByteMode TDevEng::GetDevInfo()
{
    auto list = std::make_unique<TDevFileInfoList>();
    LibGetDevInfo(*list);
    TDevByteMode result;
    ParseDevInfo(*list, result);
    return result;
}

std::unique_ptr<TDevFileInfoList> TDevEng::GetFileInfoEx(const QString &fn)
{
    auto list = std::make_unique<TDevFileInfoList>();
    LibGetFileInfoEx(BackslashToSlash(fn), *list);
    return list;
}

bool TDevEng::isJB()
{
    return LibJailbroken();
}

QString TDevEng::StateText()
{
    return LibStateText();
}

bool TDevEng::StopProcess()
{
    FFile->StopSearch();
    Stop = true;
    return true;
}

bool TDevEng::PhoneChangedDuringJob() const
{
    // Every job sets Busy (and records its connection) when it starts.
    return Busy && (JobConnection != ConnectGeneration || LibConnectionChangePending());
}

bool TDevEng::JobMustEnd() const
{
    return Stop || PhoneChangedDuringJob();
}

void TDevEng::ReportNotDone()
{
    const TTask *running = Tasks->CurTask();
    // A running task that has not completed reports at its own end, so reporting now would split
    // one message into two.
    if ((running && !running->Compeleted) || LibConnectionChangePending())
        return;
    QStringList paragraphs;
    if (!HeldFailureText.isEmpty())
        paragraphs << std::exchange(HeldFailureText, {});
    if (!NotDone.isEmpty())
        paragraphs << QStringLiteral("The phone these were meant for was disconnected, so this was not done:\r") +
                          std::exchange(NotDone, {}).join(QLatin1Char('\r'));
    if (paragraphs.isEmpty())
        return;
    MessageDlg(TMessageRequest{TMsgDlgType::mtWarning, QStringLiteral("Warning"), paragraphs.join(QLatin1Char('\r')),
                               mbOK, mrOk});
}

void TDevEng::HoldFailureText(const QString &text)
{
    // Said together with what a change of phone left undone, in one message.
    if (!HeldFailureText.isEmpty())
        HeldFailureText += QLatin1Char('\r');
    HeldFailureText += text;
    ReportNotDone();
}

void TDevEng::ReportNotSearched(const std::vector<TLeftOutEntry> &leftOut)
{
    if (leftOut.empty() || Stop)
        return;
    const std::vector<TCopyFailure> entries = LeftOutFailures(leftOut);
    // One entry gives the singular header; 3 give "3 entries could not be searched:".
    const QString header = entries.size() == 1 ? QStringLiteral("1 entry could not be searched:")
                                               : QStringLiteral("%1 entries could not be searched:").arg(entries.size());
    HoldFailureText(header + NamedFailures(entries));
}

void TDevEng::NoteIfCutByPhoneChange(const TTask &task)
{
    // A change handled while the task ran has noted it already.
    if (task.Connection == ConnectGeneration && LibConnectionChangePending())
        NoteCutTask(task);
}

void TDevEng::FireSearchFile(const QString &ParentPath, const TSearchData &Fdata)
{
    if (OnSearchFile)
        OnSearchFile(ParentPath, Fdata);
}

TJobEnd TDevEng::JobEnd() const
{
    if (Stop)
        return TJobEnd::Stopped;
    // While a listing runs, the outcome is that of the job before it, recorded when that job
    // ended.
    if (ListingRuns)
        return EndBeforeListing;
    return Cancelled ? TJobEnd::Cancelled : TJobEnd::Completed;
}

void TDevEng::FireJobBeginEnd(bool begins, int64_t size)
{
    // A listing's begin or end leaves FailedFiles, Cancelled and EndBeforeListing as the previous
    // job left them.
    if (!ListingRuns) {
        if (begins) {
            FailedFiles = 0;
            Cancelled = false;
        } else {
            EndBeforeListing = JobEnd();
        }
    }
    if (OnJobBeginEnd)
        OnJobBeginEnd(begins, size);
}

void TDevEng::FireDirChange(const QString &Path, bool IncludeDir)
{
    if (OnDirChange)
        OnDirChange(Path, IncludeDir);
}
