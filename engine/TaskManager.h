// TTaskManage: the queue of device operations. Commands add tasks; a 100 ms timer
// runs the oldest pending one, one per tick, never while another runs. A pending
// navigation, search or refinement is dropped once any newer task waits behind it,
// and adding a task stops one of those while it runs (but a refinement lets a
// running search complete its scan, and then refines all of it). A task belongs to
// the phone that was connected when it was added; it never runs on another one.
#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <variant>

class TDevEng;

struct TUploadParam {
    QString BasePath;
    QStringList Files;
    QString DestDir; // empty: the engine's current folder when the task runs
};
struct TDownloadParam {
    QStringList Files;
    QString LocalDir;
    QString BasePath;
    int64_t ExtraSize = 0;
};
struct TNewDirParam {
    QString DirStr;
};
struct TDeleteParam {
    QString BasePath;
    QStringList TopDirs;
    int64_t ExtraSize = 0;
};
struct TSearchParam {
    QString Path;
    QString Key;
};
struct TRefreshSearchParam {
    QString SearchStr;
};
struct TGotoAddressParam {
    QString Address;
};
struct TDownloadTrackParam {
    QStringList Files;
    QStringList LocalDir;
    int64_t ExtraSize = 0;
};

using TTaskParam = std::variant<TUploadParam, TDownloadParam, TNewDirParam, TDeleteParam, TSearchParam,
                                TRefreshSearchParam, TGotoAddressParam, TDownloadTrackParam>;

struct TTask {
    int32_t FunName = 0; // task kind 1..8
    TTaskParam PPara;
    bool Compeleted = false;
    bool EabledAutoCancel = false;
    uint64_t Connection = 0; // the engine's ConnectGeneration when the task was added
};

// What a task would have done, in plain words for the user ("delete of 3 items in
// \Photos\"); empty for a navigation, search or refinement, which change nothing.
QString DescribeTask(const TTask &task);
using PTask = TTask *;

class TTaskManage : public QObject {
    Q_OBJECT
public:
    // The timer starts at once unless startTimer is false (tests tick by hand).
    explicit TTaskManage(bool startTimer = true);
    ~TTaskManage() override;

    void SetDevEng(TDevEng *dev) { DevEng = dev; }
    // Runs tasks instead of the engine when set (tests observe the queue's decisions with it).
    std::function<void(TTask &)> TaskRunner;

    void AddUpLoadFileTask(const QString &BasePath, const QStringList &Files, const QString &DestDir = QString());
    void AddDownloadFileTask(const QStringList &Files, const QString &LocalDir, const QString &BasePath,
                             int64_t ExtraSize);
    void AddNewDirTask(const QString &DirStr);
    void AddDeleteDevFile(const QString &BasePath, const QStringList &TopDirs, int64_t ExtraSize);
    void AddSearchTask(const QString &Path, const QString &Key);
    void AddRefreshSearchTask(const QString &Key);
    void AddGotoAddressTask(const QString &Address);
    void AddDownloadTrackToPc(const QStringList &Files, const QStringList &LocalDir, int64_t ExtraSize);

    void AddTask(TTaskParam Para, int32_t Kind, bool AutoCancel);
    void ExecuteTasks();
    // One more tick at the next turn of the event loop, while the timer runs (a
    // stopped timer, as tests keep it, leaves every step to the caller).
    void TickSoon();
    // Drops every waiting task that belongs to another connection than `connection`;
    // answers the descriptions of those that would have changed something.
    QStringList DropTasksNotOf(uint64_t connection);
    void RunTask(std::unique_ptr<TTask> Task);
    void SetBusy() { busy = true; }
    void ClearBusy() { busy = false; }

    // The task that runs or ran last (none before the first); it stays readable after
    // it ended, for its auto-cancel flag. Completed and dropped tasks are released.
    const TTask *CurTask() const { return curTask.get(); }
    // Tasks that wait to run, in order.
    const std::deque<std::unique_ptr<TTask>> &TaskList() const { return taskList; }
    bool IsBusy() const { return busy; }
    QTimer &Timer() { return time; }
    // Counts the tasks ever added: a running task compares it to tell whether a newer one arrived.
    uint64_t AddedCount() const { return added; }

private slots:
    void TimerTick();

private:
    void dropOvertakenTasks();

    TDevEng *DevEng = nullptr;
    std::deque<std::unique_ptr<TTask>> taskList;
    bool busy = false;
    QTimer time;
    std::unique_ptr<TTask> curTask;
    uint64_t added = 0;
};

extern TTaskManage *TaskManage;
