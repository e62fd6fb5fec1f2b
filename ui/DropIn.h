// Files and folders dropped on the main window from the desktop's file manager.
// TDropFiles is a small reader over the drop's data (a text/uri-list); the
// grouping turns the dropped paths into one upload per PC folder.
#pragma once

#include <QByteArray>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <cstdint>
#include <vector>

class QMimeData;
class QObject;

class TDropFiles {
public:
    // Keeps the local files and folders of the drop, in their order; other URLs are left out.
    TDropFiles(const QMimeData *data, const QPoint &dropPoint);

    int32_t Count() const { return int32_t(FPaths.size()); }
    // Where the items were dropped, in the window's client coordinates.
    QPoint DropPoint() const { return FDropPoint; }
    // The full path of dropped item Index (no trailing separator); the number of characters copied.
    int32_t FileNameAt(int32_t Index, QString &Name) const;

private:
    QStringList FPaths;
    QPoint FDropPoint;
};

// One upload: the PC folder the items are taken from (ending with "/") and the items.
struct TDropGroup {
    QString BasePath;
    QStringList Files;
};

// Groups dropped paths by the folder that holds each, in the order in which each
// folder first appears, so that every item keeps its own name below the target.
std::vector<TDropGroup> GroupDroppedFiles(const QStringList &paths);

// "pid:address" of one of this process's views, put in the data of the drags it
// starts: a drop tells which view a drag comes from by it also when the platform
// does not report the drag's source.
QByteArray ViewDragTag(const QObject *view);
