/* A device library that lacks only the required entry iGetBuf. */
#define KXSTUB_WITHOUT_GETBUF
#include "tests/stubs/StubEntries.h"
