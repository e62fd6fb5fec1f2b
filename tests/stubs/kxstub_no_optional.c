/* A device library that lacks only the four optional entries. */
#define KXSTUB_WITHOUT_OPTIONAL
#include "tests/stubs/StubEntries.h"
