/*
 * Turns the checked tracks of a list into paired device and PC paths and queues their download in
 * one engine call. Each track's colon-separated location maps to a path below MediaDir, its PC
 * name is built from title, artist and album plus the location's extension, and its size comes
 * from the engine's file info. CollectCheckedTracks fills both lists in the same order, so entry i
 * of DevList is copied to entry i of PcList.
 */
#include "ui/uSongList.h"

#include "device/DevHelpers.h"
#include "device/DevInfo.h"
#include "device/DevTypes.h"
#include "engine/UDevEng.h"

namespace {

QString TrackDevicePath(const TSongRec &song)
{
    QString location = song.Location;
    // Each ':' becomes a backslash; a location that starts with ':' thus supplies the backslash
    // after MediaDir, whose own trailing one is dropped.
    location.replace(QLatin1Char(':'), QLatin1Char('\\'));
    return ExcludeBackslash(MediaDir) + location;
}

// The extension of the location's last component, from its last dot.
QString TrackExtension(const TSongRec &song)
{
    const QString last = song.Location.section(QLatin1Char(':'), -1);
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : last.mid(dot);
}

QString TrackPcName(const TSongRec &song, const QString &folder)
{
    // Title "A", artist "B", album "C" and location "x:y.mp3" give "A_B_C.mp3" in the folder.
    QString name = song.Title + QLatin1Char('_') + song.Artist + QLatin1Char('_') + song.Album;
    ReplaceInvalidChars(name);
    // The extension comes from the phone as well: a separator in it would put the
    // copy into a folder of its own below the chosen one.
    QString extension = TrackExtension(song);
    ReplaceInvalidChars(extension);
    return IncludeSeparator(folder) + name + extension;
}

int64_t TrackSize(const QString &devicePath, TDevEng &engine)
{
    TDevByteMode mode;
    ParseDevInfo(*engine.GetFileInfoEx(devicePath), mode);
    return mode.FSize;
}

} // namespace

void SetAllChecked(TSongList &songs, bool checked)
{
    for (TSongRec &song : songs)
        song.Checked = checked ? 1 : 0;
}

int64_t CollectCheckedTracks(const TSongList &songs, QStringList &DevList, QStringList &PcList,
                             const QString &Folder, TDevEng &engine)
{
    int64_t total = 0;
    for (const TSongRec &song : songs) {
        if (!song.Checked)
            continue;
        const QString devicePath = TrackDevicePath(song);
        // One engine query per checked track; the summed bytes become the job's total size.
        total += TrackSize(devicePath, engine);
        DevList << devicePath;
        PcList << TrackPcName(song, Folder);
    }
    return total;
}

void ExportCheckedTracks(const TSongList &songs, const QString &Folder, TDevEng &engine)
{
    QStringList devList;
    QStringList pcList;
    const int64_t total = CollectCheckedTracks(songs, devList, pcList, Folder, engine);
    engine.DownloadTrackToPc(devList, pcList, total, true);
}
