/* File-system failures for the tests of the device library. Test programs that link
 * this library get its renameat2 and linkat in front of the C library's (the
 * dynamic loader looks a symbol up in the program's own libraries before it looks
 * in those of libkestrix.so), so the device library runs unchanged and pays
 * nothing when no test is linked with it. Unarmed, both calls are the C library's. */
#ifndef BRONTAL_FS_FAULTS_H
#define BRONTAL_FS_FAULTS_H

#ifdef __cplusplus
extern "C" {
#endif

/* As a file system without RENAME_NOREPLACE and hard links: from now on a
 * renameat2 with that flag answers EINVAL and a linkat answers `linkError`
 * (0: both behave as the C library's again). */
void kxfs_refuse_noreplace_and_links(int linkError);
/* Failures answered since the last arming. */
int kxfs_injected(void);

#ifdef __cplusplus
}
#endif

#endif
