/*
 * Builds the phone's settings from environment variables and counts the bytes its files take when
 * a capacity is set. ReadSettings falls back to a folder under the user's data directory. Capacity
 * is an atomic counter that writers reserve from and release to. SpaceReservation ties one write's
 * share to its own lifetime: its destructor gives back whatever keep did not claim.
 */
#include "kestrix/KxDevice.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <string_view>
#include <unistd.h>

namespace kx {

namespace {

std::string Env(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string HomeDir()
{
    // HOME wins; the password entry is asked only when HOME is unset or empty, and "/" is the last
    // resort.
    std::string home = Env("HOME");
    if (!home.empty())
        return home;
    if (const passwd *pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

std::string DefaultRootDir()
{
    std::string data = Env("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME counts as unset: with HOME "/home/u" the root becomes
    // "/home/u/.local/share/kestrix/phone".
    if (data.empty() || data.front() != '/')
        data = HomeDir() + "/.local/share";
    return data + "/kestrix/phone";
}

// A whole non-negative decimal number, or -1.
int64_t ParseCount(const std::string &text)
{
    int64_t value = -1;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first non-digit, so "12x" leaves ptr short of end and gives -1, as
    // do "" and "-5".
    if (text.empty() || ec != std::errc() || ptr != end || value < 0)
        return -1;
    return value;
}

} // namespace

Settings ReadSettings()
{
    Settings s;
    s.rootDir = Env("KESTRIX_DEVICE_DIR");
    if (s.rootDir.empty())
        s.rootDir = DefaultRootDir();
    s.jailbroken = Env("KESTRIX_JAILBROKEN") == "1";
    if (const std::string model = Env("KESTRIX_MODEL"); !model.empty())
        s.model = model;
    s.capacity = ParseCount(Env("KESTRIX_CAPACITY"));
    // A missing or bad rate parses to -1 and is clamped to 0, no throttle.
    s.rate = std::max<int64_t>(ParseCount(Env("KESTRIX_RATE")), 0);
    return s;
}

int64_t Capacity::freeBytes() const
{
    return std::max<int64_t>(limit_ - used(), 0);
}

bool Capacity::reserve(int64_t bytes)
{
    if (!limited() || bytes <= 0)
        return true;
    int64_t used = used_.load(std::memory_order_relaxed);
    // A failed compare_exchange_weak reloads `used`, so each try checks the latest total: with
    // limit 100 and 90 used, reserving 10 succeeds and 11 fails without changing anything.
    do {
        if (bytes > limit_ - used)
            return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

void Capacity::release(int64_t bytes)
{
    if (limited() && bytes != 0)
        used_.fetch_sub(bytes, std::memory_order_relaxed);
}

bool SpaceReservation::cover(int64_t total)
{
    // Only the growth beyond what is held is asked for: holding 40, cover(100) reserves 60 more,
    // and cover(30) does nothing.
    if (total <= reserved_)
        return true;
    if (!capacity_.reserve(total - reserved_))
        return false;
    reserved_ = total;
    return true;
}

void SpaceReservation::keep(int64_t written)
{
    // Whatever was reserved but not written goes back, and zeroing reserved_ keeps the destructor
    // from releasing it a second time.
    capacity_.release(reserved_ - written);
    reserved_ = 0;
}

} // namespace kx
