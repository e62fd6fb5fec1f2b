// Opening a device file with its PC application: the file is copied into a
// private temporary folder, opened with the desktop's default application for
// its type, and when that application has ended with the copy changed, the user
// may send it back to the device folder it came from.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>

class TDevEng;

// One opened copy. Every open keeps its own, so an open that waits for its
// application never sees another open's copy or digests.
struct TOpenedCopy {
    QString DevPath;   // the device file
    QString DestDir;   // the device folder it came from, where a changed copy goes back
    QString LocalCopy; // the copy on the PC
    QString OrigMD5;   // digest right after the download
    QString NewMD5;    // digest once the application has ended
};

// The temporary folder, ending with '/': $XDG_RUNTIME_DIR/TarvexTmp when that is
// set, else the system's temporary folder + "/TarvexTmp-<uid>". Nothing is created.
QString GetTempWorkDir();
// Makes the temporary folder (mode 0700) or checks the one that is there: it must be
// a real folder, not a link, owned by this user; a wider mode is narrowed to 0700.
// Answers GetTempWorkDir(), or an empty text when the folder cannot be used.
QString PrepareTempWorkDir();
// Removes the temporary folder with everything in it, never following a link, and
// ends every wait for an application (the program is closing). For the window's close.
// Edited copies whose upload back failed (the engine's UnsentCopies) are kept, with their folder.
void RemoveTempWorkDir();

// Marks the program as closing: waits for applications end at their next step.
void SetAppClosing(bool closing);
bool AppClosing();

// Downloads DevPath into the temporary folder, opens the copy with its application,
// waits for it and offers the upload back when the copy changed. FileSize is the
// size the finished download must have.
void OpenDeviceFile(TDevEng &engine, const QString &DevPath, int64_t FileSize);

// MD5 of the file's content as 32 upper-case hex digits; empty when it cannot be
// read. A missing file is also reported in an information box.
QString FileMD5Hex(const QString &FileName);

// Opens FileName with the default application of its content type and waits, pumping
// messages, until that process has ended or the program is closing; then calls Done,
// also when no application could be started (after saying so). Answers whether an
// application was started.
bool ShellExecuteAndWait(const QString &FileName, const std::function<void()> &Done);

// The change check once the application has ended: on a changed copy, asks whether to
// upload it and on Yes queues the upload into copy.DestDir.
void OnExecuteFinished(TOpenedCopy &copy, TDevEng &engine);

// The information box for a file that cannot be opened.
void ShowCanNotOpen(const QString &FileName);
