#include "engine/iFindFile.h"

#include "device/DevHelpers.h"
#include "device/DeviceLib.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

// An open PC listing, and what any listing passed over (a device listing makes
// one only for that). A find on a single path (no "/*.*" pattern) has no folder
// open: its one entry was read at the first call.
struct TPcFindState {
    DIR *dir = nullptr;
    // Entries the listing passed over: name, and why.
    std::vector<std::pair<QString, QString>> leftOut;

    TPcFindState() = default;
    TPcFindState(const TPcFindState &) = delete;
    TPcFindState &operator=(const TPcFindState &) = delete;
    ~TPcFindState() { Close(); }

    void LeaveOut(const QString &name, const QString &why) { leftOut.emplace_back(name, why); }

    // Releases the folder at once, even while copies of the entries handed to
    // event handlers still share this state.
    void Close()
    {
        if (dir) {
            closedir(dir);
            dir = nullptr;
        }
    }
};

namespace {

const QString ContentPattern = QStringLiteral("*.*");
const QString PcContentSuffix = QStringLiteral("/*.*");

constexpr int32_t NoMoreEntries = -1;

bool IsFolderEntry(int32_t attr)
{
    return (attr & faDirectory) != 0 && (attr & faVolumeID) == 0;
}

bool IsDotOrDotDot(const QString &name)
{
    return name == QLatin1String(".") || name == QLatin1String("..");
}

// In the backslash path convention a name holding a separator reads as several
// components: acting on it would reach another entry (a delete of "a\b" would
// delete "b" inside "a"; a download of "..\..\x" would leave the chosen folder).
// An empty name would make the entry's path its folder's own path.
bool IsUnsafeDeviceName(const QString &name)
{
    return name.isEmpty() || name.contains(QLatin1Char('\\')) || name.contains(QLatin1Char('/'));
}

// Why an unsafe device name is passed over; lost: what the find wrappers blanked.
QString WhyDeviceNameLeftOut(const QString &name, const TLostName &lost)
{
    if (name.contains(QLatin1Char('\\')))
        return QStringLiteral("a name holding a backslash");
    if (name.contains(QLatin1Char('/')))
        return QStringLiteral("a name holding a slash");
    if (lost.Shown.isEmpty())
        return QStringLiteral("an entry without a name");
    return lost.TooLong ? QStringLiteral("a name too long for the PC") : QStringLiteral("a name that is not valid text");
}

bool IsUnsafePcName(const QString &name)
{
    return name.contains(QLatin1Char('\\'));
}

// A PC name that does not come back to the same bytes would name another file
// (or none) when the path is used again.
bool DecodePcName(const char *bytes, QString &name)
{
    const QByteArray raw = QByteArray::fromRawData(bytes, qsizetype(strlen(bytes)));
    name = QFile::decodeName(raw);
    return !name.contains(QChar::ReplacementCharacter) || QFile::encodeName(name) == raw;
}

QString LastComponent(const QString &path)
{
    return path.mid(path.lastIndexOf(SeparatorOf(path)) + 1);
}

QString ItemName(const QString &path)
{
    return LastComponent(EndsWithSeparator(path) ? path.chopped(1) : path);
}

enum class TPcEntryKind { Taken, LeftOut, Missing };

// Whether a link met is followed: only the one the user picked or dropped.
enum class TLinks { Follow, LeftOut };

const QString ReasonLink = QStringLiteral("a link inside a copied folder, not followed");
const QString ReasonLinkLoop = QStringLiteral("a link loop");
const QString ReasonLinkToNothing = QStringLiteral("a link to nothing");
const QString ReasonBadName = QStringLiteral("a name the phone cannot hold");
const QString ReasonTransferName = QStringLiteral("named like a transfer in progress, which the phone never shows");
const QString ReasonSystemFolder = QStringLiteral("a system folder of the PC, not files");
const QString ReasonWholePc = QStringLiteral("the whole PC is not copied");

// Why a PC entry's name cannot go to the phone as it is; empty when it can.
QString WhyPcNameCannotGo(const QString &name)
{
    if (IsUnsafePcName(name))
        return ReasonBadName;
    if (IsTransferName(name))
        return ReasonTransferName;
    return QString();
}

// What a non-file, non-folder entry is, for the reason it is left out.
QString SpecialKind(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device file");
    return QStringLiteral("neither a file nor a folder");
}

// Reads one PC entry without opening it. Plain files and real folders are taken;
// a link only when links are followed, and then only to a plain file or a folder.
// A link met inside a tree could lead back up it or anywhere on the PC, and
// opening a FIFO, socket or device node could block or have side effects.
TPcEntryKind ReadPcEntry(int dirFd, const char *entry, const QString &name, TPcSearchRec &rec, TLinks links,
                         QString &whyLeftOut)
{
    struct stat st;
    if (fstatat(dirFd, entry, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return TPcEntryKind::Missing;
    if (S_ISLNK(st.st_mode)) {
        if (links == TLinks::LeftOut) {
            whyLeftOut = ReasonLink;
            return TPcEntryKind::LeftOut;
        }
        if (fstatat(dirFd, entry, &st, 0) != 0) {
            whyLeftOut = errno == ELOOP ? ReasonLinkLoop : ReasonLinkToNothing;
            return TPcEntryKind::LeftOut;
        }
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            whyLeftOut = QStringLiteral("a link to ") + SpecialKind(st.st_mode);
            return TPcEntryKind::LeftOut;
        }
    } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        whyLeftOut = SpecialKind(st.st_mode);
        return TPcEntryKind::LeftOut;
    }
    const bool folder = S_ISDIR(st.st_mode);
    int32_t attr = folder ? faDirectory : 0;
    if (faccessat(dirFd, entry, W_OK, AT_EACCESS) != 0)
        attr |= faReadOnly;
    if (name.startsWith(QLatin1Char('.')))
        attr |= faHidden;
    rec.Name = name;
    rec.Attr = attr;
    rec.Size = folder ? 0 : int64_t(st.st_size);
    return TPcEntryKind::Taken;
}

QString WithoutTrailingSlashes(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// The entry that a PC path itself names, a link followed to a plain file or a
// folder (a trailing "/" changes nothing).
TPcEntryKind ReadPcPath(const QString &path, TPcSearchRec &rec, QString &whyLeftOut)
{
    const QString bare = WithoutTrailingSlashes(path);
    const QString name = LastComponent(bare);
    whyLeftOut = WhyPcNameCannotGo(name);
    if (!whyLeftOut.isEmpty())
        return TPcEntryKind::LeftOut;
    return ReadPcEntry(AT_FDCWD, QFile::encodeName(bare).constData(), name, rec, TLinks::Follow, whyLeftOut);
}

void TakePcRecord(TSearchData &sd)
{
    sd.Name = sd.Ldata.Name;
    sd.Attr = sd.Ldata.Attr;
    sd.size = sd.Ldata.Size;
}

void ClearEntry(TSearchData &sd)
{
    sd.Name.clear();
    sd.Attr = 0;
    sd.size = 0;
}

int32_t NextPcEntry(TSearchData &sd)
{
    DIR *dir = sd.Ldata.Find ? sd.Ldata.Find->dir : nullptr;
    if (!dir)
        return NoMoreEntries;
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(dir);
        if (!entry)
            return errno ? errno : NoMoreEntries;
        QString name;
        QString whyLeftOut = DecodePcName(entry->d_name, name) ? WhyPcNameCannotGo(name) : ReasonBadName;
        if (!whyLeftOut.isEmpty()) {
            sd.Ldata.Find->LeaveOut(name, whyLeftOut);
            continue;
        }
        const TPcEntryKind kind = ReadPcEntry(dirfd(dir), entry->d_name, name, sd.Ldata, TLinks::LeftOut, whyLeftOut);
        if (kind == TPcEntryKind::Taken) {
            TakePcRecord(sd);
            return 0;
        }
        if (kind == TPcEntryKind::LeftOut)
            sd.Ldata.Find->LeaveOut(name, whyLeftOut);
    }
}

// Opens the folder, following a link in its last component only when asked.
int32_t OpenPcFolder(const QString &folder, TPcFindState &state, TLinks links)
{
    const QByteArray path = QFile::encodeName(WithoutTrailingSlashes(folder));
    const int noFollow = links == TLinks::Follow ? 0 : O_NOFOLLOW;
    const int fd = open(path.constData(), O_RDONLY | O_DIRECTORY | noFollow | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    state.dir = fdopendir(fd);
    if (!state.dir) {
        const int error = errno;
        close(fd);
        return error;
    }
    return 0;
}

// The PC path's own entry.
int32_t PcFindOwnEntry(const QString &path, TSearchData &sd)
{
    sd.Dev = false;
    sd.Ldata.Find = std::make_shared<TPcFindState>();
    QString whyLeftOut;
    const TPcEntryKind kind = ReadPcPath(path, sd.Ldata, whyLeftOut);
    if (kind == TPcEntryKind::Taken) {
        TakePcRecord(sd);
        return 0;
    }
    return kind == TPcEntryKind::Missing && errno ? errno : ENOENT;
}

int32_t PcFindFirst(const QString &path, TSearchData &sd, TLinks links = TLinks::LeftOut)
{
    if (!path.endsWith(PcContentSuffix))
        return PcFindOwnEntry(path, sd);
    sd.Dev = false;
    sd.Ldata.Find = std::make_shared<TPcFindState>();
    const int32_t error = OpenPcFolder(path.chopped(ContentPattern.size()), *sd.Ldata.Find, links);
    if (error != 0)
        return error;
    return NextPcEntry(sd);
}

// Notes a device entry that the listing passes over, by the name the user can read.
void PassOverDeviceEntry(TSearchData &sd, const TLostName &lost)
{
    if (!sd.Ldata.Find)
        sd.Ldata.Find = std::make_shared<TPcFindState>();
    sd.Ldata.Find->LeaveOut(sd.Name.isEmpty() ? lost.Shown : sd.Name, WhyDeviceNameLeftOut(sd.Name, lost));
}

// Reads the entry that the library wrote; an entry whose name is unsafe is
// passed over and noted. lost: what the find that wrote the entry blanked.
int32_t TakeDeviceEntry(TSearchData &sd, bool found, TLostName &lost)
{
    // The name is converted once: scans read hundreds of thousands of them.
    for (; found; found = LibFindNext(int32_t(sd.handle), sd.iData, &lost)) {
        sd.Name = FindDataName(sd.iData);
        if (!IsUnsafeDeviceName(sd.Name))
            break;
        PassOverDeviceEntry(sd, lost);
        lost = TLostName();
    }
    if (!found) {
        ClearEntry(sd);
        return NoMoreEntries;
    }
    sd.Attr = int32_t(sd.iData->dwFileAttributes);
    sd.size = FindDataSize(sd.iData);
    return 0;
}

int32_t DeviceFindFirst(const QString &path, TSearchData &sd)
{
    const QString narrowed = AnsiNarrow(path);
    auto block = std::make_unique<WIN32_FIND_DATA>();
    sd.Dev = true;
    sd.iData = block.release();
    TLostName lost;
    const int32_t handle = LibFindFirst(narrowed, sd.iData, &lost);
    sd.handle = uint32_t(handle);
    return TakeDeviceEntry(sd, handle > 0, lost);
}

} // namespace

QString WhyNoPlainFile(const QString &pcPath)
{
    struct stat st;
    if (stat(QFile::encodeName(pcPath).constData(), &st) != 0 || S_ISREG(st.st_mode))
        return QString();
    return S_ISDIR(st.st_mode) ? QStringLiteral("a folder, not a file") : SpecialKind(st.st_mode);
}

int32_t DevFindFirst(const QString &path, TSearchData &sd)
{
    return IsDevicePath(path) ? DeviceFindFirst(path, sd) : PcFindFirst(path, sd);
}

int32_t DevFindNext(TSearchData &sd)
{
    if (sd.Dev) {
        TLostName lost;
        return TakeDeviceEntry(sd, sd.iData && LibFindNext(int32_t(sd.handle), sd.iData, &lost), lost);
    }
    return NextPcEntry(sd);
}

void DevFindClose(TSearchData &sd)
{
    try {
        if (sd.Dev)
            LibFindClose(int32_t(sd.handle));
        else if (sd.Ldata.Find)
            sd.Ldata.Find->Close();
    } catch (...) {
        // A failure to close must not end the listing's caller.
    }
    delete sd.iData;
    sd.iData = nullptr;
    sd.Ldata.Find.reset();
}

TDevFind::~TDevFind()
{
    Close();
}

void TDevFind::Close()
{
    if (!open)
        return;
    open = false;
    DevFindClose(sd);
}

int32_t TDevFind::First(const QString &path)
{
    Close();
    sd = TSearchData{};
    open = true;
    return DevFindFirst(path, sd);
}

int32_t TDevFind::FirstOwnEntry(const QString &path)
{
    if (IsDevicePath(path))
        return First(path);
    Close();
    sd = TSearchData{};
    open = true;
    return PcFindOwnEntry(path, sd);
}

int32_t TDevFind::FirstThroughLink(const QString &path)
{
    if (IsDevicePath(path))
        return First(path);
    Close();
    sd = TSearchData{};
    open = true;
    return PcFindFirst(path, sd, TLinks::Follow);
}

const std::vector<std::pair<QString, QString>> &TDevFind::PassedOver() const
{
    static const std::vector<std::pair<QString, QString>> none;
    return sd.Ldata.Find ? sd.Ldata.Find->leftOut : none;
}

int32_t TDevFind::Next()
{
    return open ? DevFindNext(sd) : NoMoreEntries;
}

TFindFile::TFindFile()
    : fPath(IncludeSeparator(QDir::currentPath()))
{
}

TFindFile::~TFindFile() = default;

void TFindFile::SetPath(const QString &Value)
{
    if (Value.isEmpty() || Value == fPath)
        return;
    fPath = IncludeSeparator(Value);
}

QStringList &TFindFile::SearchForFiles(bool Scan)
{
    AlFiles.clear();
    Stop = false;
    ScanFile = Scan;
    FindFiles(fPath);
    return AlFiles;
}

// A device folder is listed through its own path, a PC folder through its content pattern.
static QString FolderFindPath(const QString &folder)
{
    return IsDevicePath(folder) ? folder : folder + ContentPattern;
}

void TFindFile::FindFiles(const QString &folder)
{
    {
        TDevFind find;
        if (find.First(FolderFindPath(folder)) == 0) {
            do {
                const TSearchData &sd = find.Data();
                if (KeepList)
                    AlFiles.append(folder + sd.Name);
                if (OnGetFile)
                    OnGetFile(folder, sd);
                if (Stop)
                    break;
            } while (find.Next() == 0);
        }
    }
    if (!InSubFolders || Stop)
        return;
    TDevFind find;
    if (find.First(FolderFindPath(folder)) != 0)
        return;
    do {
        const TSearchData &sd = find.Data();
        if (uint32_t(sd.Attr) == KESTRIX_DIRECTORY_ATTRIBUTE && !sd.Name.endsWith(QLatin1Char('.')))
            FindFiles(folder + sd.Name + SeparatorOf(folder));
        if (Stop)
            break;
    } while (find.Next() == 0);
}

// Kernel file systems whose "files" are views of the running system, not data:
// reading some never ends or has side effects.
static bool IsSystemFileSystem(const QString &folder)
{
    struct statfs fs {};
    if (statfs(QFile::encodeName(folder).constData(), &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case PSTOREFS_MAGIC:
    case BPF_FS_MAGIC:
    case EFIVARFS_MAGIC:
    case BINFMTFS_MAGIC:
        return true;
    default:
        return false;
    }
}

void TFindFile::LeaveOut(const QString &path, const QString &reason)
{
    LeftOut.push_back({path, reason});
}

int64_t TFindFile::ScanFolder(const QString &Folder, bool ThroughLink)
{
    if (Stop)
        return 0;
    const QString folder = IncludeSeparator(Folder);
    const bool pc = !IsDevicePath(folder);
    if (pc && IsSystemFileSystem(folder)) {
        LeaveOut(folder, ReasonSystemFolder);
        return 0;
    }
    TDevFind find;
    const int32_t first = ThroughLink ? find.FirstThroughLink(FolderFindPath(folder)) : find.First(FolderFindPath(folder));
    if (pc && first > 0) {
        LeaveOut(folder, QStringLiteral("could not be read: ") + QString::fromLocal8Bit(strerror(first)));
        return 0;
    }
    if (KeepList)
        AlFiles.append(folder);
    if (first != 0) {
        Unread.append(folder);
        return 0;
    }
    int64_t total = 0;
    do {
        const TSearchData &sd = find.Data();
        if (IsDotOrDotDot(sd.Name))
            continue;
        if (OnScanFile)
            OnScanFile(folder, sd);
        if (IsFolderEntry(sd.Attr)) {
            total += ScanFolder(folder + sd.Name);
        } else {
            if (KeepList)
                AlFiles.append(folder + sd.Name);
            total += sd.size;
        }
    } while (find.Next() == 0 && !Stop);
    for (const auto &[name, reason] : find.PassedOver())
        LeaveOut(folder + name, reason);
    // A stop may have come with the last entry: the folder counts as not read to the end all the same.
    if (Stop)
        Unread.append(folder);
    return total;
}

namespace {

// The items of a selection that another item reaches already: a repeat, or an
// entry inside a selected folder (search results offer both at once). Taken
// twice, a file would be copied twice, and the second copy would meet the first.
class TSelectionCover {
public:
    explicit TSelectionCover(const QStringList &selection)
    {
        for (const QString &item : selection)
            items.insert(Bare(item));
    }

    // Whether the item lies below another item, or was met before; notes it as met.
    bool Covered(const QString &item)
    {
        const QString bare = Bare(item);
        const QChar separator = SeparatorOf(item);
        for (qsizetype at = bare.lastIndexOf(separator); at > 0; at = bare.lastIndexOf(separator, at - 1))
            if (items.contains(bare.left(at)))
                return true;
        if (met.contains(bare))
            return true;
        met.insert(bare);
        return false;
    }

private:
    static QString Bare(const QString &item) { return item.size() > 1 && EndsWithSeparator(item) ? item.chopped(1) : item; }
    QSet<QString> items;
    QSet<QString> met;
};

} // namespace

QStringList &TFindFile::SearchForFileList(QStringList &Files, bool SubDir)
{
    allsize = 0;
    AlFiles.clear();
    LeftOut.clear();
    Unread.clear();
    Stop = false;
    if (Files.isEmpty())
        return AlFiles;

    // Plain device files need no scan: the caller sizes them from its selection.
    QStringList setAside;
    if (IsDevicePath(Files.first())) {
        for (qsizetype i = Files.size() - 1; i >= 0; --i) {
            if (!Files[i].endsWith(QLatin1Char('\\')))
                setAside.append(Files.takeAt(i));
        }
    }

    TSelectionCover cover(Files + setAside);
    const qsizetype count = Files.size();
    for (qsizetype i = 0; i < count; ++i) {
        if (cover.Covered(Files[i]))
            continue;
        if (Stop)
            Unread.append(Files[i]);
        else
            AddSelectedItem(Files[i], SubDir);
    }

    for (const QString &file : std::as_const(setAside)) {
        if (cover.Covered(file))
            continue;
        AlFiles.append(file);
        if (OnScanFile) {
            TSearchData sd;
            sd.Name = LastComponent(file);
            OnScanFile(file, sd);
        }
    }
    return AlFiles;
}

void TFindFile::AddSelectedItem(QString &item, bool SubDir)
{
    const bool device = IsDevicePath(item);
    if (!device) {
        TPcSearchRec probe;
        QString whyLeftOut;
        if (ReadPcPath(item, probe, whyLeftOut) == TPcEntryKind::LeftOut) {
            LeaveOut(item, whyLeftOut);
            return;
        }
        // Whoever drops the root folder cannot mean a copy of the whole PC.
        if (QFileInfo(item).canonicalFilePath() == QLatin1String("/")) {
            LeaveOut(item, ReasonWholePc);
            return;
        }
    }
    TDevFind find;
    const bool found = find.FirstOwnEntry(item) == 0;
    // Device items here are folders (plain files were set aside).
    if (device && !found)
        Unread.append(item);
    TSearchData &sd = find.Data();
    if (found && IsFolderEntry(sd.Attr)) {
        // A picked link to a folder is followed: the user means what it points to.
        if (SubDir)
            allsize += ScanFolder(item, true);
        item = IncludeSeparator(item);
        AlFiles.append(item);
        if (OnScanFile)
            OnScanFile(item, sd);
        return;
    }
    AlFiles.append(item);
    if (!device)
        allsize += sd.Ldata.Size;
    if (OnScanFile) {
        if (found) {
            OnScanFile(item, sd);
        } else {
            // A vanished item is reported as a file of 0 bytes, without a find block.
            TSearchData gone;
            gone.Name = ItemName(item);
            gone.Dev = device;
            OnScanFile(item, gone);
        }
    }
}
