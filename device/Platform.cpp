#include "device/Platform.h"

#include <QCoreApplication>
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
    TMessageRequest request;
    request.type = TMsgDlgType::mtCustom;
    request.title = QCoreApplication::applicationName();
    request.text = text;
    request.buttons = mbOK;
    request.defaultResult = mrOk;
    MessageDlg(request);
}

void ProcessMessages()
{
    if (QCoreApplication::instance())
        QCoreApplication::processEvents();
    // A copy: the hook may replace itself while it runs.
    if (const std::function<void()> hook = pumpHook())
        hook();
}

std::function<void()> SetPumpHook(std::function<void()> hook)
{
    return std::exchange(pumpHook(), std::move(hook));
}
