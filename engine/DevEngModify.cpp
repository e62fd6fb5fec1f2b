// Placeholder: delete, new folder, rename and move are being written.
#include "engine/UDevEng.h"

bool TDevEng::DeleteDevFileTree(const QString &, const QStringList &, int64_t, bool) { return false; }
bool TDevEng::DeleteDevFile(const QString &, QStringList &) { return false; }
void TDevEng::DeleteItem(const QString &, const QString &) {}
bool TDevEng::NewDir(const QString &, bool) { return false; }
bool TDevEng::ReName(const QString &, const QString &, bool) { return false; }
bool TDevEng::MoveFile(const QString &, const QString &) { return false; }
bool MoveNodeInto(const TNodeInfo *, const TNodeInfo *, TDevEng &) { return false; }
