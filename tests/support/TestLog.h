// Small readers shared by the tests: a file's content and filters over an event log.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

// The whole content of a file, or "<missing>" when it cannot be read.
inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

inline QStringList linesStartingWith(const QStringList &log, const QString &prefix)
{
    QStringList lines;
    for (const QString &line : log)
        if (line.startsWith(prefix))
            lines << line;
    return lines;
}

// The job frame of a log: begin/end events and folder changes, in order.
inline QStringList framesOf(const QStringList &log)
{
    QStringList frames;
    for (const QString &line : log)
        if (line.startsWith("job:") || line.startsWith("dirchange:"))
            frames << line;
    return frames;
}
