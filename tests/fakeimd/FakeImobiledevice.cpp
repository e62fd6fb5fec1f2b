// The libimobiledevice calls that libkestrix.so's USB backend makes, over PC folders.
#include "FakeImobiledevice.h"

#include "kestrix/KxDevice.h"
#include "kestrix/KxFs.h"
#include "kestrix/KxWatcher.h"

#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Exports with C linkage and default visibility, so a loader resolving libimobiledevice's names in
// this process finds these definitions.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The udid under which the phone of the watched folder appears; kxfake_reset keeps it, and
// unsubscribing removes it from the map.
constexpr const char *WatchedUdid = "kestrix-dir";
// Where the media service's root lies, below the phone's folder, when the phone is jailbroken.
constexpr const char *MediaFolder = "/private/var/mobile/Media";
// The services' ports tell them apart, as a client of the real library must: the
// descriptor's `identifier` exists only in a patched header.
constexpr uint16_t MediaServicePort = 62078 + 1;
// afc_client_new accepts only these two ports and picks the client's root from the one it gets.
constexpr uint16_t WholeFileSystemPort = 62078 + 2;

// This PC's pairing record of a phone, as usbmuxd keeps it.
enum class Record { Valid, Stale, None };

// One simulated phone, shared by the map and by every handle made for it; its flags are set and
// read under state.mutex.
struct FakePhone {
    std::string udid;
    std::string root;
    std::string model = "iPhone";
    bool jailbroken = false;
    Record record = Record::Valid;
    bool userTrusts = false; // tapped Trust: the next pairing succeeds
    bool userDenied = false; // tapped Don't Trust: pairing is refused until it is plugged in again
    bool locked = false;     // a locked phone cannot show Trust
    // Cleared by Unplug, while the phone stays in the map; calls on its handles then answer no
    // device or a mux error, but the handles can still be freed.
    bool present = true;
    // Shared, so writes through any client of this phone count against one budget.
    std::shared_ptr<kx::Capacity> capacity = std::make_shared<kx::Capacity>(-1);
};

struct FailRule {
    std::string call;
    // Counted down by each call of that name until it reaches zero, when the rule fires: with 3,
    // the first two calls pass and the third answers error.
    int remaining;
    int error;
    bool unplug;
    int (*taken)(void) = nullptr; // the call waits for it after the phone left
};

// Hands events to the subscriber from a thread of its own, as the real library does.
class Dispatcher {
public:
    // Stops any earlier thread first, so at most one dispatcher thread runs and events queued for
    // an old callback are dropped.
    void start(idevice_event_cb_t callback, void *userData)
    {
        stop();
        callback_ = callback;
        userData_ = userData;
        stopping_ = false;
        thread_ = std::thread([this] { run(); });
    }

    // The thread is joined before the queue is cleared and the callback reset, so no callback runs
    // after this returns; called from inside the callback, join would wait on its own thread.
    void stop()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
        std::lock_guard lock(mutex_);
        queue_.clear();
        callback_ = nullptr;
    }

    // While held, posted events queue but none is delivered; releasing wakes the thread to hand
    // over the backlog in order.
    void hold(bool held)
    {
        {
            std::lock_guard lock(mutex_);
            held_ = held;
        }
        wake_.notify_all();
    }

    // Dropped when nobody is subscribed or a stop is under way, so an event posted outside a
    // subscription is never delivered later.
    void post(idevice_event_type type, const std::string &udid)
    {
        {
            std::lock_guard lock(mutex_);
            if (!callback_ || stopping_)
                return;
            queue_.emplace_back(type, udid);
        }
        wake_.notify_all();
    }

private:
    // The callback runs without mutex_, so it may post or hold again without deadlock; a stop wins
    // over a waiting queue, which is then thrown away.
    void run()
    {
        for (;;) {
            std::pair<idevice_event_type, std::string> item;
            {
                std::unique_lock lock(mutex_);
                // Without the daemon the real library waits for its socket, saying nothing.
                wake_.wait(lock, [this] { return stopping_ || (!held_ && !queue_.empty()); });
                if (stopping_)
                    return;
                item = queue_.front();
                queue_.pop_front();
            }
            // The udid points into item, which lives until the callback returns.
            const idevice_event_t event{item.first, item.second.c_str(), CONNECTION_USBMUXD};
            callback_(&event, userData_);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<idevice_event_type, std::string>> queue_;
    bool stopping_ = false;
    bool held_ = false;
    idevice_event_cb_t callback_ = nullptr;
    void *userData_ = nullptr;
    std::thread thread_;
};

// What the test controls, guarded by mutex; the dispatcher has its own lock, and every post is
// made after mutex is released.
struct State {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<FakePhone>> phones;
    std::vector<FailRule> rules;
    // Calls by name, including "trust dialog", counted each time a handshake waits on the user.
    std::map<std::string, int> calls;
    int badPaths = 0;
    // Descriptors open across all clients, so a test can see handles left open.
    int openFiles = 0;
    int brokenSendAt = 0; // the nth write from now breaks half-way; 0: none
    bool daemonRunning = true;
};

State state;
Dispatcher dispatcher;
kx::Watcher watcher; // the phone of KESTRIX_DEVICE_DIR

// The round trip of one call to the phone; KXFAKE_CALL_US sets it at start.
std::atomic<int> callDelayUs{[] {
    const char *text = std::getenv("KXFAKE_CALL_US");
    return text ? std::atoi(text) : 0;
}()};

void RoundTrip()
{
    // Runs inside the client's lock, so concurrent calls on one client add up their delays.
    if (const int us = callDelayUs.load())
        std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// The daemon's socket: listening while the daemon "runs". Unless the test names one
// with USBMUXD_SOCKET_ADDRESS, it lies in a private folder made at load, and the
// variable is set so that the backend finds it where libusbmuxd would.
class DaemonSocket {
public:
    // An address the test names is used as given and its folder left alone; otherwise the made
    // folder is kept so the destructor can remove it, and a failed mkdtemp leaves nothing
    // listening.
    DaemonSocket()
    {
        const char *address = std::getenv("USBMUXD_SOCKET_ADDRESS");
        if (address && std::strncmp(address, "UNIX:", 5) == 0) {
            path_ = address + 5;
        } else {
            char folder[] = "/tmp/kxfake-usbmuxd.XXXXXX";
            if (!mkdtemp(folder))
                return;
            folder_ = folder;
            path_ = folder_ + "/usbmuxd";
            // Overwrites the variable, so the backend in this process finds this socket.
            setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + path_).c_str(), 1);
        }
        listen(true);
    }
    DaemonSocket(const DaemonSocket &) = delete;
    DaemonSocket &operator=(const DaemonSocket &) = delete;
    ~DaemonSocket()
    {
        listen(false);
        if (!folder_.empty())
            rmdir(folder_.c_str());
    }

    // Closing also unlinks the path, so a client connecting while the daemon is off finds no
    // socket; a path too long for sun_path leaves the socket closed.
    void listen(bool on)
    {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
            unlink(path_.c_str());
        }
        sockaddr_un where{};
        if (!on || path_.empty() || path_.size() >= sizeof where.sun_path)
            return;
        where.sun_family = AF_UNIX;
        std::memcpy(where.sun_path, path_.data(), path_.size());
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Clears a leftover file at the path, as bind fails on an existing one.
        unlink(path_.c_str());
        // On failure fd_ stays -1 and nothing listens, while state.daemonRunning still says the
        // daemon runs.
        if (fd_ >= 0
            && (bind(fd_, reinterpret_cast<const sockaddr *>(&where), sizeof where) != 0 || ::listen(fd_, 16) != 0)) {
            close(fd_);
            fd_ = -1;
        }
    }

private:
    std::string folder_;
    std::string path_;
    int fd_ = -1;
};

DaemonSocket daemonSocket;

bool DaemonRunning()
{
    std::lock_guard lock(state.mutex);
    return state.daemonRunning;
}

// Returns a shared owner, so the phone outlives its removal from the map while a caller holds it.
std::shared_ptr<FakePhone> FindPhone(const std::string &udid)
{
    std::lock_guard lock(state.mutex);
    const auto it = state.phones.find(udid);
    return it == state.phones.end() ? nullptr : it->second;
}

void Unplug(const std::shared_ptr<FakePhone> &phone)
{
    bool wasPresent = false;
    {
        std::lock_guard lock(state.mutex);
        // exchange makes a second unplug of the same phone post no second removal event.
        wasPresent = std::exchange(phone->present, false);
    }
    if (wasPresent)
        dispatcher.post(IDEVICE_DEVICE_REMOVE, phone->udid);
}

// Holds a call until the test sees the next phone connected. Polled: the test's
// condition is not ours to be woken by.
void WaitUntilTaken(int (*taken)(void))
{
    // Gives up after 5 seconds, so a condition that never holds makes the call return late rather
    // than hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!taken() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Counts the call and makes it take a round trip; answers the error that a rule
// injects for it (0: none).
int Inject(const char *call, const std::shared_ptr<FakePhone> &phone)
{
    RoundTrip();
    FailRule hit{};
    bool found = false;
    {
        std::lock_guard lock(state.mutex);
        ++state.calls[call];
        for (auto it = state.rules.begin(); it != state.rules.end(); ++it) {
            if (it->call == call && --it->remaining == 0) {
                hit = *it;
                found = true;
                state.rules.erase(it);
                break;
            }
        }
    }
    if (!found)
        return 0;
    // The removal event is posted before the call answers its error.
    if (hit.unplug && phone)
        Unplug(phone);
    if (hit.taken)
        WaitUntilTaken(hit.taken);
    return hit.error;
}

bool Present(const std::shared_ptr<FakePhone> &phone)
{
    std::lock_guard lock(state.mutex);
    return phone && phone->present;
}

// Maps the errno of the PC call to the nearest AFC error; anything not listed becomes an I/O
// error.
afc_error_t ErrorOf(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return AFC_E_OBJECT_NOT_FOUND;
    case EEXIST:
        return AFC_E_OBJECT_EXISTS;
    case ENOTEMPTY:
        return AFC_E_DIR_NOT_EMPTY;
    case EISDIR:
        return AFC_E_OBJECT_IS_DIR;
    case EACCES:
    case EPERM:
        return AFC_E_PERM_DENIED;
    case ENOSPC:
        return AFC_E_NO_SPACE_LEFT;
    default:
        return AFC_E_IO_ERROR;
    }
}

// Builds the null-terminated, malloc'd array that afc_dictionary_free releases; device and file
// info fill it as alternating keys and values.
char **StringList(const std::vector<std::string> &items)
{
    auto **list = static_cast<char **>(std::calloc(items.size() + 1, sizeof(char *)));
    for (size_t i = 0; i < items.size(); ++i)
        list[i] = strdup(items[i].c_str());
    return list;
}

// Any other kind, sockets and block devices among them, is named a character device.
const char *KindName(mode_t mode)
{
    if (S_ISDIR(mode))
        return "S_IFDIR";
    if (S_ISREG(mode))
        return "S_IFREG";
    if (S_ISLNK(mode))
        return "S_IFLNK";
    if (S_ISFIFO(mode))
        return "S_IFIFO";
    return "S_IFCHR";
}

int64_t Nanoseconds(const timespec &t)
{
    // 1 s and 500000000 ns give 1500000000.
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A fresh phone for each arrival, whose used bytes are measured anew under the folder when its
// capacity is limited.
std::shared_ptr<FakePhone> WatchedPhone(const kx::Settings &settings)
{
    auto phone = std::make_shared<FakePhone>();
    phone->udid = WatchedUdid;
    phone->root = settings.rootDir;
    phone->model = settings.model;
    phone->jailbroken = settings.jailbroken;
    phone->capacity = std::make_shared<kx::Capacity>(settings.capacity);
    if (phone->capacity->limited())
        phone->capacity->setUsed(kx::UsedBytesBelow(settings.rootDir));
    return phone;
}

void Plug(const std::shared_ptr<FakePhone> &phone)
{
    {
        std::lock_guard lock(state.mutex);
        // Replaces any phone of the same udid; handles made for the old one keep pointing at it.
        state.phones[phone->udid] = phone;
    }
    dispatcher.post(IDEVICE_DEVICE_ADD, phone->udid);
}

void StartWatching()
{
    // Settings are read once per subscription and copied into the report, so every arrival builds
    // its phone from them; the watcher's first poll reports a folder that already exists.
    const kx::Settings settings = kx::ReadSettings();
    auto report = [settings](bool arrived) {
        if (arrived) {
            Plug(WatchedPhone(settings));
        } else if (const std::shared_ptr<FakePhone> phone = FindPhone(WatchedUdid)) {
            Unplug(phone);
        }
    };
    // The arrival work does nothing; the report alone plugs and unplugs.
    watcher.start(settings.rootDir, [](bool) {}, report);
}

} // namespace

// The handles of the real library, as this stand-in keeps them.
struct idevice_private {
    std::shared_ptr<FakePhone> phone;
};

struct lockdownd_client_private {
    std::shared_ptr<FakePhone> phone;
};

struct afc_client_private {
    std::mutex mutex; // one call at a time, as the real client holds its lock over a call
    std::shared_ptr<FakePhone> phone;
    std::string root; // what the service shows as "/"
    // Handle to PC descriptor; handles start at 1 and are not reused within one client.
    std::map<uint64_t, int> files;
    uint64_t nextHandle = 1;
    afc_error_t pendingError = AFC_E_SUCCESS; // of a send that broke: the next receive answers it

    // Closes whatever the library left open and keeps openFiles in step.
    ~afc_client_private()
    {
        for (const auto &[handle, fd] : files) {
            close(fd);
            std::lock_guard lock(state.mutex);
            --state.openFiles;
        }
    }
};

namespace {

// The client's lock, held for a whole call on the file service.
std::unique_lock<std::mutex> Serialised(afc_client_t client)
{
    // A null client gets an empty lock, so the call can go on to answer AFC_E_INVALID_ARG.
    return client ? std::unique_lock(client->mutex) : std::unique_lock<std::mutex>();
}

// Checks a call on the file service (its client locked): counted, injected failures,
// the error of an earlier broken send, a phone that left, and a path that must be
// absolute and free of "..".
afc_error_t Enter(const char *call, afc_client_t client, const char *path = nullptr, std::string *local = nullptr)
{
    if (!client)
        return AFC_E_INVALID_ARG;
    if (const int error = Inject(call, client->phone))
        return afc_error_t(error);
    if (const afc_error_t pending = std::exchange(client->pendingError, AFC_E_SUCCESS))
        return pending;
    // A phone that left answers the mux error of a broken connection.
    if (!Present(client->phone))
        return AFC_E_MUX_ERROR;
    if (!path)
        return AFC_E_SUCCESS;
    kx::DevicePath parsed;
    if (!kx::ParseDevicePath(path, parsed)) {
        std::lock_guard lock(state.mutex);
        ++state.badPaths;
        return AFC_E_INVALID_ARG;
    }
    if (local)
        *local = client->root + path;
    return AFC_E_SUCCESS;
}

bool BreaksNow()
{
    std::lock_guard lock(state.mutex);
    // kxfake_break_send_at(2): the first write takes the count to 1 and goes through, the second
    // takes it to 0 and breaks.
    return state.brokenSendAt > 0 && --state.brokenSendAt == 0;
}

int64_t PlainFileSize(const std::string &path)
{
    struct stat st;
    // Zero for links, folders and missing files, so only replaced or truncated plain files give
    // bytes back.
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? int64_t(st.st_size) : 0;
}

// Removes a folder with everything in it, links themselves and never what they
// point to; the bytes of its plain files go back to the phone's space.
afc_error_t RemoveTree(const std::string &path, kx::Capacity &capacity)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return ErrorOf(errno);
    if (!S_ISDIR(st.st_mode)) {
        if (unlink(path.c_str()) != 0)
            return ErrorOf(errno);
        if (S_ISREG(st.st_mode))
            capacity.release(st.st_size);
        return AFC_E_SUCCESS;
    }
    std::vector<std::string> names;
    // A folder that cannot be opened is treated as empty, leaving rmdir to report the error.
    if (DIR *dir = opendir(path.c_str())) {
        while (const dirent *entry = readdir(dir))
            if (!kx::IsDotName(entry->d_name))
                names.emplace_back(entry->d_name);
        closedir(dir);
    }
    for (const std::string &name : names)
        if (const afc_error_t error = RemoveTree(path + "/" + name, capacity))
            return error;
    return rmdir(path.c_str()) == 0 ? AFC_E_SUCCESS : ErrorOf(errno);
}

} // namespace

FAKE_EXPORT void kxfake_reset(void)
{
    // Forgets phones the test plugged, posting no removal for them, but keeps the watched one,
    // whose presence follows its folder; open files, the daemon and the call delay are left as
    // they are.
    std::lock_guard lock(state.mutex);
    for (auto it = state.phones.begin(); it != state.phones.end();)
        it = it->first == WatchedUdid ? std::next(it) : state.phones.erase(it);
    state.rules.clear();
    state.calls.clear();
    state.badPaths = 0;
    state.brokenSendAt = 0;
}

FAKE_EXPORT void kxfake_plug(const char *udid, const char *folder, int jailbroken, int trusted)
{
    auto phone = std::make_shared<FakePhone>();
    phone->udid = udid;
    phone->root = folder;
    phone->jailbroken = jailbroken != 0;
    // Without trust the phone has no record, so its first handshake waits on the Trust dialog.
    phone->record = trusted ? Record::Valid : Record::None;
    Plug(phone);
}

FAKE_EXPORT void kxfake_unplug(const char *udid)
{
    if (const std::shared_ptr<FakePhone> phone = FindPhone(udid))
        Unplug(phone);
}

FAKE_EXPORT void kxfake_trust(const char *udid, int announce)
{
    if (const std::shared_ptr<FakePhone> phone = FindPhone(udid)) {
        {
            std::lock_guard lock(state.mutex);
            // Unlocks too, since Trust can only be tapped on an unlocked phone; announce then
            // posts a paired event.
            phone->userTrusts = true;
            phone->locked = false;
        }
        if (announce)
            dispatcher.post(IDEVICE_DEVICE_PAIRED, phone->udid);
    }
}

FAKE_EXPORT void kxfake_deny(const char *udid)
{
    if (const std::shared_ptr<FakePhone> phone = FindPhone(udid)) {
        std::lock_guard lock(state.mutex);
        // Set on this phone object only; plugging a new phone of the same udid starts clear.
        phone->userDenied = true;
    }
}

FAKE_EXPORT void kxfake_lock(const char *udid, int locked)
{
    if (const std::shared_ptr<FakePhone> phone = FindPhone(udid)) {
        std::lock_guard lock(state.mutex);
        phone->locked = locked != 0;
    }
}

FAKE_EXPORT void kxfake_forget_pairing(const char *udid)
{
    if (const std::shared_ptr<FakePhone> phone = FindPhone(udid)) {
        std::lock_guard lock(state.mutex);
        // A valid record turns stale, so handshakes answer the invalid host id until
        // usbmuxd_delete_pair_record removes it; a missing record stays missing.
        if (phone->record == Record::Valid)
            phone->record = Record::Stale;
        phone->userTrusts = false;
    }
}

FAKE_EXPORT int kxfake_has_pairing(const char *udid)
{
    const std::shared_ptr<FakePhone> phone = FindPhone(udid);
    std::lock_guard lock(state.mutex);
    return phone && phone->record == Record::Valid;
}

FAKE_EXPORT void kxfake_daemon(int running)
{
    std::vector<std::string> present;
    {
        std::lock_guard lock(state.mutex);
        // Stopping closes the socket and holds events; starting reopens it, releases what was held
        // and announces every present phone again, the watched one included.
        state.daemonRunning = running != 0;
        for (const auto &[udid, phone] : state.phones)
            if (phone->present)
                present.push_back(udid);
    }
    daemonSocket.listen(running != 0);
    dispatcher.hold(running == 0);
    // A client that reaches the daemon is told of every phone attached.
    if (running)
        for (const std::string &udid : present)
            dispatcher.post(IDEVICE_DEVICE_ADD, udid);
}

FAKE_EXPORT void kxfake_break_send_at(int nth)
{
    std::lock_guard lock(state.mutex);
    state.brokenSendAt = nth;
}

FAKE_EXPORT void kxfake_set_call_us(int microseconds)
{
    callDelayUs = microseconds;
}

FAKE_EXPORT void kxfake_fail_at(const char *call, int nth, int error, int unplug)
{
    std::lock_guard lock(state.mutex);
    state.rules.push_back({call, nth, error, unplug != 0});
}

FAKE_EXPORT void kxfake_switch_at(const char *call, int nth, int error, int (*taken)(void))
{
    std::lock_guard lock(state.mutex);
    // Always unplugs, then holds the call until taken() reports the next phone connected before
    // answering error.
    state.rules.push_back({call, nth, error, true, taken});
}

FAKE_EXPORT int kxfake_calls(const char *call)
{
    std::lock_guard lock(state.mutex);
    const auto it = state.calls.find(call);
    return it == state.calls.end() ? 0 : it->second;
}

FAKE_EXPORT int kxfake_bad_paths(void)
{
    std::lock_guard lock(state.mutex);
    return state.badPaths;
}

FAKE_EXPORT int kxfake_open_files(void)
{
    std::lock_guard lock(state.mutex);
    return state.openFiles;
}

// Device events and lists.

// As libusbmuxd's subscription: it never fails for a missing daemon, whose socket its
// thread waits for.
FAKE_EXPORT idevice_error_t idevice_event_subscribe(idevice_event_cb_t callback, void *user_data)
{
    {
        std::lock_guard lock(state.mutex);
        // Counted directly rather than through Inject, so no failure can be injected into the
        // subscription.
        ++state.calls["idevice_event_subscribe"];
    }
    dispatcher.start(callback, user_data);
    // Held from the start when the daemon is off, so the events posted below wait until
    // kxfake_daemon starts it.
    dispatcher.hold(!DaemonRunning());
    std::vector<std::string> present;
    {
        std::lock_guard lock(state.mutex);
        for (const auto &[udid, phone] : state.phones)
            if (phone->present && udid != WatchedUdid)
                present.push_back(udid);
    }
    // The watched phone is left out here, since the watcher's first poll plugs it when its folder
    // exists.
    for (const std::string &udid : present)
        dispatcher.post(IDEVICE_DEVICE_ADD, udid);
    StartWatching();
    return IDEVICE_E_SUCCESS;
}

FAKE_EXPORT idevice_error_t idevice_event_unsubscribe(void)
{
    // The watched phone leaves the map with no removal event, so the next subscription finds it
    // again only through its folder.
    watcher.stop();
    dispatcher.stop();
    std::lock_guard lock(state.mutex);
    state.phones.erase(WatchedUdid);
    return IDEVICE_E_SUCCESS;
}

FAKE_EXPORT idevice_error_t idevice_get_device_list(char ***devices, int *count)
{
    if (const int error = Inject("idevice_get_device_list", nullptr))
        return idevice_error_t(error);
    // A stopped daemon answers IDEVICE_E_NO_DEVICE rather than an empty list; otherwise every
    // present phone is listed, the watched one included.
    if (!DaemonRunning())
        return IDEVICE_E_NO_DEVICE;
    std::vector<std::string> present;
    {
        std::lock_guard lock(state.mutex);
        for (const auto &[udid, phone] : state.phones)
            if (phone->present)
                present.push_back(udid);
    }
    *devices = StringList(present);
    *count = int(present.size());
    return IDEVICE_E_SUCCESS;
}

FAKE_EXPORT idevice_error_t idevice_device_list_free(char **devices)
{
    // The list is laid out as StringList makes it, so the AFC release serves.
    afc_dictionary_free(devices);
    return IDEVICE_E_SUCCESS;
}

FAKE_EXPORT idevice_error_t idevice_new_with_options(idevice_t *device, const char *udid, enum idevice_options)
{
    const std::shared_ptr<FakePhone> phone = udid ? FindPhone(udid) : nullptr;
    // Runs even for an unknown udid, so counts and injected failures apply to it too.
    if (const int error = Inject("idevice_new_with_options", phone))
        return idevice_error_t(error);
    if (!Present(phone) || !DaemonRunning())
        return IDEVICE_E_NO_DEVICE;
    *device = new idevice_private{phone};
    return IDEVICE_E_SUCCESS;
}

FAKE_EXPORT idevice_error_t idevice_free(idevice_t device)
{
    delete device;
    return IDEVICE_E_SUCCESS;
}

// Lockdown.

FAKE_EXPORT lockdownd_error_t lockdownd_client_new_with_handshake(idevice_t device, lockdownd_client_t *client,
                                                                  const char *)
{
    if (!device || !client)
        return LOCKDOWN_E_INVALID_ARG;
    if (const int error = Inject("lockdownd_client_new_with_handshake", device->phone))
        return lockdownd_error_t(error);
    if (!Present(device->phone))
        return LOCKDOWN_E_MUX_ERROR;
    {
        std::lock_guard lock(state.mutex);
        FakePhone &phone = *device->phone;
        // The handshake pairs only when this PC has no record of the phone; a record that
        // the phone no longer knows is answered with the same error until it is removed.
        switch (phone.record) {
        case Record::Stale:
            return LOCKDOWN_E_INVALID_HOST_ID;
        case Record::None:
            // Locked is checked before denial and trust, so a phone locked again after Trust
            // answers password-protected.
            if (phone.locked)
                return LOCKDOWN_E_PASSWORD_PROTECTED;
            if (phone.userDenied)
                return LOCKDOWN_E_USER_DENIED_PAIRING;
            if (!phone.userTrusts) {
                // Each handshake made while the dialog waits is counted, so a test can see how
                // often it was asked.
                ++state.calls["trust dialog"];
                return LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING;
            }
            // Trust turns into a valid record, so later handshakes succeed without asking.
            phone.record = Record::Valid;
            break;
        case Record::Valid:
            break;
        }
    }
    *client = new lockdownd_client_private{device->phone};
    return LOCKDOWN_E_SUCCESS;
}

// Pairing records (libusbmuxd): removing a record needs the daemon.
FAKE_EXPORT int usbmuxd_delete_pair_record(const char *record_id)
{
    // Errors come back as negative errno values, and the phone need not be present; a stale or
    // valid record becomes none, letting the next handshake pair afresh.
    const std::shared_ptr<FakePhone> phone = record_id ? FindPhone(record_id) : nullptr;
    if (const int error = Inject("usbmuxd_delete_pair_record", phone))
        return error;
    std::lock_guard lock(state.mutex);
    if (!state.daemonRunning)
        return -ECONNREFUSED;
    if (!phone || phone->record == Record::None)
        return -ENOENT;
    phone->record = Record::None;
    return 0;
}

FAKE_EXPORT lockdownd_error_t lockdownd_client_free(lockdownd_client_t client)
{
    delete client;
    return LOCKDOWN_E_SUCCESS;
}

FAKE_EXPORT lockdownd_error_t lockdownd_get_device_name(lockdownd_client_t client, char **device_name)
{
    if (!client || !device_name)
        return LOCKDOWN_E_INVALID_ARG;
    *device_name = strdup(("Phone " + client->phone->udid).c_str());
    return LOCKDOWN_E_SUCCESS;
}

FAKE_EXPORT lockdownd_error_t lockdownd_start_service(lockdownd_client_t client, const char *identifier,
                                                      lockdownd_service_descriptor_t *service)
{
    if (!client || !identifier || !service)
        return LOCKDOWN_E_INVALID_ARG;
    if (const int error = Inject("lockdownd_start_service", client->phone))
        return lockdownd_error_t(error);
    const std::string name = identifier;
    // The whole-file-system service is offered only on a jailbroken phone; anything else but the
    // media service is refused.
    const bool wholeFileSystem = name == "com.apple.afc2" && client->phone->jailbroken;
    if (name != AFC_SERVICE_NAME && !wholeFileSystem)
        return LOCKDOWN_E_INVALID_SERVICE;
    // calloc'd with only the port set, so lockdownd_service_descriptor_free can release it with
    // free.
    auto *descriptor = static_cast<lockdownd_service_descriptor_t>(std::calloc(1, sizeof(lockdownd_service_descriptor)));
    descriptor->port = wholeFileSystem ? WholeFileSystemPort : MediaServicePort;
    *service = descriptor;
    return LOCKDOWN_E_SUCCESS;
}

FAKE_EXPORT lockdownd_error_t lockdownd_service_descriptor_free(lockdownd_service_descriptor_t service)
{
    std::free(service);
    return LOCKDOWN_E_SUCCESS;
}

// The file service.

FAKE_EXPORT afc_error_t afc_client_new(idevice_t device, lockdownd_service_descriptor_t service, afc_client_t *client)
{
    if (!device || !service || !client || (service->port != MediaServicePort && service->port != WholeFileSystemPort))
        return AFC_E_INVALID_ARG;
    if (const int error = Inject("afc_client_new", device->phone))
        return afc_error_t(error);
    const bool wholeFileSystem = service->port == WholeFileSystemPort;
    auto *afc = new afc_client_private;
    afc->phone = device->phone;
    // The media service of a jailbroken phone sees only MediaFolder under its folder; any other
    // client sees the folder itself: "/p" gives "/p/private/var/mobile/Media" or "/p". Presence is
    // checked by each later call, not here.
    afc->root = device->phone->root + (device->phone->jailbroken && !wholeFileSystem ? MediaFolder : "");
    *client = afc;
    return AFC_E_SUCCESS;
}

FAKE_EXPORT afc_error_t afc_client_free(afc_client_t client)
{
    delete client;
    return AFC_E_SUCCESS;
}

FAKE_EXPORT afc_error_t afc_dictionary_free(char **dictionary)
{
    // Accepts null and stops at the terminating null.
    for (char **p = dictionary; p && *p; ++p)
        std::free(*p);
    std::free(dictionary);
    return AFC_E_SUCCESS;
}

FAKE_EXPORT afc_error_t afc_get_device_info(afc_client_t client, char ***device_information)
{
    const auto serial = Serialised(client);
    if (const afc_error_t error = Enter("afc_get_device_info", client))
        return error;
    int64_t total = 0;
    int64_t free = 0;
    const kx::Capacity &capacity = *client->phone->capacity;
    // A limited capacity gives the simulated limit and free bytes; otherwise the PC file system
    // under the phone's folder gives them. The block size is always 4096.
    if (capacity.limited()) {
        total = capacity.limit();
        free = capacity.freeBytes();
    } else {
        struct statvfs fs;
        if (statvfs(client->phone->root.c_str(), &fs) != 0)
            return AFC_E_IO_ERROR;
        total = int64_t(fs.f_blocks) * int64_t(fs.f_frsize);
        free = int64_t(fs.f_bavail) * int64_t(fs.f_frsize);
    }
    *device_information = StringList({"Model", client->phone->model, "FSTotalBytes", std::to_string(total),
                                      "FSFreeBytes", std::to_string(free), "FSBlockSize", "4096"});
    return AFC_E_SUCCESS;
}

FAKE_EXPORT afc_error_t afc_read_directory(afc_client_t client, const char *path, char ***directory_information)
{
    const auto serial = Serialised(client);
    std::string local;
    if (const afc_error_t error = Enter("afc_read_directory", client, path, &local))
        return error;
    DIR *dir = opendir(local.c_str());
    if (!dir)
        return ErrorOf(errno);
    std::vector<std::string> names;
    // "." and ".." are listed too, as readdir gives them.
    while (const dirent *entry = readdir(dir))
        names.emplace_back(entry->d_name);
    closedir(dir);
    *directory_information = StringList(names);
    return AFC_E_SUCCESS;
}

FAKE_EXPORT afc_error_t afc_get_file_info(afc_client_t client, const char *path, char ***file_information)
{
    const auto serial = Serialised(client);
    std::string local;
    if (const afc_error_t error = Enter("afc_get_file_info", client, path, &local))
        return error;
    struct stat st;
    // lstat describes a link itself, not its target; both times below come from the modification
    // time, in nanoseconds.
    if (lstat(local.c_str(), &st) != 0)
        return ErrorOf(errno);
    *file_information = StringList({"st_size", std::to_string(st.st_size), "st_blocks", std::to_string(st.st_blocks),
                                    "st_nlink", std::to_string(st.st_nlink), "st_ifmt", KindName(st.st_mode),
                                    "st_mtime", std::to_string(Nanoseconds(st.st_mtim)), "st_birthtime",
                                    std::to_string(Nanoseconds(st.st_mtim))});
    return AFC_E_SUCCESS;
}

FAKE_EXPORT afc_error_t afc_file_open(afc_client_t client, const char *filename, afc_file_mode_t file_mode,
                                      uint64_t *handle)
{
    const auto serial = Serialised(client);
    std::string local;
    if (const afc_error_t error = Enter("afc_file_open", client, filename, &local))
        return error;
    int flags = O_RDONLY;
    // Only read-only and write-only are supported; write-only creates or truncates, and the old
    // size of a plain file goes back to capacity first.
    if (file_mode == AFC_FOPEN_WRONLY) {
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        client->phone->capacity->release(PlainFileSize(local));
    } else if (file_mode != AFC_FOPEN_RDONLY) {
        return AFC_E_OP_NOT_SUPPORTED;
    }
    const int fd = open(local.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0)
        return ErrorOf(errno);
    *handle = client->nextHandle++;
    client->files[*handle] = fd;
    std::lock_guard lock(state.mutex);
    ++state.openFiles;
    return AFC_E_SUCCESS;
}

FAKE_EXPORT afc_error_t afc_file_close(afc_client_t client, uint64_t handle)
{
    const auto serial = Serialised(client);
    if (!client || !client->files.count(handle))
        return AFC_E_INVALID_ARG;
    // The descriptor is closed and forgotten before Enter, so the handle is released even when the
    // call then answers an injected, pending or disconnection error.
    close(client->files[handle]);
    client->files.erase(handle);
    {
        std::lock_guard lock(state.mutex);
        --state.openFiles;
    }
    return Enter("afc_file_close", client);
}

FAKE_EXPORT afc_error_t afc_file_read(afc_client_t client, uint64_t handle, char *data, uint32_t length,
                                      uint32_t *bytes_read)
{
    const auto serial = Serialised(client);
    if (const afc_error_t error = Enter("afc_file_read", client))
        return error;
    if (!client->files.count(handle))
        return AFC_E_INVALID_ARG;
    // May give fewer bytes than asked, and 0 at end of file.
    const ssize_t n = read(client->files[handle], data, length);
    if (n < 0)
        return ErrorOf(errno);
    *bytes_read = uint32_t(n);
    return AFC_E_SUCCESS;
}

FAKE_EXPORT afc_error_t afc_file_write(afc_client_t client, uint64_t handle, const char *data, uint32_t length,
                                       uint32_t *bytes_written)
{
    const auto serial = Serialised(client);
    if (const afc_error_t error = Enter("afc_file_write", client))
        return error;
    if (!client->files.count(handle))
        return AFC_E_INVALID_ARG;
    if (BreaksNow()) {
        // libimobiledevice 1.3.0 on a send that broke: success, a wrapped byte count, and
        // the error at the next receive.
        client->pendingError = AFC_E_MUX_ERROR;
        *bytes_written = uint32_t(-1) - 39;
        return AFC_E_SUCCESS;
    }
    // Space for the whole length is reserved before writing and the unwritten part handed back:
    // 100 asked and 60 written give back 40.
    if (!client->phone->capacity->reserve(length))
        return AFC_E_NO_SPACE_LEFT;
    const ssize_t n = write(client->files[handle], data, length);
    if (n < 0) {
        client->phone->capacity->release(length);
        return ErrorOf(errno);
    }
    client->phone->capacity->release(length - n);
    *bytes_written = uint32_t(n);
    return AFC_E_SUCCESS;
}

FAKE_EXPORT afc_error_t afc_file_seek(afc_client_t client, uint64_t handle, int64_t offset, int whence)
{
    const auto serial = Serialised(client);
    if (const afc_error_t error = Enter("afc_file_seek", client))
        return error;
    if (!client->files.count(handle))
        return AFC_E_INVALID_ARG;
    // A negative result from lseek maps its errno; the new offset itself is not returned.
    return lseek(client->files[handle], offset, whence) < 0 ? ErrorOf(errno) : AFC_E_SUCCESS;
}

FAKE_EXPORT afc_error_t afc_remove_path(afc_client_t client, const char *path)
{
    const auto serial = Serialised(client);
    std::string local;
    if (const afc_error_t error = Enter("afc_remove_path", client, path, &local))
        return error;
    // A folder goes with what it holds: the phone's own refusal of a folder that is
    // not empty is nothing the library may rely on.
    return RemoveTree(local, *client->phone->capacity);
}

// As on a phone: an existing target is replaced.
FAKE_EXPORT afc_error_t afc_rename_path(afc_client_t client, const char *from, const char *to)
{
    const auto serial = Serialised(client);
    std::string oldLocal;
    std::string newLocal;
    if (const afc_error_t error = Enter("afc_rename_path", client, from, &oldLocal))
        return error;
    kx::DevicePath parsed;
    // The target is checked apart from Enter, which counts the call once: a bad target counts as a
    // bad path, not as a second call.
    if (!to || !kx::ParseDevicePath(to, parsed)) {
        std::lock_guard lock(state.mutex);
        ++state.badPaths;
        return AFC_E_INVALID_ARG;
    }
    newLocal = client->root + to;
    // A folder moved into itself: the phone may well answer that it did it, so
    // only the library's own refusal keeps the folder where it is.
    kx::DevicePath source;
    // Moving a folder onto itself or below it reports success and changes nothing, unless the
    // source is the root.
    if (kx::ParseDevicePath(from, source) && kx::IsSameOrBelow(parsed, source) && !source.isRoot())
        return AFC_E_SUCCESS;
    // The size of a plain file about to be replaced is read before the rename and given back only
    // when the rename succeeds.
    const int64_t replaced = PlainFileSize(newLocal);
    if (rename(oldLocal.c_str(), newLocal.c_str()) != 0)
        return ErrorOf(errno);
    client->phone->capacity->release(replaced);
    return AFC_E_SUCCESS;
}

// As on a phone: missing parents are made and an existing folder is no error.
FAKE_EXPORT afc_error_t afc_make_directory(afc_client_t client, const char *path)
{
    const auto serial = Serialised(client);
    std::string local;
    if (const afc_error_t error = Enter("afc_make_directory", client, path, &local))
        return error;
    // Makes each prefix that ends at a slash after the root: root "/r" and path "/a/b" make
    // "/r/a", then "/r/a/b", with EEXIST ignored on each.
    for (size_t slash = client->root.size() + 1; slash != std::string::npos;) {
        slash = local.find('/', slash + 1);
        const std::string part = local.substr(0, slash);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return ErrorOf(errno);
    }
    return AFC_E_SUCCESS;
}
