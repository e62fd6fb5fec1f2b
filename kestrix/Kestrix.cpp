/* libkestrix.so: a simulated phone whose file system is a folder of the PC.
 *
 * Settings (read from the environment by every Init call):
 *   KESTRIX_DEVICE_DIR   the phone's root folder; default $XDG_DATA_HOME/kestrix/phone
 *                        (~/.local/share/kestrix/phone). The phone is connected while
 *                        this folder exists.
 *   KESTRIX_JAILBROKEN   "1": iJailbroken answers 1 (the program then keeps its files
 *                        under private/var/mobile/Media/, which must exist in the folder).
 *   KESTRIX_MODEL        the model text (default "iPhone").
 *   KESTRIX_CAPACITY     bytes: the phone's total space; free space is that minus the
 *                        sizes of the files in the folder (added up once when the phone
 *                        arrives, then kept up to date by this library's own writes and
 *                        deletions; changes made beside it are not seen). A write that
 *                        does not fit fails and leaves nothing behind. Without it the
 *                        figures are those of the PC file system (statvfs).
 *   KESTRIX_RATE         bytes per second: transfers are slowed down to this pace.
 *
 * Behaviour:
 *   - Init refuses any ABI value but KESTRIX_ABI_VERSION. It (re)starts a watcher
 *     thread that polls the folder every 100 ms and calls the connect callback with
 *     1 when it appears and 0 when it goes away or is renamed away (device and inode
 *     are compared). A folder present at Init is reported at once, from that thread.
 *     All other callbacks are made on the caller's thread inside the entry.
 *   - Device paths are UTF-8 with '/' (iPutBuf/iGetBuf: '\'), absolute from the
 *     phone's root. ".." is refused and no link is followed below the root: a device
 *     path never reaches outside the folder. Links and special files are not listed
 *     and count as absent.
 *   - Listings give ".", "..", then the entries; folders have attribute 16, files 32.
 *   - iGetFile/iPutFile copy in 1 MiB chunks with one progress call per chunk
 *     (0, device path, PC path, chunk bytes); an answer of 1 abandons. The target is
 *     written under a temporary name in its own folder and renamed into place, so a
 *     failed or abandoned transfer leaves the old target (or none). Overwrite 0 never
 *     replaces an existing target. The target's folder must exist. 0 = success.
 *   - iMakeDir needs the parent; an existing folder answers 0. iDeleteFile removes
 *     files only, iRemoveDir empty folders only. iRenMovFile never replaces a target
 *     and refuses to move a folder into itself; 0 = done.
 *   - iGetFileInfoEx: "st_size" is a file's size; for a folder it is 34 x (entries + 3),
 *     so that st_size / 34 - 1 is the length of its listing with "." and "..".
 *   - iGetDevInfo: "FSTotalBytes", "FSFreeBytes", "Model".
 *   - iGetDevName writes the model; iExeFile cannot run anything (-1); iPutBuf writes
 *     a whole file (its third argument, an offset, must be 0); iGetBuf reads up to
 *     count bytes from an offset and answers their number, -1 on failure.
 *   - No entry lets an exception out. */

#include "device/KestrixApi.h"
#include "kestrix/KxDevice.h"
#include "kestrix/KxFs.h"
#include "kestrix/KxListing.h"
#include "kestrix/KxTransfer.h"
#include "kestrix/KxWatcher.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/statvfs.h>
#include <type_traits>
#include <unistd.h>

#define KX_EXPORT extern "C" __attribute__((visibility("default")))

using namespace kx;

namespace {

std::mutex initMutex;
Watcher watcher;
ListingTable listings;

constexpr int64_t BytesPerListedEntry = 34;

// A device path opened for one call, with the phone it belongs to.
struct Resolved {
    std::shared_ptr<Device> device;
    DevicePath path;
    Place place;
};

bool Resolve(const char *text, Resolved &out)
{
    out.device = CurrentDevice();
    return out.device && text && ParseDevicePath(text, out.path)
        && OpenPlace(out.device->settings.rootDir, out.path, out.place);
}

// The narrow form used by iPutBuf/iGetBuf.
bool ResolveNarrow(const char *text, Resolved &out)
{
    return text && Resolve(BackslashesToSlashes(text).c_str(), out);
}

// A device path that names a file to create or replace.
bool ResolveFileTarget(const char *text, Resolved &out)
{
    return Resolve(text, out) && !out.place.isRoot() && !out.path.folderSyntax;
}

// A PC path: the folder that holds it and its last name. The folder itself is
// never reached through a link in its last name: the file is written relative to
// it, under a temporary name, and renamed into place.
bool OpenPcTarget(const char *pcPath, Fd &folder, std::string &name)
{
    if (!pcPath || !*pcPath)
        return false;
    const std::string path(pcPath);
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    folder = Fd(open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return bool(folder);
}

ChunkReport ProgressFor(const Device &device, const char *devicePath, const char *pcPath)
{
    KxProgressCallback progress = device.progress;
    if (!progress)
        return {};
    return [=](int32_t bytes) { return progress(0, devicePath, pcPath, bytes) == 1; };
}

// Cuts UTF-8 text to fit `room` bytes without splitting a character.
size_t Utf8Prefix(const std::string &text, size_t room)
{
    if (text.size() <= room)
        return text.size();
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

void SetInfo(TDevFileInfoList *list, const char *key, const std::string &value)
{
    const int32_t i = list->Count;
    if (i < 0 || i >= KESTRIX_INFO_ENTRIES)
        return;
    char *slotKey = list->Info[i][0];
    char *slotValue = list->Info[i][1];
    std::memset(slotKey, 0, KESTRIX_INFO_TEXT);
    std::memset(slotValue, 0, KESTRIX_INFO_TEXT);
    std::strncpy(slotKey, key, KESTRIX_INFO_TEXT - 1);
    std::memcpy(slotValue, value.data(), Utf8Prefix(value, KESTRIX_INFO_TEXT - 1));
    list->Count = i + 1;
}

// Total and free bytes of the phone's media space.
bool SpaceFigures(const Device &device, int64_t &total, int64_t &free)
{
    if (device.capacity.limited()) {
        total = device.capacity.limit();
        free = device.capacity.freeBytes();
        return true;
    }
    struct statvfs fs;
    if (statvfs(device.settings.rootDir.c_str(), &fs) != 0)
        return false;
    total = int64_t(fs.f_blocks) * int64_t(fs.f_frsize);
    free = int64_t(fs.f_bavail) * int64_t(fs.f_frsize);
    return true;
}

bool IsPlainFile(const Place &place, struct stat &st)
{
    return StatPlace(place, st) && S_ISREG(st.st_mode);
}

void StartWatcher(const std::shared_ptr<Device> &device, bool countedAtInit)
{
    auto onArrival = [device, countedAtInit](bool first) {
        if (device->capacity.limited() && !(first && countedAtInit))
            device->capacity.setUsed(UsedBytesBelow(device->settings.rootDir));
    };
    auto report = [device](bool arrived) {
        if (device->connect)
            device->connect(arrived ? 1 : 0, 0);
    };
    watcher.start(device->settings.rootDir, std::move(onArrival), std::move(report));
}

} // namespace

KX_EXPORT int32_t Init(int32_t abiVersion, KxProgressCallback progress, KxSecondCallback,
                       KxConnectCallback connect) noexcept
{
    try {
        if (abiVersion != KESTRIX_ABI_VERSION)
            return 1;
        std::lock_guard lock(initMutex);
        watcher.stop();
        auto device = std::make_shared<Device>(ReadSettings(), progress, connect);
        struct stat st;
        const bool present = stat(device->settings.rootDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (present && device->capacity.limited())
            device->capacity.setUsed(UsedBytesBelow(device->settings.rootDir));
        SetCurrentDevice(device);
        StartWatcher(device, present);
        return 0;
    } catch (...) {
        return 1;
    }
}

KX_EXPORT int32_t iGetDevName(char *buffer, int32_t bufferSize) noexcept
{
    try {
        const std::shared_ptr<Device> device = CurrentDevice();
        if (!device || !buffer || bufferSize <= 0)
            return -1;
        const std::string &model = device->settings.model;
        const size_t len = Utf8Prefix(model, size_t(bufferSize) - 1);
        std::memcpy(buffer, model.data(), len);
        buffer[len] = '\0';
        return 0;
    } catch (...) {
        return -1;
    }
}

KX_EXPORT int32_t iFindFirst(const char *folderU8, PWIN32_FIND_DATA data) noexcept
{
    try {
        if (!data)
            return 0;
        std::memset(data, 0, sizeof *data); // the caller rewrites the name whatever the answer
        Resolved r;
        if (!Resolve(folderU8, r))
            return 0;
        std::shared_ptr<Listing> listing = Listing::Open(OpenPlaceFolder(r.place), data);
        return listing ? listings.add(std::move(listing)) : 0;
    } catch (...) {
        return 0;
    }
}

KX_EXPORT uint8_t iFindNext(int32_t handle, PWIN32_FIND_DATA data) noexcept
{
    try {
        const std::shared_ptr<Listing> listing = listings.find(handle);
        return listing && data && listing->next(data) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

KX_EXPORT int32_t iFindClose(int32_t handle) noexcept
{
    try {
        return listings.remove(handle) ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

KX_EXPORT int32_t iGetFile(const char *deviceU8, const char *pcA, int32_t overwrite, void *) noexcept
{
    try {
        Resolved r;
        if (!Resolve(deviceU8, r) || r.place.isRoot())
            return -1;
        struct stat st;
        const Fd source = OpenRegularFile(r.place.folder.get(), r.place.name.c_str(), false, &st);
        Fd pcFolder;
        TransferTarget target;
        if (!source || !OpenPcTarget(pcA, pcFolder, target.name))
            return -1;
        target.folder = pcFolder.get();
        target.overwrite = overwrite != 0;
        const Device &device = *r.device;
        return TransferFile(source.get(), target, ProgressFor(device, deviceU8, pcA), device.settings.rate, &st)
            ? 0
            : -1;
    } catch (...) {
        return -1;
    }
}

KX_EXPORT int32_t iPutFile(const char *pcA, const char *deviceU8, int32_t overwrite) noexcept
{
    try {
        Resolved r;
        if (!pcA || !ResolveFileTarget(deviceU8, r))
            return -1;
        struct stat st;
        const Fd source = OpenRegularFile(AT_FDCWD, pcA, true, &st);
        if (!source)
            return -1;
        Device &device = *r.device;
        TransferTarget target{r.place.folder.get(), r.place.name, overwrite != 0, &device.capacity};
        return TransferFile(source.get(), target, ProgressFor(device, deviceU8, pcA), device.settings.rate, &st)
            ? 0
            : -1;
    } catch (...) {
        return -1;
    }
}

KX_EXPORT uint8_t iMakeDir(const char *folderU8) noexcept
{
    try {
        Resolved r;
        return Resolve(folderU8, r) && !r.place.isRoot()
                && mkdirat(r.place.folder.get(), r.place.name.c_str(), 0777) == 0
            ? 1
            : 0;
    } catch (...) {
        return 0;
    }
}

KX_EXPORT uint8_t iDeleteFile(const char *fileU8) noexcept
{
    try {
        Resolved r;
        struct stat st;
        if (!Resolve(fileU8, r) || r.place.isRoot() || r.path.folderSyntax || !IsPlainFile(r.place, st))
            return 0;
        if (unlinkat(r.place.folder.get(), r.place.name.c_str(), 0) != 0)
            return 0;
        r.device->capacity.release(st.st_size);
        return 1;
    } catch (...) {
        return 0;
    }
}

KX_EXPORT uint8_t iRemoveDir(const char *folderU8) noexcept
{
    try {
        Resolved r;
        // The kernel removes only an empty folder, and never a link to one.
        return Resolve(folderU8, r) && !r.place.isRoot()
                && unlinkat(r.place.folder.get(), r.place.name.c_str(), AT_REMOVEDIR) == 0
            ? 1
            : 0;
    } catch (...) {
        return 0;
    }
}

KX_EXPORT int32_t iRenMovFile(const char *oldU8, const char *newU8, uint8_t, uint8_t, void *) noexcept
{
    try {
        Resolved from;
        Resolved to;
        if (!Resolve(oldU8, from) || !Resolve(newU8, to) || from.place.isRoot() || to.place.isRoot())
            return -1;
        if (IsSameOrBelow(to.path, from.path))
            return -1;
        struct stat st;
        if (!StatPlace(from.place, st) || !IsListedType(st.st_mode))
            return -1;
        const int oldFolder = from.place.folder.get();
        const int newFolder = to.place.folder.get();
        const char *oldName = from.place.name.c_str();
        const char *newName = to.place.name.c_str();
        if (renameat2(oldFolder, oldName, newFolder, newName, RENAME_NOREPLACE) == 0)
            return 0;
        if (errno != EINVAL && errno != ENOSYS)
            return -1;
        // File systems without RENAME_NOREPLACE.
        if (S_ISREG(st.st_mode)) {
            if (linkat(oldFolder, oldName, newFolder, newName, 0) != 0)
                return -1;
            unlinkat(oldFolder, oldName, 0);
            return 0;
        }
        struct stat existing;
        if (fstatat(newFolder, newName, &existing, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
            return -1;
        return renameat(oldFolder, oldName, newFolder, newName) == 0 ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

KX_EXPORT int32_t iExeFile(const char *) noexcept
{
    return -1;
}

KX_EXPORT int32_t iPutBuf(const char *deviceA, const void *data, int32_t offset, int32_t count) noexcept
{
    try {
        Resolved r;
        if (offset != 0 || !ResolveNarrow(deviceA, r) || r.place.isRoot() || r.path.folderSyntax)
            return -1;
        const TransferTarget target{r.place.folder.get(), r.place.name, true, &r.device->capacity};
        return WriteWholeFile(data, count, target) ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

KX_EXPORT int32_t iGetBuf(const char *deviceA, void *data, int32_t offset, int32_t count) noexcept
{
    try {
        Resolved r;
        if (offset < 0 || count < 0 || (count > 0 && !data) || !ResolveNarrow(deviceA, r) || r.place.isRoot())
            return -1;
        const Fd file = OpenRegularFile(r.place.folder.get(), r.place.name.c_str(), false);
        if (!file)
            return -1;
        char *bytes = static_cast<char *>(data);
        int32_t done = 0;
        while (done < count) {
            const ssize_t n = pread(file.get(), bytes + done, size_t(count - done), off_t(offset) + done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return -1;
            if (n == 0)
                break;
            done += int32_t(n);
        }
        return done;
    } catch (...) {
        return -1;
    }
}

KX_EXPORT uint8_t iFileExists(const char *pathU8) noexcept
{
    try {
        Resolved r;
        struct stat st;
        return Resolve(pathU8, r) && !IsTransferTempName(r.place.name) && StatPlace(r.place, st)
                && IsListedType(st.st_mode)
            ? 1
            : 0;
    } catch (...) {
        return 0;
    }
}

KX_EXPORT uint8_t iJailbroken(void) noexcept
{
    try {
        const std::shared_ptr<Device> device = CurrentDevice();
        return device && device->settings.jailbroken ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

KX_EXPORT int32_t iGetDevInfo(TDevFileInfoList *list) noexcept
{
    try {
        const std::shared_ptr<Device> device = CurrentDevice();
        if (!list || !device)
            return -1;
        list->Count = 0;
        int64_t total = 0;
        int64_t free = 0;
        const bool figures = SpaceFigures(*device, total, free);
        if (figures) {
            SetInfo(list, "FSTotalBytes", std::to_string(total));
            SetInfo(list, "FSFreeBytes", std::to_string(free));
        }
        SetInfo(list, "Model", device->settings.model);
        return figures ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

KX_EXPORT int32_t iGetFileInfoEx(TDevFileInfoList *list, const char *pathU8) noexcept
{
    try {
        if (!list)
            return -1;
        list->Count = 0;
        Resolved r;
        struct stat st;
        if (!Resolve(pathU8, r) || !StatPlace(r.place, st))
            return -1;
        int64_t size = 0;
        if (S_ISREG(st.st_mode)) {
            size = st.st_size;
        } else if (S_ISDIR(st.st_mode)) {
            const int64_t entries = CountListedEntries(OpenPlaceFolder(r.place));
            if (entries < 0)
                return -1;
            size = BytesPerListedEntry * (entries + 3);
        } else {
            return -1;
        }
        SetInfo(list, "st_size", std::to_string(size));
        return 0;
    } catch (...) {
        return -1;
    }
}

// The entries must keep the interface's exact types.
static_assert(std::is_convertible_v<decltype(&Init), KxInit>);
static_assert(std::is_convertible_v<decltype(&iGetDevName), KxGetDevName>);
static_assert(std::is_convertible_v<decltype(&iFindFirst), KxFindFirst>);
static_assert(std::is_convertible_v<decltype(&iFindNext), KxFindNext>);
static_assert(std::is_convertible_v<decltype(&iFindClose), KxFindClose>);
static_assert(std::is_convertible_v<decltype(&iGetFile), KxGetFile>);
static_assert(std::is_convertible_v<decltype(&iPutFile), KxPutFile>);
static_assert(std::is_convertible_v<decltype(&iMakeDir), KxMakeDir>);
static_assert(std::is_convertible_v<decltype(&iDeleteFile), KxDeleteFile>);
static_assert(std::is_convertible_v<decltype(&iRemoveDir), KxRemoveDir>);
static_assert(std::is_convertible_v<decltype(&iRenMovFile), KxRenMovFile>);
static_assert(std::is_convertible_v<decltype(&iExeFile), KxExeFile>);
static_assert(std::is_convertible_v<decltype(&iPutBuf), KxPutBuf>);
static_assert(std::is_convertible_v<decltype(&iGetBuf), KxGetBuf>);
static_assert(std::is_convertible_v<decltype(&iFileExists), KxFileExists>);
static_assert(std::is_convertible_v<decltype(&iJailbroken), KxJailbroken>);
static_assert(std::is_convertible_v<decltype(&iGetDevInfo), KxGetDevInfo>);
static_assert(std::is_convertible_v<decltype(&iGetFileInfoEx), KxGetFileInfoEx>);
