// Real phones over libimobiledevice: arrival and removal from its device events,
// files through the phone's file service (AFC).
#pragma once

#include "device/KestrixApi.h"
#include "kestrix/KxBackend.h"

#include <memory>

namespace kx {

// Subscribes to device events and connects to the first phone that arrives.
// Null when the subscription fails.
std::shared_ptr<Backend> StartUsbBackend(KxConnectCallback connect);

} // namespace kx
