// Shared steps of the engine benchmarks.
#pragma once

#include "engine/TaskManager.h"
#include "engine/UDevEng.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <cstdio>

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
