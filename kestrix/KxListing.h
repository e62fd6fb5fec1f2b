// Open folder listings, reached by handle from iFindFirst/iFindNext/iFindClose.
#pragma once

#include "device/KestrixApi.h"
#include "kestrix/KxFs.h"

#include <cstdint>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kx {

// One folder being read: ".", "..", then the folder's files and folders as the
// directory stream gives them. Links and special files are not listed.
class Listing {
public:
    // Takes a descriptor of a folder opened for reading; fills `first` with ".".
    static std::shared_ptr<Listing> Open(Fd folder, WIN32_FIND_DATA *first);
    ~Listing();
    Listing(const Listing &) = delete;
    Listing &operator=(const Listing &) = delete;

    bool next(WIN32_FIND_DATA *data);

private:
    explicit Listing(DIR *dir) : dir_(dir) {}

    std::mutex mutex_;
    DIR *dir_;
    bool parentGiven_ = false;
    struct stat self_ {};
};

class ListingTable {
public:
    int32_t add(std::shared_ptr<Listing> listing); // 0 when no handle is free
    std::shared_ptr<Listing> find(int32_t handle);
    bool remove(int32_t handle);

private:
    std::mutex mutex_;
    std::unordered_map<int32_t, std::shared_ptr<Listing>> open_;
    int32_t last_ = 0;
};

// Fills the record for a stat'ed entry; the name is copied as it is on disk.
void FillFindData(WIN32_FIND_DATA *data, const char *name, const struct stat &st);

} // namespace kx
