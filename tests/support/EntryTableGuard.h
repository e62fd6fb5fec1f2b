// Tests swap entries of the binding's table for fakes; this puts the real ones
// back on every exit of a test.
#pragma once

#include "device/DeviceLib.h"

class EntryTableGuard {
public:
    EntryTableGuard() : saved(DeviceEntries) {}
    ~EntryTableGuard() { DeviceEntries = saved; }
    EntryTableGuard(const EntryTableGuard &) = delete;
    EntryTableGuard &operator=(const EntryTableGuard &) = delete;

    // The table as it was when the guard was made.
    const TDeviceEntries saved;
};
