// File-system access of the simulated phone: descriptors, device paths and the
// walk that keeps every device path inside the phone's folder.
#pragma once

#include "device/KestrixApi.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace kx {

// Owns one file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();
    // Gives the descriptor up to a new owner.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// An open folder that several holders share: a cache keeps it for the calls
// to come while a transfer still works in it. It also tells whether the
// leftovers of earlier transfers have been cleared from it.
class HeldFolder {
public:
    HeldFolder() = default;
    explicit HeldFolder(Fd fd);

    int get() const { return state_ ? state_->fd.get() : -1; }
    explicit operator bool() const { return get() >= 0; }
    bool swept() const { return state_ && state_->swept.load(); }
    void markSwept() const;

private:
    struct State {
        Fd fd;
        std::atomic<bool> swept{false};
    };
    std::shared_ptr<State> state_;
};

// Where a descriptor's folder is now, as the kernel names it (no link in it;
// empty when it cannot be told).
std::string CurrentPathOf(int fd);

// A folder kept open for the calls to come, and the path the kernel named it by
// when it was reached. It is handed out only while that path still leads to it
// (same device and inode): one moved, removed, replaced by a link or hidden under
// a mount meanwhile is reached afresh.
class RememberedFolder {
public:
    // Keeps `folder` when the kernel can name it.
    void remember(HeldFolder folder);
    void forget();
    bool held() const { return bool(folder_); }
    const std::string &where() const { return where_; }
    // The folder, when it has not moved since; an empty one otherwise.
    HeldFolder ifUnmoved() const;

private:
    struct Identity {
        uint32_t devMajor = 0;
        uint32_t devMinor = 0;
        uint64_t inode = 0;
        bool operator==(const Identity &) const = default;
    };
    // The identity of what `path` names (`path` empty: of `fd` itself); false when it cannot be told.
    static bool IdentityOf(int fd, const char *path, Identity &out);

    HeldFolder folder_;
    std::string where_;
    Identity identity_;
};

// An absolute device path as plain names: no "", "." or ".." among them.
struct DevicePath {
    std::vector<std::string> parts;
    bool folderSyntax = false; // written with a trailing '/'

    bool isRoot() const { return parts.empty(); }
};

// Parses "/a/b" (the phone's root is "/"). Relative paths and ".." are refused:
// a device path can never name anything above the phone's folder.
bool ParseDevicePath(std::string_view text, DevicePath &out);
// The narrow form of iPutBuf/iGetBuf uses backslashes.
std::string BackslashesToSlashes(std::string_view text);
// True when `inner` is `outer` itself or lies anywhere below it.
bool IsSameOrBelow(const DevicePath &inner, const DevicePath &outer);

// The folder that holds a path's last name, opened without following any link,
// and that name ("" when the path is the root: `folder` is then the root).
struct Place {
    HeldFolder folder;
    std::string name;

    bool isRoot() const { return name.empty(); }
};

bool OpenPlace(const std::string &rootDir, const DevicePath &path, Place &out);
// lstat of the place's entry (fstat of the root).
bool StatPlace(const Place &place, struct stat &st);
// Opens the place as a folder to read, never through a link.
Fd OpenPlaceFolder(const Place &place);

// Sum of the sizes of the regular files below the folder; links are not followed.
int64_t UsedBytesBelow(const std::string &rootDir);
// Number of entries a listing of the folder gives, "." and ".." excluded.
int64_t CountListedEntries(Fd folder);

inline bool IsListedType(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

inline bool IsDotName(std::string_view name) { return name == "." || name == ".."; }

// Transfers write under ".kestrix-<pid>-<serial>-<stamp>.part" until they are complete.
inline constexpr std::string_view TransferTempPrefix = KESTRIX_TRANSFER_PREFIX;
inline constexpr std::string_view TransferTempSuffix = KESTRIX_TRANSFER_SUFFIX;
inline bool IsTransferTempName(std::string_view name)
{
    return name.starts_with(TransferTempPrefix) && name.ends_with(TransferTempSuffix);
}

// Names a listing never gives from the folder itself: "." and ".." (listings make
// their own) and transfers that are not complete.
inline bool IsUnlistedName(std::string_view name) { return IsDotName(name) || IsTransferTempName(name); }

} // namespace kx
