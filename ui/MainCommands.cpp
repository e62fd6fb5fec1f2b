// The main window's commands: each gathers what it needs from the user and the
// views and queues the work with the engine.
#include "ui/mainpas.h"

#include "device/DevHelpers.h"
#include "device/Platform.h"
#include "device/Prompts.h"
#include "engine/UDevEng.h"
#include "ui/DropIn.h"
#include "ui/FileListCtrl.h"
#include "ui/Opendlg.h"
#include "ui/Unewdir.h"
#include "ui/uTreeListFrm.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressBar>
#include <QSplitter>
#include <QToolButton>

#include <memory>

namespace {
// Passed as the overwrite mode with every upload and download queued here.
constexpr int32_t AskBeforeOverwrite = 7;
// At most this many names appear in the delete question.
constexpr int NamesInDeleteQuestion = 12;
// When the left pane is narrower than the minimum, the search panel gets the larger width and the
// right pane gets the rest.
constexpr int SearchPanelMinWidth = 209;
constexpr int SearchPanelWidth = 210;
} // namespace

// Lists the last path component of each entry, one per CR-terminated line. A trailing backslash is
// removed first, so a folder path gives its own name: "\Music\Album\" gives "Album". The loop
// stops after twelve names and adds a dots line whenever the list holds twelve or more entries. An
// empty list gives an empty text.
QString TMainfrm::DeleteQuestionText(const QStringList &entries)
{
    QString text;
    int shown = 0;
    for (const QString &entry : entries) {
        QString name = entry;
        if (name.endsWith(QLatin1Char('\\')))
            name.chop(1);
        text += name.mid(name.lastIndexOf(QLatin1Char('\\')) + 1) + QLatin1Char('\r');
        if (++shown == NamesInDeleteQuestion) {
            if (entries.size() >= NamesInDeleteQuestion)
                text += QStringLiteral(".....\r");
            break;
        }
    }
    return text;
}

void TMainfrm::CpyToDevBtnClick()
{
    // The upload scans what was picked when its turn comes; nothing runs before that.
    const auto picker = std::make_unique<TiOpenDlg>();
    picker->exec();
    // The picker's FileList is empty after Cancel or when no picked item still exists.
    if (picker->FileList.isEmpty())
        return;
    // The picker's current folder is the base of every picked path.
    FEngine->UpLoadFile(picker->PTShellList1->Folder().PathName, picker->FileList, AskBeforeOverwrite, true);
}

void TMainfrm::ToPcBtnClick()
{
    QString localDir;
    // The PC folder is chosen first; cancelling it means the device selection is never read.
    if (!SelectFolder(QStringLiteral("Select folder"), QString(), localDir))
        return;
    QStringList files;
    QString basePath;
    // GetSelectFiles fills both the names and their base path. The size it returns goes to the
    // engine along with them.
    const int64_t size = FileListFrm->GetSelectFiles(files, basePath);
    if (files.isEmpty())
        return;
    FEngine->DownloadTreeToPc(files, localDir, basePath, size, AskBeforeOverwrite, true);
}

void TMainfrm::NewDirBtnClick()
{
    NewFolderDlg->Edit1->setText(FileListFrm->CreateNewFolderName(QStringLiteral("New folder")));
    // Cleared before exec, so a name from an earlier dialog cannot be queued again.
    NewFolderDlg->NewDir.clear();
    NewFolderDlg->exec();
    const QString dir = NewFolderDlg->NewDir.trimmed();
    if (!IsValidFileName(dir)) {
        ShowMessage(QStringLiteral("Invalide char \\,/,:,*,?,<,>,|"));
        return;
    }
    // An empty name queues nothing.
    if (!dir.isEmpty())
        FEngine->NewDir(dir, true);
}

void TMainfrm::DelBtnClick()
{
    QStringList files;
    QString basePath;
    const int64_t size = FileListFrm->GetSelectFiles(files, basePath);
    if (files.isEmpty())
        return;
    // Nothing is deleted unless the user confirms the question listing the names.
    if (ConfirmDelete(DeleteQuestionText(files)))
        FEngine->DeleteDevFileTree(basePath, files, size, true);
}

void TMainfrm::SearchBtnClick()
{
    const bool down = SearchBtn->isChecked();
    // The search panel and the folder tree share the left pane; only one of them is visible at a
    // time.
    SearchPnl->setVisible(down);
    if (TreeListFrm)
        TreeListFrm->setVisible(!down);
    if (Panel1->width() < SearchPanelMinWidth) {
        QList<int> sizes = Splitter1->sizes();
        const int total = sizes.value(0) + sizes.value(1);
        // Splitter sizes that are missing read as 0, and qMax keeps the right pane from going
        // negative. For example, with a total of 800 the sizes become 210 and 590.
        Splitter1->setSizes({SearchPanelWidth, qMax(0, total - SearchPanelWidth)});
    }
    // Search results are not the folder's content: with the panel the list shows the folder again.
    if (!down && IsDevicePath(FEngine->CurPath))
        FEngine->GotoAdress(FEngine->CurPath, true);
}

void TMainfrm::SearchbuttonClick()
{
    const QString key = Edit1->text().trimmed();
    if (key.isEmpty())
        return;
    // Resets the count and clears the note left by SearchResultsDropped before a new search
    // starts.
    allfilescount = 0;
    SearchNote->clear();
    FEngine->Search(QString(), key, true);
}

// The stored results went with a change of the phone or of what it holds: a key
// typed now refines nothing, and the user must know why.
void TMainfrm::SearchResultsDropped()
{
    SearchNote->setText(
        QStringLiteral("The phone has changed since the last search: search again to see what it holds now."));
}

void TMainfrm::Edit1Change()
{
    const QString key = Edit1->text().trimmed();
    if (key.isEmpty())
        return;
    // Each change of a non-empty key refines the stored results; an empty key leaves them as they
    // are.
    allfilesize = 0;
    FEngine->RefreshSearchFile(key, true);
}

void TMainfrm::BitBtn5Click()
{
    FEngine->StopProcess();
    SearchBtn->setChecked(false);
    // setChecked does not emit clicked, so the handler is called here to hide the panel and show
    // the folder again.
    SearchBtnClick();
}

void TMainfrm::StopbtnClick()
{
    FEngine->StopProcess();
}

void TMainfrm::GoParentBtnClick()
{
    FEngine->GotoParentDir();
}

void TMainfrm::BitBtn1Click()
{
    FileListFrm->SetViewMode(vsReport);
}

void TMainfrm::BitBtn4Click()
{
    FileListFrm->SetViewMode(vsIcon);
}

void TMainfrm::HomePageBtn()
{
    OpenHomePage();
}

bool TMainfrm::OnDeleting(const QString &filename)
{
    ++processfilecount;
    StatusBar1->SetPanelText(0, QStringLiteral("deleted :") + DeviceDisplayPath(filename));
    StatusBar1->SetPanelText(1, QStringLiteral("%1 of %2 files").arg(processfilecount).arg(allfilescount));
    // The guard avoids dividing by zero when no count is known; the share is clamped to the range
    // 0 to 100.
    if (allfilescount > 0)
        ProgressBar1->setValue(int(qBound(0.0, double(processfilecount) * 100.0 / double(allfilescount), 100.0)));
    ProcessMessages();
    // The true result asks the deleting job to stop; it comes only when Stop exists and its stop
    // flag is 1.
    return Stop && Stop->stop == 1;
}

// ---- files dropped from the desktop ------------------------------------------------

int TMainfrm::WMDropFiles(const QMimeData *data, const QPoint &pos)
{
    const TDropFiles drop(data, pos);
    QStringList paths;
    for (int32_t i = 0; i < drop.Count(); ++i) {
        QString name;
        drop.FileNameAt(i, name);
        paths << name;
    }
    // Every group lands in the folder that was shown when the items were dropped.
    const QString dest = IsDevicePath(FEngine->CurPath) ? FEngine->CurPath : QString();
    const std::vector<TDropGroup> groups = GroupDroppedFiles(paths);
    for (const TDropGroup &group : groups)
        FEngine->UpLoadFile(group.BasePath, group.Files, AskBeforeOverwrite, true, dest);
    // The result is the number of uploads queued, one for each group of dropped paths.
    return int(groups.size());
}

// Drags inside the program carry their source; the desktop's do not.
bool TMainfrm::IsDesktopDrop(const QDropEvent *event) const
{
    return event->source() == nullptr && event->mimeData() && event->mimeData()->hasUrls();
}

void TMainfrm::dragEnterEvent(QDragEnterEvent *event)
{
    if (IsDesktopDrop(event))
        event->acceptProposedAction();
    else
        event->ignore();
}

void TMainfrm::dragMoveEvent(QDragMoveEvent *event)
{
    if (IsDesktopDrop(event))
        event->acceptProposedAction();
    else
        event->ignore();
}

void TMainfrm::dropEvent(QDropEvent *event)
{
    if (!IsDesktopDrop(event)) {
        event->ignore();
        return;
    }
    // The copy action tells the desktop that its files were copied, not moved.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    WMDropFiles(event->mimeData(), event->position().toPoint());
}
