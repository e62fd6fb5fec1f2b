// The widget that a drag inside the program started from, as drop handlers see it.
//
// Qt knows a drag's source only while a real drag runs (QDrag::exec); a drop event
// made by hand has none. The lookup is replaceable so that tests can send synthetic
// drop events and name the view that the drag came from.
#pragma once

#include <QObject>
#include <functional>

class QDropEvent;

using TDragSourceFunc = std::function<QObject *(const QDropEvent *event)>;

// The source of the drag that delivers `event`; nullptr for drags from outside the program.
QObject *DragSourceOf(const QDropEvent *event);

// Installs the lookup (an empty one restores Qt's own); returns the previous one.
TDragSourceFunc SetDragSourceFunc(TDragSourceFunc func);
