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

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr qint64 DigestBlockSize = 16384;
constexpr unsigned long WaitStepMs = 100;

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
};

bool writeRecord(const QString &localCopy, const TCopyRecord &record)
{
    QSaveFile file(recordOfCopy(localCopy));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QJsonObject json{{QStringLiteral("device"), record.DevPath}, {QStringLiteral("digest"), record.Digest}};
    file.write(QJsonDocument(json).toJson(QJsonDocument::Compact));
    return file.commit();
}

std::optional<TCopyRecord> readRecordFile(const QString &recordPath)
{
    QFile file(recordPath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonObject json = QJsonDocument::fromJson(file.read(64 * 1024)).object();
    TCopyRecord record{json.value(QStringLiteral("device")).toString(), json.value(QStringLiteral("digest")).toString()};
    if (record.DevPath.isEmpty())
        return std::nullopt;
    return record;
}

// A record counts only for the copy its device path leads to: whatever else lies in
// the folder is never taken for a copy.
std::optional<TCopyRecord> readRecord(const QString &localCopy)
{
    std::optional<TCopyRecord> record = readRecordFile(recordOfCopy(localCopy));
    if (!record || LocalCopyOf(record->DevPath) != localCopy)
        return std::nullopt;
    return record;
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

// The kept edit of one device path, when its copy differs from its record.
std::optional<TKeptEdit> keptEditOf(const QString &localCopy)
{
    const std::optional<TCopyRecord> record = readRecord(localCopy);
    if (!record || !isPlainFile(localCopy))
        return std::nullopt;
    const QString digest = digestOf(localCopy);
    if (digest.compare(record->Digest, Qt::CaseInsensitive) == 0)
        return std::nullopt;
    return TKeptEdit{record->DevPath, localCopy, digest};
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

// Removes the temporary folder, except the copies (with their records) that hold kept edits.
void removeWorkDirExcept(const std::vector<TKeptEdit> &kept)
{
    const QString dir = GetTempWorkDir();
    if (kept.empty()) {
        DeleteFolderTree(dir);
        return;
    }
    std::set<QString> keep;
    for (const TKeptEdit &edit : kept) {
        keep.insert(folderOf(edit.LocalCopy, QLatin1Char('/')).chopped(1));
        keep.insert(recordOfCopy(edit.LocalCopy));
    }
    const QStringList names =
        QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        const QString path = dir + name;
        if (keep.count(path))
            continue;
        struct stat st {};
        const QByteArray native = QFile::encodeName(path);
        if (lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode))
            DeleteFolderTree(path);
        else
            unlink(native.constData());
    }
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

// A copy with changes the device has not received holds the only version of the
// user's edit: a new open asks before it fetches the device's file over it. Answers
// whether the kept copy is to be opened instead; its base digest goes into copy.
bool keepsUnsentEdit(const TOpenedCopy &copy, QString &baseDigest)
{
    const std::optional<TKeptEdit> edit = keptEditOf(copy.LocalCopy);
    if (!edit)
        return false;
    TMessageRequest question;
    question.type = TMsgDlgType::mtWarning;
    question.title = QStringLiteral("Warning");
    question.text = QStringLiteral("The file:") + copy.DevPath +
                    QStringLiteral(" has changes that did not reach the device; they are kept in:") + copy.LocalCopy +
                    QStringLiteral("\rReplace them with the file from the device?");
    question.buttons = mbYes | mbNo;
    question.defaultResult = mrNo;
    if (MessageDlg(question) == mrYes)
        return false;
    if (const std::optional<TCopyRecord> record = readRecord(copy.LocalCopy))
        baseDigest = record->Digest;
    return true;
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
        const std::optional<TCopyRecord> record = readRecordFile(dir + name);
        const QString local = record ? LocalCopyOf(record->DevPath) : QString();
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

void CloseOpenedCopies(TDevEng *engine)
{
    SetAppClosing(true);
    const std::vector<TKeptEdit> changed = ChangedCopies();
    int answer = mrNo;
    if (!changed.empty()) {
        TMessageRequest question;
        question.type = TMsgDlgType::mtWarning;
        question.title = QStringLiteral("Warning");
        question.text = QStringLiteral("These opened files have changed and the device does not have the changes:") +
                        devicePathsOf(changed, false) +
                        QStringLiteral("\rUpload them to the device now?"
                                       "\rYes: upload now. No: discard the changes. Cancel: keep the copies on the PC.");
        question.buttons = mbYes | mbNo | mbCancel;
        question.defaultResult = mrYes;
        answer = MessageDlg(question);
    }
    if (answer == mrYes && !engine)
        answer = mrCancel;
    if (answer == mrYes && engine)
        for (const TKeptEdit &edit : changed)
            uploadToItsOwnPath(*engine, edit, false);
    std::vector<TKeptEdit> kept;
    if (answer != mrNo)
        for (const TKeptEdit &edit : changed) {
            const std::optional<TCopyRecord> record = readRecord(edit.LocalCopy);
            if (record && record->Digest.compare(edit.Digest, Qt::CaseInsensitive) != 0)
                kept.push_back(edit);
        }
    // A failed upload has named its kept copy already.
    if (answer == mrCancel && !kept.empty())
        MessageDlg(TMessageRequest{TMsgDlgType::mtInformation, QStringLiteral("Information"),
                                   QStringLiteral("The changed copies are kept on the PC:") + devicePathsOf(kept, true),
                                   mbOK, mrOk});
    removeWorkDirExcept(kept);
}

void OfferKeptEdits(TDevEng &engine)
{
    if (std::exchange(engine.KeptEditsOffered, true))
        return;
    const std::vector<TKeptEdit> changed = ChangedCopies();
    if (changed.empty())
        return;
    TMessageRequest question;
    question.type = TMsgDlgType::mtWarning;
    question.title = QStringLiteral("Warning");
    question.text = QStringLiteral("These opened files have changes that did not reach the device:") +
                    devicePathsOf(changed, true) +
                    QStringLiteral("\rUpload them to the device now? (No keeps them where they are.)");
    question.buttons = mbYes | mbNo;
    question.defaultResult = mrYes;
    if (MessageDlg(question) != mrYes)
        return;
    for (const TKeptEdit &edit : changed)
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
    if (copy.LocalCopy.isEmpty()) {
        ShowCanNotOpen(DevPath, QStringLiteral("its name cannot be a PC file name"));
        return;
    }
    const QString temp = PrepareTempWorkDir();
    const QString keyDir = folderOf(copy.LocalCopy, QLatin1Char('/'));
    if (temp.isEmpty() || !preparePrivateFolder(keyDir.chopped(1))) {
        ShowCanNotOpen(DevPath, QStringLiteral("the folder for opened files cannot be used: ") + GetTempWorkDir());
        return;
    }
    if (const QString taken = copyIsTaken(copy.LocalCopy); !taken.isEmpty()) {
        ShowCanNotOpen(DevPath, taken);
        return;
    }
    const TCopyInUse inUse(copy.LocalCopy);
    if (keepsUnsentEdit(copy, copy.OrigMD5)) {
        openAndCheck(engine, copy);
        return;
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
    if (!writeRecord(copy.LocalCopy, TCopyRecord{DevPath, copy.OrigMD5})) {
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

    TMessageRequest question;
    question.type = TMsgDlgType::mtWarning;
    question.title = QStringLiteral("Warning");
    question.text = QStringLiteral("The file:") + copy.DevPath +
                    QStringLiteral(" has changed \rDo you want to upload it back to device?");
    question.buttons = mbYes | mbNo;
    question.defaultResult = mrYes;
    if (MessageDlg(question) != mrYes) {
        // The user keeps the device's file: this content no longer counts as an edit to deliver.
        if (!copy.NewMD5.isEmpty())
            writeRecord(copy.LocalCopy, TCopyRecord{copy.DevPath, copy.NewMD5});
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
    uploadToItsOwnPath(engine, TKeptEdit{copy.DevPath, copy.LocalCopy, copy.NewMD5}, true);
}
