// Brontal's entry: creates the main window and the dialogs and runs the event
// loop until the main window closes. The program reads no command line.
#include "ui/MessageBoxes.h"
#include "ui/Opendlg.h"
#include "ui/Pictures.h"
#include "ui/UProcess.h"
#include "ui/Unewdir.h"
#include "ui/about.h"
#include "ui/mainpas.h"

#include <QApplication>
#include <memory>

namespace {

int ProgramMain(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Brontal"));
    UseInstalledIconTheme();
    QApplication::setWindowIcon(TMainfrm::ToolbarImage(0));
    InstallDesktopPrompts();

    // The main window first: its engine and the device library are up before any dialog exists.
    auto mainfrm = std::make_unique<TMainfrm>();
    auto openDlg = std::make_unique<TiOpenDlg>(mainfrm.get());
    iOpenDlg = openDlg.get();
    auto about = std::make_unique<TAboutfrm>(mainfrm.get());
    Aboutfrm = about.get();
    auto process = std::make_unique<TProcessFrm>(mainfrm.get());
    ProcessFrm = process.get();
    auto newFolder = std::make_unique<TNewFolderDlg>(mainfrm.get());
    NewFolderDlg = newFolder.get();

    mainfrm->show();
    const int result = QApplication::exec();

    // A job that ran when the window closed has ended by now: the loop returns only
    // once its handlers have unwound. The dialogs go before the window that owns them.
    NewFolderDlg = nullptr;
    newFolder.reset();
    ProcessFrm = nullptr;
    process.reset();
    Aboutfrm = nullptr;
    about.reset();
    iOpenDlg = nullptr;
    openDlg.reset();
    mainfrm.reset();
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    return ProgramMain(argc, argv);
}
