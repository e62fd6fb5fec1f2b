// TDevEng: the device engine. It holds the connection state and the current device
// folder, runs every device operation (browse, search, copy, delete, create, rename,
// move, open on the PC) and reports to the views through its On... events.
//
// One header, several sources by concern:
//   UDevEng.cpp         construction, small operations, job frame helpers
//   DevEngBrowse.cpp    arrival/removal, the storage folder, listing, navigation
//   DevEngSearch.cpp    search and refinement
//   DevEngCopy.cpp      uploads, downloads, progress
//   DevEngModify.cpp    delete, new folder, rename, move
//   DevEngDirs.cpp      folder chains
//   ExecuteU.cpp        opening a device file on the PC
#pragma once

#include "device/DevTypes.h"
#include "engine/EntryStore.h"
#include "engine/iFindFile.h"

#include <QSet>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

class TTaskManage;
struct TTask;
class TKeywordMatcher;

using TGetFileEventForTree = std::function<void(const QString &ParentPath, TSearchData Fdata)>;
using TJobBeginEndEvent = std::function<void(bool BeginEndFlage, int64_t AlSize)>;
using TGetJobSizeEvent = std::function<void(int64_t size)>;
using TOnProcessFileEvent = std::function<void(const QString &Filename, int32_t Percentage, const QString &SizeInfo)>;
using TScanFileEvent = std::function<void(const QString &FileName, int64_t Size)>;
using TOnConnectEvent = std::function<void(bool Connected)>;
using TOnDirChangedEvent = std::function<void(const QString &Path, bool IncludeDir)>;

// A file that a copy job could not copy, or an entry that a delete could not
// delete, and why (for a copy mostly one of the CopyReason texts).
struct TCopyFailure {
    QString File;
    QString Reason;
};
// The first failures, one line each ("\r<file> (<reason>)"), then how many more.
QString NamedFailures(const std::vector<TCopyFailure> &failures);
// What a scan met and did not take, each named as the user knows it.
std::vector<TCopyFailure> LeftOutFailures(const std::vector<TLeftOutEntry> &leftOut);
extern const QString CopyReasonPhoneFull;
extern const QString CopyReasonPhoneRemoved;
extern const QString CopyReasonRefused;
extern const QString CopyReasonLinkInPath;
extern const QString CopyReasonPathTooLong;
extern const QString CopyReasonNoPcFolder;

// How a job ended, as the user is told: a stop wins over a cancelled question.
enum class TJobEnd { Completed, Stopped, Cancelled };

class TDevEng {
public:
    // The storage folder's fixed name inside the media root.
    static constexpr const char *StorageFolderName = "Brontal";

    // Builds the engine, its task queue and scanner, and binds the device library
    // (unless libraryPath is empty: then the engine runs without a device).
    explicit TDevEng(const QString &libraryPath = DefaultLibraryPath(), bool startTaskTimer = true);
    ~TDevEng();
    TDevEng(const TDevEng &) = delete;
    TDevEng &operator=(const TDevEng &) = delete;

    static QString DefaultLibraryPath();

    // Events; an empty one is skipped.
    TGetFileEvent OnSearchFile;
    TGetFileEventForTree OnGetFileForTree;
    TJobBeginEndEvent OnJobBeginEnd;
    TOnProcessFileEvent OnProcess;
    TGetJobSizeEvent OnGetJobSizeEvent; // never fired
    TScanFileEvent OnScanFile;
    TOnConnectEvent OnConnected;
    TOnDirChangedEvent OnDirChange;
    TOnDirChangedEvent OnDirChange1;
    // The stored search results were dropped (the phone or what it holds changed):
    // a refinement finds nothing until the next search.
    std::function<void()> OnSearchResultsDropped;

    // State.
    int32_t AlFileCount = 0;
    int32_t ReadedFiles = 0;
    TEntryStore SearchList;
    // What OnSearchFile delivered last: search results (true) or a folder's entries.
    bool ResultsOnShow = false;
    std::unique_ptr<TFindFile> FFile;
    int64_t AlSize = 0;
    int64_t ProcessedSize = 0;
    // Folders of the running copy job's chains that are known to be there, and those
    // it made itself (a file in one of those cannot exist yet). Outside a job that
    // remembers them (RememberDirs) a chain forgets them at its end.
    QSet<QString> ExistDirs;
    QSet<QString> MadeDirs;
    bool RememberDirs = false;
    int64_t FolderChecks = 0; // every folder a chain has made or looked at
    // The running download's chosen PC folder, links resolved, ending with '/'.
    QString PcBaseDir;
    // Files of the running copy job that could not be copied.
    std::vector<TCopyFailure> CopyFailures;
    // Files that the running or last job could not copy, counted as they are reported;
    // 0 again when a job other than a listing begins.
    size_t FailedFiles = 0;
    // The user answered Cancel to a question of the running or last job; cleared when
    // a job other than a listing begins.
    bool Cancelled = false;
    // A listing (ListDir) runs; how the job that ended before it ended. The listing
    // that follows a job shows what that job left, so it reports that job's outcome
    // with its own (JobEnd, FailedFiles); it passes on neither.
    bool ListingRuns = false;
    TJobEnd EndBeforeListing = TJobEnd::Completed;
    TJobEnd JobEnd() const;
    // Opened copies that an earlier run left with changes: those offered to their phone,
    // and those the user was told are kept for another phone (each once per engine).
    QSet<QString> KeptEditsOffered;
    QSet<QString> KeptEditsTold;
    // Entries the running delete job could not delete.
    std::vector<TCopyFailure> DeleteFailures;
    QString HexRootDir;
    QString SearchKeyWord;
    std::shared_ptr<const TKeywordMatcher> SearchMatcher; // SearchKeyWord, prepared once per search
    bool DevConnected = false;
    // The connected phone's unique id, as the library told it at the arrival; empty
    // without a phone or when the library cannot tell it.
    QString PhoneId;
    bool Busy = false;
    QString CurPath;
    int32_t overwrite = 7;
    bool Stop = true;
    bool LibraryBound = false; // InitDeviceLibrary answered True
    uint64_t ConnectGeneration = 0; // counts handled arrivals and removals
    uint64_t JobConnection = 0;     // the ConnectGeneration the running job started under
    // What a change of phone left undone, one line per task, and a copy job's failure
    // message held back until then: said in one message once no queued task runs
    // and no change of phone waits to be handled.
    QStringList NotDone;
    QString HeldFailureText;
    std::unique_ptr<TTaskManage> Tasks; // the queue; also reachable as TaskManage

    // Small operations.
    TDevByteMode GetDevInfo();
    std::unique_ptr<TDevFileInfoList> GetFileInfoEx(const QString &fn);
    bool isJB();
    // What the library says the phone waits for ("Unlock the iPhone and tap Trust"); empty when nothing.
    QString StateText();
    bool StopProcess();
    // Whether the phone the running job started on has left or been replaced
    // (also before the change has been handled: the library may be on the next phone).
    // Outside a job (Busy clear) no phone is held to.
    bool PhoneChangedDuringJob() const;
    // The running job ends at its next step: Stop, or its phone is gone.
    bool JobMustEnd() const;
    // Shows HeldFailureText and NotDone, unless a queued task still runs (its end
    // shows them) or a change of phone waits (its handling shows them).
    void ReportNotDone();
    // Adds a job's failure text to HeldFailureText and reports what can be said now.
    void HoldFailureText(const QString &text);
    // After a queued task: notes it when a change of phone not handled yet ended it.
    void NoteIfCutByPhoneChange(const TTask &task);

    // Connection and browsing.
    void OnConnect(bool connected);
    // Ends the running job and drops the queued tasks of the phone that was there
    // before; notes in NotDone what they would have done.
    void DropWorkOfPreviousPhone();
    // Notes in NotDone that a task was ended before it was done.
    void NoteCutTask(const TTask &task);
    int32_t GotoAdress(const QString &Path, bool ToTask);
    void GotoParentDir();
    QString FindRootDir(const QString &Root);
    void ListDir(const QString &Path);
    void OnFindFile(const QString &ParentPath, TSearchData Fdata);

    // Search and refinement.
    int32_t Search(const QString &Path, const QString &Key, bool ToTask);
    int32_t RefreshSearchFile(const QString &Key, bool ToTask);
    void OnFindScanFile(const QString &ParentPath, TSearchData Fdata);
    void AddSearchItem(const TSearchData &Fdata);
    // Hands the stored entry on to OnSearchFile with a find record of its own.
    void FireStoredEntry(size_t index);
    // Drops the stored results, where the phone or what it holds has changed: what
    // shows them is told to drop them too (an empty ParentPath), and
    // OnSearchResultsDropped says that the search must be run again.
    void ClearSearchList();
    // A rename on the phone, made in the stored results too (folder ends with a backslash).
    void FollowRenameInResults(const QString &folder, const QString &oldName, const QString &newName);
    // Names the entries a search scan could not take, unless the search was stopped.
    void ReportNotSearched(const std::vector<TLeftOutEntry> &leftOut);

    // Copying. DestDir: the device folder an upload goes into; empty means CurPath
    // at the moment the job runs.
    void UpLoadFile(const QString &BasePath, const QStringList &Files, int32_t OW, bool ToTask,
                    const QString &DestDir = QString());
    bool DownloadTreeToPc(const QStringList &Files, const QString &LocalDir, const QString &BasePath,
                          int64_t ExtraSize, int32_t OW, bool ToTask);
    bool DownloadFilesToPc(const QString &Basepath, const QStringList &List, const QString &Local);
    void CopyFiles(const QString &BasePath, const QStringList &List, const QString &Dest);
    // Each answers whether the file was copied; a failure is added to CopyFailures.
    bool PutFileToIphone(const QString &Src, const QString &Des, int32_t overwriteMode);
    bool GetFileFromIphone(const QString &Src, const QString &Des, int32_t overwriteMode);
    // Records every file among entries as not copied because the phone left.
    void RecordNeverReached(const QStringList &entries, bool toDevice);
    // One message naming the first failed files, when the job had any and was not stopped,
    // and the folders of unread (the scan's Unread) whose content was not read to the end.
    void ReportCopyFailures(const QStringList &unread = QStringList());
    int32_t OnFileProcess(const char *removefile, const char *localfile, int32_t readsize);
    void DownloadTrackToPc(const QStringList &Files, const QStringList &LocalDir, int64_t ExtraSize, bool ToTask);
    void DownloadiTunesDB(const QString &SaveTo);
    // The engine's half of uploading what the user picked on the PC (the picking is
    // the desktop's): measures the picked paths in a job of its own, then queues
    // their upload with BasePath, the folder they were picked in.
    void UpLoad(const QString &BasePath, const QStringList &Files);

    // Deleting, creating, renaming, moving.
    bool DeleteDevFileTree(const QString &BasePath, const QStringList &TopDirs, int64_t ExtraSize, bool ToTask);
    bool DeleteDevFile(const QString &Basepath, QStringList &List);
    void DeleteItem(const QString &item, const QString &base);
    // Adds why the item is still there to DeleteFailures (nothing when it is gone).
    void RecordDeleteFailure(const QString &item);
    // One message naming the first entries that were not deleted, when there were any.
    void ReportDeleteFailures();
    bool NewDir(const QString &Dir, bool ToTask);
    // Renames inside Folder; an empty Folder means the current folder.
    bool ReName(const QString &OldName, const QString &NewName, bool isDir, const QString &Folder = QString());
    bool MoveFile(const QString &src, const QString &targe);

    // Opening a device file on the PC.
    bool ExeRemoteFile(const QString &Fn, int64_t FileSize);

    // Folder chains.
    bool ForceDirs(const QString &Path);
    bool IsExistDir(const QString &Path) const;
    // Makes the folder that holds a copy target, remembering every folder for the job;
    // a PC target's folder must lie in PcBaseDir and is reached through no link.
    bool EnsureTargetFolder(const QString &target, QString &reason);
    bool EnsureDeviceFolder(const QString &folder, QString &reason);
    bool EnsurePcFolder(const QString &folder, QString &reason);

    // Job frame helpers.
    void FireSearchFile(const QString &ParentPath, const TSearchData &Fdata);
    void FireJobBeginEnd(bool begins, int64_t size);
    void FireDirChange(const QString &Path, bool IncludeDir);
};

// Moves a row or node into a target folder node.
bool MoveNodeInto(const TNodeInfo *entry, const TNodeInfo *target, TDevEng &engine);

// The library's connect callback lands here.
void ConnectProc(bool Connected, void *engine);

extern TDevEng *DevEngine;
