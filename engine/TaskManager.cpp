#include "engine/TaskManager.h"

#include "device/Platform.h"
#include "engine/UDevEng.h"

#include <exception>
#include <type_traits>

TTaskManage *TaskManage = nullptr;

namespace {
constexpr int TimerIntervalMs = 100;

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

} // namespace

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
    // Stops a navigation, search or refinement that runs (one that has ended
    // cleared nothing: every job clears the stop flag it polls when it starts).
    // A refinement lets a running search finish its scan: it refines the whole
    // store once the search has ended, not the part scanned so far.
    const bool refinesRunningSearch = Kind == tkRefreshSearch && curTask && curTask->FunName == tkSearch;
    if (curTask && curTask->EabledAutoCancel && !refinesRunningSearch && DevEng)
        DevEng->StopProcess();
    auto task = std::make_unique<TTask>();
    task->FunName = Kind;
    task->PPara = std::move(Para);
    task->EabledAutoCancel = AutoCancel;
    taskList.push_back(std::move(task));
    ++added;
}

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

void TTaskManage::ExecuteTasks()
{
    if (taskList.empty() || busy)
        return;
    SetBusy();
    struct ClearBusyOnExit {
        TTaskManage *queue;
        ~ClearBusyOnExit() { queue->ClearBusy(); }
    } guard{this};

    dropOvertakenTasks();
    std::unique_ptr<TTask> next = std::move(taskList.front());
    taskList.pop_front();
    try {
        RunTask(std::move(next));
    } catch (const std::exception &e) {
        ShowUnhandledError(QString::fromUtf8(e.what()));
    } catch (...) {
        ShowUnhandledError(QStringLiteral("Unknown error"));
    }
}

void TTaskManage::RunTask(std::unique_ptr<TTask> Task)
{
    curTask = std::move(Task);
    TTask &task = *curTask;
    // Counts as completed however the operation ends.
    struct CompleteOnExit {
        TTask &task;
        ~CompleteOnExit() { task.Compeleted = true; }
    } complete{task};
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

void TTaskManage::TimerTick()
{
    ExecuteTasks();
}
