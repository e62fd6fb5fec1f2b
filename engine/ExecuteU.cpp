#include "engine/ExecuteU.h"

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
#include <sys/wait.h>
#include <unistd.h>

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

bool copyIsTaken(const QString &localCopy)
{
    return copiesInUse().count(localCopy) > 0 || copyAwaitsUpload(localCopy);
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

// A copy whose upload back failed holds the only version of the user's edit: a
// new open asks before it fetches the device's file over it. Answers whether the
// kept copy is to be opened instead.
bool keepsUnsentEdit(TDevEng &engine, const TOpenedCopy &copy)
{
    if (!engine.UnsentCopies.count(copy.LocalCopy))
        return false;
    struct stat st {};
    if (lstat(QFile::encodeName(copy.LocalCopy).constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
        engine.UnsentCopies.erase(copy.LocalCopy);
        return false;
    }
    TMessageRequest question;
    question.type = TMsgDlgType::mtWarning;
    question.title = QStringLiteral("Warning");
    question.text = QStringLiteral("The file:") + fileNameOf(copy.LocalCopy, QLatin1Char('/')) +
                    QStringLiteral(" has changes that did not reach the device; they are kept in:") + copy.LocalCopy +
                    QStringLiteral("\rReplace them with the file from the device?");
    question.buttons = mbYes | mbNo;
    question.defaultResult = mrNo;
    if (MessageDlg(question) != mrYes)
        return true;
    engine.UnsentCopies.erase(copy.LocalCopy);
    return false;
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
    // A relative or missing runtime folder cannot hold the copies: the private
    // folder under the temporary path takes its place.
    const QByteArray runtimeDir = qgetenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (runtimeDir.startsWith('/') && stat(runtimeDir.constData(), &st) == 0 && S_ISDIR(st.st_mode))
        return IncludeSeparator(QFile::decodeName(runtimeDir)) + QStringLiteral("TarvexTmp/");
    return IncludeSeparator(QDir::tempPath()) + QStringLiteral("TarvexTmp-%1/").arg(getuid());
}

QString PrepareTempWorkDir()
{
    const QString dir = GetTempWorkDir();
    // Without the trailing '/': with it, a link at the place would be followed.
    const QByteArray native = QFile::encodeName(dir.chopped(1));
    if (mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return QString();
    // Checked through a descriptor that refuses links, so that what is checked is
    // what gets narrowed.
    const int fd = open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return QString();
    struct stat st {};
    const bool usable = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
                        ((st.st_mode & 07777) == 0700 || fchmod(fd, 0700) == 0);
    close(fd);
    return usable ? dir : QString();
}

void RemoveTempWorkDir()
{
    SetAppClosing(true);
    const QString dir = GetTempWorkDir();
    if (!DevEngine || DevEngine->UnsentCopies.empty()) {
        DeleteFolderTree(dir);
        return;
    }
    // Edits that never reached the device stay where the user was told they are.
    const std::set<QString> &kept = DevEngine->UnsentCopies;
    const QStringList names =
        QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        const QString path = dir + name;
        if (kept.count(path))
            continue;
        struct stat st {};
        const QByteArray native = QFile::encodeName(path);
        if (lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode))
            DeleteFolderTree(path);
        else
            unlink(native.constData());
    }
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

void ShowCanNotOpen(const QString &FileName)
{
    MessageDlg(TMessageRequest{TMsgDlgType::mtInformation, QStringLiteral("Information"),
                               QStringLiteral("Can not open:") + FileName, mbOK, mrOk});
}

void OpenDeviceFile(TDevEng &engine, const QString &DevPath, int64_t FileSize)
{
    const QString name = fileNameOf(DevPath, QLatin1Char('\\'));
    const QString temp = isSafeLocalName(name) ? PrepareTempWorkDir() : QString();
    if (temp.isEmpty()) {
        ShowCanNotOpen(name);
        return;
    }
    TOpenedCopy copy;
    copy.DevPath = DevPath;
    copy.DestDir = folderOf(DevPath, QLatin1Char('\\'));
    copy.LocalCopy = temp + name;
    if (copyIsTaken(copy.LocalCopy)) {
        ShowCanNotOpen(name);
        return;
    }
    const TCopyInUse inUse(copy.LocalCopy);
    if (keepsUnsentEdit(engine, copy)) {
        // An empty digest: the kept copy differs from the device's file whatever the application does.
        ShellExecuteAndWait(copy.LocalCopy, [&] { OnExecuteFinished(copy, engine); });
        return;
    }
    if (!removeEarlierCopy(copy.LocalCopy)) {
        ShowCanNotOpen(name);
        return;
    }

    engine.overwrite = mrAll;
    engine.DownloadFilesToPc(copy.DestDir, QStringList{DevPath}, temp);
    if (!downloadCompleted(engine, copy.LocalCopy, FileSize)) {
        removeEarlierCopy(copy.LocalCopy);
        ShowCanNotOpen(name);
        return;
    }
    // Opened files are documents: nothing the application does may run them.
    QFile::setPermissions(copy.LocalCopy, QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    copy.OrigMD5 = FileMD5Hex(copy.LocalCopy);
    if (copy.OrigMD5.isEmpty())
        return;
    ShellExecuteAndWait(copy.LocalCopy, [&] { OnExecuteFinished(copy, engine); });
}

QString FileMD5Hex(const QString &FileName)
{
    if (!QFileInfo::exists(FileName)) {
        ShowCanNotOpen(fileNameOf(FileName, QLatin1Char('/')));
        return QString();
    }
    QFile file(FileName);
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

bool ShellExecuteAndWait(const QString &FileName, const std::function<void()> &Done)
{
    const std::optional<GPid> pid = launchDefaultApplication(FileName);
    if (!pid)
        ShowCanNotOpen(fileNameOf(FileName, QLatin1Char('/')));
    else if (*pid > 0)
        waitForChild(*pid);
    if (Done)
        Done();
    return pid.has_value();
}

void OnExecuteFinished(TOpenedCopy &copy, TDevEng &engine)
{
    if (!QFileInfo::exists(copy.LocalCopy))
        return;
    copy.NewMD5 = FileMD5Hex(copy.LocalCopy);
    if (copy.OrigMD5.compare(copy.NewMD5, Qt::CaseInsensitive) == 0)
        return;

    TMessageRequest question;
    question.type = TMsgDlgType::mtWarning;
    question.title = QStringLiteral("Warning");
    question.text = QStringLiteral("The file:") + fileNameOf(copy.LocalCopy, QLatin1Char('/')) +
                    QStringLiteral(" has changed \rDo you want to upload it back to device?");
    question.buttons = mbYes | mbNo;
    question.defaultResult = mrYes;
    if (MessageDlg(question) != mrYes)
        return;
    // Until the upload has succeeded the copy holds the only version of the edit.
    engine.UnsentCopies.insert(copy.LocalCopy);
    engine.UpLoadFile(folderOf(copy.LocalCopy, QLatin1Char('/')), QStringList{copy.LocalCopy}, mrNo, true,
                      copy.DestDir);
}
