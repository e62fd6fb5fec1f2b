// The thread that notices the phone's folder appearing and going away.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kx {

class Watcher {
public:
    // Runs on the watcher thread before an arrival is reported; `first` is true
    // for the first poll after start.
    using ArrivalWork = std::function<void(bool first)>;
    using Report = std::function<void(bool arrived)>;

    Watcher() = default;
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;
    ~Watcher() { stop(); }

    void start(std::string folder, ArrivalWork onArrival, Report report);
    void stop();

    struct Control;

private:
    std::thread thread_;
    std::shared_ptr<Control> control_; // each thread has its own stop request
};

} // namespace kx
