/*
 * Implements Backend over a PC folder that stands for the phone, resolving every device path
 * through OpenPlace so no call leaves that folder. StartSimBackend reads the settings and counts
 * the used bytes once if the folder exists and a capacity is set. It then starts a Watcher whose
 * arrival callback recounts, skipping the first arrival when init already counted, and whose
 * report callback passes arrivals and departures to the connect callback. Transfers into the phone
 * and whole-file writes take the device's Capacity, transfers take its rate, and deleting a file
 * gives its size back.
 */
#include "kestrix/KxSim.h"

#include "kestrix/KxDevice.h"
#include "kestrix/KxFs.h"
#include "kestrix/KxTransfer.h"
#include "kestrix/KxWatcher.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace kx {

namespace {

int64_t Nanoseconds(const timespec &t)
{
    // {2 s, 5 ns} gives 2000000005.
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

EntryKind KindOf(mode_t mode)
{
    return S_ISREG(mode) ? EntryKind::File : S_ISDIR(mode) ? EntryKind::Folder : EntryKind::Other;
}

EntryInfo InfoOf(const struct stat &st)
{
    return EntryInfo{KindOf(st.st_mode), int64_t(st.st_size), Nanoseconds(st.st_mtim), Nanoseconds(st.st_atim)};
}

// A folder read straight from the kernel in 64 KiB batches: half the calls of a
// directory stream's 32 KiB, and no stream lock taken for every entry. Links and
// special files are not listed.
class SimFolderReader : public FolderReader {
public:
    explicit SimFolderReader(Fd folder) : folder_(std::move(folder)), batch_(new char[BatchBytes]) {}

    bool next(std::string &name, EntryInfo &info) override
    {
        while (const dirent64 *entry = nextEntry()) {
            // Links are dropped on d_type alone; every other entry is confirmed by a no-follow
            // fstatat, which also supplies size and times, and an entry removed meanwhile is
            // skipped.
            if (IsDotName(entry->d_name) || entry->d_type == DT_LNK)
                continue;
            struct stat st;
            if (fstatat(folder_.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !IsListedType(st.st_mode))
                continue;
            name.assign(entry->d_name);
            info = InfoOf(st);
            return true;
        }
        return false;
    }

private:
    // Below malloc's threshold for a mapping of its own: a search that opens
    // thousands of folders reuses the same heap block instead of mapping each.
    static constexpr size_t BatchBytes = 64 * 1024;

    // Null at the end of the folder, and after a read error (as readdir ends).
    const dirent64 *nextEntry()
    {
        if (next_ == filled_) {
            // Once ended, no further getdents64 is made, so a read error is not retried and each
            // later call returns null.
            const ssize_t got = ended_ ? 0 : getdents64(folder_.get(), batch_.get(), BatchBytes);
            if (got <= 0) {
                ended_ = true;
                return nullptr;
            }
            filled_ = size_t(got);
            next_ = 0;
        }
        const auto *entry = reinterpret_cast<const dirent64 *>(batch_.get() + next_);
        // d_reclen steps to the next record in the batch; when next_ reaches filled_, the next
        // call reads a fresh batch.
        next_ += entry->d_reclen;
        return entry;
    }

    Fd folder_;
    std::unique_ptr<char[]> batch_;
    size_t filled_ = 0;
    size_t next_ = 0;
    bool ended_ = false;
};

constexpr size_t PhoneIdBytes = 16;
constexpr char PhoneIdAttribute[] = "user.kestrix.phone-id";

std::string HexOf(const unsigned char *bytes, size_t count)
{
    // Each byte becomes two lowercase digits, high half first: 0x3f gives "3f", so 16 bytes give
    // 32 characters.
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += Digits[bytes[i] >> 4];
        text += Digits[bytes[i] & 15];
    }
    return text;
}

// The id the folder carries, or "" when it has none.
std::string ReadPhoneId(int root)
{
    char text[2 * PhoneIdBytes];
    const ssize_t got = fgetxattr(root, PhoneIdAttribute, text, sizeof text);
    // Only a value exactly 32 bytes long counts; a shorter one, a missing one, or a read error
    // gives "".
    return got == ssize_t(sizeof text) ? std::string(text, sizeof text) : std::string();
}

// The simulated phone's id: a random one that its folder carries as an attribute,
// given when first asked for. It is no entry of the phone, and a folder made at the
// same place (even on the same inode) starts without it: another phone.
std::string PhoneIdOf(const std::string &rootDir)
{
    const Fd root(open(rootDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        return {};
    std::string id = ReadPhoneId(root.get());
    unsigned char bytes[PhoneIdBytes];
    // A new id is made only when none was read and getrandom fills all 16 bytes; otherwise the
    // result stays "".
    if (id.empty() && getrandom(bytes, sizeof bytes, 0) == ssize_t(sizeof bytes)) {
        // Another caller may be first: its id stays and is the one read back.
        const std::string fresh = HexOf(bytes, sizeof bytes);
        // XATTR_CREATE refuses to replace an existing attribute, so an id set meanwhile by another
        // caller stays; the result is not checked because the read that follows decides.
        fsetxattr(root.get(), PhoneIdAttribute, fresh.data(), fresh.size(), XATTR_CREATE);
        id = ReadPhoneId(root.get());
    }
    return id;
}

bool IsPlainFile(const Place &place, struct stat &st)
{
    return StatPlace(place, st) && S_ISREG(st.st_mode);
}

class SimBackend : public Backend {
public:
    explicit SimBackend(std::shared_ptr<Device> device) : device_(std::move(device)) {}
    ~SimBackend() override { watcher_.stop(); }

    void start(bool countedAtInit);
    void stop() override { watcher_.stop(); }

    std::string deviceName() override { return device_->settings.model; }
    bool jailbroken() override { return device_->settings.jailbroken; }
    bool deviceInfo(DeviceInfo &out) override;

    std::unique_ptr<FolderReader> openFolder(const DevicePath &path, EntryInfo &self) override;
    bool stat(const DevicePath &path, EntryInfo &info) override;
    int64_t countEntries(const DevicePath &folder) override;

    bool getFile(const DevicePath &device, const char *pcPath, bool overwrite, const ChunkReport &report) override;
    bool putFile(const char *pcPath, const DevicePath &device, bool overwrite, const ChunkReport &report) override;
    bool writeWholeFile(const DevicePath &device, const void *data, int64_t count) override;
    int32_t readAt(const DevicePath &device, void *data, int64_t offset, int32_t count) override;

    bool makeDir(const DevicePath &folder) override;
    bool deleteFile(const DevicePath &file) override;
    bool removeDir(const DevicePath &folder) override;
    bool rename(const DevicePath &from, const DevicePath &to) override;

private:
    bool open(const DevicePath &path, Place &place) const
    {
        return OpenPlace(device_->settings.rootDir, path, place);
    }

    const std::shared_ptr<Device> device_;
    Watcher watcher_;
};

void SimBackend::start(bool countedAtInit)
{
    std::shared_ptr<Device> device = device_;
    // Only the first arrival is skipped, and only when init already counted; later arrivals
    // recount, since the folder may have changed while the phone was away.
    auto onArrival = [device, countedAtInit](bool first) {
        if (device->capacity.limited() && !(first && countedAtInit))
            device->capacity.setUsed(UsedBytesBelow(device->settings.rootDir));
    };
    auto report = [device](bool arrived) {
        // With no connect callback set, arrivals and departures are not reported.
        if (device->connect)
            device->connect(arrived ? 1 : 0, 0);
    };
    watcher_.start(device->settings.rootDir, std::move(onArrival), std::move(report));
}

bool SimBackend::deviceInfo(DeviceInfo &out)
{
    out.model = device_->settings.model;
    out.deviceId = PhoneIdOf(device_->settings.rootDir);
    // With a capacity set, both figures come from the counter instead of the PC file system.
    if (device_->capacity.limited()) {
        out.totalBytes = device_->capacity.limit();
        out.freeBytes = device_->capacity.freeBytes();
        out.spaceKnown = true;
        return true;
    }
    struct statvfs fs;
    if (statvfs(device_->settings.rootDir.c_str(), &fs) != 0)
        return false;
    // f_bavail counts only the blocks an unprivileged process may use, so free space can be less
    // than the total minus what is used.
    out.totalBytes = int64_t(fs.f_blocks) * int64_t(fs.f_frsize);
    out.freeBytes = int64_t(fs.f_bavail) * int64_t(fs.f_frsize);
    out.spaceKnown = true;
    return true;
}

std::unique_ptr<FolderReader> SimBackend::openFolder(const DevicePath &path, EntryInfo &self)
{
    Place place;
    if (!open(path, place))
        return nullptr;
    Fd folder = OpenPlaceFolder(place);
    struct stat st;
    // Opening with O_NOFOLLOW refuses a link as the last name, and fstat confirms that what opened
    // is a folder.
    if (!folder || fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode))
        return nullptr;
    self = InfoOf(st);
    return std::make_unique<SimFolderReader>(std::move(folder));
}

bool SimBackend::stat(const DevicePath &path, EntryInfo &info)
{
    Place place;
    struct stat st;
    if (!open(path, place) || !StatPlace(place, st))
        return false;
    info = InfoOf(st);
    return true;
}

int64_t SimBackend::countEntries(const DevicePath &folder)
{
    Place place;
    return open(folder, place) ? CountListedEntries(OpenPlaceFolder(place)) : -1;
}

bool SimBackend::getFile(const DevicePath &device, const char *pcPath, bool overwrite, const ChunkReport &report)
{
    Place place;
    // The root cannot be a file to copy.
    if (!open(device, place) || place.isRoot())
        return false;
    struct stat st;
    const Fd source = OpenRegularFile(place.folder.get(), place.name.c_str(), false, &st);
    TransferTarget target;
    // The PC target is opened only after the source; if either fails, the call ends before
    // anything is written.
    if (!source || !OpenPcTarget(pcPath, target.folder, target.name))
        return false;
    target.overwrite = overwrite;
    return TransferFile(source.get(), target, report, device_->settings.rate, &st);
}

bool SimBackend::putFile(const char *pcPath, const DevicePath &device, bool overwrite, const ChunkReport &report)
{
    Place place;
    if (!open(device, place))
        return false;
    struct stat st;
    const Fd source = OpenRegularFile(AT_FDCWD, pcPath, true, &st);
    if (!source)
        return false;
    // Only transfers into the phone carry the capacity; getFile's target leaves it unset.
    TransferTarget target{place.folder, place.name, overwrite, &device_->capacity};
    return TransferFile(source.get(), target, report, device_->settings.rate, &st);
}

bool SimBackend::writeWholeFile(const DevicePath &device, const void *data, int64_t count)
{
    Place place;
    if (!open(device, place))
        return false;
    // A whole-file write always replaces an existing plain file.
    const TransferTarget target{place.folder, place.name, true, &device_->capacity};
    return WriteWholeFile(data, count, target);
}

int32_t SimBackend::readAt(const DevicePath &device, void *data, int64_t offset, int32_t count)
{
    Place place;
    if (!open(device, place))
        return -1;
    const Fd file = OpenRegularFile(place.folder.get(), place.name.c_str(), false);
    if (!file || lseek(file.get(), off_t(offset), SEEK_SET) < 0)
        return -1;
    return int32_t(ReadFull(file.get(), static_cast<char *>(data), count));
}

bool SimBackend::makeDir(const DevicePath &folder)
{
    Place place;
    // mkdirat fails on any existing entry, a link included, and on the root's empty name.
    return open(folder, place) && mkdirat(place.folder.get(), place.name.c_str(), 0777) == 0;
}

bool SimBackend::deleteFile(const DevicePath &file)
{
    Place place;
    struct stat st;
    // The size is read before the unlink so that exactly that many bytes can be given back to the
    // capacity.
    if (!open(file, place) || !IsPlainFile(place, st))
        return false;
    if (unlinkat(place.folder.get(), place.name.c_str(), 0) != 0)
        return false;
    device_->capacity.release(st.st_size);
    return true;
}

bool SimBackend::removeDir(const DevicePath &folder)
{
    Place place;
    if (!open(folder, place))
        return false;
    // The kernel removes only an empty folder, and never a link to one.
    auto remove = [&place] { return unlinkat(place.folder.get(), place.name.c_str(), AT_REMOVEDIR) == 0; };
    if (remove())
        return true;
    // Only a folder that is not empty gets a second try, since its remaining entries may all be
    // leftovers of dead transfers; any other error is final.
    if (errno != ENOTEMPTY && errno != EEXIST)
        return false;
    const Fd inside = OpenPlaceFolder(place);
    if (!inside)
        return false;
    RemoveStaleTemps(inside.get(), &device_->capacity);
    return remove();
}

bool SimBackend::rename(const DevicePath &from, const DevicePath &to)
{
    Place old;
    Place fresh;
    if (!open(from, old) || !open(to, fresh))
        return false;
    struct stat st;
    if (!StatPlace(old, st) || !IsListedType(st.st_mode))
        return false;
    const int oldFolder = old.folder.get();
    const int newFolder = fresh.folder.get();
    const char *oldName = old.name.c_str();
    const char *newName = fresh.name.c_str();
    // RENAME_NOREPLACE makes the rename and the check that the target is absent one atomic step.
    if (renameat2(oldFolder, oldName, newFolder, newName, RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without RENAME_NOREPLACE.
    if (S_ISREG(st.st_mode)) {
        // For files, linkat fails when the target exists, which gives the same no-replace rule;
        // the old name is then removed.
        if (linkat(oldFolder, oldName, newFolder, newName, 0) != 0)
            return false;
        unlinkat(oldFolder, oldName, 0);
        return true;
    }
    struct stat existing;
    // For folders, the rename goes ahead only when the target is certainly absent; any stat error
    // other than ENOENT refuses it.
    if (fstatat(newFolder, newName, &existing, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return false;
    return renameat(oldFolder, oldName, newFolder, newName) == 0;
}

} // namespace

std::shared_ptr<Backend> StartSimBackend(KxConnectCallback connect)
{
    auto device = std::make_shared<Device>(ReadSettings(), connect);
    struct stat st;
    // stat follows links, so a link to a folder also counts as present.
    const bool present = ::stat(device->settings.rootDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (present && device->capacity.limited())
        device->capacity.setUsed(UsedBytesBelow(device->settings.rootDir));
    auto backend = std::make_shared<SimBackend>(device);
    // Passing `present` tells the watcher whether its first arrival must count the used bytes
    // again.
    backend->start(present);
    return backend;
}

} // namespace kx
