// Search of the current folder's tree and refinement of the stored entries.
#include "engine/UDevEng.h"

#include "device/DevHelpers.h"
#include "device/Platform.h"
#include "engine/JobGuard.h"
#include "engine/TaskManager.h"

#include <QScopeGuard>

#include <cstring>
#include <utility>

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
            FireSearchFile(QString(), TSearchData());
            FireJobBeginEnd(true, 0);
            ClearSearchList();
            QStringList files{folder};
            // The search reads the entries as they are found, never the list of their paths.
            FFile->KeepList = false;
            const auto keepListAgain = qScopeGuard([this] { FFile->KeepList = true; });
            FFile->SearchForFileList(files, true);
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
            FireSearchFile(QString(), TSearchData());
            FireJobBeginEnd(true, 0);
            const TKeywordMatcher matcher(Key);
            const size_t count = SearchList.size();
            // Every tenth entry is reported with the size of the results found since the
            // report before, so that the reported sizes add up to the results' total.
            int64_t unreported = 0;
            QString lastName;
            for (size_t i = 0; i < count && i < SearchList.size() && !Stop; ++i) {
                TSearchItem &item = *SearchList[i];
                if (item.FindData.cFileName[0] == '.')
                    continue;
                const TSearchData entry = item.Entry();
                if (matcher.Matches(entry.Name)) {
                    FireSearchFile(entry.Path, entry);
                    unreported += entry.size;
                }
                lastName = entry.Name;
                if (OnScanFile && i % 10 == 0)
                    OnScanFile(entry.Name, std::exchange(unreported, 0));
                ProcessMessages();
            }
            if (OnScanFile && unreported != 0)
                OnScanFile(lastName, unreported);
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
    if (!Fdata.iData)
        return;
    auto item = std::make_unique<TSearchItem>();
    std::memcpy(&item->FindData, Fdata.iData, sizeof item->FindData);
    item->Path = Fdata.Path;
    SearchList.push_back(std::move(item));
}

TSearchData TSearchItem::Entry()
{
    TSearchData data;
    data.iData = &FindData;
    data.Name = FindDataName(&FindData);
    data.Attr = int32_t(FindData.dwFileAttributes);
    data.size = FindDataSize(&FindData);
    data.Dev = true;
    data.Path = Path;
    return data;
}

void TDevEng::ClearSearchList()
{
    SearchList.clear();
}
