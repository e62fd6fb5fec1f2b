// Prompts to the user, the existence test of copy targets, the folder picker,
// the home page and the removal of a PC folder tree.
//
// The prompts go through MessageDlg (device/Platform.h). The folder picker and
// the home page need the desktop, which this layer cannot use: each goes through
// a replaceable function that ui/ installs at start-up and tests script.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>

// "Delete file ?" CR text; True only for Yes.
bool ConfirmDelete(const QString &text);

// Whether to copy onto target. mode holds the last answer (7 No, 6 Yes, 8 All,
// 2 Cancel): under 8 every target is copied without asking; otherwise an
// existing target is asked about and the answer is stored in mode.
bool ConfirmOverwrite(const QString &target, int32_t &mode);

// A folder path (ending with its kind's separator) never exists. A device path
// asks the library; a PC path exists when something other than a folder is there
// (a symbolic link counts as itself, whatever it points to).
bool PathExists(const QString &path);

// Shows the program's home page; the installed function says when it cannot.
void OpenHomePage();
using THomePageFunc = std::function<void()>;
// Without one, OpenHomePage does nothing. Returns the previous function.
THomePageFunc SetHomePageFunc(THomePageFunc func);

// Asks for a PC folder. A directory that names no existing PC folder is emptied
// first; on cancel it keeps that value. True when a folder was chosen.
bool SelectFolder(const QString &caption, const QString &root, QString &directory);
// Shows the picker starting at directory (or root when directory is empty) and
// writes the choice into directory; False on cancel.
using TSelectFolderFunc = std::function<bool(const QString &caption, const QString &root, QString &directory)>;
// Without one, SelectFolder answers False. Returns the previous function.
TSelectFolderFunc SetSelectFolderFunc(TSelectFolderFunc func);

// Deletes a PC folder with everything in it, as far as the system allows: what
// cannot be deleted stays, with the folders above it. Symbolic links are removed,
// never followed; a path that is itself a link, "", "/" or one ending in "." or
// ".." is left alone. Always True.
bool DeleteFolderTree(const QString &path);
