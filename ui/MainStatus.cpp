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

const QString NoPhoneText = QStringLiteral("No phone connected.");
const QString OutcomeGap = QStringLiteral("         ");

} // namespace

void TMainfrm::OnJobBeginEnd(bool BeginEndFlage, int64_t AlSize)
{
    // A job reports its begin once more when it has measured its work.
    const bool jobStarts = BeginEndFlage && !FJobRuns;
    FJobRuns = BeginEndFlage;
    EnableCommands(!BeginEndFlage);
    if (FileListFrm)
        FileListFrm->BeginUpdate(BeginEndFlage);
    if (BeginEndFlage) {
        allfilesize = AlSize;
        allfilescount = AlSize;
        processfilecount = 0;
        // A job that begins without a size yet shows its own sizes, not the last job's.
        if (AlSize == 0)
            StatusBar1->SetPanelText(1, QString());
        // Nor, while it measures or waits at its first question, how the last job ended.
        if (jobStarts)
            StatusBar1->SetPanelText(0, PhoneConnected() ? FPhoneText : NoPhoneText);
    }
}

bool TMainfrm::PhoneConnected() const
{
    return FEngine && FEngine->DevConnected;
}

void TMainfrm::SetDeviceCommandsEnabled(bool enabled)
{
    QObject *const deviceCommands[] = {CpyToDevBtn,   MmCopytodevice, ToPcBtn,      MmCopytoPC,
                                       NewDirBtn,     MmCreatefolder, DelBtn,       MmDelete,
                                       Searchbutton,  SearchBtn,      MenuCopytoPc, MenuDeleteselectedfile,
                                       MenuCreatefolder, GoParentBtn};
    for (QObject *command : deviceCommands)
        setEnabledOf(command, enabled);
}

// The device commands stay off without a phone: there is nothing they could act on.
void TMainfrm::EnableCommands(bool Enable)
{
    SetDeviceCommandsEnabled(Enable && PhoneConnected());
    Stopbtn->setEnabled(!Enable);
    if (Enable) {
        FPhoneText = PhoneText();
        StatusBar1->SetPanelText(0, JobEndText(FPhoneText));
        ProgressBar1->setValue(0);
    }
    if (FileListFrm)
        FileListFrm->RefreshSelected();
}

QString TMainfrm::PhoneText() const
{
    if (!PhoneConnected())
        return NoPhoneText;
    const TDevByteMode info = FEngine->GetDevInfo();
    return QStringLiteral("Device : ") + info.ModeStr + QStringLiteral(" Media space: ") + FormatSizeGB(info.FreeBytes) +
           QStringLiteral(" of ") + FormatSizeGB(info.TotalBytes) + QStringLiteral(" GB free.");
}

QString TMainfrm::JobEndText(const QString &phoneText) const
{
    const TJobEnd end = FEngine ? FEngine->JobEnd() : TJobEnd::Completed;
    const size_t failed = FEngine ? FEngine->FailedFiles : 0;
    QString outcome = end == TJobEnd::Stopped     ? QStringLiteral("Stopped")
                      : end == TJobEnd::Cancelled ? QStringLiteral("Cancelled")
                      : failed                    ? QStringLiteral("Failed")
                                                  : QStringLiteral("Completed");
    if (failed > 0)
        outcome += failed == 1 ? QStringLiteral(": 1 file not copied") : QStringLiteral(": %1 files not copied").arg(failed);
    // Without a phone only an outcome short of complete is worth saying: a job cut
    // short by the phone's removal did not complete, whatever it reports.
    if (!PhoneConnected() && failed == 0 && end == TJobEnd::Completed)
        return phoneText;
    return phoneText + OutcomeGap + outcome;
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
    StatusBar1->SetPanelTextSoon(0, QStringLiteral("Scanning :"), DeviceDisplayPath(FileName));
    if (Size != 0) {
        StatusBar1->SetPanelTextSoon(1, FormatSize(allfilesize), QString());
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
    // One folder, one text: with its trailing backslash however the folder was reached.
    PathComb->setText(DeviceDisplayPath(IncludeBackslash(Path)));
    Label2->setText(QStringLiteral("Search on : ") + PathComb->text());
}

void TMainfrm::Connect(bool HasDev)
{
    // Another phone, or none: the space shown was the last one's.
    FPhoneText.clear();
    if (TreeListFrm) {
        TreeListFrm->SetDevEng(FEngine.get());
        TreeListFrm->OnConnected(HasDev);
    }
    if (FileListFrm)
        FileListFrm->OnConnected(HasDev);
    if (!HasDev)
        ShowNoPhone();
    else if (!FJobRuns)
        SetDeviceCommandsEnabled(true);
    if (FileListFrm)
        FileListFrm->RefreshSelected();
}

// Nothing of a phone that has gone stays on show, and nothing can be asked of it.
void TMainfrm::ShowNoPhone()
{
    SetDeviceCommandsEnabled(false);
    PathComb->clear();
    Label2->clear();
    StatusBar1->SetPanelText(0, NoPhoneText);
    StatusBar1->SetPanelText(1, QString());
    ProgressBar1->setValue(0);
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
