#include "engine/EntryStore.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <sys/mman.h>

namespace {
std::atomic<size_t> ChunkBytesMapped{0};

// ChunkBytes of memory aligned to ChunkBytes: twice as much is mapped, and what
// lies outside the aligned middle is given back.
char *MapChunk()
{
    constexpr size_t size = TChunkArena::ChunkBytes;
    void *mapped = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    char *start = static_cast<char *>(mapped);
    char *aligned = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(start) + size - 1) & ~uintptr_t(size - 1));
    if (aligned > start)
        munmap(start, size_t(aligned - start));
    if (char *end = aligned + size; end < start + 2 * size)
        munmap(end, size_t(start + 2 * size - end));
    ChunkBytesMapped += size;
    return aligned;
}
} // namespace

void TChunkArena::TUnmap::operator()(char *chunk) const
{
    munmap(chunk, ChunkBytes);
    ChunkBytesMapped -= ChunkBytes;
}

size_t TChunkArena::BytesMapped()
{
    return ChunkBytesMapped;
}

void *TChunkArena::Take(size_t bytes)
{
    // The first chunk stays in small pages, so that a small store holds only what it
    // touches, and serves only the first MiB: a store that needs more is a large one,
    // and the rest of it goes into huge pages. Without huge pages this changes nothing.
    const size_t room = chunks.size() == 1 ? SmallPagedBytes : ChunkBytes;
    if (room < used + bytes) {
        std::unique_ptr<char, TUnmap> chunk(MapChunk());
        if (!chunks.empty())
            madvise(chunk.get(), ChunkBytes, MADV_HUGEPAGE);
        chunks.push_back(std::move(chunk));
        used = 0;
    }
    void *piece = chunks.back().get() + used;
    used += bytes;
    return piece;
}

void TChunkArena::clear()
{
    chunks.clear();
    used = ChunkBytes;
}

void TEntryStore::Add(const WIN32_FIND_DATA &data, const QString &folder)
{
    if (count % RecordsPerBlock == 0)
        recordBlocks.push_back(static_cast<TRecord *>(arena.Take(RecordsPerBlock * sizeof(TRecord))));
    const size_t length = strnlen(data.cFileName, sizeof data.cFileName);
    TRecord &r = recordBlocks.back()[count % RecordsPerBlock];
    r.name = keepName(data.cFileName, length);
    r.nameLength = uint16_t(length);
    r.size = uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    r.created = data.ftCreationTime;
    r.accessed = data.ftLastAccessTime;
    r.written = data.ftLastWriteTime;
    r.attr = data.dwFileAttributes;
    r.folder = folderIndex(folder);
    ++count;
}

void TEntryStore::SetName(size_t i, std::string_view name)
{
    const size_t length = std::min(name.size(), MaxNameBytes);
    TRecord &r = record(i);
    r.name = keepName(name.data(), length);
    r.nameLength = uint16_t(length);
}

void TEntryStore::Rename(const QString &folder, std::string_view oldName, std::string_view newName)
{
    const auto pathOf = [&folder](std::string_view name) {
        return folder + QString::fromUtf8(name.data(), qsizetype(name.size())) + QLatin1Char('\\');
    };
    const QString oldPath = pathOf(oldName);
    const QString newPath = pathOf(newName);
    std::vector<bool> holdsRenamed(folders.size(), false);
    for (uint32_t f = 0; f < folders.size(); ++f) {
        QString &path = folders[f];
        if (path == folder) {
            holdsRenamed[f] = true;
        } else if (path.startsWith(oldPath)) {
            folderIndexes.remove(path);
            path.replace(0, oldPath.size(), newPath);
            folderIndexes.insert(path, f);
        }
    }
    for (size_t i = 0; i < count; ++i)
        if (holdsRenamed[record(i).folder] && NameBytes(i) == oldName)
            SetName(i, newName);
}

uint32_t TEntryStore::keepName(const char *name, size_t length)
{
    // An empty name needs a place inside a block too: one where the last block is full
    // would lie in a block that is not there.
    if (nameBlocks.empty() || NameBlockBytes - nameBlockUsed < std::max<size_t>(length, 1)) {
        // A record counts name bytes in 32 bits.
        if ((nameBlocks.size() + 1) * NameBlockBytes > UINT32_MAX)
            throw std::length_error("the store holds as many names as it can count");
        nameBlocks.push_back(static_cast<char *>(arena.Take(NameBlockBytes)));
        nameBlockUsed = 0;
    }
    const size_t at = (nameBlocks.size() - 1) * NameBlockBytes + nameBlockUsed;
    std::memcpy(nameBlocks.back() + nameBlockUsed, name, length);
    nameBlockUsed += length;
    return uint32_t(at);
}

uint32_t TEntryStore::folderIndex(const QString &folder)
{
    // The scanner reports a folder's entries together, apart from the runs of its sub-folders.
    if (!folders.empty() && folders[lastFolder] == folder)
        return lastFolder;
    auto found = folderIndexes.constFind(folder);
    if (found == folderIndexes.cend()) {
        found = folderIndexes.insert(folder, uint32_t(folders.size()));
        folders.push_back(folder);
    }
    lastFolder = found.value();
    return lastFolder;
}

void TEntryStore::clear()
{
    recordBlocks.clear();
    nameBlocks.clear();
    arena.clear();
    nameBlockUsed = NameBlockBytes;
    count = 0;
    folders.clear();
    folderIndexes.clear();
    lastFolder = 0;
}

std::string_view TEntryStore::NameBytes(size_t i) const
{
    const TRecord &r = record(i);
    return {nameOf(r), r.nameLength};
}

QString TEntryStore::Name(size_t i) const
{
    const std::string_view bytes = NameBytes(i);
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
}

void TEntryStore::FillFindData(size_t i, WIN32_FIND_DATA &data) const
{
    const TRecord &r = record(i);
    data = WIN32_FIND_DATA{};
    data.dwFileAttributes = r.attr;
    data.ftCreationTime = r.created;
    data.ftLastAccessTime = r.accessed;
    data.ftLastWriteTime = r.written;
    data.nFileSizeHigh = uint32_t(r.size >> 32);
    data.nFileSizeLow = uint32_t(r.size);
    std::memcpy(data.cFileName, nameOf(r), r.nameLength);
}

size_t TEntryStore::BytesReserved() const
{
    size_t bytes = arena.BytesReserved();
    for (const QString &folder : folders)
        bytes += sizeof folder + size_t(folder.capacity()) * sizeof(QChar);
    return bytes;
}
