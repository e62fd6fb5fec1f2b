/*
 * Reads dropped local paths, groups them by the folder holding each, and makes the tag that names
 * a dragging view.
 */
#include "ui/DropIn.h"

#include <QDir>
#include <QMimeData>

#include <algorithm>
#include <unistd.h>

TDropFiles::TDropFiles(const QMimeData *data, const QPoint &dropPoint) : FDropPoint(dropPoint)
{
    if (!data || !data->hasUrls())
        return;
    for (const QUrl &url : data->urls()) {
        if (!url.isLocalFile())
            continue;
        // Cleaning removes "." and ".." parts and a trailing slash, so folders come without one;
        // relative paths are skipped.
        const QString path = QDir::cleanPath(url.toLocalFile());
        if (QDir::isAbsolutePath(path))
            FPaths << path;
    }
}

int32_t TDropFiles::FileNameAt(int32_t Index, QString &Name) const
{
    if (Index < 0 || Index >= Count()) {
        Name.clear();
        return 0;
    }
    Name = FPaths.at(Index);
    return int32_t(Name.size());
}

namespace {
// The folder that holds path, with its trailing "/"; the root holds itself.
QString HoldingFolder(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash + 1);
}
} // namespace

std::vector<TDropGroup> GroupDroppedFiles(const QStringList &paths)
{
    std::vector<TDropGroup> groups;
    for (const QString &path : paths) {
        // For "/a/b.txt" the base is "/a/"; a path without any slash gives an empty base and is
        // skipped.
        const QString base = HoldingFolder(path);
        // The root itself has no name to land under.
        if (base.isEmpty() || path == QLatin1String("/"))
            continue;
        // A linear search keeps groups in first-appearance order; repeated paths land once.
        auto group = std::find_if(groups.begin(), groups.end(), [&](const TDropGroup &g) { return g.BasePath == base; });
        if (group == groups.end())
            group = groups.insert(groups.end(), TDropGroup{base, {}});
        if (!group->Files.contains(path))
            group->Files << path;
    }
    return groups;
}

QByteArray ViewDragTag(const QObject *view)
{
    // Both numbers are decimal; the pid keeps equal addresses from other processes apart.
    return QByteArray::number(qint64(::getpid())) + ':' + QByteArray::number(quintptr(view));
}
