// Search of the current folder's tree and refinement of the stored entries.
#include "engine/UDevEng.h"

#include "device/DevHelpers.h"
#include "device/DeviceLib.h"
#include "device/Platform.h"
#include "engine/JobGuard.h"
#include "engine/TaskManager.h"

#include <QScopeGuard>

#include <string_view>
#include <utility>

namespace {
constexpr size_t RefinePumpStride = 256;
} // namespace

int32_t TDevEng::Search(const QString &Path, const QString &Key, bool ToTask)
{
    if (ToTask) {
        TaskManage->AddSearchTask(Path, Key);
        return 0;
    }
    if (Busy)
        return 0;
    const QString folder = Path.isEmpty() ? CurPath : Path;
    const uint64_t tasksAtStart = TaskManage ? TaskManage->AddedCount() : 0;
    SearchKeyWord = Key;
    SearchMatcher = std::make_shared<const TKeywordMatcher>(Key);
    Busy = true;
    Stop = false;
    RunJob(
        [&] {
            ResultsOnShow = true;
            FireSearchFile(QString(), TSearchData());
            FireJobBeginEnd(true, 0);
            SearchList.clear();
            QStringList files{folder};
            // The search reads the entries as they are found, never the list of their paths.
            FFile->KeepList = false;
            const auto keepListAgain = qScopeGuard([this] { FFile->KeepList = true; });
            FFile->SearchForFileList(files, true);
            ReportNotSearched(FFile->LeftOut);
            AlSize = FFile->allsize;
            // A task the user added meanwhile (a new key, a navigation) wins: a
            // refinement with this key would overtake it and drop it.
            if (!TaskManage || TaskManage->AddedCount() == tasksAtStart)
                RefreshSearchFile(Key, true);
        },
        [&] {
            FireJobBeginEnd(false, AlSize);
            Busy = false;
            SearchKeyWord.clear();
            SearchMatcher.reset();
        });
    return 0;
}

void TDevEng::OnFindScanFile(const QString &ParentPath, TSearchData Fdata)
{
    if (!Fdata.iData)
        return;
    try {
        Fdata.Path = ParentPath;
        if (!SearchKeyWord.isEmpty())
            AddSearchItem(Fdata);
        if (OnScanFile)
            OnScanFile(Fdata.Name, Fdata.size);
        if (!SearchMatcher || SearchMatcher->Key() != SearchKeyWord)
            SearchMatcher = std::make_shared<const TKeywordMatcher>(SearchKeyWord);
        if (OnSearchFile && SearchMatcher->Matches(Fdata.Name))
            OnSearchFile(ParentPath, Fdata);
    } catch (...) {
        // One entry that cannot be handled (a malformed mask among them) must not end the scan.
    }
    // Pumped also after a failed entry, so the window stays responsive.
    ProcessMessages();
}

int32_t TDevEng::RefreshSearchFile(const QString &Key, bool ToTask)
{
    if (ToTask) {
        TaskManage->AddRefreshSearchTask(Key);
        return 0;
    }
    if (!OnSearchFile || SearchList.empty() || Busy)
        return 0;
    Busy = true;
    Stop = false;
    RunJob(
        [&] {
            ResultsOnShow = true;
            FireSearchFile(QString(), TSearchData());
            FireJobBeginEnd(true, 0);
            const TKeywordMatcher matcher(Key);
            const size_t count = SearchList.size();
            // Every tenth entry is reported with the size of the results found since the
            // report before, so that the reported sizes add up to the results' total.
            int64_t unreported = 0;
            size_t lastMatch = count;
            for (size_t i = 0; i < count && i < SearchList.size() && !Stop; ++i) {
                const std::string_view name = SearchList.NameBytes(i);
                if (!name.starts_with('.')) {
                    // Read before the entry is handed on: a handler may empty the store.
                    const bool reportScan = OnScanFile && i % 10 == 0;
                    const QString scanName = reportScan ? SearchList.Name(i) : QString();
                    if (matcher.MatchesUtf8(name)) {
                        unreported += SearchList.Size(i);
                        lastMatch = i;
                        FireStoredEntry(i);
                    }
                    if (reportScan)
                        OnScanFile(scanName, std::exchange(unreported, 0));
                }
                // The pump pumps by time, but reading the clock costs about as much as
                // testing a name: it is asked once per stride, a few microseconds apart.
                if (i % RefinePumpStride == RefinePumpStride - 1)
                    ProcessMessages();
            }
            if (OnScanFile && unreported != 0)
                OnScanFile(lastMatch < SearchList.size() ? SearchList.Name(lastMatch) : QString(), unreported);
        },
        [&] {
            FireSearchFile(QStringLiteral("-"), TSearchData());
            Busy = false;
            FireJobBeginEnd(false, 0);
        });
    return 0;
}

void TDevEng::AddSearchItem(const TSearchData &Fdata)
{
    // Only device entries are stored: the find record holds everything else.
    if (Fdata.iData)
        SearchList.Add(*Fdata.iData, Fdata.Path);
}

void TDevEng::FireStoredEntry(size_t index)
{
    WIN32_FIND_DATA findData;
    SearchList.FillFindData(index, findData);
    TSearchData entry;
    entry.iData = &findData;
    entry.Name = SearchList.Name(index);
    entry.Attr = int32_t(findData.dwFileAttributes);
    entry.size = SearchList.Size(index);
    entry.Dev = true;
    entry.Path = SearchList.Folder(index);
    FireSearchFile(entry.Path, entry);
}

void TDevEng::ClearSearchList()
{
    if (SearchList.empty())
        return;
    SearchList.clear();
    // A row of results that stayed would act on whatever the phone now holds under its path.
    if (std::exchange(ResultsOnShow, false))
        FireSearchFile(QString(), TSearchData());
    if (OnSearchResultsDropped)
        OnSearchResultsDropped();
}

void TDevEng::FollowRenameInResults(const QString &folder, const QString &oldName, const QString &newName)
{
    const QByteArray oldBytes = ToAnsi(oldName);
    const QByteArray newBytes = ToAnsi(newName);
    SearchList.Rename(folder, std::string_view(oldBytes.constData(), size_t(oldBytes.size())),
                      std::string_view(newBytes.constData(), size_t(newBytes.size())));
}
