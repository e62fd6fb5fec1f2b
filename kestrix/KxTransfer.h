// Copying one file's bytes into a folder under a temporary name and renaming
// it into place, so that a target is either the old file or the whole new one.
#pragma once

#include "kestrix/KxDevice.h"
#include "kestrix/KxFs.h"

#include <cstdint>
#include <functional>
#include <string>

namespace kx {

inline constexpr int64_t ChunkBytes = 1 << 20;

struct TransferTarget {
    int folder = -1;       // holds the target and the temporary file
    std::string name;
    bool overwrite = false;
    Capacity *capacity = nullptr; // the phone's space, when the target is on the phone
};

// Answers true to abandon; called once per chunk with the chunk's size.
using ChunkReport = std::function<bool(int32_t bytes)>;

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
