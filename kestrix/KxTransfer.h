// Copying one file's bytes into a folder under a temporary name and renaming
// it into place, so that a target is either the old file or the whole new one.
#pragma once

#include "kestrix/KxBackend.h"
#include "kestrix/KxDevice.h"
#include "kestrix/KxFs.h"

#include <cstdint>
#include <functional>
#include <string>

namespace kx {

inline constexpr int64_t ChunkBytes = 1 << 20;

struct TransferTarget {
    HeldFolder folder;     // holds the target and the temporary file
    std::string name;
    bool overwrite = false;
    Capacity *capacity = nullptr; // the phone's space, when the target is on the phone
};

// A fresh name of the form that listings hide (".kestrix-<pid>-...part"), known
// to be in use by this process for as long as it lives. A temporary file whose
// name is not in use is left over from a transfer that cannot finish.
class TransferTempName {
public:
    TransferTempName();
    TransferTempName(const TransferTempName &) = delete;
    TransferTempName &operator=(const TransferTempName &) = delete;
    ~TransferTempName();

    const std::string &str() const { return name_; }
    // Takes another fresh name (this one was taken in the folder).
    void renew();

private:
    void forget();

    std::string name_;
};

// True for a temporary file name of this library whose transfer can no longer
// finish: its process is gone, or it is this process's and no transfer holds it.
// Names of another form, and those of a running process, are never stale.
bool IsStaleTransferTemp(std::string_view name);

// A file under a name of its own in a folder, removed unless it is renamed into
// place. On the PC it holds a lock on the file while it writes it; a phone's file
// service has no locks, and the simulated phone takes none either.
class TempFile {
public:
    explicit TempFile(int folder, bool onPhone = false);
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile();

    explicit operator bool() const { return created_; }
    int fd() const { return fd_.get(); }

    // Renames the file into place; without `overwrite` an existing entry is never replaced.
    bool commit(const std::string &target, bool overwrite);

private:
    bool renameInto(const std::string &target, bool overwrite);
    bool renameIfAbsent(const std::string &target);

    int folder_;
    TransferTempName name_;
    Fd fd_;
    bool created_ = false; // the name is ours to remove
};

// A single name that can be created in a folder.
bool IsUsableName(const std::string &name);
// The target's name is free, or holds a plain file that `overwrite` lets go.
bool MayWriteTarget(const TransferTarget &target);
// MayWriteTarget for a source of `size` bytes, asked only where the answer saves
// work: a target that may not be replaced is kept by the rename in any case.
bool MayWriteTargetOf(const TransferTarget &target, int64_t size);
// Removes the stale temporary files (plain files only) of a folder of the PC or
// of the simulated phone whose lock no transfer holds; their bytes go back to
// `capacity` when it is given.
void RemoveStaleTemps(int folder, Capacity *capacity);
// The same, the first time this process writes into the target's folder.
void RemoveStaleTempsOnce(const TransferTarget &target);
bool WriteAll(int fd, const char *bytes, int64_t count);
// Reads until `want` bytes or the end; -1 on failure.
int64_t ReadFull(int fd, char *buffer, int64_t want);

// Fills `buffer` with up to `want` bytes (less only at the end): bytes read, 0 at the end, -1 on failure.
using ChunkSource = std::function<int64_t(char *buffer, int64_t want)>;
using ChunkSink = std::function<bool(const char *bytes, int64_t count)>;
// Moves a source to a sink in 1 MiB chunks with one report each; false when a
// side fails or the report abandons.
bool MoveInChunks(const ChunkSource &source, const ChunkSink &sink, const ChunkReport &report);

// A PC path: the folder that holds it and its last name. The folder itself is
// never reached through a link in its last name: the file is written relative to
// it, under a temporary name, and renamed into place. The folder of the call
// before is taken again for the same path while that path still leads to it.
bool OpenPcTarget(const char *pcPath, HeldFolder &folder, std::string &name);

// Copies the regular file `source` (read from its start) to the target. Fails
// without touching an existing target when it may not be replaced. `sourceStat`:
// the source's status when the caller has it already.
bool TransferFile(int source, const TransferTarget &target, const ChunkReport &report, int64_t rate,
                  const struct stat *sourceStat = nullptr);

// Writes a whole buffer as the target's new content (no progress, no throttle).
bool WriteWholeFile(const void *data, int64_t count, const TransferTarget &target);

// Opens a regular file for reading; a folder, link target of the wrong kind or
// special file is refused (O_NONBLOCK keeps a FIFO from blocking the open).
// Its status goes to `st` when given.
Fd OpenRegularFile(int folder, const char *name, bool followLink, struct stat *st = nullptr);

} // namespace kx
