// Device entries kept compactly: the results a search keeps for its refinements,
// and the rows of the file list.
//
// A search of a large tree or a listing of a large folder keeps every entry it
// meets, so one entry costs what its users need and no more: its name bytes (kept
// in large shared blocks), its size, times and attributes, and the index of its
// folder (each folder's path is kept once). Records and names live in fixed blocks
// that are never moved, so the store grows without copying and without a peak of
// twice its size. The blocks are cut from chunks of 2 MiB; the chunks after the
// first are backed by huge pages where the system offers them, so that a large
// store costs one first touch of new memory per 2 MiB instead of one per 4 KiB
// (on some machines each such touch costs tens of microseconds). The device find
// record that the listing protocol hands on is rebuilt from a stored entry only
// where one is handed on (FillFindData).
#pragma once

#include "device/KestrixApi.h"

#include <QHash>
#include <QString>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

// Hands out pieces of 2 MiB chunks, mapped from the system (aligned, as huge
// pages need), and unmaps them all together.
class TChunkArena {
public:
    static constexpr size_t ChunkBytes = size_t(2) << 20;
    static constexpr size_t SmallPagedBytes = size_t(1) << 20;

    TChunkArena() = default;
    TChunkArena(const TChunkArena &) = delete;
    TChunkArena &operator=(const TChunkArena &) = delete;

    // bytes: at most ChunkBytes, a multiple of 64 (every piece is so aligned).
    void *Take(size_t bytes);
    void clear();
    size_t BytesReserved() const { return chunks.size() * ChunkBytes; }
    // Bytes mapped by all arenas of the process: memory that malloc's figures leave out.
    static size_t BytesMapped();

private:
    struct TUnmap {
        void operator()(char *chunk) const;
    };
    std::vector<std::unique_ptr<char, TUnmap>> chunks;
    size_t used = ChunkBytes; // the first piece opens a chunk
};

class TEntryStore {
public:
    TEntryStore() = default;
    TEntryStore(const TEntryStore &) = delete;
    TEntryStore &operator=(const TEntryStore &) = delete;

    // Appends the entry of data (its name up to the zero byte, at most 260 bytes), held by folder.
    void Add(const WIN32_FIND_DATA &data, const QString &folder);
    // Gives entry i another name (at most 260 bytes); its other data stays.
    void SetName(size_t i, std::string_view name);
    // Follows a rename in folder (a path that ends with a backslash): the entries named
    // oldName there take newName, and the entries below a folder of that name lie in
    // its new path.
    void Rename(const QString &folder, std::string_view oldName, std::string_view newName);
    // Releases every block; the store can be filled again.
    void clear();
    size_t size() const { return count; }
    bool empty() const { return count == 0; }

    std::string_view NameBytes(size_t i) const;
    QString Name(size_t i) const;
    const QString &Folder(size_t i) const { return folders[record(i).folder]; }
    int64_t Size(size_t i) const { return int64_t(record(i).size); }
    uint32_t Attributes(size_t i) const { return record(i).attr; }
    // The entry's device find record as the library reported it (the reserved
    // words and the alternate name, which the library leaves empty, are zero).
    void FillFindData(size_t i, WIN32_FIND_DATA &data) const;

    // Bytes held by the store's blocks and folder table, for measurements.
    size_t BytesReserved() const;

    static constexpr size_t RecordsPerBlock = 8192;
    static constexpr size_t NameBlockBytes = 256 * 1024;
    static constexpr size_t MaxNameBytes = sizeof(WIN32_FIND_DATA::cFileName);

private:
    // 48 bytes: the name is where it lies in the name blocks, counted as if they were one.
    struct TRecord {
        uint64_t size;
        FILETIME created, accessed, written;
        uint32_t attr;
        uint32_t folder;
        uint32_t name;
        uint16_t nameLength;
    };

    const TRecord &record(size_t i) const { return recordBlocks[i / RecordsPerBlock][i % RecordsPerBlock]; }
    TRecord &record(size_t i) { return recordBlocks[i / RecordsPerBlock][i % RecordsPerBlock]; }
    const char *nameOf(const TRecord &r) const { return nameBlocks[r.name / NameBlockBytes] + r.name % NameBlockBytes; }
    uint32_t keepName(const char *name, size_t length);
    uint32_t folderIndex(const QString &folder);

    TChunkArena arena; // holds the blocks
    std::vector<TRecord *> recordBlocks;
    std::vector<char *> nameBlocks;
    size_t nameBlockUsed = NameBlockBytes; // the first name opens a block
    size_t count = 0;
    std::vector<QString> folders;
    QHash<QString, uint32_t> folderIndexes;
    uint32_t lastFolder = 0;
};
