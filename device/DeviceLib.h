// Binding of the device-access library: loading, the entry table, the three
// callbacks and the wrappers that convert paths and names at the boundary.
#pragma once

#include "device/DevTypes.h"

#include <QString>
#include <cstdint>

// One pointer per entry point, in the library's order. The first fourteen are
// required, the last five optional. Unset until LoadDeviceLibrary runs; tests may
// fill it with functions of their own to inject faults.
struct TDeviceEntries {
    KxInit Init = nullptr;
    KxGetDevName iGetDevName = nullptr;
    KxFindFirst iFindFirst = nullptr;
    KxFindNext iFindNext = nullptr;
    KxFindClose iFindClose = nullptr;
    KxGetFile iGetFile = nullptr;
    KxPutFile iPutFile = nullptr;
    KxMakeDir iMakeDir = nullptr;
    KxDeleteFile iDeleteFile = nullptr;
    KxRemoveDir iRemoveDir = nullptr;
    KxRenMovFile iRenMovFile = nullptr;
    KxExeFile iExeFile = nullptr;
    KxPutBuf iPutBuf = nullptr;
    KxGetBuf iGetBuf = nullptr;
    KxFileExists iFileExists = nullptr;
    KxJailbroken iJailbroken = nullptr;
    KxGetDevInfo iGetDevInfo = nullptr;
    KxGetFileInfoEx iGetFileInfoEx = nullptr;
    KxGetStateText iGetStateText = nullptr;
};
extern TDeviceEntries DeviceEntries;

// The engine side of the callbacks. The engine is opaque to this layer.
using TConnectProc = void (*)(bool connected, void *engine);
using TProgressProc = int32_t (*)(void *engine, const char *removefile, const char *localfile, int32_t readsize);

extern TConnectProc CallbackConnectProc;
extern void *CallbackEngine;
// The engine's progress handler; while unset, progress reports answer 0 (go on).
extern TProgressProc CallbackProgressProc;

inline constexpr const char *DeviceLibraryFileName = "libkestrix.so";
// The library's path: the folder of the running program + libkestrix.so.
QString DefaultDeviceLibraryPath();

// Loads the library and fetches its entries. Reports its own failures.
bool LoadDeviceLibrary(const QString &absolutePath = DefaultDeviceLibraryPath());
// Loads the library, calls Init with the three callbacks and, on success, stores
// the connect procedure and the engine.
bool InitDeviceLibrary(TConnectProc connectProc, void *engine,
                       const QString &absolutePath = DefaultDeviceLibraryPath());
// Whether the library has reported an arrival or removal that the GUI thread has not
// handled to its end yet: the phone behind the entries may have changed already.
bool LibConnectionChangePending();
// How many arrivals and removals the library has reported that the GUI thread has
// handled, or dropped with nobody to hand them to.
uint64_t LibConnectionChangesHandled();
// Forgets the entry table and the callback targets (the library stays loaded). For tests.
void ResetDeviceLibraryBinding();

// Callbacks handed to Init.
extern "C" int32_t ProgressCallback(int32_t unused, const char *fileName, const char *secondName,
                                    int32_t bytes) noexcept;
extern "C" int32_t NoopCallback(int32_t a, int32_t b, int32_t c) noexcept;
extern "C" int32_t ConnectCallback(int32_t state, int32_t unused) noexcept;

// Text conversions at the boundary.
QByteArray ToU8Path(const QString &devicePath); // '\' -> '/', UTF-8
QByteArray ToAnsi(const QString &text);         // the narrow charset (UTF-8)
QString FromAnsi(const char *text);
// Rewrites cFileName into the narrow charset: valid names stay byte for byte,
// malformed bytes become U+FFFD, at most 259 bytes cut on a character boundary.
void RewriteFindDataName(WIN32_FIND_DATA *data);
// Whether cFileName comes through the narrow charset unchanged. The find wrappers
// blank a name that does not: the callers leave nameless entries out.
bool FindDataNameSurvives(const WIN32_FIND_DATA *data);
// A text as it comes back from the narrow charset (what a device name can hold).
QString AnsiNarrow(const QString &text);

// A listed name that the find wrappers blanked, as the user can read it: every byte
// that is not UTF-8 as <XX>, and "\u2026" after a name that the library cut at the
// record's end (TooLong).
struct TLostName {
    QString Shown;
    bool TooLong = false;
};

// Wrappers: each calls its entry once; an unset entry gives the failure result.
// The find wrappers write into lost (when given) only when they blank the name.
int32_t LibFindFirst(const QString &folderPath, PWIN32_FIND_DATA data, TLostName *lost = nullptr);
bool LibFindNext(int32_t handle, PWIN32_FIND_DATA data, TLostName *lost = nullptr);
int32_t LibFindClose(int32_t handle);
bool LibMakeDir(const QString &folderPath);
int32_t LibGetFile(const QString &devicePath, const QString &pcPath, int32_t overwrite, void *workBlock);
int32_t LibPutFile(const QString &pcPath, const QString &devicePath, int32_t overwrite);
bool LibDeleteFile(const QString &devicePath);
bool LibRemoveDir(const QString &folderPath);
int32_t LibRenMovFile(const QString &oldPath, const QString &newPath, uint8_t flag1, uint8_t flag2, void *workBlock);
bool LibFileExists(const QString &devicePath);
// Takes a path whose separators are already slashes.
void LibGetFileInfoEx(const QString &slashPath, TDevFileInfoList &list);

// Direct calls of the entries that have no path wrapper, guarded the same way.
int32_t LibPutBuf(const QString &devicePathWithBackslashes, const void *data, int32_t count);
bool LibJailbroken();
void LibGetDevInfo(TDevFileInfoList &list);
// What the library says the phone waits for ("Unlock the iPhone and tap Trust"); empty
// when it says nothing or has no such entry.
QString LibStateText();
