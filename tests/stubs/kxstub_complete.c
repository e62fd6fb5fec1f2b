/* A complete device library that starts. */
#include "tests/stubs/StubEntries.h"
