// Placeholder: uploads, downloads and progress are being written.
#include "engine/UDevEng.h"

void TDevEng::UpLoadFile(const QString &, const QStringList &, int32_t, bool, const QString &) {}
bool TDevEng::DownloadTreeToPc(const QStringList &, const QString &, const QString &, int64_t, int32_t, bool)
{
    return false;
}
bool TDevEng::DownloadFilesToPc(const QString &, const QStringList &, const QString &) { return false; }
void TDevEng::CopyFiles(const QString &, const QStringList &, const QString &) {}
void TDevEng::PutFileToIphone(const QString &, const QString &, int32_t) {}
void TDevEng::GetFileFromIphone(const QString &, const QString &, int32_t) {}
int32_t TDevEng::OnFileProcess(const char *, const char *, int32_t) { return Stop ? 1 : 0; }
void TDevEng::DownloadTrackToPc(const QStringList &, const QStringList &, int64_t, bool) {}
void TDevEng::DownloadiTunesDB(const QString &) {}
