/*
 * Replaces renameat2 and linkat so that a test can make the file system refuse no-replace renames
 * and hard links. Arming stores the link error and zeroes the counter of refusals. Each refusal
 * adds one to that counter and sets errno. Every other call goes on to the next definition of the
 * same name that dlsym(RTLD_NEXT) finds.
 */
#define _GNU_SOURCE
#include "FsFaults.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <unistd.h>

static atomic_int linkError;
static atomic_int injected;

void kxfs_refuse_noreplace_and_links(int error)
{
    atomic_store(&injected, 0);
    atomic_store(&linkError, error);
}

int kxfs_injected(void)
{
    return atomic_load(&injected);
}

static int Refuse(int error)
{
    atomic_fetch_add(&injected, 1);
    errno = error;
    return -1;
}

int renameat2(int oldFolder, const char *oldName, int newFolder, const char *newName, unsigned int flags)
{
    typedef int (*Real)(int, const char *, int, const char *, unsigned int);
    static Real real;
    /* A no-replace rename answers EINVAL whatever error was armed, while renames without the flag
       reach the C library even when armed. */
    if ((flags & RENAME_NOREPLACE) && atomic_load(&linkError) != 0)
        return Refuse(EINVAL);
    /* The real function is looked up on first use and kept in a static. */
    if (!real)
        real = (Real)dlsym(RTLD_NEXT, "renameat2");
    return real(oldFolder, oldName, newFolder, newName, flags);
}

int linkat(int oldFolder, const char *oldName, int newFolder, const char *newName, int flags)
{
    typedef int (*Real)(int, const char *, int, const char *, int);
    static Real real;
    const int error = atomic_load(&linkError);
    if (error != 0)
        return Refuse(error);
    if (!real)
        real = (Real)dlsym(RTLD_NEXT, "linkat");
    return real(oldFolder, oldName, newFolder, newName, flags);
}
