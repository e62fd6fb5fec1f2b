// The simulated phone: a folder of the PC, watched for arrival and removal.
#pragma once

#include "device/KestrixApi.h"
#include "kestrix/KxBackend.h"

#include <memory>

namespace kx {

// Reads its settings from the environment (KxDevice.h) and starts watching the folder.
std::shared_ptr<Backend> StartSimBackend(KxConnectCallback connect);

} // namespace kx
