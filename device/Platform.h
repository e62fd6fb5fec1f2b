// The few services of the desktop that the non-GUI layers need: message boxes
// and pumping the event loop. Both are replaceable so that ui/ can install real
// dialogs and tests can script the answers and act at a pump.
#pragma once

#include <QString>
#include <functional>

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

// Buttons, as flags.
enum TMsgDlgBtn : int { mbYes = 1, mbNo = 2, mbOK = 4, mbCancel = 8, mbAll = 16 };

// Dialog results.
constexpr int mrNone = 0;
constexpr int mrOk = 1;
constexpr int mrCancel = 2;
constexpr int mrYes = 6;
constexpr int mrNo = 7;
constexpr int mrAll = 8;

struct TMessageRequest {
    TMsgDlgType type = TMsgDlgType::mtInformation;
    QString title;
    QString text;     // always shown as plain text
    int buttons = mbOK;
    int defaultResult = mrOk;
};

using TMessageBoxFunc = std::function<int(const TMessageRequest &)>;

// Installs the function that shows message boxes; returns the previous one.
// Without one, messages go to stderr and the safest answer is returned
// (Cancel if offered, else No, else OK).
TMessageBoxFunc SetMessageBoxFunc(TMessageBoxFunc func);

int MessageDlg(const TMessageRequest &request);
// A plain message box with an OK button, titled with the application's name.
void ShowMessage(const QString &text);

// An error that escaped an event handler, a timer tick or a callback, shown the way
// the desktop shows unhandled errors. Never throws.
void ShowUnhandledError(const QString &text) noexcept;

// Handles pending events of the GUI thread. Long jobs call it between items.
void ProcessMessages();
// Runs after every ProcessMessages() call; returns the previous hook.
std::function<void()> SetPumpHook(std::function<void()> hook);
