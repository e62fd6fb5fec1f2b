#include "kestrix/KxTransfer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <unordered_set>

namespace kx {

namespace {

// Asked once: every transfer names its temporary file with it.
pid_t ProcessId()
{
    static const pid_t id = getpid();
    return id;
}

// The temporary names that transfers of this process hold.
class NamesInUse {
public:
    void add(const std::string &name)
    {
        std::lock_guard lock(mutex_);
        names_.insert(name);
    }
    void remove(const std::string &name)
    {
        std::lock_guard lock(mutex_);
        names_.erase(name);
    }
    bool contains(std::string_view name)
    {
        std::lock_guard lock(mutex_);
        return names_.count(std::string(name)) != 0;
    }

private:
    std::mutex mutex_;
    std::unordered_set<std::string> names_;
};

NamesInUse &namesInUse()
{
    static NamesInUse names;
    return names;
}

std::string NewTransferTempName()
{
    static std::atomic<uint32_t> serial{0};
    const auto stamp = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    return std::string(TransferTempPrefix) + std::to_string(ProcessId()) + "-" + std::to_string(serial++) + "-"
        + std::to_string(stamp % 1000000007u) + std::string(TransferTempSuffix);
}

bool IsDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The process that wrote a temporary name of this library's form; 0 for any other name.
pid_t TempOwner(std::string_view name)
{
    if (!IsTransferTempName(name) || name.size() < TransferTempPrefix.size() + TransferTempSuffix.size())
        return 0;
    name.remove_prefix(TransferTempPrefix.size());
    name.remove_suffix(TransferTempSuffix.size());
    const size_t first = name.find('-');
    const size_t second = first == std::string_view::npos ? first : name.find('-', first + 1);
    if (second == std::string_view::npos || !IsDigits(name.substr(0, first))
        || !IsDigits(name.substr(first + 1, second - first - 1)) || !IsDigits(name.substr(second + 1)))
        return 0;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + first, pid);
    return error == std::errc() && pid > 0 ? pid : 0;
}

bool ProcessIsGone(pid_t pid)
{
    return kill(pid, 0) != 0 && errno == ESRCH;
}

struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};

// The local folders swept by this process. A folder is known by its device,
// inode and birth time, so that a new folder that reuses an inode is swept too;
// where the file system keeps no birth time, every call sweeps.
class SweptFolders {
public:
    // True when `folder` has not been swept yet.
    bool firstTime(int folder)
    {
        struct statx st;
        if (statx(folder, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &st) != 0 || !(st.stx_mask & STATX_BTIME))
            return true;
        std::lock_guard lock(mutex_);
        return swept_.insert({st.stx_dev_major, st.stx_dev_minor, st.stx_ino, st.stx_btime.tv_sec,
                              st.stx_btime.tv_nsec})
            .second;
    }

private:
    using Key = std::tuple<uint32_t, uint32_t, uint64_t, int64_t, uint32_t>;
    std::mutex mutex_;
    std::set<Key> swept_;
};

} // namespace

TransferTempName::TransferTempName() : name_(NewTransferTempName())
{
    namesInUse().add(name_);
}

TransferTempName::~TransferTempName()
{
    forget();
}

void TransferTempName::renew()
{
    forget();
    name_ = NewTransferTempName();
    namesInUse().add(name_);
}

void TransferTempName::forget()
{
    namesInUse().remove(name_);
}

bool IsStaleTransferTemp(std::string_view name)
{
    const pid_t owner = TempOwner(name);
    if (owner == 0)
        return false;
    if (owner == ProcessId())
        return !namesInUse().contains(name);
    // A process id taken over by another program keeps the file: never too eager.
    return ProcessIsGone(owner);
}

namespace {

// The file, opened and locked, when no transfer holds its lock: a transfer holds it
// for its whole life, also one of a program whose process this one cannot see (in
// another PID namespace, or on another computer sharing the folder). A file system
// that cannot lock keeps its files.
Fd LockedUnlessHeld(int folder, const char *name)
{
    Fd file(openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file || flock(file.get(), LOCK_EX | LOCK_NB) != 0)
        return Fd();
    return file;
}

} // namespace

void RemoveStaleTemps(int folder, Capacity *capacity)
{
    Fd readable(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int fd = readable.get();
    std::unique_ptr<DIR, DirCloser> dir(readable ? fdopendir(fd) : nullptr);
    if (!dir)
        return;
    readable.release();
    while (const dirent *entry = readdir(dir.get())) {
        if (!IsStaleTransferTemp(entry->d_name))
            continue;
        struct stat st;
        if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        const Fd unheld = LockedUnlessHeld(fd, entry->d_name);
        if (unheld && unlinkat(fd, entry->d_name, 0) == 0 && capacity)
            capacity->release(st.st_size);
    }
}

void RemoveStaleTempsOnce(const TransferTarget &target)
{
    static SweptFolders swept;
    // A folder held over many transfers is looked at by the first of them.
    if (target.folder.swept())
        return;
    if (swept.firstTime(target.folder.get()))
        RemoveStaleTemps(target.folder.get(), target.capacity);
    target.folder.markSwept();
}

bool MayWriteTarget(const TransferTarget &target)
{
    struct stat st;
    if (fstatat(target.folder.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    return target.overwrite && S_ISREG(st.st_mode);
}

bool MayWriteTargetOf(const TransferTarget &target, int64_t size)
{
    // Up to one chunk, a copy that the rename then refuses costs less than the question.
    if (!target.overwrite && size <= ChunkBytes)
        return true;
    return MayWriteTarget(target);
}

bool IsUsableName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

TempFile::TempFile(int folder, bool onPhone) : folder_(folder)
{
    for (int attempt = 0; attempt < 16 && !fd_; ++attempt) {
        if (attempt > 0)
            name_.renew();
        fd_ = Fd(openat(folder_, name_.str().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd_ && errno != EEXIST)
            break;
    }
    created_ = bool(fd_);
    // Held until the file is closed, so that the sweep of another program, even one
    // that cannot see this process, leaves the file alone. Such a program could still
    // take it in the moments between the open and the lock, and between the close and
    // the rename (the close comes first: it tells of lost data before the rename).
    if (fd_ && !onPhone)
        flock(fd_.get(), LOCK_EX | LOCK_NB);
}

TempFile::~TempFile()
{
    fd_.reset();
    if (created_)
        unlinkat(folder_, name_.str().c_str(), 0);
}

bool TempFile::commit(const std::string &target, bool overwrite)
{
    // A failed close can mean lost data (a full disk on some file systems).
    if (close(fd_.release()) != 0 || !renameInto(target, overwrite))
        return false;
    created_ = false;
    return true;
}

bool TempFile::renameInto(const std::string &target, bool overwrite)
{
    if (overwrite)
        return renameat(folder_, name_.str().c_str(), folder_, target.c_str()) == 0;
    if (renameat2(folder_, name_.str().c_str(), folder_, target.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without RENAME_NOREPLACE: a hard link never replaces either.
    if (linkat(folder_, name_.str().c_str(), folder_, target.c_str(), 0) == 0) {
        unlinkat(folder_, name_.str().c_str(), 0);
        created_ = false;
        return true;
    }
    return errno != EEXIST && renameIfAbsent(target);
}

// Neither a flagged rename nor a hard link (some FUSE and network file systems).
// The plain rename leaves a window: an entry made under the target's name between
// the check and the rename is replaced. No call of such a file system closes it.
bool TempFile::renameIfAbsent(const std::string &target)
{
    struct stat st;
    if (fstatat(folder_, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return false;
    return renameat(folder_, name_.str().c_str(), folder_, target.c_str()) == 0;
}

bool WriteAll(int fd, const char *bytes, int64_t count)
{
    for (int64_t written = 0; written < count;) {
        const ssize_t n = write(fd, bytes + written, size_t(count - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += n;
    }
    return true;
}

int64_t ReadFull(int fd, char *buffer, int64_t want)
{
    int64_t done = 0;
    while (done < want) {
        const ssize_t n = read(fd, buffer + done, size_t(want - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

bool MoveInChunks(const ChunkSource &source, const ChunkSink &sink, const ChunkReport &report)
{
    const auto buffer = std::make_unique<char[]>(ChunkBytes);
    for (;;) {
        const int64_t chunk = source(buffer.get(), ChunkBytes);
        if (chunk < 0 || (chunk > 0 && !sink(buffer.get(), chunk)))
            return false;
        if (chunk == 0)
            return true;
        if (report && report(int32_t(chunk)))
            return false;
        if (chunk < ChunkBytes)
            return true;
    }
}

namespace {

// The PC folder of the last download, for the next file of the job. It is taken
// again only by the same path, and only while that path leads to it: a path
// through a link is opened afresh every time, and so is one that a mount now
// covers. A folder left unused for a second is let go, so that an open descriptor
// does not keep its drive from being unmounted.
class PcFolderCache {
public:
    PcFolderCache() = default;
    PcFolderCache(const PcFolderCache &) = delete;
    PcFolderCache &operator=(const PcFolderCache &) = delete;
    ~PcFolderCache()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (releaser_.joinable())
            releaser_.join();
    }

    HeldFolder find(const std::string &dir)
    {
        std::lock_guard lock(mutex_);
        used_ = true;
        return dir == folder_.where() ? folder_.ifUnmoved() : HeldFolder();
    }

    void remember(const HeldFolder &folder)
    {
        std::lock_guard lock(mutex_);
        folder_.remember(folder);
        used_ = true;
        if (releasing_ || !folder_.held())
            return;
        if (releaser_.joinable())
            releaser_.join(); // it has ended: `releasing_` is false
        releasing_ = true;
        releaser_ = std::thread([this] { releaseWhenIdle(); });
    }

private:
    static constexpr auto IdlePeriod = std::chrono::seconds(1);

    void releaseWhenIdle()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            used_ = false;
            if (wake_.wait_for(lock, IdlePeriod, [this] { return stopping_; }))
                break;
            if (!used_) {
                folder_.forget();
                break;
            }
        }
        releasing_ = false;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    RememberedFolder folder_;
    bool used_ = false;
    bool releasing_ = false;
    bool stopping_ = false;
    std::thread releaser_;
};

} // namespace

bool OpenPcTarget(const char *pcPath, HeldFolder &folder, std::string &name)
{
    static PcFolderCache cache;
    if (!pcPath || !*pcPath)
        return false;
    const std::string path(pcPath);
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    folder = cache.find(dir);
    if (folder)
        return true;
    folder = HeldFolder(Fd(open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (!folder)
        return false;
    cache.remember(folder);
    return true;
}

namespace {

// Size of the plain file that a rename is about to replace (0 for none).
int64_t ReplacedSize(const TransferTarget &target)
{
    struct stat st;
    if (fstatat(target.folder.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return st.st_size;
}

// Moves up to `want` bytes; 0 at the end of the source, -1 on failure.
class ByteMover {
public:
    ByteMover(int source, int target) : source_(source), target_(target) {}

    int64_t move(int64_t want)
    {
        for (;;) {
            const ssize_t n = inKernel_ ? copy_file_range(source_, nullptr, target_, nullptr, size_t(want), 0)
                                        : moveThroughBuffer(want);
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            if (!inKernel_ || !CanFallBack(errno))
                return -1;
            inKernel_ = false; // both files keep their offsets: go on through a buffer
        }
    }

private:
    static bool CanFallBack(int error)
    {
        return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
    }

    ssize_t moveThroughBuffer(int64_t want)
    {
        if (!buffer_)
            buffer_ = std::make_unique<char[]>(ChunkBytes);
        const ssize_t got = read(source_, buffer_.get(), size_t(std::min(want, ChunkBytes)));
        if (got <= 0)
            return got;
        return WriteAll(target_, buffer_.get(), got) ? got : -1;
    }

    int source_;
    int target_;
    bool inKernel_ = true;
    std::unique_ptr<char[]> buffer_;
};

// Fills one chunk (less only at the end of the source); -1 on failure. A move
// that stops short at the size the source had when it was opened has met its
// end: asking again would only hear so. `moved`: bytes moved before this chunk.
int64_t MoveChunk(ByteMover &mover, int64_t moved, int64_t sizeAtOpen)
{
    int64_t chunk = 0;
    while (chunk < ChunkBytes) {
        const int64_t want = ChunkBytes - chunk;
        const int64_t n = mover.move(want);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        chunk += n;
        if (n < want && moved + chunk == sizeAtOpen)
            break;
    }
    return chunk;
}

// Keeps the average speed at `rate` bytes per second.
class Throttle {
public:
    explicit Throttle(int64_t rate) : rate_(rate), start_(std::chrono::steady_clock::now()) {}

    void after(int64_t totalBytes) const
    {
        if (rate_ <= 0)
            return;
        const auto due = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(double(totalBytes) / double(rate_)));
        std::this_thread::sleep_until(due);
    }

private:
    int64_t rate_;
    std::chrono::steady_clock::time_point start_;
};

bool IsOnPhone(const TransferTarget &target)
{
    return target.capacity != nullptr;
}

// Space of the phone, or an unlimited one for a PC target.
Capacity &SpaceOf(const TransferTarget &target)
{
    static Capacity unlimited(-1);
    return target.capacity ? *target.capacity : unlimited;
}

bool Finish(TempFile &temp, const TransferTarget &target, SpaceReservation &space, int64_t written)
{
    const int64_t replaced = target.overwrite ? ReplacedSize(target) : 0;
    if (!temp.commit(target.name, target.overwrite))
        return false;
    space.keep(written);
    SpaceOf(target).release(replaced);
    return true;
}

} // namespace

Fd OpenRegularFile(int folder, const char *name, bool followLink, struct stat *st)
{
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
    Fd fd(openat(folder, name, flags));
    struct stat own;
    struct stat &status = st ? *st : own;
    if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return Fd();
    return fd;
}

bool TransferFile(int source, const TransferTarget &target, const ChunkReport &report, int64_t rate,
                  const struct stat *sourceStat)
{
    struct stat st;
    if (sourceStat)
        st = *sourceStat;
    else if (fstat(source, &st) != 0)
        return false;
    if (!IsUsableName(target.name) || !S_ISREG(st.st_mode) || !MayWriteTargetOf(target, st.st_size))
        return false;
    RemoveStaleTempsOnce(target);
    SpaceReservation space(SpaceOf(target));
    if (!space.cover(st.st_size))
        return false;
    TempFile temp(target.folder.get(), IsOnPhone(target));
    if (!temp)
        return false;

    ByteMover mover(source, temp.fd());
    const Throttle throttle(rate);
    int64_t done = 0;
    for (;;) {
        const int64_t chunk = MoveChunk(mover, done, st.st_size);
        if (chunk < 0)
            return false;
        if (chunk == 0)
            break;
        done += chunk;
        if (!space.cover(done)) // the source grew past the free space
            return false;
        if (report && report(int32_t(chunk)))
            return false;
        throttle.after(done);
        if (chunk < ChunkBytes)
            break;
    }
    return Finish(temp, target, space, done);
}

bool WriteWholeFile(const void *data, int64_t count, const TransferTarget &target)
{
    if (!IsUsableName(target.name) || count < 0 || (count > 0 && !data) || !MayWriteTarget(target))
        return false;
    RemoveStaleTempsOnce(target);
    SpaceReservation space(SpaceOf(target));
    if (!space.cover(count))
        return false;
    TempFile temp(target.folder.get(), IsOnPhone(target));
    if (!temp)
        return false;
    if (!WriteAll(temp.fd(), static_cast<const char *>(data), count))
        return false;
    return Finish(temp, target, space, count);
}

} // namespace kx
