// Find records as the phone library fills them, for tests of what stores them.
#pragma once

#include "device/KestrixApi.h"

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstring>

// A record whose three times differ from one another and follow `stamp`.
inline WIN32_FIND_DATA FindRecord(const QByteArray &name, uint64_t size, uint32_t attr = 0x20, uint32_t stamp = 1)
{
    WIN32_FIND_DATA data{};
    data.dwFileAttributes = attr;
    data.ftCreationTime = {stamp, stamp + 1};
    data.ftLastAccessTime = {stamp + 2, stamp + 3};
    data.ftLastWriteTime = {stamp + 4, stamp + 5};
    data.nFileSizeHigh = uint32_t(size >> 32);
    data.nFileSizeLow = uint32_t(size);
    std::memcpy(data.cFileName, name.constData(), size_t(std::min<qsizetype>(name.size(), sizeof data.cFileName)));
    return data;
}

inline bool SameFindRecord(const WIN32_FIND_DATA &a, const WIN32_FIND_DATA &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A name of exactly `length` bytes that holds the index, so that every entry differs.
inline QByteArray NumberedName(const char *lead, qulonglong index, int length)
{
    return (lead + QByteArray::number(index) + "_").leftJustified(length, 'x', true);
}
