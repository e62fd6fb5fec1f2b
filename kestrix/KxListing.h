// Open folder listings, reached by handle from iFindFirst/iFindNext/iFindClose.
#pragma once

#include "device/KestrixApi.h"
#include "kestrix/KxBackend.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kx {

// One folder being read: ".", "..", then the backend's entries, without the
// temporary files of transfers that are not complete.
class Listing {
public:
    // Fills `first` with ".".
    Listing(std::unique_ptr<FolderReader> reader, const EntryInfo &self, WIN32_FIND_DATA *first);
    Listing(const Listing &) = delete;
    Listing &operator=(const Listing &) = delete;

    bool next(WIN32_FIND_DATA *data);

private:
    std::mutex mutex_;
    std::unique_ptr<FolderReader> reader_;
    EntryInfo self_;
    bool parentGiven_ = false;
    std::string name_; // reused: a long name costs one allocation per listing, not per entry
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

// Fills the record; the name is copied as the phone gives it.
void FillFindData(WIN32_FIND_DATA *data, const char *name, const EntryInfo &info);

} // namespace kx
