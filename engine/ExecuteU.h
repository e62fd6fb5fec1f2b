// Opening a device file with its PC application: the file is copied into a
// private temporary folder, opened with the desktop's default application for
// its type, and when that application has ended with the copy changed, the user
// may send it back to the device folder it came from.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

class TDevEng;

// One opened copy. Every open keeps its own, so an open that waits for its
// application never sees another open's copy or digests.
struct TOpenedCopy {
    QString DevPath;   // the device file
    QString DestDir;   // the device folder it came from, where a changed copy goes back
    QString LocalCopy; // the copy on the PC
    QString OrigMD5;   // digest right after the download (of the kept edit's base when one is reopened)
    QString NewMD5;    // digest once the application has ended
    uint64_t Connection = 0; // the engine's ConnectGeneration of the phone it came from
    QString Phone;           // the unique id of that phone (empty when the library cannot tell it)
};

// The temporary folder, ending with '/': <cache>/brontal/TarvexTmp/, where <cache> is
// $XDG_CACHE_HOME when that is an absolute path, else ~/.cache. Nothing is created.
// Every opened device file has a folder of its own in it, named by a key made from
// its device path, holding the copy under the file's own name; beside that folder
// lies the copy's record (the device path, the phone's id and the digest of the
// content the device has, or that the user settled on), written before the
// application starts, and the lock file by which a running program owns the copy.
QString GetTempWorkDir();
// Makes the program's cache folder and the temporary folder in it (mode 0700) or
// checks the ones that are there: each must be a real folder, not a link, owned by
// this user; a wider mode is narrowed to 0700. Answers GetTempWorkDir(), or an empty
// text when the folder cannot be used.
QString PrepareTempWorkDir();
// The PC copy of a device file: GetTempWorkDir() + key + '/' + the file name. Empty
// when the device file's name cannot be a PC file name.
QString LocalCopyOf(const QString &DevPath);

// An opened copy whose content differs from what its record says the device has.
struct TKeptEdit {
    QString DevPath;
    QString LocalCopy;
    QString Digest; // the copy's digest now
    QString Phone;  // the unique id of the phone it came from; empty when unknown
};
// The copies of the temporary folder that hold changes the device has not received.
std::vector<TKeptEdit> ChangedCopies();
// The device path an opened copy belongs to while its record exists, else empty.
QString KeptEditOwner(const QString &LocalCopy);
// The copy has reached the device: its record now holds the copy's digest.
void NoteEditDelivered(const QString &LocalCopy);

// The window closes, in two steps. First: ends every wait for an application and asks
// once what becomes of this program's opened copies with changes the device has not
// received (upload now, discard, or keep, upload being the default). The uploads are
// queued: they run after the job that runs now, never inside it, and only to the
// phone each edit came from.
void CloseOpenedCopies(TDevEng *engine);
// Then, once the jobs have ended: removes this program's copies that hold nothing the
// device lacks and lets go of them all; the others stay and are named with their
// places in one message (those whose record cannot be read too). Copies that another
// running program has open are not touched; of the rest, what holds no edit goes.
void RemoveOpenedCopies();
// Copies with changes that an earlier run left (it was killed, or they were kept) are
// offered at an arrival of the phone they came from, each once per engine: uploaded
// to their own device paths, or kept where they are. Those of another phone stay, and
// the user is told once where they are; those of a running program are left to it.
void OfferKeptEdits(TDevEng &engine);

// Marks the program as closing: waits for applications end at their next step.
void SetAppClosing(bool closing);
bool AppClosing();

// Downloads DevPath into the temporary folder, opens the copy with its application,
// waits for it and offers the upload back when the copy changed. FileSize is the
// size the finished download must have. A copy with changes the device has not
// received is never replaced without asking.
void OpenDeviceFile(TDevEng &engine, const QString &DevPath, int64_t FileSize);

// MD5 of the file's content as 32 upper-case hex digits; empty when it cannot be
// read. A missing file is also reported in an information box.
QString FileMD5Hex(const QString &FileName);

// Opens FileName with the default application of its content type and waits, pumping
// messages, until that process has ended or the program is closing; then calls Done,
// also when no application could be started. Answers whether an application was
// started; the caller says so when none was.
bool ShellExecuteAndWait(const QString &FileName, const std::function<void()> &Done);

// The change check once the application has ended: on a changed copy, asks whether to
// upload it and on Yes queues the upload into copy.DestDir; on No the copy's content
// counts as settled. Nothing when the program is closing (the close has asked).
void OnExecuteFinished(TOpenedCopy &copy, TDevEng &engine);

// The information box for a file that cannot be opened, with the reason when known.
void ShowCanNotOpen(const QString &FileName, const QString &Reason = QString());
