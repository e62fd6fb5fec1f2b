/*
 * Turns the backend's folder entries into WIN32_FIND_DATA records and keeps the open listings in a
 * handle table. A Listing gives "." from its constructor, ".." on its first next call, then the
 * reader's entries that IsUnlistedName keeps; both dot records carry the folder's own EntryInfo.
 * ListingTable hands out positive handles and holds each listing by shared_ptr, so a caller that
 * found one keeps it alive while another removes its handle.
 */
#include "kestrix/KxListing.h"

#include <climits>
#include <cstring>

namespace kx {

namespace {

constexpr uint32_t FileAttribute = 32; // "archive": any plain file

FILETIME ToFileTime(int64_t nanoseconds)
{
    // 100-nanosecond steps since 1601-01-01.
    constexpr int64_t TicksFrom1601To1970 = 116444736000000000;
    // A time of 0 ns gives the 1601-to-1970 offset itself; the tick count is then split into low
    // and high 32-bit halves.
    const uint64_t ticks = uint64_t(nanoseconds / 100 + TicksFrom1601To1970);
    return FILETIME{uint32_t(ticks), uint32_t(ticks >> 32)};
}

} // namespace

void FillFindData(WIN32_FIND_DATA *data, const char *name, const EntryInfo &info)
{
    // Zeroing the record first leaves a zero byte after any name shorter than the field.
    std::memset(data, 0, sizeof *data);
    data->dwFileAttributes = info.isFolder() ? KESTRIX_DIRECTORY_ATTRIBUTE : FileAttribute;
    data->ftCreationTime = ToFileTime(info.modifiedNs);
    data->ftLastAccessTime = ToFileTime(info.accessedNs);
    data->ftLastWriteTime = ToFileTime(info.modifiedNs);
    // Folders always report size 0, whatever the backend says.
    const uint64_t size = info.isFolder() ? 0 : uint64_t(info.size);
    data->nFileSizeHigh = uint32_t(size >> 32);
    data->nFileSizeLow = uint32_t(size);
    // A name fills the field without a zero byte only when it is 260 bytes long.
    const size_t len = strnlen(name, sizeof data->cFileName);
    std::memcpy(data->cFileName, name, len);
}

Listing::Listing(std::unique_ptr<FolderReader> reader, const EntryInfo &self, WIN32_FIND_DATA *first)
    : reader_(std::move(reader)), self_(self)
{
    FillFindData(first, ".", self_);
}

bool Listing::next(WIN32_FIND_DATA *data)
{
    // The lock keeps ".." from being given twice and keeps reader_ and name_ unshared when two
    // callers use the same handle.
    std::lock_guard lock(mutex_);
    if (!parentGiven_) {
        parentGiven_ = true;
        FillFindData(data, "..", self_);
        return true;
    }
    EntryInfo info;
    while (reader_->next(name_, info)) {
        if (IsUnlistedName(name_))
            continue;
        FillFindData(data, name_.c_str(), info);
        return true;
    }
    return false;
}

int32_t ListingTable::add(std::shared_ptr<Listing> listing)
{
    std::lock_guard lock(mutex_);
    for (int32_t tries = 0; tries < INT32_MAX; ++tries) {
        // Handles wrap from INT32_MAX back to 1, so 0 is never issued, and handles still in use
        // are skipped; after a full cycle with none free, 0 is returned.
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
