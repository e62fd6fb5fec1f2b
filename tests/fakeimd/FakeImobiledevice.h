/* Controls of the stand-in for libimobiledevice that the USB backend's tests link
 * in front of the real library. Phones are folders of the PC:
 *   - the folder KESTRIX_DEVICE_DIR (with KESTRIX_JAILBROKEN, KESTRIX_MODEL and
 *     KESTRIX_CAPACITY as the simulated phone reads them) is the phone "kestrix-dir"
 *     while it exists, watched from the subscription to device events on;
 *   - more phones are plugged in and out by the calls below.
 * A jailbroken phone offers "com.apple.afc2" over the whole folder and "com.apple.afc"
 * over private/var/mobile/Media inside it; any other phone offers "com.apple.afc" over
 * the whole folder. Events reach the subscriber from a thread of the stand-in's own.
 * The file service is no kinder than a phone's: links are reported as "S_IFLNK",
 * a rename replaces an existing target, a removal takes a folder with what it
 * holds, and a folder moved into itself is answered with success (left in place).
 *
 * As strict as the real library where a phone would fail:
 *   - the usbmuxd daemon is a Unix socket (USBMUXD_SOCKET_ADDRESS, set at load to a
 *     private folder when the test names none); without it the event subscription still
 *     succeeds and holds its events back, the device list and opening fail;
 *   - the handshake pairs only when this PC has no pairing record of the phone; a stale
 *     record is answered with LOCKDOWN_E_INVALID_HOST_ID until it is removed;
 *   - one file-service client serves one call at a time;
 *   - KXFAKE_CALL_US (microseconds, read at load) makes every call take a round trip. */
#ifndef BRONTAL_FAKE_IMOBILEDEVICE_H
#define BRONTAL_FAKE_IMOBILEDEVICE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets plugged phones, failures and counts (the watched folder stays). */
void kxfake_reset(void);
void kxfake_plug(const char *udid, const char *folder, int jailbroken, int trusted);
void kxfake_unplug(const char *udid);
/* The user tapped Trust: the phone is paired from now on; with `announce` it says so
 * with a "paired" event. */
void kxfake_trust(const char *udid, int announce);
/* The nth call of `call` from now (1 = the next) answers `error`; with `unplug` the
 * phone leaves at that moment. */
void kxfake_fail_at(const char *call, int nth, int error, int unplug);
/* As kxfake_fail_at with the phone leaving, and the failing call returns only once
 * `taken` answers nonzero (asked on the calling thread every millisecond, for up to 5 s):
 * the next phone is connected inside the call, before its caller can look again. */
void kxfake_switch_at(const char *call, int nth, int error, int (*taken)(void));
/* The user tapped Don't Trust: pairing is refused until the phone is plugged in again. */
void kxfake_deny(const char *udid);
/* A locked phone cannot show Trust: pairing answers that a passcode is needed. */
void kxfake_lock(const char *udid, int locked);
/* The phone was reset: this PC's record of it is stale and it must be trusted again. */
void kxfake_forget_pairing(const char *udid);
/* Whether this PC holds a pairing record that the phone knows. */
int kxfake_has_pairing(const char *udid);
/* Starts (1) or stops (0) the daemon: its socket, its events, its calls. Running at load. */
void kxfake_daemon(int running);
/* The nth file write from now breaks half-way, as libimobiledevice 1.3.0 reports it:
 * success with a wrapped byte count, and the error at the next call. */
void kxfake_break_send_at(int nth);
/* The round trip of every call, in microseconds (0: none). */
void kxfake_set_call_us(int microseconds);
/* Calls of a function since the last reset ("trust dialog": Trust shown on a phone). */
int kxfake_calls(const char *call);
/* Paths that reached the file service relative or with a ".." component. */
int kxfake_bad_paths(void);
/* Files that the file service holds open. */
int kxfake_open_files(void);

#ifdef __cplusplus
}
#endif

#endif
