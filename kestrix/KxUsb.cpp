/* The USB backend: real phones through libimobiledevice and the usbmuxd daemon.
 *
 * - libimobiledevice reports arrivals and removals on a thread of its own; its
 *   callback only queues them for this backend's worker thread, which opens the
 *   phone (lockdown handshake, then the file service) and calls the connect
 *   callback. Phones plugged in before Init come from the device list.
 * - Several phones: the first one that arrived and could be opened is the device;
 *   when it leaves, the next one in order of arrival is opened. No entry reaches a
 *   phone before the connect callback that reports its arrival has returned: until
 *   the host has been told, a call it makes may be meant for the phone that left,
 *   and it fails as that phone's calls do.
 * - A phone that is locked or does not trust this PC is not connected. What the user
 *   must do is said once on stderr and offered to the window as the state text. It is
 *   tried again when it is plugged in again, reports that it was paired, and every two
 *   seconds meanwhile; a phone whose user refused to trust this PC only when it is
 *   plugged in again. A pairing record that the phone no longer knows (it was reset)
 *   is removed, and the phone paired again, which shows Trust on it.
 * - Whether the usbmuxd daemon answers is learnt from its socket: the event
 *   subscription waits for a missing daemon without failing.
 * - A phone that offers "com.apple.afc2" is jailbroken: that service shows the whole
 *   file system. Otherwise "com.apple.afc" shows the media area as the root.
 * - Every libimobiledevice error gives the entry's failure result. */

#include "kestrix/KxUsb.h"

#include "kestrix/KxTransfer.h"

#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <usbmuxd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kx {

namespace {

constexpr const char *ClientLabel = "libkestrix";
constexpr const char *WholeFileSystemService = "com.apple.afc2";
constexpr std::chrono::seconds TrustRetryPeriod(2);

struct DeviceFree {
    void operator()(idevice_t device) const { idevice_free(device); }
};
struct LockdownFree {
    void operator()(lockdownd_client_t client) const { lockdownd_client_free(client); }
};
struct ServiceFree {
    void operator()(lockdownd_service_descriptor_t service) const { lockdownd_service_descriptor_free(service); }
};
struct AfcFree {
    void operator()(afc_client_t client) const { afc_client_free(client); }
};
using DeviceHandle = std::unique_ptr<idevice_private, DeviceFree>;
using LockdownHandle = std::unique_ptr<lockdownd_client_private, LockdownFree>;
using ServiceHandle = std::unique_ptr<lockdownd_service_descriptor, ServiceFree>;
using AfcHandle = std::unique_ptr<afc_client_private, AfcFree>;

// A list that AFC hands out: names, or keys and values in turn.
class AfcList {
public:
    AfcList() = default;
    AfcList(const AfcList &) = delete;
    AfcList &operator=(const AfcList &) = delete;
    ~AfcList()
    {
        if (items_)
            afc_dictionary_free(items_);
    }

    char ***out() { return &items_; }

    std::vector<std::string> strings() const
    {
        std::vector<std::string> out;
        for (char **p = items_; p && *p; ++p)
            out.emplace_back(*p);
        return out;
    }

    // The value after `key` in a key/value list; "" when missing.
    std::string value(const char *key) const
    {
        for (char **p = items_; p && p[0] && p[1]; p += 2)
            if (std::strcmp(p[0], key) == 0)
                return p[1];
        return {};
    }

private:
    char **items_ = nullptr;
};

// A whole non-negative decimal number, or -1.
int64_t ParseNumber(const std::string &text)
{
    int64_t value = -1;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return text.empty() || ec != std::errc() || ptr != end || value < 0 ? -1 : value;
}

std::string AfcPath(const DevicePath &path)
{
    std::string out;
    for (const std::string &part : path.parts)
        out += "/" + part;
    return out.empty() ? "/" : out;
}

std::string ParentPath(const DevicePath &path)
{
    DevicePath parent = path;
    parent.parts.pop_back();
    return AfcPath(parent);
}

std::string Join(const std::string &folder, const std::string &name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

void Tell(const std::string &text)
{
    std::fprintf(stderr, "libkestrix: %s\n", text.c_str());
}

// What keeps a phone that arrived from being opened.
enum class Holdup { None, Trust, Unlock, Denied, Failed };

Holdup HoldupOf(lockdownd_error_t error)
{
    switch (error) {
    case LOCKDOWN_E_SUCCESS:
        return Holdup::None;
    case LOCKDOWN_E_PASSWORD_PROTECTED:
        return Holdup::Unlock;
    case LOCKDOWN_E_USER_DENIED_PAIRING:
        return Holdup::Denied;
    case LOCKDOWN_E_PAIRING_FAILED:
    case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING:
    case LOCKDOWN_E_INVALID_HOST_ID:
    case LOCKDOWN_E_MISSING_PAIR_RECORD:
    case LOCKDOWN_E_INVALID_PAIR_RECORD:
        return Holdup::Trust;
    default:
        return Holdup::Failed;
    }
}

// What the user must do about a holdup, in the words the window shows.
std::string HoldupText(Holdup holdup)
{
    switch (holdup) {
    case Holdup::Trust:
        return "Unlock the iPhone and tap Trust";
    case Holdup::Unlock:
        return "The iPhone is locked: unlock it with its passcode, then tap Trust";
    case Holdup::Denied:
        return "The iPhone does not trust this PC: unplug it and plug it in again to be asked again";
    case Holdup::Failed:
        return "The iPhone could not be opened: unplug it and plug it in again";
    case Holdup::None:
        break;
    }
    return {};
}

// The daemon's Unix socket as libusbmuxd finds it: USBMUXD_SOCKET_ADDRESS ("UNIX:<path>",
// or "<host>:<port>" for a daemon over the network) or the system's socket.
std::optional<std::string> DaemonSocketPath()
{
    const char *address = std::getenv("USBMUXD_SOCKET_ADDRESS");
    if (!address || !*address)
        return std::string("/var/run/usbmuxd");
    if (std::strncmp(address, "UNIX:", 5) == 0)
        return std::string(address + 5);
    return std::nullopt;
}

// Whether something listens on the daemon's socket. A daemon over the network is not
// checked: libusbmuxd says itself when it cannot reach one.
bool DaemonAnswers()
{
    const std::optional<std::string> path = DaemonSocketPath();
    if (!path)
        return true;
    sockaddr_un where{};
    if (path->empty() || path->size() >= sizeof where.sun_path)
        return false;
    where.sun_family = AF_UNIX;
    std::memcpy(where.sun_path, path->data(), path->size());
    // Not blocking: a daemon too busy to take the connection at once still answers.
    const Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket)
        return false;
    return connect(socket.get(), reinterpret_cast<const sockaddr *>(&where), sizeof where) == 0 || errno == EAGAIN
        || errno == EINPROGRESS;
}

std::string DaemonMissingText()
{
    // What to do comes first: the tree's root shows as much as its panel is wide.
    return "usbmuxd is not running: plug the iPhone in, which starts it, or run \"sudo systemctl start usbmuxd\""
           " (nothing answers on "
        + DaemonSocketPath().value_or("its socket") + ")";
}

// One connected phone and its file service.
struct Phone {
    std::string udid;
    std::string name;
    bool jailbroken = false;
    DeviceHandle device;
    AfcHandle afc; // freed before the device it belongs to

    afc_client_t client() const { return afc.get(); }

    // True the first time a folder is named while this phone is connected.
    bool firstTimeIn(const std::string &folder)
    {
        std::lock_guard lock(sweptMutex);
        return swept.insert(folder).second;
    }

private:
    std::mutex sweptMutex;
    std::set<std::string> swept; // folders cleared of stale temporary files
};

// The handshake pairs only when this PC holds no pairing record for the phone. A phone
// that was reset, or told to forget its computers, answers the record it no longer
// knows with the same error for ever: the record goes, and the handshake made again
// pairs, which shows Trust on the phone.
lockdownd_error_t Handshake(idevice_t device, const std::string &udid, LockdownHandle &out)
{
    lockdownd_client_t client = nullptr;
    lockdownd_error_t error = lockdownd_client_new_with_handshake(device, &client, ClientLabel);
    if (error == LOCKDOWN_E_INVALID_HOST_ID || error == LOCKDOWN_E_INVALID_PAIR_RECORD) {
        LockdownHandle stale(client);
        client = nullptr;
        if (usbmuxd_delete_pair_record(udid.c_str()) != 0)
            return error;
        Tell("the iPhone " + udid + " no longer knows this PC's pairing (was it reset?): pairing again.");
        error = lockdownd_client_new_with_handshake(device, &client, ClientLabel);
    }
    out.reset(client);
    return error;
}

Holdup OpenPhone(const std::string &udid, std::shared_ptr<Phone> &out)
{
    auto phone = std::make_shared<Phone>();
    phone->udid = udid;
    idevice_t device = nullptr;
    if (idevice_new_with_options(&device, udid.c_str(), IDEVICE_LOOKUP_USBMUX) != IDEVICE_E_SUCCESS || !device)
        return Holdup::Failed;
    phone->device.reset(device);
    LockdownHandle lockdownHandle;
    const lockdownd_error_t handshake = Handshake(device, udid, lockdownHandle);
    lockdownd_client_t lockdown = lockdownHandle.get();
    if (handshake != LOCKDOWN_E_SUCCESS || !lockdown)
        return handshake == LOCKDOWN_E_SUCCESS ? Holdup::Failed : HoldupOf(handshake);
    char *name = nullptr;
    if (lockdownd_get_device_name(lockdown, &name) == LOCKDOWN_E_SUCCESS && name)
        phone->name = name;
    std::free(name);

    lockdownd_service_descriptor_t service = nullptr;
    phone->jailbroken = lockdownd_start_service(lockdown, WholeFileSystemService, &service) == LOCKDOWN_E_SUCCESS;
    if (!phone->jailbroken && lockdownd_start_service(lockdown, AFC_SERVICE_NAME, &service) != LOCKDOWN_E_SUCCESS)
        return Holdup::Failed;
    const ServiceHandle serviceHandle(service);
    afc_client_t afc = nullptr;
    if (!service || afc_client_new(device, service, &afc) != AFC_E_SUCCESS || !afc)
        return Holdup::Failed;
    phone->afc.reset(afc);
    out = std::move(phone);
    return Holdup::None;
}

afc_error_t StatAfc(afc_client_t afc, const std::string &path, EntryInfo &info)
{
    AfcList list;
    const afc_error_t error = afc_get_file_info(afc, path.c_str(), list.out());
    if (error != AFC_E_SUCCESS)
        return error;
    const std::string kind = list.value("st_ifmt");
    // Links ("S_IFLNK"), devices and anything unnamed are entries too: never absent.
    info.kind = kind == "S_IFDIR" ? EntryKind::Folder : kind == "S_IFREG" ? EntryKind::File : EntryKind::Other;
    info.size = info.isFile() ? std::max<int64_t>(ParseNumber(list.value("st_size")), 0) : 0;
    info.modifiedNs = std::max<int64_t>(ParseNumber(list.value("st_mtime")), 0);
    info.accessedNs = info.modifiedNs;
    return AFC_E_SUCCESS;
}

// True only when the phone says that nothing is there; any other error may hide an entry.
bool IsAbsent(afc_client_t afc, const std::string &path)
{
    EntryInfo info;
    return StatAfc(afc, path, info) == AFC_E_OBJECT_NOT_FOUND;
}

bool IsFolder(afc_client_t afc, const std::string &path)
{
    EntryInfo info;
    return StatAfc(afc, path, info) == AFC_E_SUCCESS && info.isFolder();
}

bool IsFile(afc_client_t afc, const std::string &path)
{
    EntryInfo info;
    return StatAfc(afc, path, info) == AFC_E_SUCCESS && info.isFile();
}

// The target's name is free, or holds a plain file that `overwrite` lets go.
bool MayWriteOnPhone(afc_client_t afc, const std::string &target, bool overwrite)
{
    EntryInfo info;
    const afc_error_t error = StatAfc(afc, target, info);
    return error == AFC_E_OBJECT_NOT_FOUND || (error == AFC_E_SUCCESS && overwrite && info.isFile());
}

// Removes the temporary files of transfers that cannot finish any more from a
// folder. Answers how many other entries it holds; -1 when it cannot be read.
int64_t RemoveStaleTempsOnPhone(afc_client_t afc, const std::string &folder)
{
    AfcList names;
    if (afc_read_directory(afc, folder.c_str(), names.out()) != AFC_E_SUCCESS)
        return -1;
    int64_t others = 0;
    for (const std::string &name : names.strings()) {
        if (IsDotName(name))
            continue;
        const std::string path = Join(folder, name);
        const bool removed = IsStaleTransferTemp(name) && IsFile(afc, path)
            && afc_remove_path(afc, path.c_str()) == AFC_E_SUCCESS;
        if (!removed)
            ++others;
    }
    return others;
}

class UsbFolderReader : public FolderReader {
public:
    UsbFolderReader(std::shared_ptr<Phone> phone, std::string folder, std::vector<std::string> names)
        : phone_(std::move(phone)), folder_(std::move(folder)), names_(std::move(names))
    {
    }

    bool next(std::string &name, EntryInfo &info) override
    {
        while (next_ < names_.size()) {
            name = names_[next_++];
            if (IsDotName(name) || name.find('/') != std::string::npos)
                continue;
            // Unfinished transfers are never shown: no need to ask the phone about them.
            if (IsTransferTempName(name))
                return true;
            if (StatAfc(phone_->client(), Join(folder_, name), info) == AFC_E_SUCCESS && info.kind != EntryKind::Other)
                return true;
        }
        return false;
    }

private:
    std::shared_ptr<Phone> phone_;
    std::string folder_;
    std::vector<std::string> names_;
    size_t next_ = 0;
};

// A file opened on the phone; closed when it goes.
class AfcFile {
public:
    AfcFile(afc_client_t afc, const std::string &path, afc_file_mode_t mode) : afc_(afc)
    {
        open_ = afc_file_open(afc, path.c_str(), mode, &handle_) == AFC_E_SUCCESS;
    }
    AfcFile(const AfcFile &) = delete;
    AfcFile &operator=(const AfcFile &) = delete;
    ~AfcFile() { close(); }

    explicit operator bool() const { return open_; }

    // Fills up to `want` bytes (less only at the end); -1 on failure.
    int64_t read(char *data, int64_t want)
    {
        int64_t done = 0;
        while (done < want) {
            uint32_t got = 0;
            if (afc_file_read(afc_, handle_, data + done, uint32_t(want - done), &got) != AFC_E_SUCCESS)
                return -1;
            if (got == 0)
                break;
            done += got;
        }
        return done;
    }

    bool write(const char *data, int64_t count)
    {
        for (int64_t done = 0; done < count;) {
            uint32_t put = 0;
            // A send that broke half-way answers success with a wrapped count (the error
            // comes with the next call): more than was given is that failure.
            if (afc_file_write(afc_, handle_, data + done, uint32_t(count - done), &put) != AFC_E_SUCCESS || put == 0
                || put > count - done)
                return false;
            done += put;
        }
        return true;
    }

    bool seek(int64_t offset) { return afc_file_seek(afc_, handle_, offset, SEEK_SET) == AFC_E_SUCCESS; }

    // The phone may report a failed write only when the file is closed.
    bool close()
    {
        if (!open_)
            return true;
        open_ = false;
        return afc_file_close(afc_, handle_) == AFC_E_SUCCESS;
    }

private:
    afc_client_t afc_;
    uint64_t handle_ = 0;
    bool open_ = false;
};

// A file on the phone under a temporary name beside its target, removed unless
// it is renamed into place. When the phone is gone the removal fails; the name
// stays hidden from listings.
class PhoneTempFile {
public:
    PhoneTempFile(afc_client_t afc, const std::string &folder)
        : afc_(afc), path_(Join(folder, name_.str())), file_(afc, path_, AFC_FOPEN_WRONLY), created_(bool(file_))
    {
    }
    PhoneTempFile(const PhoneTempFile &) = delete;
    PhoneTempFile &operator=(const PhoneTempFile &) = delete;
    ~PhoneTempFile()
    {
        file_.close();
        if (created_)
            afc_remove_path(afc_, path_.c_str());
    }

    explicit operator bool() const { return bool(file_); }
    AfcFile &file() { return file_; }

    bool commit(const std::string &target, bool overwrite)
    {
        if (!file_.close())
            return false;
        // AFC's rename replaces an existing target: what appeared there during the
        // transfer is checked again. One made by someone else between this check
        // and the rename is still replaced, a narrow race that the phone's file
        // service leaves no way to close.
        if (!MayWriteOnPhone(afc_, target, overwrite))
            return false;
        if (afc_rename_path(afc_, path_.c_str(), target.c_str()) != AFC_E_SUCCESS)
            return false;
        created_ = false;
        return true;
    }

private:
    afc_client_t afc_;
    TransferTempName name_;
    std::string path_;
    AfcFile file_;
    bool created_; // the name is ours to remove
};

// Moves a source in 1 MiB chunks into a temporary file beside `target` and renames it into place.
bool WriteToPhone(Phone &phone, const std::string &target, const std::string &folder, bool overwrite,
                  const ChunkSource &source, const ChunkReport &report)
{
    const afc_client_t afc = phone.client();
    if (!MayWriteOnPhone(afc, target, overwrite) || !IsFolder(afc, folder))
        return false;
    if (phone.firstTimeIn(folder))
        RemoveStaleTempsOnPhone(afc, folder);
    PhoneTempFile temp(afc, folder);
    if (!temp)
        return false;
    auto sink = [&temp](const char *bytes, int64_t count) { return temp.file().write(bytes, count); };
    return MoveInChunks(source, sink, report) && temp.commit(target, overwrite);
}

class UsbBackend : public Backend {
public:
    explicit UsbBackend(KxConnectCallback connect) : connect_(connect) {}
    ~UsbBackend() override { stop(); }

    bool start();
    void stop() override;

    std::string deviceName() override;
    std::string stateText() override;
    bool jailbroken() override;
    bool deviceInfo(DeviceInfo &out) override;

    std::unique_ptr<FolderReader> openFolder(const DevicePath &path, EntryInfo &self) override;
    bool stat(const DevicePath &path, EntryInfo &info) override;
    int64_t countEntries(const DevicePath &folder) override;

    bool getFile(const DevicePath &device, const char *pcPath, bool overwrite, const ChunkReport &report) override;
    bool putFile(const char *pcPath, const DevicePath &device, bool overwrite, const ChunkReport &report) override;
    bool writeWholeFile(const DevicePath &device, const void *data, int64_t count) override;
    int32_t readAt(const DevicePath &device, void *data, int64_t offset, int32_t count) override;

    bool makeDir(const DevicePath &folder) override;
    bool deleteFile(const DevicePath &file) override;
    bool removeDir(const DevicePath &folder) override;
    bool rename(const DevicePath &from, const DevicePath &to) override;

private:
    struct Event {
        idevice_event_type type;
        std::string udid;
    };

    static void OnDeviceEvent(const idevice_event_t *event, void *self) noexcept;
    void queue(idevice_event_type type, const char *udid);
    void run();
    void handle(const Event &event);
    void handleSafely(const Event &event);
    void connectNext();
    void note(const std::string &udid, Holdup holdup);
    bool retryDue() const;
    void checkDaemon();
    void publishState();
    void report(bool connected);
    void take(std::shared_ptr<Phone> opened);

    std::shared_ptr<Phone> current();
    std::shared_ptr<Phone> phone();

    const KxConnectCallback connect_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Event> events_;
    bool stopping_ = false;
    bool subscribed_ = false;
    std::thread worker_;

    std::string stateText_; // guarded by mutex_

    // Worker thread only.
    std::vector<std::string> waiting_;         // arrived, not the device, in order of arrival
    std::map<std::string, Holdup> holdups_;    // waiting phones that could not be opened, as last told
    bool daemonAnswers_ = true;

    std::mutex phoneMutex_;
    std::shared_ptr<Phone> phone_;
    bool announced_ = false; // the host has been told of phone_
};

// Only one subscription exists in libimobiledevice; this is its owner.
UsbBackend *subscriber = nullptr;
std::mutex subscriberMutex;

void UsbBackend::OnDeviceEvent(const idevice_event_t *event, void *) noexcept
{
    try {
        std::lock_guard lock(subscriberMutex);
        if (subscriber && event && event->udid && event->conn_type == CONNECTION_USBMUXD)
            subscriber->queue(event->event, event->udid);
    } catch (...) {
        Tell("a device event was lost");
    }
}

bool UsbBackend::start()
{
    {
        std::lock_guard lock(subscriberMutex);
        subscriber = this;
    }
    if (idevice_event_subscribe(OnDeviceEvent, nullptr) != IDEVICE_E_SUCCESS) {
        Tell("cannot watch for phones: is the usbmuxd service running?");
        std::lock_guard lock(subscriberMutex);
        subscriber = nullptr;
        return false;
    }
    subscribed_ = true;
    checkDaemon();
    publishState();
    worker_ = std::thread(&UsbBackend::run, this);
    return true;
}

void UsbBackend::stop()
{
    if (subscribed_) {
        idevice_event_unsubscribe();
        subscribed_ = false;
    }
    {
        std::lock_guard lock(subscriberMutex);
        if (subscriber == this)
            subscriber = nullptr;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable())
        worker_.join();
    std::lock_guard lock(phoneMutex_);
    phone_.reset();
}

void UsbBackend::queue(idevice_event_type type, const char *udid)
{
    {
        std::lock_guard lock(mutex_);
        events_.push_back({type, udid});
    }
    wake_.notify_all();
}

void UsbBackend::run()
{
    char **udids = nullptr;
    int count = 0;
    if (idevice_get_device_list(&udids, &count) == IDEVICE_E_SUCCESS && udids) {
        for (int i = 0; i < count; ++i)
            if (udids[i])
                handleSafely({IDEVICE_DEVICE_ADD, udids[i]});
        idevice_device_list_free(udids);
    }
    for (;;) {
        std::optional<Event> event;
        {
            std::unique_lock lock(mutex_);
            auto due = [this] { return stopping_ || !events_.empty(); };
            // A phone waiting for the user to tap Trust often says nothing when it is
            // trusted, and a daemon that starts says nothing either: both are asked
            // again now and then.
            if (retryDue())
                wake_.wait_for(lock, TrustRetryPeriod, due);
            else
                wake_.wait(lock, due);
            if (stopping_)
                return;
            if (!events_.empty()) {
                event = std::move(events_.front());
                events_.pop_front();
            }
        }
        if (event)
            handleSafely(*event);
        else
            handleSafely({IDEVICE_DEVICE_PAIRED, std::string()});
    }
}

void UsbBackend::handleSafely(const Event &event)
{
    try {
        handle(event);
        checkDaemon();
        publishState();
    } catch (...) {
        Tell("a phone could not be handled");
    }
}

void UsbBackend::handle(const Event &event)
{
    const std::shared_ptr<Phone> device = current();
    const bool isCurrent = device && device->udid == event.udid;
    const auto waiting = std::find(waiting_.begin(), waiting_.end(), event.udid);
    switch (event.type) {
    case IDEVICE_DEVICE_ADD:
        if (isCurrent || waiting != waiting_.end())
            return; // known already: the device list and the events both report a phone
        waiting_.push_back(event.udid);
        break;
    case IDEVICE_DEVICE_REMOVE:
        if (waiting != waiting_.end())
            waiting_.erase(waiting);
        holdups_.erase(event.udid); // a phone plugged in again is asked again
        if (isCurrent) {
            {
                std::lock_guard lock(phoneMutex_);
                phone_.reset();
            }
            report(false);
        }
        break;
    case IDEVICE_DEVICE_PAIRED:
        break; // a phone that did not trust this PC may do so now
    }
    connectNext();
}

void UsbBackend::connectNext()
{
    if (current())
        return;
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        const auto known = holdups_.find(*it);
        if (known != holdups_.end() && known->second == Holdup::Denied)
            continue; // asking again would only be refused until it is plugged in again
        std::shared_ptr<Phone> opened;
        const Holdup holdup = OpenPhone(*it, opened);
        if (holdup == Holdup::None) {
            holdups_.erase(*it);
            waiting_.erase(it);
            take(std::move(opened));
            return;
        }
        note(*it, holdup);
    }
}

// Says a phone's holdup once, not at every try.
void UsbBackend::note(const std::string &udid, Holdup holdup)
{
    Holdup &known = holdups_[udid];
    if (known != holdup)
        Tell(HoldupText(holdup) + " (iPhone " + udid + ").");
    known = holdup;
}

bool UsbBackend::retryDue() const
{
    if (!daemonAnswers_)
        return true;
    return std::any_of(holdups_.begin(), holdups_.end(), [](const auto &item) {
        return item.second == Holdup::Trust || item.second == Holdup::Unlock;
    });
}

// A phone that was seen proves that the daemon answers; without one, its socket is asked.
void UsbBackend::checkDaemon()
{
    const bool answers = current() || !waiting_.empty() || DaemonAnswers();
    if (!answers && daemonAnswers_)
        Tell(DaemonMissingText() + ".");
    daemonAnswers_ = answers;
}

// The state text: what keeps the first waiting phone from being used, or the
// missing daemon; nothing while a phone is the device.
void UsbBackend::publishState()
{
    std::string text;
    if (!current()) {
        if (!daemonAnswers_)
            text = DaemonMissingText();
        for (auto it = waiting_.begin(); text.empty() && it != waiting_.end(); ++it)
            if (const auto holdup = holdups_.find(*it); holdup != holdups_.end())
                text = HoldupText(holdup->second);
    }
    std::lock_guard lock(mutex_);
    stateText_ = std::move(text);
}

void UsbBackend::report(bool connected)
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
    }
    if (connect_)
        connect_(connected ? 1 : 0, 0);
}

// The phone becomes the device; the entries reach it once its arrival has been reported.
void UsbBackend::take(std::shared_ptr<Phone> opened)
{
    {
        std::lock_guard lock(phoneMutex_);
        phone_ = std::move(opened);
        announced_ = false;
    }
    report(true);
    std::lock_guard lock(phoneMutex_);
    announced_ = true;
}

// The device, whether or not the host has heard of it: the worker's view.
std::shared_ptr<Phone> UsbBackend::current()
{
    std::lock_guard lock(phoneMutex_);
    return phone_;
}

// The device as the entries see it: none until the host has been told of it.
std::shared_ptr<Phone> UsbBackend::phone()
{
    std::lock_guard lock(phoneMutex_);
    return announced_ ? phone_ : nullptr;
}

std::string UsbBackend::stateText()
{
    std::lock_guard lock(mutex_);
    return stateText_;
}

std::string UsbBackend::deviceName()
{
    const std::shared_ptr<Phone> p = phone();
    return p ? p->name : std::string();
}

bool UsbBackend::jailbroken()
{
    const std::shared_ptr<Phone> p = phone();
    return p && p->jailbroken;
}

bool UsbBackend::deviceInfo(DeviceInfo &out)
{
    const std::shared_ptr<Phone> p = phone();
    AfcList list;
    if (!p || afc_get_device_info(p->client(), list.out()) != AFC_E_SUCCESS)
        return false;
    out.model = list.value("Model");
    out.deviceId = p->udid;
    out.totalBytes = ParseNumber(list.value("FSTotalBytes"));
    out.freeBytes = ParseNumber(list.value("FSFreeBytes"));
    out.spaceKnown = out.totalBytes >= 0 && out.freeBytes >= 0;
    return true;
}

std::unique_ptr<FolderReader> UsbBackend::openFolder(const DevicePath &path, EntryInfo &self)
{
    const std::shared_ptr<Phone> p = phone();
    const std::string folder = AfcPath(path);
    if (!p || StatAfc(p->client(), folder, self) != AFC_E_SUCCESS || !self.isFolder())
        return nullptr;
    AfcList names;
    if (afc_read_directory(p->client(), folder.c_str(), names.out()) != AFC_E_SUCCESS)
        return nullptr;
    return std::make_unique<UsbFolderReader>(p, folder, names.strings());
}

bool UsbBackend::stat(const DevicePath &path, EntryInfo &info)
{
    const std::shared_ptr<Phone> p = phone();
    return p && StatAfc(p->client(), AfcPath(path), info) == AFC_E_SUCCESS;
}

// Serves the listing's size estimate: the names are counted without asking the
// phone about each one (a link would count too), which halves the round trips of
// a visit to a folder.
int64_t UsbBackend::countEntries(const DevicePath &folder)
{
    const std::shared_ptr<Phone> p = phone();
    AfcList names;
    if (!p || afc_read_directory(p->client(), AfcPath(folder).c_str(), names.out()) != AFC_E_SUCCESS)
        return -1;
    const std::vector<std::string> all = names.strings();
    return std::count_if(all.begin(), all.end(), [](const std::string &name) { return !IsUnlistedName(name); });
}

bool UsbBackend::getFile(const DevicePath &device, const char *pcPath, bool overwrite, const ChunkReport &report)
{
    const std::shared_ptr<Phone> p = phone();
    const std::string source = AfcPath(device);
    if (!p || !IsFile(p->client(), source))
        return false;
    TransferTarget target;
    if (!OpenPcTarget(pcPath, target.folder, target.name) || !IsUsableName(target.name))
        return false;
    target.overwrite = overwrite;
    if (!MayWriteTarget(target))
        return false;
    RemoveStaleTempsOnce(target);
    AfcFile file(p->client(), source, AFC_FOPEN_RDONLY);
    TempFile temp(target.folder.get());
    if (!file || !temp)
        return false;
    auto readPhone = [&file](char *buffer, int64_t want) { return file.read(buffer, want); };
    auto writePc = [&temp](const char *bytes, int64_t count) { return WriteAll(temp.fd(), bytes, count); };
    return MoveInChunks(readPhone, writePc, report) && temp.commit(target.name, overwrite);
}

bool UsbBackend::putFile(const char *pcPath, const DevicePath &device, bool overwrite, const ChunkReport &report)
{
    const std::shared_ptr<Phone> p = phone();
    struct stat st;
    const Fd source = OpenRegularFile(AT_FDCWD, pcPath, true, &st);
    if (!p || !source)
        return false;
    const int fd = source.get();
    auto readChunk = [fd](char *buffer, int64_t want) { return ReadFull(fd, buffer, want); };
    return WriteToPhone(*p, AfcPath(device), ParentPath(device), overwrite, readChunk, report);
}

bool UsbBackend::writeWholeFile(const DevicePath &device, const void *data, int64_t count)
{
    const std::shared_ptr<Phone> p = phone();
    if (!p)
        return false;
    const char *bytes = static_cast<const char *>(data);
    int64_t given = 0;
    auto nextChunk = [&](char *buffer, int64_t want) -> int64_t {
        const int64_t n = std::min(want, count - given);
        if (n > 0)
            std::memcpy(buffer, bytes + given, size_t(n));
        given += n;
        return n;
    };
    return WriteToPhone(*p, AfcPath(device), ParentPath(device), true, nextChunk, {});
}

int32_t UsbBackend::readAt(const DevicePath &device, void *data, int64_t offset, int32_t count)
{
    const std::shared_ptr<Phone> p = phone();
    const std::string path = AfcPath(device);
    if (!p || !IsFile(p->client(), path))
        return -1;
    AfcFile file(p->client(), path, AFC_FOPEN_RDONLY);
    if (!file || !file.seek(offset))
        return -1;
    return int32_t(file.read(static_cast<char *>(data), count));
}

bool UsbBackend::makeDir(const DevicePath &folder)
{
    const std::shared_ptr<Phone> p = phone();
    const std::string path = AfcPath(folder);
    // The phone makes missing parents and accepts an existing folder; the entry does neither.
    return p && IsFolder(p->client(), ParentPath(folder)) && IsAbsent(p->client(), path)
        && afc_make_directory(p->client(), path.c_str()) == AFC_E_SUCCESS;
}

bool UsbBackend::deleteFile(const DevicePath &file)
{
    const std::shared_ptr<Phone> p = phone();
    const std::string path = AfcPath(file);
    return p && IsFile(p->client(), path) && afc_remove_path(p->client(), path.c_str()) == AFC_E_SUCCESS;
}

bool UsbBackend::removeDir(const DevicePath &folder)
{
    const std::shared_ptr<Phone> p = phone();
    const std::string path = AfcPath(folder);
    // Only an empty folder goes: the service's own refusal of a folder that is not
    // empty is not relied on. An entry made by someone else between this look and
    // the removal is a narrow race that remains.
    return p && IsFolder(p->client(), path) && RemoveStaleTempsOnPhone(p->client(), path) == 0
        && afc_remove_path(p->client(), path.c_str()) == AFC_E_SUCCESS;
}

bool UsbBackend::rename(const DevicePath &from, const DevicePath &to)
{
    const std::shared_ptr<Phone> p = phone();
    const std::string oldPath = AfcPath(from);
    const std::string newPath = AfcPath(to);
    EntryInfo info;
    if (!p || StatAfc(p->client(), oldPath, info) != AFC_E_SUCCESS || info.kind == EntryKind::Other)
        return false;
    // AFC's rename replaces an existing target. One made by someone else between
    // this check and the rename is still replaced: a narrow race that the phone's
    // file service leaves no way to close.
    if (!IsAbsent(p->client(), newPath) || !IsFolder(p->client(), ParentPath(to)))
        return false;
    return afc_rename_path(p->client(), oldPath.c_str(), newPath.c_str()) == AFC_E_SUCCESS;
}

} // namespace

std::shared_ptr<Backend> StartUsbBackend(KxConnectCallback connect)
{
    auto backend = std::make_shared<UsbBackend>(connect);
    return backend->start() ? backend : nullptr;
}

} // namespace kx
