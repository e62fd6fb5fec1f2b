/*
 * Keeps a queue of device jobs (upload, download, new folder, delete, search, refinement,
 * navigation, track download) and runs them one at a time from a 100 ms timer. Each Add method
 * wraps its parameters in a TTask tagged with its kind, whether a newer task may cancel it, and
 * the engine's connection generation. On each tick ExecuteTasks drops overtaken tasks, takes the
 * oldest, and RunTask hands it to TaskRunner or to the matching TDevEng method. The busy flag and
 * curTask are shared state: busy keeps ExecuteTasks from starting a second task, and curTask stays
 * set after its task ends so AddTask can check it.
 */
#include "engine/TaskManager.h"

#include "device/DevHelpers.h"
#include "device/DeviceLib.h"
#include "device/Platform.h"
#include "engine/UDevEng.h"

#include <exception>
#include <type_traits>

// The destructor clears this pointer only when it points at the manager being destroyed.
TTaskManage *TaskManage = nullptr;

namespace {
// Also the longest wait before a newly added task starts when TickSoon is not used.
constexpr int TimerIntervalMs = 100;

// Stored in TTask::FunName; AddTask compares against tkSearch.
enum TaskKind : int32_t {
    tkUpload = 1,
    tkDownload = 2,
    tkNewDir = 3,
    tkDelete = 4,
    tkSearch = 5,
    tkRefreshSearch = 6,
    tkGotoAddress = 7,
    tkDownloadTrack = 8,
};

// For example, 1 gives "1 item", 3 gives "3 items" and 0 gives "0 items".
QString ItemCount(qsizetype count)
{
    return count == 1 ? QStringLiteral("1 item") : QStringLiteral("%1 items").arg(count);
}

} // namespace

// Search, refinement and navigation tasks give an empty text, which DropTasksNotOf leaves out of
// the list it returns.
QString DescribeTask(const TTask &task)
{
    return std::visit(
        [](const auto &p) -> QString {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, TUploadParam>)
                return p.DestDir.isEmpty()
                           ? QStringLiteral("upload of %1").arg(ItemCount(p.Files.size()))
                           : QStringLiteral("upload of %1 into %2")
                                 .arg(ItemCount(p.Files.size()), DeviceDisplayPath(p.DestDir));
            else if constexpr (std::is_same_v<P, TDownloadParam>)
                return QStringLiteral("download of %1 into %2").arg(ItemCount(p.Files.size()), p.LocalDir);
            else if constexpr (std::is_same_v<P, TNewDirParam>)
                return QStringLiteral("new folder %1").arg(p.DirStr);
            else if constexpr (std::is_same_v<P, TDeleteParam>)
                return QStringLiteral("delete of %1 in %2")
                    .arg(ItemCount(p.TopDirs.size()), DeviceDisplayPath(p.BasePath));
            else if constexpr (std::is_same_v<P, TDownloadTrackParam>)
                return QStringLiteral("download of %1").arg(ItemCount(p.Files.size()));
            else
                return QString();
        },
        task.PPara);
}

// With startTimer false the timer is set up but never started, so TickSoon does nothing and tasks
// run only when ExecuteTasks is called directly.
TTaskManage::TTaskManage(bool startTimer)
{
    time.setInterval(TimerIntervalMs);
    connect(&time, &QTimer::timeout, this, &TTaskManage::TimerTick);
    if (startTimer)
        time.start();
}

TTaskManage::~TTaskManage()
{
    if (TaskManage == this)
        TaskManage = nullptr;
}

// Upload, download, new-folder, delete and track tasks are added with auto-cancel off: a later
// task never stops or drops them.
void TTaskManage::AddUpLoadFileTask(const QString &BasePath, const QStringList &Files, const QString &DestDir)
{
    AddTask(TUploadParam{BasePath, Files, DestDir}, tkUpload, false);
}

void TTaskManage::AddDownloadFileTask(const QStringList &Files, const QString &LocalDir, const QString &BasePath,
                                      int64_t ExtraSize)
{
    AddTask(TDownloadParam{Files, LocalDir, BasePath, ExtraSize}, tkDownload, false);
}

void TTaskManage::AddNewDirTask(const QString &DirStr)
{
    AddTask(TNewDirParam{DirStr}, tkNewDir, false);
}

void TTaskManage::AddDeleteDevFile(const QString &BasePath, const QStringList &TopDirs, int64_t ExtraSize)
{
    AddTask(TDeleteParam{BasePath, TopDirs, ExtraSize}, tkDelete, false);
}

// Search, refinement and navigation are auto-cancel: a newer task stops them while they run and
// drops them while they wait.
void TTaskManage::AddSearchTask(const QString &Path, const QString &Key)
{
    AddTask(TSearchParam{Path, Key}, tkSearch, true);
}

void TTaskManage::AddRefreshSearchTask(const QString &Key)
{
    AddTask(TRefreshSearchParam{Key}, tkRefreshSearch, true);
}

void TTaskManage::AddGotoAddressTask(const QString &Address)
{
    AddTask(TGotoAddressParam{Address}, tkGotoAddress, true);
}

void TTaskManage::AddDownloadTrackToPc(const QStringList &Files, const QStringList &LocalDir, int64_t ExtraSize)
{
    AddTask(TDownloadTrackParam{Files, LocalDir, ExtraSize}, tkDownloadTrack, false);
}

void TTaskManage::AddTask(TTaskParam Para, int32_t Kind, bool AutoCancel)
{
    // Stops a navigation, search or refinement that still runs; once it has ended
    // the stop would meet whatever runs then (an opened file's download).
    // A refinement lets a running search finish its scan: it refines the whole
    // store once the search has ended, not the part scanned so far.
    const bool refinesRunningSearch = Kind == tkRefreshSearch && curTask && curTask->FunName == tkSearch;
    if (curTask && !curTask->Compeleted && curTask->EabledAutoCancel && !refinesRunningSearch && DevEng)
        DevEng->StopProcess();
    auto task = std::make_unique<TTask>();
    task->FunName = Kind;
    task->PPara = std::move(Para);
    task->EabledAutoCancel = AutoCancel;
    // DropTasksNotOf compares against this to remove tasks queued for another phone; 0 when no
    // engine is set.
    task->Connection = DevEng ? DevEng->ConnectGeneration : 0;
    taskList.push_back(std::move(task));
    ++added;
}

// For example, [upload, search A, download, search B] becomes [upload, download, search B]. The
// newest task always stays, even when it is auto-cancel itself.
void TTaskManage::dropOvertakenTasks()
{
    if (taskList.size() < 2)
        return;
    // Every navigation, search or refinement with a newer task behind it is dropped.
    std::unique_ptr<TTask> newest = std::move(taskList.back());
    taskList.pop_back();
    std::erase_if(taskList, [](const std::unique_ptr<TTask> &task) { return task->EabledAutoCancel; });
    taskList.push_back(std::move(newest));
}

// The kept tasks keep their order; the texts come in queue order.
QStringList TTaskManage::DropTasksNotOf(uint64_t connection)
{
    QStringList dropped;
    std::erase_if(taskList, [&](const std::unique_ptr<TTask> &task) {
        if (task->Connection == connection)
            return false;
        const QString what = DescribeTask(*task);
        if (!what.isEmpty())
            dropped << what;
        return true;
    });
    return dropped;
}

void TTaskManage::ExecuteTasks()
{
    // A change of phone that waits to be handled drops tasks: none starts before.
    if (taskList.empty() || busy || LibConnectionChangePending())
        return;
    // Busy is set before the task runs, so a tick that arrives while the task pumps messages
    // returns at the check above. The guard clears it on every exit, including when an error
    // escapes.
    SetBusy();
    struct ClearBusyOnExit {
        TTaskManage *queue;
        ~ClearBusyOnExit() { queue->ClearBusy(); }
    } guard{this};

    dropOvertakenTasks();
    // The front is the oldest remaining task, so the queue runs in the order tasks were added.
    std::unique_ptr<TTask> next = std::move(taskList.front());
    taskList.pop_front();
    // Errors are shown here and not passed on, so later ticks keep running the queue.
    try {
        RunTask(std::move(next));
    } catch (const std::exception &e) {
        ShowUnhandledError(QString::fromUtf8(e.what()));
    } catch (...) {
        ShowUnhandledError(QStringLiteral("Unknown error"));
    }
    // What a change of phone during the task left undone is said once it has ended.
    if (DevEng && curTask) {
        DevEng->NoteIfCutByPhoneChange(*curTask);
        DevEng->ReportNotDone();
    }
}

void TTaskManage::RunTask(std::unique_ptr<TTask> Task)
{
    // curTask keeps the task after it ends; AddTask and the report after the task read it.
    curTask = std::move(Task);
    TTask &task = *curTask;
    // Counts as completed however the operation ends.
    struct CompleteOnExit {
        TTask &task;
        ~CompleteOnExit() { task.Compeleted = true; }
    } complete{task};
    // When TaskRunner is set, it replaces the engine dispatch entirely, and DevEng is not needed.
    if (TaskRunner) {
        TaskRunner(task);
        return;
    }
    if (!DevEng)
        return;
    TDevEng &eng = *DevEng;
    std::visit(
        [&eng](auto &p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, TUploadParam>)
                eng.UpLoadFile(p.BasePath, p.Files, 7, false, p.DestDir);
            else if constexpr (std::is_same_v<P, TDownloadParam>)
                eng.DownloadTreeToPc(p.Files, p.LocalDir, p.BasePath, p.ExtraSize, 7, false);
            else if constexpr (std::is_same_v<P, TNewDirParam>)
                eng.NewDir(p.DirStr, false);
            else if constexpr (std::is_same_v<P, TDeleteParam>)
                eng.DeleteDevFileTree(p.BasePath, p.TopDirs, p.ExtraSize, false);
            else if constexpr (std::is_same_v<P, TSearchParam>)
                eng.Search(p.Path, p.Key, false);
            else if constexpr (std::is_same_v<P, TRefreshSearchParam>)
                eng.RefreshSearchFile(p.SearchStr, false);
            else if constexpr (std::is_same_v<P, TGotoAddressParam>)
                eng.GotoAdress(p.Address, false);
            else if constexpr (std::is_same_v<P, TDownloadTrackParam>)
                eng.DownloadTrackToPc(p.Files, p.LocalDir, p.ExtraSize, false);
        },
        task.PPara);
}

// A zero-delay single shot lets a new task start at the next event loop pass instead of waiting up
// to 100 ms for the timer.
void TTaskManage::TickSoon()
{
    if (time.isActive())
        QTimer::singleShot(0, this, &TTaskManage::TimerTick);
}

void TTaskManage::TimerTick()
{
    ExecuteTasks();
}
