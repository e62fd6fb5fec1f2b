// The main window follows the engine: command states, the status bar, the
// progress bar, the path box, and a phone's arrival and removal.
#include "ui/mainpas.h"

#include "device/DevHelpers.h"
#include "engine/UDevEng.h"
#include "ui/FileListCtrl.h"
#include "ui/uTreeListFrm.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

namespace {

void setEnabledOf(QObject *command, bool enabled)
{
    if (auto *action = qobject_cast<QAction *>(command))
        action->setEnabled(enabled);
    else if (auto *widget = qobject_cast<QWidget *>(command))
        widget->setEnabled(enabled);
}

QString lastComponent(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('\\')) + 1);
}

} // namespace

void TMainfrm::OnJobBeginEnd(bool BeginEndFlage, int64_t AlSize)
{
    EnableCommands(!BeginEndFlage);
    if (FileListFrm)
        FileListFrm->BeginUpdate(BeginEndFlage);
    if (BeginEndFlage) {
        allfilesize = AlSize;
        allfilescount = AlSize;
        processfilecount = 0;
    }
}

void TMainfrm::EnableCommands(bool Enable)
{
    QObject *const deviceCommands[] = {CpyToDevBtn,   MmCopytodevice, ToPcBtn,      MmCopytoPC,
                                       NewDirBtn,     MmCreatefolder, DelBtn,       MmDelete,
                                       Searchbutton,  SearchBtn,      MenuCopytoPc, MenuDeleteselectedfile,
                                       MenuCreatefolder, GoParentBtn};
    for (QObject *command : deviceCommands)
        setEnabledOf(command, Enable);
    Stopbtn->setEnabled(!Enable);
    if (Enable) {
        const TDevByteMode info = FEngine ? FEngine->GetDevInfo() : TDevByteMode();
        StatusBar1->SetPanelText(0, QStringLiteral("Device : ") + info.ModeStr + QStringLiteral(" Media space: ") +
                                        FormatSizeGB(info.FreeBytes) + QStringLiteral(" of ") +
                                        FormatSizeGB(info.TotalBytes) +
                                        QStringLiteral(" GB free.         Completed"));
        ProgressBar1->setValue(0);
    }
    if (FileListFrm)
        FileListFrm->RefreshSelected();
}

void TMainfrm::OnFileSelect(bool Selected)
{
    const bool commandsOn = CpyToDevBtn->isEnabled();
    MenuCreatefolder->setEnabled(commandsOn);
    if (!commandsOn)
        return;
    QObject *const selectionCommands[] = {ToPcBtn, MmCopytoPC, DelBtn, MmDelete, MenuCopytoPc, MenuDeleteselectedfile};
    for (QObject *command : selectionCommands)
        setEnabledOf(command, Selected);
}

void TMainfrm::OnScanFile(const QString &FileName, int64_t Size)
{
    allfilesize += Size;
    StatusBar1->SetPanelText(0, QStringLiteral("Scanning :") + DeviceDisplayPath(FileName));
    if (Size != 0) {
        StatusBar1->SetPanelText(1, FormatSize(allfilesize));
    } else if (allfilescount > 0) {
        ++processfilecount;
        const double share = double(processfilecount) * 100.0 / double(allfilescount);
        ProgressBar1->setValue(int(qBound(0.0, share, 100.0)));
    }
}

void TMainfrm::OnProcess(const QString &fileName, int32_t Percentage, const QString &SizeInfo)
{
    const QString name = SlashToBackslash(fileName);
    ProgressBar1->setValue(qBound(0, Percentage, 100));
    StatusBar1->SetPanelText(0, QStringLiteral("Process:") + lastComponent(DeviceDisplayPath(name)));
    StatusBar1->SetPanelText(1, SizeInfo);
}

void TMainfrm::OnDirChanged(const QString &Path, bool IncludeDir)
{
    Q_UNUSED(IncludeDir);
    PathComb->setText(DeviceDisplayPath(Path));
    Label2->setText(QStringLiteral("Search on : ") + PathComb->text());
}

void TMainfrm::Connect(bool HasDev)
{
    if (TreeListFrm) {
        TreeListFrm->SetDevEng(FEngine.get());
        TreeListFrm->OnConnected(HasDev);
    }
    if (FileListFrm)
        FileListFrm->OnConnected(HasDev);
}

void TMainfrm::StatusBar1DrawPanel(TStatusBar *StatusBar, int Panel, const QRect &Rect)
{
    Q_UNUSED(Panel);
    if (ProgressPanel->parentWidget() != StatusBar) {
        ProgressPanel->setParent(StatusBar);
        ProgressPanel->show();
    }
    ProgressPanel->setGeometry(Rect.left(), Rect.top(), qMax(0, Rect.width() - 18), Rect.height());
}
