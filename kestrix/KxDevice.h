// The simulated phone as one Init call configured it.
#pragma once

#include "device/KestrixApi.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace kx {

struct Settings {
    std::string rootDir;         // the phone's file system
    bool jailbroken = false;
    std::string model = "iPhone";
    int64_t capacity = -1;       // bytes; -1: the PC file system's figures
    int64_t rate = 0;            // bytes per second; 0: no throttle
};

// Reads KESTRIX_DEVICE_DIR, KESTRIX_JAILBROKEN, KESTRIX_MODEL, KESTRIX_CAPACITY, KESTRIX_RATE.
Settings ReadSettings();

// Bytes held by the phone's files when a capacity is set. Writers reserve space
// before they write, so two transfers cannot both take the last free bytes.
class Capacity {
public:
    explicit Capacity(int64_t limit) : limit_(limit) {}
    bool limited() const { return limit_ >= 0; }
    int64_t limit() const { return limit_; }
    int64_t used() const { return used_.load(std::memory_order_relaxed); }
    int64_t freeBytes() const;

    void setUsed(int64_t bytes) { used_.store(bytes, std::memory_order_relaxed); }
    bool reserve(int64_t bytes);
    void release(int64_t bytes);

private:
    const int64_t limit_;
    std::atomic<int64_t> used_{0};
};

// Space taken for one write; given back unless the write is kept.
class SpaceReservation {
public:
    explicit SpaceReservation(Capacity &capacity) : capacity_(capacity) {}
    SpaceReservation(const SpaceReservation &) = delete;
    SpaceReservation &operator=(const SpaceReservation &) = delete;
    ~SpaceReservation() { capacity_.release(reserved_); }

    // Makes sure at least `total` bytes are reserved for this write.
    bool cover(int64_t total);
    // The write stays: its `written` bytes remain used, the rest goes back.
    void keep(int64_t written);

private:
    Capacity &capacity_;
    int64_t reserved_ = 0;
};

struct Device {
    Device(Settings s, KxConnectCallback c) : settings(std::move(s)), connect(c), capacity(settings.capacity) {}

    const Settings settings;
    const KxConnectCallback connect;
    Capacity capacity;
};

} // namespace kx
