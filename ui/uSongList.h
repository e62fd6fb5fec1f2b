// The operations of a track list of the phone's music library: check or uncheck
// every track, and copy the checked tracks to a PC folder under readable names.
// No window offers a track list; the operations stand on their own.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

class TDevEng;

struct TSongRec {
    QString Title;
    QString Location; // the track's place on the phone, ":" between the folders
    QString Album;
    QString Artist;
    int32_t Checked = 0;
};
using TSongList = std::vector<TSongRec>;

void SetAllChecked(TSongList &songs, bool checked);

// Adds, for each checked track in list order, its device path to DevList and the
// PC file it goes to, inside Folder, to PcList. Answers the tracks' byte total.
int64_t CollectCheckedTracks(const TSongList &songs, QStringList &DevList, QStringList &PcList,
                             const QString &Folder, TDevEng &engine);

// Queues the copy of the checked tracks into Folder.
void ExportCheckedTracks(const TSongList &songs, const QString &Folder, TDevEng &engine);
