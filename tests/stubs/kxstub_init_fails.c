/* A complete device library whose Init refuses to start. */
#define KXSTUB_INIT_ANSWER 1
#include "tests/stubs/StubEntries.h"
