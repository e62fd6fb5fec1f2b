// The desktop's side of the prompts of device/: message boxes, the folder
// picker and the home page, installed once at start-up.
#pragma once

#include "device/Platform.h"

// Shows one message box modally; the answer as a dialog result (6 Yes, 7 No,
// 2 Cancel, 8 All, 1 OK).
int ShowDesktopMessageBox(const TMessageRequest &request);

// Installs the message box, the folder picker and the home page for the whole program.
void InstallDesktopPrompts();
