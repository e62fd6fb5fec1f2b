// Owns one open file descriptor and closes it on every way out of a scope.
#pragma once

#include <unistd.h>
#include <utility>

class TFdGuard {
public:
    explicit TFdGuard(int fd) : fd(fd) {}
    TFdGuard(const TFdGuard &) = delete;
    TFdGuard &operator=(const TFdGuard &) = delete;
    ~TFdGuard()
    {
        if (fd >= 0)
            close(fd);
    }
    int get() const { return fd; }
    int release() { return std::exchange(fd, -1); }

private:
    int fd;
};
