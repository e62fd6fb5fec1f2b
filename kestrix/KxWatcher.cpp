/*
 * Polls a folder every 100 ms on a thread of its own and reports when it appears or goes away,
 * telling a folder renamed away from a new one of the same name by device and inode. start stops
 * any earlier thread, then gives the new thread a fresh Control that both share; stop sets that
 * Control's flag, wakes the thread, and joins it, or detaches it when called from the thread
 * itself. On arrival the arrival work runs before the report, and a folder replaced between two
 * polls is reported as gone, then arrived.
 */
#include "kestrix/KxWatcher.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>

namespace kx {

struct Watcher::Control {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;

    void requestStop()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
    }

    // Waits one period; false once a stop was asked for.
    bool waitPeriod(std::chrono::milliseconds period)
    {
        std::unique_lock lock(mutex);
        // With a predicate, wait_for returns the flag, so a stop asked before the wait ends it at
        // once instead of after a period.
        return !wake.wait_for(lock, period, [this] { return stopping; });
    }
};

namespace {

constexpr std::chrono::milliseconds PollPeriod(100);

// Device and inode tell a folder renamed away from a new one made under the same name.
struct Presence {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;

    bool sameFolder(const Presence &other) const
    {
        return present && other.present && device == other.device && inode == other.inode;
    }
};

Presence Probe(const std::string &folder)
{
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    return {true, st.st_dev, st.st_ino};
}

void Run(std::shared_ptr<Watcher::Control> control, std::string folder, Watcher::ArrivalWork onArrival,
         Watcher::Report report)
{
    Presence last;
    bool first = true;
    do {
        const Presence now = Probe(folder);
        const bool changed = !now.sameFolder(last);
        if (last.present && changed)
            report(false);
        if (now.present && changed) {
            // True only on the poll that runs straight after start, so a folder present from the
            // outset is told apart from a later arrival.
            onArrival(first);
            report(true);
        }
        last = now;
        first = false;
    } while (control->waitPeriod(PollPeriod));
}

} // namespace

void Watcher::start(std::string folder, ArrivalWork onArrival, Report report)
{
    stop();
    control_ = std::make_shared<Control>();
    thread_ = std::thread(Run, control_, std::move(folder), std::move(onArrival), std::move(report));
}

void Watcher::stop()
{
    if (!thread_.joinable())
        return;
    control_->requestStop();
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach(); // asked from its own report: it ends after this poll
    else
        thread_.join();
    control_.reset();
}

} // namespace kx
