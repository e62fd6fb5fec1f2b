#include "engine/ExecuteU.h"

#include "device/DevHelpers.h"
#include "device/FdGuard.h"
#include "device/DeviceLib.h"
#include "device/Platform.h"
#include "device/Prompts.h"
#include "engine/JobGuard.h"
#include "engine/TaskManager.h"
#include "engine/UDevEng.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QThread>

// GIO names a structure field "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr qint64 DigestBlockSize = 16384;
constexpr unsigned long WaitStepMs = 100;

TMessageRequest WarningQuestion(const QString &text, int buttons, int defaultResult)
{
    return TMessageRequest{TMsgDlgType::mtWarning, QStringLiteral("Warning"), text, buttons, defaultResult};
}

bool &closingFlag()
{
    static bool closing = false;
    return closing;
}

// ---- paths -------------------------------------------------------------------

QString fileNameOf(const QString &path, QChar separator)
{
    return path.mid(path.lastIndexOf(separator) + 1);
}

QString folderOf(const QString &path, QChar separator)
{
    return path.left(path.lastIndexOf(separator) + 1);
}

// A device name that would not stay one plain entry of the temporary folder.
bool isSafeLocalName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\0'));
}

QString cacheHome()
{
    // A relative XDG_CACHE_HOME is not honoured: it would depend on the working folder.
    const QString configured = QFile::decodeName(qgetenv("XDG_CACHE_HOME"));
    if (QDir::isAbsolutePath(configured))
        return configured;
    return QDir::homePath() + QStringLiteral("/.cache");
}

// Makes the folder (mode 0700) or checks the one that is there: a real folder, not a
// link, owned by this user, its mode narrowed to 0700.
bool preparePrivateFolder(const QString &folder)
{
    const QByteArray native = QFile::encodeName(folder);
    if (mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    // Checked through a descriptor that refuses links, so that what is checked is
    // what gets narrowed.
    const TFdGuard fd(open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    struct stat st {};
    return fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
           ((st.st_mode & 07777) == 0700 || fchmod(fd.get(), 0700) == 0);
}

// The digest without a message: the caller knows what a missing file means.
QString digestOf(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Md5);
    QByteArray block(DigestBlockSize, Qt::Uninitialized);
    for (;;) {
        const qint64 read = file.read(block.data(), DigestBlockSize);
        if (read < 0)
            return QString();
        hash.addData(QByteArrayView(block.constData(), read));
        if (read < DigestBlockSize)
            break;
    }
    return QString::fromLatin1(hash.result().toHex().toUpper());
}

// ---- the records of opened copies ----------------------------------------------

constexpr const char RecordSuffix[] = ".record";

// The folder of one device path's copy: the same path always gives the same key,
// and two paths never share one.
QString copyKeyOf(const QString &devPath)
{
    return QString::fromLatin1(QCryptographicHash::hash(devPath.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString recordOfCopy(const QString &localCopy)
{
    const QString keyDir = folderOf(localCopy, QLatin1Char('/'));
    return keyDir.chopped(1) + QLatin1String(RecordSuffix);
}

struct TCopyRecord {
    QString DevPath;
    QString Digest; // what the device has, or what the user settled on
    QString Phone;  // the unique id of the phone the file came from; empty when unknown
};

bool writeRecord(const QString &localCopy, const TCopyRecord &record)
{
    QSaveFile file(recordOfCopy(localCopy));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QJsonObject json{{QStringLiteral("device"), record.DevPath},
                           {QStringLiteral("digest"), record.Digest},
                           {QStringLiteral("phone"), record.Phone}};
    file.write(QJsonDocument(json).toJson(QJsonDocument::Compact));
    return file.commit();
}

// What lies at a record's place: nothing, something that cannot be read as the
// record of the copy it belongs to, or the record.
struct TRecordState {
    enum { Missing, Damaged, Read } state = Missing;
    TCopyRecord record;
};

TRecordState readRecordFile(const QString &recordPath)
{
    QFile file(recordPath);
    if (!file.open(QIODevice::ReadOnly))
        return {file.exists() ? TRecordState::Damaged : TRecordState::Missing, {}};
    const QJsonObject json = QJsonDocument::fromJson(file.read(64 * 1024)).object();
    TCopyRecord record{json.value(QStringLiteral("device")).toString(), json.value(QStringLiteral("digest")).toString(),
                       json.value(QStringLiteral("phone")).toString()};
    if (record.DevPath.isEmpty())
        return {TRecordState::Damaged, {}};
    return {TRecordState::Read, record};
}

// A record counts only for the copy its device path leads to: whatever else lies in
// the folder is never taken for a copy.
TRecordState recordStateOf(const QString &localCopy)
{
    TRecordState read = readRecordFile(recordOfCopy(localCopy));
    if (read.state == TRecordState::Read && LocalCopyOf(read.record.DevPath) != localCopy)
        return {TRecordState::Damaged, {}};
    return read;
}

std::optional<TCopyRecord> readRecord(const QString &localCopy)
{
    const TRecordState read = recordStateOf(localCopy);
    if (read.state != TRecordState::Read)
        return std::nullopt;
    return read.record;
}

void removeRecord(const QString &localCopy)
{
    unlink(QFile::encodeName(recordOfCopy(localCopy)).constData());
}

bool isPlainFile(const QString &path)
{
    struct stat st {};
    return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- which running program owns a copy -------------------------------------------

// A copy belongs to the program that holds the lock on the file beside its folder
// (flock: a program that ends, however it ends, lets go of it). The owner alone
// asks about the copy and removes it; a copy whose owner is gone is left as it is
// unless it holds nothing of the user's.
constexpr const char LockSuffix[] = ".lock";
constexpr int LockAttempts = 10;
constexpr unsigned long LockRetryMs = 20;

QString lockOfCopy(const QString &localCopy)
{
    return folderOf(localCopy, QLatin1Char('/')).chopped(1) + QLatin1String(LockSuffix);
}

struct TOwnedCopy {
    QString DevPath;
    std::unique_ptr<TFdGuard> Lock;
};

// The copies this program owns, by their PC path, with the locks it holds.
std::map<QString, TOwnedCopy> &ownedCopies()
{
    static std::map<QString, TOwnedCopy> copies;
    return copies;
}

enum class TLockResult { Taken, HeldElsewhere, Failed };

bool sameFile(int fd, const QString &path)
{
    struct stat held {}, named {};
    return fstat(fd, &held) == 0 && lstat(QFile::encodeName(path).constData(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Takes the lock at path without waiting. The file is made when missing; a lock
// file that a close removed between the open and the lock is taken afresh.
TLockResult lockFile(const QString &path, std::unique_ptr<TFdGuard> &out)
{
    const QByteArray native = QFile::encodeName(path);
    for (int attempt = 0; attempt < LockAttempts; ++attempt) {
        auto fd = std::make_unique<TFdGuard>(open(native.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd->get() < 0)
            return TLockResult::Failed;
        if (flock(fd->get(), LOCK_EX | LOCK_NB) != 0)
            return errno == EWOULDBLOCK ? TLockResult::HeldElsewhere : TLockResult::Failed;
        if (sameFile(fd->get(), path)) {
            out = std::move(fd);
            return TLockResult::Taken;
        }
    }
    return TLockResult::Failed;
}

// Makes the copy this program's own. Another program's close may hold the lock
// for a moment while it looks at a copy it does not own: that is waited out.
TLockResult ownCopy(const QString &localCopy, const QString &devPath)
{
    // A lock file removed meanwhile (the folder was emptied by hand) is taken afresh.
    if (const auto owned = ownedCopies().find(localCopy); owned != ownedCopies().end()) {
        if (sameFile(owned->second.Lock->get(), lockOfCopy(localCopy)))
            return TLockResult::Taken;
        ownedCopies().erase(owned);
    }
    std::unique_ptr<TFdGuard> lock;
    TLockResult result = TLockResult::Failed;
    for (int attempt = 0; attempt < LockAttempts; ++attempt) {
        result = lockFile(lockOfCopy(localCopy), lock);
        if (result != TLockResult::HeldElsewhere)
            break;
        QThread::msleep(LockRetryMs);
    }
    if (result == TLockResult::Taken)
        ownedCopies().emplace(localCopy, TOwnedCopy{devPath, std::move(lock)});
    return result;
}

bool isHeldByAnotherProgram(const QString &localCopy)
{
    std::unique_ptr<TFdGuard> lock;
    return ownedCopies().count(localCopy) == 0 &&
           lockFile(lockOfCopy(localCopy), lock) == TLockResult::HeldElsewhere;
}

// The key folder with the copy, its record and its lock file go (the caller holds the lock).
void removeCopyFiles(const QString &keyDir)
{
    DeleteFolderTree(keyDir + QLatin1Char('/'));
    unlink(QFile::encodeName(keyDir + QLatin1String(RecordSuffix)).constData());
    unlink(QFile::encodeName(keyDir + QLatin1String(LockSuffix)).constData());
}

// The kept edit of one device path, when its copy differs from its record.
std::optional<TKeptEdit> keptEditOf(const QString &localCopy)
{
    const std::optional<TCopyRecord> record = readRecord(localCopy);
    if (!record || !isPlainFile(localCopy))
        return std::nullopt;
    const QString digest = digestOf(localCopy);
    if (digest.compare(record->Digest, Qt::CaseInsensitive) == 0)
        return std::nullopt;
    return TKeptEdit{record->DevPath, localCopy, digest, record->Phone};
}

QString devicePathsOf(const std::vector<TKeptEdit> &edits, bool withPlaces)
{
    QString text;
    for (const TKeptEdit &edit : edits) {
        text += QLatin1Char('\r') + edit.DevPath;
        if (withPlaces)
            text += QStringLiteral(" (kept in: %1)").arg(edit.LocalCopy);
    }
    return text;
}

// Queues or runs the upload of a copy into the device folder of its own path.
void uploadToItsOwnPath(TDevEng &engine, const TKeptEdit &edit, bool toTask)
{
    engine.UpLoadFile(folderOf(edit.LocalCopy, QLatin1Char('/')), QStringList{edit.LocalCopy}, mrNo, toTask,
                      folderOf(edit.DevPath, QLatin1Char('\\')));
}

// The key of a name in the temporary folder ("<key>", "<key>.record", "<key>.lock"),
// or an empty text for anything else.
QString keyOfEntry(const QString &name)
{
    constexpr qsizetype KeyLength = 64;
    const QString key = name.left(KeyLength);
    const QString rest = name.mid(KeyLength);
    const bool hex = key.size() == KeyLength &&
                     std::all_of(key.begin(), key.end(), [](QChar c) { return isxdigit(c.unicode()) != 0; });
    if (!hex || !(rest.isEmpty() || rest == QLatin1String(RecordSuffix) || rest == QLatin1String(LockSuffix)))
        return QString();
    return key;
}

// The copy in a key folder: the one plain file it holds, or an empty text.
QString copyInKeyFolder(const QString &keyDir)
{
    const QStringList names = QDir(keyDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    if (names.size() != 1 || !isPlainFile(keyDir + QLatin1Char('/') + names.first()))
        return QString();
    return keyDir + QLatin1Char('/') + names.first();
}

// Whether what a key folder holds must stay: a copy whose record cannot be read,
// or one that differs from what its record says the device has.
bool holdsUserEdit(const QString &keyDir)
{
    const QString copy = copyInKeyFolder(keyDir);
    if (copy.isEmpty())
        return QFileInfo(keyDir).isDir() && !QDir(keyDir).isEmpty();
    const TRecordState read = recordStateOf(copy);
    if (read.state == TRecordState::Damaged)
        return true;
    return read.state == TRecordState::Read && digestOf(copy).compare(read.record.Digest, Qt::CaseInsensitive) != 0;
}

// Copies of no running program that hold nothing of the user's go, and whatever
// else lies in the temporary folder; the folder goes when nothing is left in it.
// Copies of a running program, and kept edits, are not touched.
void sweepWorkDir()
{
    const QString dir = GetTempWorkDir();
    // What lies at the folder's place and is not a folder of its own (a link) is left alone.
    struct stat st {};
    if (lstat(QFile::encodeName(dir.chopped(1)).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    std::set<QString> keys;
    const QStringList names =
        QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        const QString key = keyOfEntry(name);
        if (!key.isEmpty()) {
            keys.insert(key);
            continue;
        }
        struct stat st {};
        const QByteArray native = QFile::encodeName(dir + name);
        if (lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode))
            DeleteFolderTree(dir + name);
        else
            unlink(native.constData());
    }
    for (const QString &key : keys) {
        std::unique_ptr<TFdGuard> lock;
        if (lockFile(dir + key + QLatin1String(LockSuffix), lock) != TLockResult::Taken)
            continue;
        if (holdsUserEdit(dir + key))
            unlink(QFile::encodeName(dir + key + QLatin1String(LockSuffix)).constData());
        else
            removeCopyFiles(dir + key);
    }
    rmdir(QFile::encodeName(dir).constData());
}

// Why there is no room for the copy, or an empty text when there is.
QString spaceShortage(const QString &dir, int64_t size)
{
    struct statvfs fs {};
    if (statvfs(QFile::encodeName(dir).constData(), &fs) != 0)
        return QString();
    const uint64_t free = uint64_t(fs.f_bavail) * fs.f_frsize;
    if (size < 0 || uint64_t(size) <= free)
        return QString();
    return QStringLiteral("not enough space on the PC: %1 needed, %2 free in %3")
        .arg(FormatSize(size), FormatSize(int64_t(free)), dir);
}

// ---- copies that must not be replaced ----------------------------------------

// Local copies that an open is still downloading, waiting on or checking.
std::set<QString> &copiesInUse()
{
    static std::set<QString> paths;
    return paths;
}

class TCopyInUse {
public:
    explicit TCopyInUse(QString path) : m_path(std::move(path)) { copiesInUse().insert(m_path); }
    ~TCopyInUse() { copiesInUse().erase(m_path); }
    TCopyInUse(const TCopyInUse &) = delete;
    TCopyInUse &operator=(const TCopyInUse &) = delete;

private:
    QString m_path;
};

bool uploadHolds(const TTask *task, const QString &localCopy)
{
    if (!task || task->Compeleted || task->FunName != 1)
        return false;
    const auto *param = std::get_if<TUploadParam>(&task->PPara);
    return param && param->Files.contains(localCopy);
}

// A changed copy whose upload is queued (or running) is the only place the change
// lives until the upload has run: a new open of that name must not replace it.
bool copyAwaitsUpload(const QString &localCopy)
{
    if (!TaskManage)
        return false;
    if (uploadHolds(TaskManage->CurTask(), localCopy))
        return true;
    for (const auto &task : TaskManage->TaskList())
        if (uploadHolds(task.get(), localCopy))
            return true;
    return false;
}

// Why the copy cannot be fetched again now, or an empty text.
QString copyIsTaken(const QString &localCopy)
{
    if (copiesInUse().count(localCopy) > 0)
        return QStringLiteral("it is open already");
    if (copyAwaitsUpload(localCopy))
        return QStringLiteral("its changed copy waits for its upload to the device");
    return QString();
}

// Whatever an earlier open left under this name goes first, so that a failed
// download can never leave a stale copy to be opened in its place.
bool removeEarlierCopy(const QString &localCopy)
{
    const QByteArray native = QFile::encodeName(localCopy);
    if (unlink(native.constData()) == 0 || errno == ENOENT)
        return true;
    struct stat st {};
    return lstat(native.constData(), &st) != 0 && errno == ENOENT;
}

bool downloadCompleted(const TDevEng &engine, const QString &localCopy, int64_t expectedSize)
{
    if (engine.Stop)
        return false;
    struct stat st {};
    if (lstat(QFile::encodeName(localCopy).constData(), &st) != 0)
        return false;
    return S_ISREG(st.st_mode) && st.st_size == expectedSize;
}

enum class TEarlierCopy { Replace, OpenKept, Refused };

// A copy with changes the device has not received holds the only version of the
// user's edit: a new open asks before it fetches the device's file over it, and
// opens the kept copy instead on No; its base digest goes into copy. An edit of
// another phone, or a copy whose record cannot be read, is never replaced nor
// opened for this phone: the open is refused, naming where the copy is.
TEarlierCopy settleEarlierCopy(TOpenedCopy &copy)
{
    if (isPlainFile(copy.LocalCopy) && recordStateOf(copy.LocalCopy).state == TRecordState::Damaged) {
        ShowCanNotOpen(copy.DevPath, QStringLiteral("the record of its earlier copy cannot be read; the copy is kept in: ") +
                                         copy.LocalCopy);
        return TEarlierCopy::Refused;
    }
    const std::optional<TKeptEdit> edit = keptEditOf(copy.LocalCopy);
    if (!edit)
        return TEarlierCopy::Replace;
    if (copy.Phone.isEmpty() || edit->Phone != copy.Phone) {
        ShowCanNotOpen(copy.DevPath, QStringLiteral("an edited copy of the file of this path on another phone is kept in: ") +
                                         copy.LocalCopy);
        return TEarlierCopy::Refused;
    }
    const TMessageRequest question = WarningQuestion(
        QStringLiteral("The file:") + copy.DevPath +
        QStringLiteral(" has changes that did not reach the device; they are kept in:") + copy.LocalCopy +
        QStringLiteral("\rReplace them with the file from the device?"),
        mbYes | mbNo, mrNo);
    if (MessageDlg(question) == mrYes)
        return TEarlierCopy::Replace;
    if (const std::optional<TCopyRecord> record = readRecord(copy.LocalCopy))
        copy.OrigMD5 = record->Digest;
    return TEarlierCopy::OpenKept;
}

// ---- GIO ---------------------------------------------------------------------

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError *error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// The content type as the desktop's file managers see it: the name decides when it
// is known; otherwise the first bytes are sniffed. An empty file sniffs as "zero
// size", which no application claims, so it keeps what its name suggests.
GCharPtr contentTypeOf(GFile *file, const QByteArray &nativePath)
{
    gboolean uncertain = FALSE;
    GCharPtr byName(g_content_type_guess(nativePath.constData(), nullptr, 0, &uncertain));
    if (!uncertain)
        return byName;
    GError *rawError = nullptr;
    GObjectPtr<GFileInfo> info(
        g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, nullptr, &rawError));
    GErrorPtr error(rawError);
    const char *sniffed = info ? g_file_info_get_content_type(info.get()) : nullptr;
    if (sniffed && std::strcmp(sniffed, "application/x-zerosize") != 0)
        return GCharPtr(g_strdup(sniffed));
    return byName;
}

extern "C" void rememberChildPid(GDesktopAppInfo *, GPid pid, gpointer userData) noexcept
{
    *static_cast<GPid *>(userData) = pid;
}

// Starts the default application of the file's type with the file as its one
// argument (GIO builds the argument vector itself; no shell is involved). Answers
// the child's pid, 0 when it started without one we can wait for, or nothing when
// no application could be started.
std::optional<GPid> launchDefaultApplication(const QString &fileName)
{
    const QByteArray nativePath = QFile::encodeName(fileName);
    GObjectPtr<GFile> file(g_file_new_for_path(nativePath.constData()));
    const GCharPtr contentType = contentTypeOf(file.get(), nativePath);
    if (!contentType)
        return std::nullopt;
    GObjectPtr<GAppInfo> app(g_app_info_get_default_for_type(contentType.get(), FALSE));
    if (!app || !G_IS_DESKTOP_APP_INFO(app.get()))
        return std::nullopt;

    GCharPtr uri(g_file_get_uri(file.get()));
    GList uris{uri.get(), nullptr, nullptr};
    GPid pid = 0;
    GError *rawError = nullptr;
    const gboolean started = g_desktop_app_info_launch_uris_as_manager(
        G_DESKTOP_APP_INFO(app.get()), &uris, nullptr,
        GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, rememberChildPid, &pid,
        &rawError);
    GErrorPtr error(rawError);
    if (!started)
        return std::nullopt;
    return pid;
}

bool childEnded(GPid pid)
{
    int status = 0;
    const pid_t result = waitpid(pid, &status, WNOHANG);
    return result == pid || (result < 0 && errno != EINTR);
}

// Polls the child in 100 ms steps and keeps the window alive in between.
void waitForChild(GPid pid)
{
    while (!childEnded(pid)) {
        if (AppClosing())
            return;
        QThread::msleep(WaitStepMs);
        if (childEnded(pid))
            return;
        ProcessMessages();
    }
}

} // namespace

// ---- temporary folder ----------------------------------------------------------

QString GetTempWorkDir()
{
    return IncludeSeparator(cacheHome()) + QStringLiteral("brontal/TarvexTmp/");
}

QString PrepareTempWorkDir()
{
    const QString dir = GetTempWorkDir();
    // Without the trailing '/': with it, a link at the place would be followed.
    const QString work = dir.chopped(1);
    const QString own = folderOf(work, QLatin1Char('/')).chopped(1);
    QDir().mkpath(cacheHome());
    return preparePrivateFolder(own) && preparePrivateFolder(work) ? dir : QString();
}

QString LocalCopyOf(const QString &DevPath)
{
    const QString name = fileNameOf(DevPath, QLatin1Char('\\'));
    if (!isSafeLocalName(name))
        return QString();
    return GetTempWorkDir() + copyKeyOf(DevPath) + QLatin1Char('/') + name;
}

std::vector<TKeptEdit> ChangedCopies()
{
    const QString dir = GetTempWorkDir();
    std::vector<TKeptEdit> edits;
    const QStringList records = QDir(dir).entryList({QStringLiteral("*") + QLatin1String(RecordSuffix)}, QDir::Files);
    for (const QString &name : records) {
        const TRecordState read = readRecordFile(dir + name);
        const QString local = read.state == TRecordState::Read ? LocalCopyOf(read.record.DevPath) : QString();
        if (local.isEmpty() || recordOfCopy(local) != dir + name)
            continue;
        if (std::optional<TKeptEdit> edit = keptEditOf(local))
            edits.push_back(std::move(*edit));
    }
    return edits;
}

QString KeptEditOwner(const QString &LocalCopy)
{
    if (!LocalCopy.startsWith(GetTempWorkDir()))
        return QString();
    const std::optional<TCopyRecord> record = readRecord(LocalCopy);
    return record ? record->DevPath : QString();
}

void NoteEditDelivered(const QString &LocalCopy)
{
    std::optional<TCopyRecord> record = readRecord(LocalCopy);
    if (!record)
        return;
    record->Digest = digestOf(LocalCopy);
    writeRecord(LocalCopy, *record);
}

namespace {

// The edit may go to the connected phone: the one it came from.
bool belongsToConnectedPhone(const TDevEng &engine, const TKeptEdit &edit)
{
    return engine.DevConnected && !engine.PhoneId.isEmpty() && edit.Phone == engine.PhoneId;
}

void showKept(const QString &lead, const std::vector<TKeptEdit> &kept)
{
    MessageDlg(TMessageRequest{TMsgDlgType::mtInformation, QStringLiteral("Information"),
                               lead + devicePathsOf(kept, true), mbOK, mrOk});
}

} // namespace

void CloseOpenedCopies(TDevEng *engine)
{
    SetAppClosing(true);
    std::vector<TKeptEdit> changed;
    for (const auto &[local, owned] : ownedCopies())
        if (std::optional<TKeptEdit> edit = keptEditOf(local))
            changed.push_back(std::move(*edit));
    if (changed.empty())
        return;
    const TMessageRequest question = WarningQuestion(
        QStringLiteral("These opened files have changed and the device does not have the changes:") +
        devicePathsOf(changed, false) +
        QStringLiteral("\rUpload them to the device now?"
                       "\rYes: upload now. No: discard the changes. Cancel: keep the copies on the PC."),
        mbYes | mbNo | mbCancel, mrYes);
    const int answer = MessageDlg(question);
    for (const TKeptEdit &edit : changed) {
        // A job may run: the uploads wait in the queue for their turn. An edit whose
        // phone is not here stays on the PC, and the close names it with its place.
        if (answer == mrYes && engine && belongsToConnectedPhone(*engine, edit))
            uploadToItsOwnPath(*engine, edit, true);
        else if (answer == mrNo)
            writeRecord(edit.LocalCopy, TCopyRecord{edit.DevPath, edit.Digest, edit.Phone});
    }
}

void RemoveOpenedCopies()
{
    std::vector<TKeptEdit> kept;
    std::vector<TKeptEdit> unreadable;
    for (const auto &[local, owned] : ownedCopies()) {
        if (isPlainFile(local) && recordStateOf(local).state == TRecordState::Damaged)
            unreadable.push_back(TKeptEdit{owned.DevPath, local, QString(), QString()});
        else if (std::optional<TKeptEdit> edit = keptEditOf(local))
            kept.push_back(std::move(*edit));
    }
    // Let go of them: the sweep below removes what holds nothing of the user's.
    ownedCopies().clear();
    if (!kept.empty())
        showKept(QStringLiteral("The changed copies are kept on the PC:"), kept);
    if (!unreadable.empty())
        showKept(QStringLiteral("The records of these opened copies cannot be read, so the copies are kept on the PC:"),
                 unreadable);
    sweepWorkDir();
}

void OfferKeptEdits(TDevEng &engine)
{
    std::vector<TKeptEdit> offered;
    std::vector<TKeptEdit> elsewhere;
    for (TKeptEdit &edit : ChangedCopies()) {
        // A copy that an open waits on, or whose upload waits, is asked about there; one
        // that another running program has open is that program's to ask about.
        if (!copyIsTaken(edit.LocalCopy).isEmpty() || isHeldByAnotherProgram(edit.LocalCopy))
            continue;
        if (!belongsToConnectedPhone(engine, edit)) {
            if (!engine.KeptEditsTold.contains(edit.LocalCopy))
                elsewhere.push_back(std::move(edit));
        } else if (!engine.KeptEditsOffered.contains(edit.LocalCopy) && ownCopy(edit.LocalCopy, edit.DevPath) == TLockResult::Taken) {
            offered.push_back(std::move(edit));
        }
    }
    for (const TKeptEdit &edit : elsewhere)
        engine.KeptEditsTold.insert(edit.LocalCopy);
    for (const TKeptEdit &edit : offered)
        engine.KeptEditsOffered.insert(edit.LocalCopy);
    if (!elsewhere.empty())
        showKept(QStringLiteral("These opened files have changes for another phone than the one connected; "
                                "they are kept on the PC:"),
                 elsewhere);
    if (offered.empty())
        return;
    const TMessageRequest question = WarningQuestion(
        QStringLiteral("These opened files have changes that did not reach the device:") +
        devicePathsOf(offered, true) +
        QStringLiteral("\rUpload them to the device now? (No keeps them where they are.)"),
        mbYes | mbNo, mrYes);
    if (MessageDlg(question) != mrYes)
        return;
    for (const TKeptEdit &edit : offered)
        uploadToItsOwnPath(engine, edit, true);
}

void SetAppClosing(bool closing)
{
    closingFlag() = closing;
}

bool AppClosing()
{
    return closingFlag() || QCoreApplication::closingDown();
}

// ---- the open job ----------------------------------------------------------------

bool TDevEng::ExeRemoteFile(const QString &Fn, int64_t FileSize)
{
    if (Busy)
        return false;
    AlSize = FileSize;
    Busy = true;
    Stop = false;
    JobConnection = ConnectGeneration;
    RunJob(
        [&] {
            FireJobBeginEnd(true, AlSize);
            ProcessedSize = 0;
            ReadedFiles = 0;
            OpenDeviceFile(*this, Fn, FileSize);
        },
        [&] {
            FireJobBeginEnd(false, 0);
            Busy = false;
        });
    return true;
}

void ShowCanNotOpen(const QString &FileName, const QString &Reason)
{
    const QString because = Reason.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(Reason);
    MessageDlg(TMessageRequest{TMsgDlgType::mtInformation, QStringLiteral("Information"),
                               QStringLiteral("Can not open:") + FileName + because, mbOK, mrOk});
}

namespace {

// Why the download of an open left no complete copy.
QString downloadFailure(TDevEng &engine, const QString &temp, int64_t fileSize)
{
    if (engine.Stop)
        return QStringLiteral("stopped");
    const QString shortage = spaceShortage(temp, fileSize);
    if (!shortage.isEmpty())
        return shortage;
    if (!engine.CopyFailures.empty())
        return engine.CopyFailures.back().Reason;
    return QStringLiteral("the download was incomplete");
}

// Opens the copy and runs the change check once its application has ended.
void openAndCheck(TDevEng &engine, TOpenedCopy &copy)
{
    if (!ShellExecuteAndWait(copy.LocalCopy, [&] { OnExecuteFinished(copy, engine); }))
        ShowCanNotOpen(copy.DevPath, QStringLiteral("no application for its type"));
}

} // namespace

void OpenDeviceFile(TDevEng &engine, const QString &DevPath, int64_t FileSize)
{
    TOpenedCopy copy;
    copy.DevPath = DevPath;
    copy.DestDir = folderOf(DevPath, QLatin1Char('\\'));
    copy.LocalCopy = LocalCopyOf(DevPath);
    copy.Connection = engine.ConnectGeneration;
    copy.Phone = engine.PhoneId;
    if (copy.LocalCopy.isEmpty()) {
        ShowCanNotOpen(DevPath, QStringLiteral("its name cannot be a PC file name"));
        return;
    }
    const QString keyDir = folderOf(copy.LocalCopy, QLatin1Char('/'));
    // Twice: another program's close may remove the emptied folder in between.
    TLockResult owned = TLockResult::Failed;
    for (int attempt = 0; attempt < 2 && owned == TLockResult::Failed; ++attempt)
        owned = PrepareTempWorkDir().isEmpty() ? TLockResult::Failed : ownCopy(copy.LocalCopy, DevPath);
    if (owned == TLockResult::HeldElsewhere) {
        ShowCanNotOpen(DevPath, QStringLiteral("another running Brontal has it open"));
        return;
    }
    if (owned != TLockResult::Taken || !preparePrivateFolder(keyDir.chopped(1))) {
        ShowCanNotOpen(DevPath, QStringLiteral("the folder for opened files cannot be used: ") + GetTempWorkDir());
        return;
    }
    if (const QString taken = copyIsTaken(copy.LocalCopy); !taken.isEmpty()) {
        ShowCanNotOpen(DevPath, taken);
        return;
    }
    const TCopyInUse inUse(copy.LocalCopy);
    switch (settleEarlierCopy(copy)) {
    case TEarlierCopy::Refused:
        return;
    case TEarlierCopy::OpenKept:
        openAndCheck(engine, copy);
        return;
    case TEarlierCopy::Replace:
        break;
    }
    if (!removeEarlierCopy(copy.LocalCopy)) {
        ShowCanNotOpen(DevPath, QStringLiteral("an earlier copy cannot be removed: ") + copy.LocalCopy);
        return;
    }
    removeRecord(copy.LocalCopy);
    // Room for the copy is checked first: a full disk fails every program of the user.
    const QString shortage = spaceShortage(keyDir, FileSize);
    if (!shortage.isEmpty()) {
        ShowCanNotOpen(DevPath, shortage);
        return;
    }

    engine.overwrite = mrAll;
    engine.DownloadFilesToPc(copy.DestDir, QStringList{DevPath}, keyDir);
    if (!downloadCompleted(engine, copy.LocalCopy, FileSize)) {
        const QString reason = downloadFailure(engine, keyDir, FileSize);
        engine.CopyFailures.clear();
        removeEarlierCopy(copy.LocalCopy);
        ShowCanNotOpen(DevPath, reason);
        return;
    }
    // Opened files are documents: nothing the application does may run them.
    QFile::setPermissions(copy.LocalCopy, QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    copy.OrigMD5 = FileMD5Hex(copy.LocalCopy);
    if (copy.OrigMD5.isEmpty())
        return;
    // On disk before the application starts: an edit survives a crash or a kill.
    if (!writeRecord(copy.LocalCopy, TCopyRecord{DevPath, copy.OrigMD5, copy.Phone})) {
        ShowCanNotOpen(DevPath, QStringLiteral("its record cannot be written in ") + GetTempWorkDir());
        return;
    }
    openAndCheck(engine, copy);
}

QString FileMD5Hex(const QString &FileName)
{
    if (!QFileInfo::exists(FileName)) {
        ShowCanNotOpen(fileNameOf(FileName, QLatin1Char('/')));
        return QString();
    }
    return digestOf(FileName);
}

bool ShellExecuteAndWait(const QString &FileName, const std::function<void()> &Done)
{
    const std::optional<GPid> pid = launchDefaultApplication(FileName);
    if (pid && *pid > 0)
        waitForChild(*pid);
    if (Done)
        Done();
    return pid.has_value();
}

void OnExecuteFinished(TOpenedCopy &copy, TDevEng &engine)
{
    if (AppClosing() || !QFileInfo::exists(copy.LocalCopy))
        return;
    copy.NewMD5 = FileMD5Hex(copy.LocalCopy);
    if (copy.OrigMD5.compare(copy.NewMD5, Qt::CaseInsensitive) == 0)
        return;

    const TMessageRequest question = WarningQuestion(
        QStringLiteral("The file:") + copy.DevPath +
        QStringLiteral(" has changed \rDo you want to upload it back to device?"),
        mbYes | mbNo, mrYes);
    if (MessageDlg(question) != mrYes) {
        // The user keeps the device's file: this content no longer counts as an edit to deliver.
        if (!copy.NewMD5.isEmpty())
            writeRecord(copy.LocalCopy, TCopyRecord{copy.DevPath, copy.NewMD5, copy.Phone});
        return;
    }
    // The device path names a place on the phone the file came from, on no other.
    if (copy.Connection != engine.ConnectGeneration || LibConnectionChangePending()) {
        MessageDlg(TMessageRequest{TMsgDlgType::mtWarning, QStringLiteral("Warning"),
                                   QStringLiteral("The file:") + copy.DevPath +
                                       QStringLiteral(" was not uploaded: the phone it came from is no longer "
                                                      "connected.\rThe edited copy is kept in: ") +
                                       copy.LocalCopy,
                                   mbOK, mrOk});
        return;
    }
    uploadToItsOwnPath(engine, TKeptEdit{copy.DevPath, copy.LocalCopy, copy.NewMD5, copy.Phone}, true);
}
