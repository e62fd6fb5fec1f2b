/* The device-access library's C interface: 19 entry points and three callbacks.
 *
 * Everything here is plain C with fixed-width types so that the program, the
 * stand-in library in kestrix/ and any other implementation agree on the ABI.
 * Paths marked U8 are device paths with '/' separators in UTF-8; paths marked A
 * are in the narrow charset (UTF-8 on Linux). Every text ends with a zero byte.
 * Boolean results are uint8_t, non-zero meaning true. */
#ifndef BRONTAL_KESTRIX_API_H
#define BRONTAL_KESTRIX_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The first argument of Init; the library refuses any other value. */
#define KESTRIX_ABI_VERSION 0x4B580001

#define KESTRIX_MAX_PATH 260
#define KESTRIX_INFO_ENTRIES 256
#define KESTRIX_INFO_TEXT 256
#define KESTRIX_DIRECTORY_ATTRIBUTE 16u

/* A transfer writes under a name that starts with KESTRIX_TRANSFER_PREFIX and ends
 * with KESTRIX_TRANSFER_SUFFIX until it is complete. Such names belong to the
 * library: a listing never shows them, iFileExists denies them, and a later
 * transfer into the folder may remove one that an ended process left behind. */
#define KESTRIX_TRANSFER_PREFIX ".kestrix-"
#define KESTRIX_TRANSFER_SUFFIX ".part"

typedef struct FILETIME {
    uint32_t dwLowDateTime;
    uint32_t dwHighDateTime;
} FILETIME;

/* One device entry, in the 320-byte layout of the library's find calls. */
typedef struct WIN32_FIND_DATA {
    uint32_t dwFileAttributes;   /* exactly 16 for a folder */
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    uint32_t nFileSizeHigh;
    uint32_t nFileSizeLow;
    uint32_t dwReserved0;
    uint32_t dwReserved1;
    char cFileName[KESTRIX_MAX_PATH];
    char cAlternateFileName[14];
} WIN32_FIND_DATA, *PWIN32_FIND_DATA;

/* Key/value pairs that the library fills: 256 entries of a 256-byte key and a
 * 256-byte value, then the number of entries used. */
typedef struct TDevFileInfoList {
    char Info[KESTRIX_INFO_ENTRIES][2][KESTRIX_INFO_TEXT];
    int32_t Count;
} TDevFileInfoList;

/* Callbacks handed to Init. */
typedef int32_t (*KxProgressCallback)(int32_t unused, const char *fileName, const char *secondName,
                                      int32_t bytesSincePrevious); /* answer 1 = abandon */
typedef int32_t (*KxSecondCallback)(int32_t a, int32_t b, int32_t c);
typedef int32_t (*KxConnectCallback)(int32_t state, int32_t unused); /* state > 0: arrived */

/* Entry point types, in the order of the binding's entry table. */
typedef int32_t (*KxInit)(int32_t abiVersion, KxProgressCallback progress, KxSecondCallback second,
                          KxConnectCallback connect);                       /* 0 = started */
typedef int32_t (*KxGetDevName)(char *buffer, int32_t bufferSize);            /* 0 = written */
typedef int32_t (*KxFindFirst)(const char *folderU8, PWIN32_FIND_DATA data);  /* handle > 0 = found */
typedef uint8_t (*KxFindNext)(int32_t handle, PWIN32_FIND_DATA data);
typedef int32_t (*KxFindClose)(int32_t handle);
typedef int32_t (*KxGetFile)(const char *deviceU8, const char *pcA, int32_t overwrite, void *work20);
typedef int32_t (*KxPutFile)(const char *pcA, const char *deviceU8, int32_t overwrite);
typedef uint8_t (*KxMakeDir)(const char *folderU8);
typedef uint8_t (*KxDeleteFile)(const char *fileU8);
typedef uint8_t (*KxRemoveDir)(const char *folderU8);
typedef int32_t (*KxRenMovFile)(const char *oldU8, const char *newU8, uint8_t flag1, uint8_t flag2,
                                void *work20);                                /* 0 = done */
typedef int32_t (*KxExeFile)(const char *fileU8);                              /* 0 = started */
typedef int32_t (*KxPutBuf)(const char *deviceA, const void *data, int32_t zero, int32_t count); /* 0 = written */
typedef int32_t (*KxGetBuf)(const char *deviceA, void *data, int32_t offset, int32_t count); /* bytes read, -1 = failed */
typedef uint8_t (*KxFileExists)(const char *pathU8);
typedef uint8_t (*KxJailbroken)(void);
typedef int32_t (*KxGetDevInfo)(TDevFileInfoList *list);
typedef int32_t (*KxGetFileInfoEx)(TDevFileInfoList *list, const char *pathU8);
/* What the phone waits for, in words for the user; "" when nothing. 0 = written. */
typedef int32_t (*KxGetStateText)(char *buffer, int32_t bufferSize);

#ifdef __cplusplus
}

static_assert(sizeof(WIN32_FIND_DATA) == 320, "find record is 320 bytes");
static_assert(offsetof(WIN32_FIND_DATA, nFileSizeHigh) == 28, "nFileSizeHigh at 28");
static_assert(offsetof(WIN32_FIND_DATA, nFileSizeLow) == 32, "nFileSizeLow at 32");
static_assert(offsetof(WIN32_FIND_DATA, cFileName) == 44, "cFileName at 44");
static_assert(offsetof(WIN32_FIND_DATA, cAlternateFileName) == 304, "cAlternateFileName at 304");
static_assert(sizeof(TDevFileInfoList) == 131076, "info list is 131,076 bytes");
static_assert(offsetof(TDevFileInfoList, Count) == 131072, "Count at 131,072");
#else
_Static_assert(sizeof(WIN32_FIND_DATA) == 320, "find record is 320 bytes");
_Static_assert(sizeof(TDevFileInfoList) == 131076, "info list is 131,076 bytes");
#endif

#endif
