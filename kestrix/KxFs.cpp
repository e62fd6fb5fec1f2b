/*
 * Implements owned descriptors, shared folders, device-path parsing and the walk that turns a
 * device path into an open folder plus a last name. OpenPlace opens the phone's root by path,
 * where links are allowed, then opens each further folder with O_NOFOLLOW relative to the one
 * before, so no link below the root is crossed. A process-wide WalkCache remembers the last folder
 * reached and the parts that led there. A later call whose folders begin with those parts resumes
 * from that folder, once RememberedFolder confirms by device and inode that the path still leads
 * to it. The byte and entry counters read folders through directory streams built on owned
 * descriptors.
 */
#include "kestrix/KxFs.h"

#include <algorithm>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace kx {

namespace {

struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// fdopendir takes the descriptor over on success only: keep it owned until then.
DirHandle OpenDirStream(Fd fd)
{
    DIR *dir = fdopendir(fd.get());
    if (!dir)
        return nullptr;
    // Only after fdopendir succeeds does the DIR own the descriptor; on failure the Fd still
    // closes it.
    fd.release();
    return DirHandle(dir);
}

// d_type answers most entries without a stat; some file systems leave it unknown.
mode_t EntryType(int folderFd, const dirent *entry)
{
    switch (entry->d_type) {
    case DT_REG:
        return S_IFREG;
    case DT_DIR:
        return S_IFDIR;
    // When d_type is unknown, a no-follow fstatat decides; a failed stat yields 0, which
    // IsListedType rejects.
    case DT_UNKNOWN: {
        struct stat st;
        if (fstatat(folderFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return 0;
        return st.st_mode & S_IFMT;
    }
    // Links and special files reported by d_type also yield 0, so they are never counted.
    default:
        return 0;
    }
}

int64_t UsedBytesIn(Fd folder, int depthLeft)
{
    // The depth limit bounds the recursion: folders nested deeper than the limit add 0.
    if (depthLeft <= 0)
        return 0;
    DirHandle dir = OpenDirStream(std::move(folder));
    if (!dir)
        return 0;
    const int fd = dirfd(dir.get());
    int64_t total = 0;
    while (const dirent *entry = readdir(dir.get())) {
        if (IsDotName(entry->d_name))
            continue;
        struct stat st;
        // An entry removed between readdir and fstatat is skipped.
        if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode))
            total += st.st_size;
        else if (S_ISDIR(st.st_mode))
            total += UsedBytesIn(Fd(openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
                                 depthLeft - 1);
    }
    return total;
}

// The folder the last walk reached. Calls mostly go to the folder of the call
// before or one below it; the walk then starts there instead of at the root.
class WalkCache {
public:
    // The deepest remembered folder on the way to `folders`, and how many parts it covers.
    HeldFolder start(const std::string &rootDir, const std::vector<std::string> &folders, size_t &covered)
    {
        std::lock_guard lock(mutex_);
        covered = 0;
        // The cache serves only the same root and only when its parts are a prefix of the wanted
        // folders: remembered ["a","b"] serves ["a","b","c"] with covered 2, but not ["a"] or
        // ["a","x"].
        if (rootDir != rootDir_ || parts_.size() > folders.size()
            || !std::equal(parts_.begin(), parts_.end(), folders.begin()))
            return HeldFolder();
        // A folder that moved yields an empty HeldFolder with covered 0, so the caller walks from
        // the root.
        HeldFolder folder = folder_.ifUnmoved();
        if (folder)
            covered = parts_.size();
        return folder;
    }

    void remember(const std::string &rootDir, const std::vector<std::string> &folders, HeldFolder folder)
    {
        std::lock_guard lock(mutex_);
        // The parts are stored even when remember drops a folder the kernel cannot name; start
        // then finds nothing held and walks from the root.
        folder_.remember(std::move(folder));
        rootDir_ = rootDir;
        parts_ = folders;
    }

private:
    std::mutex mutex_;
    std::string rootDir_;
    std::vector<std::string> parts_;
    RememberedFolder folder_;
};

WalkCache walkCache;

} // namespace

HeldFolder::HeldFolder(Fd fd) : state_(std::make_shared<State>())
{
    state_->fd = std::move(fd);
}

void HeldFolder::markSwept() const
{
    if (state_)
        state_->swept.store(true);
}

std::string CurrentPathOf(int fd)
{
    char buffer[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink writes no zero byte; a result that fills the whole buffer may be cut short, so it
    // counts as unknown.
    const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer);
    return n > 0 && size_t(n) < sizeof buffer ? std::string(buffer, size_t(n)) : std::string();
}

bool RememberedFolder::IdentityOf(int fd, const char *path, Identity &out)
{
    struct statx st;
    // An empty path makes statx describe the descriptor itself through AT_EMPTY_PATH; otherwise it
    // describes the named entry without following a final link.
    const int flags = *path ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH;
    if (statx(fd, path, flags, STATX_INO, &st) != 0 || !(st.stx_mask & STATX_INO))
        return false;
    out = Identity{st.stx_dev_major, st.stx_dev_minor, st.stx_ino};
    return true;
}

void RememberedFolder::remember(HeldFolder folder)
{
    where_ = folder ? CurrentPathOf(folder.get()) : std::string();
    // The kernel marks a removed folder's path with " (deleted)"; no path leads there any more, so
    // nothing is kept.
    if (where_.ends_with(" (deleted)") || (!where_.empty() && !IdentityOf(folder.get(), "", identity_)))
        where_.clear();
    folder_ = where_.empty() ? HeldFolder() : std::move(folder);
}

void RememberedFolder::forget()
{
    folder_ = HeldFolder();
    where_.clear();
}

// One statx per call: a folder swapped between two files of a job, removed, or
// hidden under a mount placed on its path is never written into. The path is
// looked up as a fresh open would look it up, so a match reaches the same folder.
HeldFolder RememberedFolder::ifUnmoved() const
{
    Identity now;
    // where_ is an absolute path looked up afresh; a failed lookup or a different device or inode
    // hands out nothing.
    if (!folder_ || !IdentityOf(AT_FDCWD, where_.c_str(), now) || now != identity_)
        return HeldFolder();
    return folder_;
}

Fd &Fd::operator=(Fd &&other) noexcept
{
    // Without the self check, a self-move would close the descriptor it is about to keep.
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Fd::reset()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool ParseDevicePath(std::string_view text, DevicePath &out)
{
    out = DevicePath{};
    if (text.empty() || text.front() != '/')
        return false;
    size_t pos = 1;
    // `<=` lets the text after the last slash be read as a part: "/a//./b/" gives ["a","b"] with
    // folderSyntax set, and "/" gives no parts, the root.
    while (pos <= text.size()) {
        size_t end = text.find('/', pos);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view part = text.substr(pos, end - pos);
        // A ".." anywhere refuses the whole path, even where it would stay inside.
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            out.parts.emplace_back(part);
        pos = end + 1;
    }
    out.folderSyntax = text.back() == '/';
    return true;
}

std::string BackslashesToSlashes(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        if (c == '\\')
            c = '/';
    return out;
}

bool IsSameOrBelow(const DevicePath &inner, const DevicePath &outer)
{
    if (inner.parts.size() < outer.parts.size())
        return false;
    for (size_t i = 0; i < outer.parts.size(); ++i)
        if (inner.parts[i] != outer.parts[i])
            return false;
    return true;
}

bool OpenPlace(const std::string &rootDir, const DevicePath &path, Place &out)
{
    // A non-root path walks every part but its last: "/a/b/c" walks ["a","b"] and leaves the name
    // "c"; the root walks nothing.
    const std::vector<std::string> folders(path.parts.begin(),
                                           path.parts.end() - (path.isRoot() ? 0 : 1));
    size_t covered = 0;
    const HeldFolder start = folders.empty() ? HeldFolder() : walkCache.start(rootDir, folders, covered);
    Fd walked;
    // The phone's folder itself may be reached through a link; nothing below it is.
    if (!start)
        walked = Fd(open(rootDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    int at = start ? start.get() : walked.get();
    if (at < 0)
        return false;
    // The walk starts after the cached parts, so they are not opened again.
    for (size_t i = covered; i < folders.size(); ++i) {
        Fd next(openat(at, folders[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return false;
        // Each step replaces the previous descriptor, closing it, so only the deepest folder stays
        // open.
        walked = std::move(next);
        at = walked.get();
    }
    // When every part was cached, nothing was walked and the shared cached folder is used.
    HeldFolder folder = walked ? HeldFolder(std::move(walked)) : start;
    // The cache is updated only when the walk went past it; a fully cached call leaves it as it
    // is.
    if (covered < folders.size())
        walkCache.remember(rootDir, folders, folder);
    out.folder = std::move(folder);
    out.name = path.isRoot() ? std::string() : path.parts.back();
    return true;
}

bool StatPlace(const Place &place, struct stat &st)
{
    if (place.isRoot())
        return fstat(place.folder.get(), &st) == 0;
    return fstatat(place.folder.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Fd OpenPlaceFolder(const Place &place)
{
    // For the root, place.folder is the root itself, so "." opens it again as a readable folder.
    const char *name = place.isRoot() ? "." : place.name.c_str();
    return Fd(openat(place.folder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

int64_t UsedBytesBelow(const std::string &rootDir)
{
    constexpr int MaxDepth = 512;
    return UsedBytesIn(Fd(open(rootDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), MaxDepth);
}

int64_t CountListedEntries(Fd folder)
{
    DirHandle dir = OpenDirStream(std::move(folder));
    if (!dir)
        return -1;
    const int fd = dirfd(dir.get());
    int64_t count = 0;
    // The count matches what a listing gives: dot names and incomplete transfers are left out, and
    // only plain files and folders count.
    while (const dirent *entry = readdir(dir.get()))
        if (!IsUnlistedName(entry->d_name) && IsListedType(EntryType(fd, entry)))
            ++count;
    return count;
}

} // namespace kx
