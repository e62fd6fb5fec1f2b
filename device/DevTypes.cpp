/*
 * Path helpers and record builders for the device tree: device paths use backslashes, and
 * NewNodeInfo gives each node its own copy of a find record, which NodeFullPath and FindDataSize
 * later read.
 */
#include "device/DevTypes.h"

#include <cstring>

QString RootDir;
QString iTunesDir;
QString MediaDir;

QString SlashToBackslash(const QString &s)
{
    QString r = s;
    return r.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

QString BackslashToSlash(const QString &s)
{
    QString r = s;
    return r.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

QString ExcludeBackslash(const QString &s)
{
    return s.endsWith(QLatin1Char('\\')) ? s.left(s.size() - 1) : s;
}

QString IncludeBackslash(const QString &s)
{
    return s.endsWith(QLatin1Char('\\')) ? s : s + QLatin1Char('\\');
}

PNodeInfo NewNodeInfo(const TSearchData &data, const QString &parentPath)
{
    auto node = std::make_unique<TNodeInfo>();
    node->ParentPath = parentPath;
    node->FIND_DATA = new WIN32_FIND_DATA;
    // An entry without a device record, such as a PC entry, gets a zeroed record, so its name
    // reads empty and its size zero.
    if (data.iData)
        std::memcpy(node->FIND_DATA, data.iData, sizeof(WIN32_FIND_DATA));
    else
        std::memset(node->FIND_DATA, 0, sizeof(WIN32_FIND_DATA));
    return node.release();
}

QString FindDataName(const WIN32_FIND_DATA *data)
{
    const char *name = data->cFileName;
    // strnlen stops at the field's end when no zero byte is there.
    const size_t len = strnlen(name, sizeof data->cFileName);
    return QString::fromUtf8(name, qsizetype(len));
}

QString NodeFullPath(const TNodeInfo *node)
{
    return IncludeBackslash(node->ParentPath) + FindDataName(node->FIND_DATA);
}

int64_t FindDataSize(const WIN32_FIND_DATA *data)
{
    // High word 1 and low word 5 give 4294967301.
    return int64_t(uint64_t(data->nFileSizeHigh) << 32 | uint64_t(data->nFileSizeLow));
}
