/* Entry points of the stub device libraries that test the loader. Each stub
 * file defines which entries it leaves out and what Init answers, then
 * includes this file. Every entry does nothing; Init counts its calls in
 * kxstub_init_calls so a test can see whether the loader started the library. */
#ifndef BRONTAL_STUB_ENTRIES_H
#define BRONTAL_STUB_ENTRIES_H

#include "device/KestrixApi.h"

#ifndef KXSTUB_INIT_ANSWER
#define KXSTUB_INIT_ANSWER 0
#endif

int32_t kxstub_init_calls = 0;

int32_t Init(int32_t abi, KxProgressCallback p, KxSecondCallback s, KxConnectCallback c)
{
    (void)abi; (void)p; (void)s; (void)c;
    ++kxstub_init_calls;
    return KXSTUB_INIT_ANSWER;
}
int32_t iGetDevName(char *b, int32_t n) { (void)b; (void)n; return -1; }
int32_t iFindFirst(const char *f, PWIN32_FIND_DATA d) { (void)f; (void)d; return 0; }
uint8_t iFindNext(int32_t h, PWIN32_FIND_DATA d) { (void)h; (void)d; return 0; }
int32_t iFindClose(int32_t h) { (void)h; return 0; }
int32_t iGetFile(const char *d, const char *p, int32_t o, void *w) { (void)d; (void)p; (void)o; (void)w; return -1; }
int32_t iPutFile(const char *p, const char *d, int32_t o) { (void)p; (void)d; (void)o; return -1; }
uint8_t iMakeDir(const char *f) { (void)f; return 0; }
uint8_t iDeleteFile(const char *f) { (void)f; return 0; }
uint8_t iRemoveDir(const char *f) { (void)f; return 0; }
int32_t iRenMovFile(const char *o, const char *n, uint8_t a, uint8_t b, void *w)
{
    (void)o; (void)n; (void)a; (void)b; (void)w;
    return -1;
}
int32_t iExeFile(const char *f) { (void)f; return -1; }
int32_t iPutBuf(const char *d, const void *b, int32_t z, int32_t n) { (void)d; (void)b; (void)z; (void)n; return -1; }
#ifndef KXSTUB_WITHOUT_GETBUF
int32_t iGetBuf(const char *d, void *b, int32_t o, int32_t n) { (void)d; (void)b; (void)o; (void)n; return -1; }
#endif
#ifndef KXSTUB_WITHOUT_OPTIONAL
/* The optional entries answer "true" and fill the list, so that a test sees
 * when a caller reached them. */
uint8_t iFileExists(const char *p) { (void)p; return 1; }
uint8_t iJailbroken(void) { return 1; }
int32_t iGetDevInfo(TDevFileInfoList *l) { l->Count = 1; return 0; }
int32_t iGetFileInfoEx(TDevFileInfoList *l, const char *p) { (void)p; l->Count = 1; return 0; }
#endif

#endif
