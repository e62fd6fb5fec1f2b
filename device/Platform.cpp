#include "device/Platform.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <utility>

namespace {
TMessageBoxFunc &messageBoxFunc()
{
    static TMessageBoxFunc func;
    return func;
}

std::function<void()> &pumpHook()
{
    static std::function<void()> hook;
    return hook;
}

int fallbackAnswer(const TMessageRequest &request)
{
    std::fprintf(stderr, "%s: %s\n", qPrintable(request.title), qPrintable(request.text));
    if (request.buttons & mbCancel)
        return mrCancel;
    if (request.buttons & mbNo)
        return mrNo;
    return mrOk;
}
} // namespace

TMessageBoxFunc SetMessageBoxFunc(TMessageBoxFunc func)
{
    return std::exchange(messageBoxFunc(), std::move(func));
}

int MessageDlg(const TMessageRequest &request)
{
    const TMessageBoxFunc &func = messageBoxFunc();
    return func ? func(request) : fallbackAnswer(request);
}

void ShowMessage(const QString &text)
{
    MessageDlg(
        TMessageRequest{TMsgDlgType::mtCustom, QCoreApplication::applicationName(), text, mbOK, mrOk});
}

void ShowUnhandledError(const QString &text) noexcept
{
    try {
        MessageDlg(TMessageRequest{TMsgDlgType::mtError, QStringLiteral("Error"), text, mbOK, mrOk});
    } catch (...) {
        std::fprintf(stderr, "Error: %s\n", qPrintable(text));
    }
}

void ProcessMessages()
{
    // Long loops call this after every entry. Handling events costs a poll of the
    // event sources each time, so it runs at most every two milliseconds: input,
    // Stop and timer ticks still take effect between two entries, a listing of
    // 100,000 entries does not pay 100,000 polls.
    static QElapsedTimer sinceLastPump;
    constexpr qint64 PumpIntervalNs = 2'000'000;
    if (QCoreApplication::instance() && (!sinceLastPump.isValid() || sinceLastPump.nsecsElapsed() >= PumpIntervalNs)) {
        QCoreApplication::processEvents();
        sinceLastPump.start();
    }
    // A copy: the hook may replace itself while it runs.
    if (const std::function<void()> hook = pumpHook())
        hook();
}

std::function<void()> SetPumpHook(std::function<void()> hook)
{
    return std::exchange(pumpHook(), std::move(hook));
}
