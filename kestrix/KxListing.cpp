#include "kestrix/KxListing.h"

#include <climits>
#include <cstring>
#include <fcntl.h>

namespace kx {

namespace {

constexpr uint32_t FileAttribute = 32; // "archive": any plain file

FILETIME ToFileTime(const timespec &t)
{
    // 100-nanosecond steps since 1601-01-01.
    constexpr int64_t SecondsFrom1601To1970 = 11644473600;
    const uint64_t ticks = uint64_t(t.tv_sec + SecondsFrom1601To1970) * 10000000u + uint64_t(t.tv_nsec / 100);
    return FILETIME{uint32_t(ticks), uint32_t(ticks >> 32)};
}

} // namespace

void FillFindData(WIN32_FIND_DATA *data, const char *name, const struct stat &st)
{
    std::memset(data, 0, sizeof *data);
    const bool folder = S_ISDIR(st.st_mode);
    data->dwFileAttributes = folder ? KESTRIX_DIRECTORY_ATTRIBUTE : FileAttribute;
    data->ftCreationTime = ToFileTime(st.st_mtim);
    data->ftLastAccessTime = ToFileTime(st.st_atim);
    data->ftLastWriteTime = ToFileTime(st.st_mtim);
    const uint64_t size = folder ? 0 : uint64_t(st.st_size);
    data->nFileSizeHigh = uint32_t(size >> 32);
    data->nFileSizeLow = uint32_t(size);
    // A name fills the field without a zero byte only when it is 260 bytes long.
    const size_t len = strnlen(name, sizeof data->cFileName);
    std::memcpy(data->cFileName, name, len);
}

std::shared_ptr<Listing> Listing::Open(Fd folder, WIN32_FIND_DATA *first)
{
    struct stat self;
    if (fstat(folder.get(), &self) != 0 || !S_ISDIR(self.st_mode))
        return nullptr;
    DIR *dir = fdopendir(folder.get());
    if (!dir)
        return nullptr;
    folder.release();
    std::shared_ptr<Listing> listing(new Listing(dir));
    listing->self_ = self;
    FillFindData(first, ".", self);
    return listing;
}

Listing::~Listing()
{
    closedir(dir_);
}

bool Listing::next(WIN32_FIND_DATA *data)
{
    std::lock_guard lock(mutex_);
    if (!parentGiven_) {
        parentGiven_ = true;
        FillFindData(data, "..", self_);
        return true;
    }
    const int fd = dirfd(dir_);
    while (const dirent *entry = readdir(dir_)) {
        if (IsUnlistedName(entry->d_name) || entry->d_type == DT_LNK)
            continue;
        struct stat st;
        if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !IsListedType(st.st_mode))
            continue;
        FillFindData(data, entry->d_name, st);
        return true;
    }
    return false;
}

int32_t ListingTable::add(std::shared_ptr<Listing> listing)
{
    std::lock_guard lock(mutex_);
    for (int32_t tries = 0; tries < INT32_MAX; ++tries) {
        last_ = last_ == INT32_MAX ? 1 : last_ + 1;
        if (open_.emplace(last_, listing).second)
            return last_;
    }
    return 0;
}

std::shared_ptr<Listing> ListingTable::find(int32_t handle)
{
    std::lock_guard lock(mutex_);
    const auto it = open_.find(handle);
    return it == open_.end() ? nullptr : it->second;
}

bool ListingTable::remove(int32_t handle)
{
    std::lock_guard lock(mutex_);
    return open_.erase(handle) != 0;
}

} // namespace kx
