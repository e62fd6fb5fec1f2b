// Shared steps of the engine benchmarks.
#pragma once

#include "engine/TaskManager.h"
#include "engine/UDevEng.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QDeadlineTimer>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

// Waits for the simulated phone to arrive and runs the engine's first visit.
inline bool WaitForPhone(TDevEng &eng)
{
    QDeadlineTimer deadline(5000);
    while (!eng.DevConnected && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    if (!eng.DevConnected) {
        std::fprintf(stderr, "the simulated phone did not arrive\n");
        return false;
    }
    while (!eng.Tasks->TaskList().empty())
        eng.Tasks->ExecuteTasks();
    return true;
}

// A search-file handler that counts the entries a listing or search delivers into
// counter, leaving out its begin and end marks.
inline TGetFileEvent CountDeliveredEntries(qint64 &counter)
{
    return [&counter](const QString &parent, TSearchData) {
        if (!parent.isEmpty() && parent != QLatin1String("-"))
            ++counter;
    };
}

// Makes count empty files prefix<i>.jpg in folder.
inline void MakeEmptyFiles(const QString &folder, int count, const QString &prefix)
{
    QDir().mkpath(folder);
    const QByteArray base = QFile::encodeName(folder) + '/';
    for (int i = 0; i < count; ++i) {
        const QByteArray name = base + prefix.toUtf8() + QByteArray::number(i) + ".jpg";
        const int fd = ::open(name.constData(), O_CREAT | O_WRONLY, 0644);
        if (fd >= 0)
            ::close(fd);
    }
}

// The browsing fixture below storage: "big" with folderEntries files, and "tree" with
// folders of 1000 files making about treeEntries entries. Answers the tree's entry count.
inline int MakeBrowseFixture(const QString &storage, int folderEntries, int treeEntries)
{
    constexpr int filesPerTreeFolder = 1000;
    MakeEmptyFiles(storage + "/big", folderEntries, "IMG_");
    const int treeFolders = std::max(1, treeEntries / (filesPerTreeFolder + 1));
    for (int d = 0; d < treeFolders; ++d)
        MakeEmptyFiles(storage + QStringLiteral("/tree/d%1").arg(d), filesPerTreeFolder, QStringLiteral("f%1_").arg(d));
    return treeFolders * (filesPerTreeFolder + 1);
}
