// Records that travel between the device binding, the engine and the views,
// the device path roots, and the small operations on paths and records.
#pragma once

#include "device/KestrixApi.h"

#include <QString>
#include <QStringList>
#include <QStringView>
#include <cstdint>
#include <memory>

// The open state of a PC listing and what a listing passed over, opaque here;
// defined by the code that lists folders.
struct TPcFindState;

// PC directory entry of a scan; what the platform find gives for one PC entry.
struct TPcSearchRec {
    QString Name;
    int32_t Attr = 0;
    int64_t Size = 0;
    std::shared_ptr<TPcFindState> Find; // the listing that gave the entry; released by DevFindClose
};

// One directory entry of the PC or of the device.
struct TSearchData {
    PWIN32_FIND_DATA iData = nullptr; // device entries only; owned by whoever made the listing
    TPcSearchRec Ldata;               // PC entries only
    QString Name;
    int32_t Attr = 0;
    int64_t size = 0;
    uint32_t handle = 0;              // device find handle of the listing
    bool Dev = false;
    QString Path;                     // holding folder; only in stored search entries
};

// Data carried by each list row and tree node. Owns its own find record.
struct TNodeInfo {
    bool Clicked = false;
    QString ParentPath;
    PWIN32_FIND_DATA FIND_DATA = nullptr;
    QString OldName;

    TNodeInfo() = default;
    TNodeInfo(const TNodeInfo &) = delete;
    TNodeInfo &operator=(const TNodeInfo &) = delete;
    ~TNodeInfo() { delete FIND_DATA; }
};
using PNodeInfo = TNodeInfo *;

struct TDevByteMode {
    int64_t TotalBytes = 0;
    int64_t FreeBytes = 0;
    QString ModeStr;
    int64_t FSize = 0;
    QString DeviceId; // the phone's unique id; empty when the library cannot tell it
};

struct TStopFlag {
    int32_t stop = 0;
};
using PStopFlag = TStopFlag *;

// Device path roots: empty until the first phone arrives (set by the engine's connect handler).
extern QString RootDir;
extern QString iTunesDir;
extern QString MediaDir;

// Path convention: device paths start with '\', use '\' separators, folders end with '\'.
QString SlashToBackslash(const QString &s);
QString BackslashToSlash(const QString &s);
QString ExcludeBackslash(const QString &s);
QString IncludeBackslash(const QString &s);
inline bool IsDevicePath(const QString &path) { return path.startsWith(QLatin1Char('\\')); }
// PC paths are Linux paths: the separator follows the path's kind.
inline QChar SeparatorOf(const QString &path) { return IsDevicePath(path) ? QLatin1Char('\\') : QLatin1Char('/'); }
inline bool EndsWithSeparator(const QString &path) { return path.endsWith(SeparatorOf(path)); }
// Everything up to and including the last separator of the path's kind.
inline QString FolderPart(const QString &path) { return path.left(path.lastIndexOf(SeparatorOf(path)) + 1); }
inline QString IncludeSeparator(const QString &path)
{
    if (path.isEmpty())
        return QStringLiteral("\\");
    return EndsWithSeparator(path) ? path : path + SeparatorOf(path);
}
// A path component that names an entry of its folder, not the folder itself or its parent.
inline bool IsPlainName(QStringView name) { return !name.isEmpty() && name != u"." && name != u".."; }

// Record operations.
PNodeInfo NewNodeInfo(const TSearchData &data, const QString &parentPath); // caller owns the result
QString NodeFullPath(const TNodeInfo *node);
int64_t FindDataSize(const WIN32_FIND_DATA *data);
QString FindDataName(const WIN32_FIND_DATA *data); // cFileName up to its zero byte, at most 260 bytes

inline bool IsFolderAttr(uint32_t attr) { return attr == KESTRIX_DIRECTORY_ATTRIBUTE; }
