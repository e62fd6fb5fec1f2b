// Placeholder: opening a device file on the PC is being written.
#include "engine/UDevEng.h"

bool TDevEng::ExeRemoteFile(const QString &, int64_t) { return false; }
