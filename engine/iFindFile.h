// TFindFile: lists one device folder and expands selections of PC or device
// paths into every file and folder below them. DevFindFirst/Next/Close hide the
// difference between device folders (through the library) and PC folders.
#pragma once

#include "device/DevTypes.h"

#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

enum TFileAttrKind { ffaReadOnly, ffaHidden, ffaSysFile, ffaVolumeID, ffaDirectory, ffaArchive, ffaAnyFile };
using TFileAttr = std::set<TFileAttrKind>;

// Attribute bits as the scanner reports them.
constexpr int32_t faReadOnly = 0x01;
constexpr int32_t faHidden = 0x02;
constexpr int32_t faVolumeID = 0x08;
constexpr int32_t faDirectory = 0x10;

// ParentPath, then the entry (a copy; its find record is valid only during the call).
using TGetFileEvent = std::function<void(const QString &ParentPath, TSearchData Fdata)>;

// Starts a listing: 0 when an entry was found and stands in sd. Every call must be
// followed by exactly one DevFindClose on the same record.
// A device path (first character "\") lists that device folder. A PC path ending in
// "/*.*" lists the folder's content; any other PC path gives the path's own entry.
// Left out on both sides: names holding "\" (and on the device "/", names that are
// no valid text or too long for the record, and no name at all); on the PC also
// links, FIFOs, sockets, device nodes, names that do not decode to the same bytes
// and names of the phone's transfers in progress. A listing notes what it left out. A PC path's own entry is read through a link to a plain file
// or a folder.
int32_t DevFindFirst(const QString &path, TSearchData &sd);
int32_t DevFindNext(TSearchData &sd);
void DevFindClose(TSearchData &sd);

// Why a PC path that is to be read as a file is something else (a FIFO, a device
// file, a folder), checked without opening it; empty for a plain file or a path
// that cannot be looked at.
QString WhyNoPlainFile(const QString &pcPath);

// Scope guard: closes a listing on every exit path.
class TDevFind {
public:
    TDevFind() = default;
    TDevFind(const TDevFind &) = delete;
    TDevFind &operator=(const TDevFind &) = delete;
    ~TDevFind();
    int32_t First(const QString &path); // 0 = found
    // The entry of the path itself, also for a PC path that ends in "/*.*": on Linux
    // that is a name a file can have, not a pattern.
    int32_t FirstOwnEntry(const QString &path);
    // First, but a PC folder's content is listed also when the folder is a link to one.
    int32_t FirstThroughLink(const QString &path);
    // The entries this listing passed over so far: name (as the user can read it), and why.
    const std::vector<std::pair<QString, QString>> &PassedOver() const;
    int32_t Next();                     // 0 = found
    void Close();                       // also done by the destructor
    TSearchData &Data() { return sd; }

private:
    TSearchData sd;
    bool open = false;
};

// An entry that a scan did not take, and why, in words for the user.
struct TLeftOutEntry {
    QString Path;
    QString Reason;
};

class TFindFile {
public:
    TFindFile();
    ~TFindFile();
    TFindFile(const TFindFile &) = delete;
    TFindFile &operator=(const TFindFile &) = delete;

    // Lists the folder Path, one level, "." and ".." included (a PC folder through "*.*"). Returns AlFiles.
    QStringList &SearchForFiles(bool Scan);
    // Expands Files (all PC paths or all device paths) into AlFiles and sets allsize.
    // A device selection loses its plain files; folder items get a trailing separator.
    // A picked PC link is followed once; what is not taken lands in LeftOut.
    QStringList &SearchForFileList(QStringList &Files, bool SubDir);
    // Adds Folder's line and everything below it to AlFiles; answers its byte total.
    // ThroughLink: Folder itself may be a link to a folder.
    int64_t ScanFolder(const QString &Folder, bool ThroughLink = false);
    void StopSearch() { Stop = true; }

    void SetPath(const QString &Value);
    const QString &GetPath() const { return fPath; }

    TFileAttr FileAttr{ffaAnyFile};
    bool InSubFolders = false;
    QString FileMask = QStringLiteral("*.*");
    TGetFileEvent OnGetFile;
    TGetFileEvent OnScanFile;

    QStringList AlFiles;
    // Entries the last SearchForFileList met and did not take.
    std::vector<TLeftOutEntry> LeftOut;
    // Folders (or picked items) whose content the last SearchForFileList did not read
    // to the end: a device folder that could not be listed, or a scan cut by a stop.
    QStringList Unread;
    // Off: a listing or a scan reports its entries without adding their paths to
    // AlFiles (a scan still adds the items it was given).
    bool KeepList = true;
    bool Stop = false;
    bool ScanFile = false;
    int64_t allsize = 0;

private:
    void LeaveOut(const QString &path, const QString &reason);
    void FindFiles(const QString &folder);
    void AddSelectedItem(QString &item, bool SubDir);
    QString fPath;
};
