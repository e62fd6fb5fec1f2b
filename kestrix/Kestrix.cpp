/* libkestrix.so: the device-access library, with two backends that share these
 * entries and their rules:
 *   KESTRIX_BACKEND=sim  (default) a simulated phone whose file system is a folder of the PC;
 *   KESTRIX_BACKEND=usb  real phones over libimobiledevice and the usbmuxd daemon (KxUsb.cpp).
 * Any other value makes Init fail.
 *
 * The simulated phone's settings (read from the environment by every Init call):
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
 *   - Init refuses any ABI value but KESTRIX_ABI_VERSION. It stops the backend of a
 *     previous Init and starts the chosen one. The simulated phone's watcher thread
 *     polls the folder every 100 ms and calls the connect callback with 1 when it
 *     appears and 0 when it goes away or is renamed away (device and inode are
 *     compared); a folder present at Init is reported at once, from that thread.
 *     The USB backend reports from a thread of its own (KxUsb.cpp); a phone that
 *     takes another's place is reached by no entry until the connect callback that
 *     reports its arrival has returned. All other callbacks are made on the caller's
 *     thread inside the entry.
 *   - Device paths are UTF-8 with '/' (iPutBuf/iGetBuf: '\'), absolute from the
 *     phone's root. ".." is refused before any backend sees the path. The simulated
 *     phone follows no link below its root: a device path never reaches outside the
 *     folder. Links and special files are entries that are never listed, read or
 *     replaced: iFileExists answers 1 for them, nothing is written in their place.
 *   - Listings give ".", "..", then the entries; folders have attribute 16, files 32.
 *   - iGetFile/iPutFile copy in 1 MiB chunks with one progress call per chunk
 *     (0, device path, PC path, chunk bytes); an answer of 1 abandons. The target is
 *     written under a temporary name in its own folder and renamed into place, so a
 *     failed or abandoned transfer leaves the old target (or none). Overwrite 0 never
 *     replaces an existing target; overwrite 1 replaces a plain file only. The
 *     target's folder must exist. 0 = success.
 *   - Temporary files of transfers whose process is gone (".kestrix-<pid>-...part")
 *     are removed from a folder before a transfer first writes into it, and before
 *     iRemoveDir removes it; those of a running process never are.
 *   - iMakeDir needs the parent; an existing entry answers 0. iDeleteFile removes
 *     files only, iRemoveDir empty folders only. iRenMovFile never replaces a target
 *     and refuses to move a folder into itself; 0 = done.
 *   - iGetFileInfoEx: "st_size" is a file's size; for a folder it is 34 x (entries + 3),
 *     so that st_size / 34 - 1 is the length of its listing with "." and "..".
 *   - iGetDevInfo: "FSTotalBytes", "FSFreeBytes", "Model", and "UniqueDeviceID" when the
 *     phone can tell it: a real phone's UDID; the simulated phone keeps a random id of its
 *     own on its folder (the attribute "user.kestrix.phone-id", given when first asked),
 *     so that another folder put at the same place is another phone.
 *   - iGetStateText writes what the phone waits for, in words for the user ("Unlock the
 *     iPhone and tap Trust", "usbmuxd is not running: ..."), or "" when there is nothing
 *     to say (always so for the simulated phone); 0 = written.
 *   - iGetDevName writes the model (a real phone: its name); iExeFile cannot run anything (-1); iPutBuf writes
 *     a whole file (its third argument, an offset, must be 0); iGetBuf reads up to
 *     count bytes from an offset and answers their number, -1 on failure.
 *   - No entry lets an exception out. */

#include "device/KestrixApi.h"
#include "kestrix/KxBackend.h"
#include "kestrix/KxFs.h"
#include "kestrix/KxListing.h"
#include "kestrix/KxSim.h"
#include "kestrix/KxUsb.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#define KX_EXPORT extern "C" __attribute__((visibility("default")))

using namespace kx;

namespace {

std::mutex initMutex;   // one Init at a time
std::mutex backendMutex; // guards the two below
std::shared_ptr<Backend> currentBackend;
KxProgressCallback currentProgress = nullptr;
ListingTable listings;

constexpr int64_t BytesPerListedEntry = 34;

// Entries take a reference to the backend, so that an Init on another thread
// never changes a phone under a running call.
std::shared_ptr<Backend> CurrentBackend()
{
    std::lock_guard lock(backendMutex);
    return currentBackend;
}

std::shared_ptr<Backend> ReplaceBackend(std::shared_ptr<Backend> backend, KxProgressCallback progress)
{
    std::lock_guard lock(backendMutex);
    currentProgress = progress;
    return std::exchange(currentBackend, std::move(backend));
}

// The backend that KESTRIX_BACKEND names; null for an unknown name.
std::shared_ptr<Backend> StartBackend(KxConnectCallback connect)
{
    const char *name = std::getenv("KESTRIX_BACKEND");
    if (!name || !*name || std::strcmp(name, "sim") == 0)
        return StartSimBackend(connect);
    if (std::strcmp(name, "usb") == 0)
        return StartUsbBackend(connect);
    return nullptr;
}

// A device path opened for one call, with the backend it belongs to.
struct Resolved {
    std::shared_ptr<Backend> backend;
    DevicePath path;
};

bool Resolve(const char *text, Resolved &out)
{
    out.backend = CurrentBackend();
    return out.backend && text && ParseDevicePath(text, out.path);
}

// A path that names an entry, not the root.
bool ResolveEntry(const char *text, Resolved &out)
{
    return Resolve(text, out) && !out.path.isRoot();
}

// The narrow form used by iPutBuf/iGetBuf.
bool ResolveNarrow(const char *text, Resolved &out)
{
    return text && ResolveEntry(BackslashesToSlashes(text).c_str(), out);
}

// A device path that names a file to create or replace.
bool ResolveFileTarget(const char *text, Resolved &out)
{
    return ResolveEntry(text, out) && !out.path.folderSyntax;
}

bool IsUnfinishedTransfer(const DevicePath &path)
{
    return !path.isRoot() && IsTransferTempName(path.parts.back());
}

ChunkReport ProgressFor(const char *devicePath, const char *pcPath)
{
    KxProgressCallback progress = nullptr;
    {
        std::lock_guard lock(backendMutex);
        progress = currentProgress;
    }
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

// Writes as much of the text as fits, cut on a character boundary, and a closing zero.
void CopyText(const std::string &text, char *buffer, int32_t bufferSize)
{
    const size_t len = Utf8Prefix(text, size_t(bufferSize) - 1);
    std::memcpy(buffer, text.data(), len);
    buffer[len] = '\0';
}

} // namespace

int64_t Backend::countEntries(const DevicePath &folder)
{
    EntryInfo self;
    const std::unique_ptr<FolderReader> reader = openFolder(folder, self);
    if (!reader)
        return -1;
    int64_t count = 0;
    std::string name;
    EntryInfo info;
    while (reader->next(name, info))
        if (!IsUnlistedName(name))
            ++count;
    return count;
}

KX_EXPORT int32_t Init(int32_t abiVersion, KxProgressCallback progress, KxSecondCallback,
                       KxConnectCallback connect) noexcept
{
    try {
        if (abiVersion != KESTRIX_ABI_VERSION)
            return 1;
        std::lock_guard lock(initMutex);
        if (const std::shared_ptr<Backend> previous = ReplaceBackend(nullptr, nullptr))
            previous->stop();
        std::shared_ptr<Backend> backend = StartBackend(connect);
        if (!backend)
            return 1;
        ReplaceBackend(std::move(backend), progress);
        return 0;
    } catch (...) {
        return 1;
    }
}

KX_EXPORT int32_t iGetDevName(char *buffer, int32_t bufferSize) noexcept
{
    try {
        const std::shared_ptr<Backend> backend = CurrentBackend();
        if (!backend || !buffer || bufferSize <= 0)
            return -1;
        CopyText(backend->deviceName(), buffer, bufferSize);
        return 0;
    } catch (...) {
        return -1;
    }
}

KX_EXPORT int32_t iGetStateText(char *buffer, int32_t bufferSize) noexcept
{
    try {
        const std::shared_ptr<Backend> backend = CurrentBackend();
        if (!backend || !buffer || bufferSize <= 0)
            return -1;
        CopyText(backend->stateText(), buffer, bufferSize);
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
        EntryInfo self;
        std::unique_ptr<FolderReader> reader = r.backend->openFolder(r.path, self);
        if (!reader)
            return 0;
        return listings.add(std::make_shared<Listing>(std::move(reader), self, data));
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
        if (!ResolveEntry(deviceU8, r) || !pcA || !*pcA)
            return -1;
        return r.backend->getFile(r.path, pcA, overwrite != 0, ProgressFor(deviceU8, pcA)) ? 0 : -1;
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
        return r.backend->putFile(pcA, r.path, overwrite != 0, ProgressFor(deviceU8, pcA)) ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

KX_EXPORT uint8_t iMakeDir(const char *folderU8) noexcept
{
    try {
        Resolved r;
        return ResolveEntry(folderU8, r) && r.backend->makeDir(r.path) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

KX_EXPORT uint8_t iDeleteFile(const char *fileU8) noexcept
{
    try {
        Resolved r;
        return ResolveEntry(fileU8, r) && !r.path.folderSyntax && r.backend->deleteFile(r.path) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

KX_EXPORT uint8_t iRemoveDir(const char *folderU8) noexcept
{
    try {
        Resolved r;
        return ResolveEntry(folderU8, r) && r.backend->removeDir(r.path) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

KX_EXPORT int32_t iRenMovFile(const char *oldU8, const char *newU8, uint8_t, uint8_t, void *) noexcept
{
    try {
        Resolved from;
        Resolved to;
        if (!ResolveEntry(oldU8, from) || !ResolveEntry(newU8, to) || IsSameOrBelow(to.path, from.path))
            return -1;
        return from.backend->rename(from.path, to.path) ? 0 : -1;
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
        if (offset != 0 || count < 0 || (count > 0 && !data) || !ResolveNarrow(deviceA, r) || r.path.folderSyntax)
            return -1;
        return r.backend->writeWholeFile(r.path, data, count) ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

KX_EXPORT int32_t iGetBuf(const char *deviceA, void *data, int32_t offset, int32_t count) noexcept
{
    try {
        Resolved r;
        if (offset < 0 || count < 0 || (count > 0 && !data) || !ResolveNarrow(deviceA, r))
            return -1;
        return r.backend->readAt(r.path, data, offset, count);
    } catch (...) {
        return -1;
    }
}

KX_EXPORT uint8_t iFileExists(const char *pathU8) noexcept
{
    try {
        Resolved r;
        EntryInfo info;
        return Resolve(pathU8, r) && !IsUnfinishedTransfer(r.path) && r.backend->stat(r.path, info) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

KX_EXPORT uint8_t iJailbroken(void) noexcept
{
    try {
        const std::shared_ptr<Backend> backend = CurrentBackend();
        return backend && backend->jailbroken() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

KX_EXPORT int32_t iGetDevInfo(TDevFileInfoList *list) noexcept
{
    try {
        const std::shared_ptr<Backend> backend = CurrentBackend();
        if (!list || !backend)
            return -1;
        list->Count = 0;
        DeviceInfo info;
        const bool known = backend->deviceInfo(info);
        if (info.spaceKnown) {
            SetInfo(list, "FSTotalBytes", std::to_string(info.totalBytes));
            SetInfo(list, "FSFreeBytes", std::to_string(info.freeBytes));
        }
        if (!info.model.empty())
            SetInfo(list, "Model", info.model);
        if (!info.deviceId.empty())
            SetInfo(list, "UniqueDeviceID", info.deviceId);
        return known && info.spaceKnown ? 0 : -1;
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
        EntryInfo info;
        if (!Resolve(pathU8, r) || !r.backend->stat(r.path, info) || info.kind == EntryKind::Other)
            return -1;
        int64_t size = info.size;
        if (info.isFolder()) {
            const int64_t entries = r.backend->countEntries(r.path);
            if (entries < 0)
                return -1;
            size = BytesPerListedEntry * (entries + 3);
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
static_assert(std::is_convertible_v<decltype(&iGetStateText), KxGetStateText>);
