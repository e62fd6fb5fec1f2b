// What a phone offers the library's entries. The entries (Kestrix.cpp) hold the
// rules that every phone follows: the paths they accept, the listing order, the
// progress calls, the information lists. A backend only moves bytes and names.
#pragma once

#include "kestrix/KxFs.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kx {

// What an entry of the phone is. A link, a device or any other kind is an entry
// all the same: it exists and is never replaced, but it is neither listed nor read.
enum class EntryKind { File, Folder, Other };

// One entry, as the find record needs it.
struct EntryInfo {
    EntryKind kind = EntryKind::File;
    int64_t size = 0;
    int64_t modifiedNs = 0; // since 1970
    int64_t accessedNs = 0;

    bool isFile() const { return kind == EntryKind::File; }
    bool isFolder() const { return kind == EntryKind::Folder; }
};

// The entries of one folder, without "." and ".." (the listing makes those).
class FolderReader {
public:
    virtual ~FolderReader() = default;
    // False at the end; only plain files and folders are given.
    virtual bool next(std::string &name, EntryInfo &info) = 0;
};

// Answers true to abandon; called once per chunk with the chunk's size.
using ChunkReport = std::function<bool(int32_t bytes)>;

struct DeviceInfo {
    bool spaceKnown = false;
    int64_t totalBytes = 0;
    int64_t freeBytes = 0;
    std::string model;
    std::string deviceId; // the phone's unique id; empty when it cannot be told
};

// Device paths reach a backend parsed: absolute, no "..", and checked against the
// entry's rules (no root where a name is needed, no folder syntax for a file).
class Backend {
public:
    virtual ~Backend() = default;

    // Ends the backend's threads; no connect callback is made afterwards.
    virtual void stop() = 0;

    virtual std::string deviceName() = 0;
    // What the user must do before a phone can be used, in plain words; "" when nothing.
    virtual std::string stateText() { return {}; }
    virtual bool jailbroken() = 0;
    virtual bool deviceInfo(DeviceInfo &out) = 0;

    // A folder's own entry and a reader of what it holds; null when it is no folder.
    virtual std::unique_ptr<FolderReader> openFolder(const DevicePath &path, EntryInfo &self) = 0;
    // Any entry; false when there is none (or the phone cannot say).
    virtual bool stat(const DevicePath &path, EntryInfo &info) = 0;
    // Listed entries of a folder, temporary files of transfers left out; -1 on failure.
    virtual int64_t countEntries(const DevicePath &folder);

    // Transfers go through a temporary name and never leave a partial target. A
    // target is replaced only when `overwrite` is set and it is a plain file.
    virtual bool getFile(const DevicePath &device, const char *pcPath, bool overwrite, const ChunkReport &report) = 0;
    virtual bool putFile(const char *pcPath, const DevicePath &device, bool overwrite, const ChunkReport &report) = 0;
    virtual bool writeWholeFile(const DevicePath &device, const void *data, int64_t count) = 0;
    // Bytes read, -1 on failure.
    virtual int32_t readAt(const DevicePath &device, void *data, int64_t offset, int32_t count) = 0;

    virtual bool makeDir(const DevicePath &folder) = 0;   // the parent must exist; an existing entry fails
    virtual bool deleteFile(const DevicePath &file) = 0;  // plain files only
    // Empty folders only; temporary files of transfers whose process is gone do not count.
    virtual bool removeDir(const DevicePath &folder) = 0;
    virtual bool rename(const DevicePath &from, const DevicePath &to) = 0; // files and folders; never replaces
};

} // namespace kx
