/*
 * Keeps one drag-source lookup in a function-local static, which DragSourceOf calls when set and
 * otherwise falls back to Qt's event->source().
 */
#include "ui/DragSource.h"

#include <QDropEvent>
#include <utility>

namespace {
TDragSourceFunc &dragSourceFunc()
{
    static TDragSourceFunc func;
    return func;
}
} // namespace

QObject *DragSourceOf(const QDropEvent *event)
{
    if (!event)
        return nullptr;
    const TDragSourceFunc &func = dragSourceFunc();
    return func ? func(event) : event->source();
}

TDragSourceFunc SetDragSourceFunc(TDragSourceFunc func)
{
    // Swaps in the new lookup and hands back the old.
    return std::exchange(dragSourceFunc(), std::move(func));
}
