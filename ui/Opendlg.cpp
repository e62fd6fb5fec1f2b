/*
 * A modal picker of files and folders on the PC for uploads. A places combo drives a shell list;
 * three buttons go up one folder and switch between the icon and report styles; Ok and Cancel end
 * the dialog. Ok gathers the list's selected items in its current folder into FileList as full
 * paths, leaving out any that no longer exist, and Cancel empties FileList. Callers run exec() and
 * then read FileList together with the list's folder path; an empty FileList means there is
 * nothing to do. UpLoad wraps this sequence for a given engine.
 */
#include "ui/Opendlg.h"

#include "engine/UDevEng.h"
#include "ui/Pictures.h"

#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>
#include <sys/stat.h>

// Starts null; the callers in this file and in the main window's commands build their own picker
// instead.
TiOpenDlg *iOpenDlg = nullptr;

namespace {

constexpr int ButtonIconSize = 16;

QFrame *NewPanel(const QString &name, QWidget *parent)
{
    auto *panel = new QFrame(parent);
    panel->setObjectName(name);
    panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    return panel;
}

QPushButton *NewImageButton(const QString &name, TPicture picture, QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(name);
    // With auto-default off, no button becomes the default when it takes focus, so Return presses
    // none of them.
    button->setAutoDefault(false);
    button->setIcon(ActionPicture(picture));
    button->setIconSize(QSize(ButtonIconSize, ButtonIconSize));
    return button;
}

QPushButton *NewTextButton(const QString &name, const QString &caption, QWidget *parent)
{
    auto *button = new QPushButton(caption, parent);
    button->setObjectName(name);
    button->setAutoDefault(false);
    return button;
}

// A link counts: what to do with it is the upload's decision, not the picker's.
bool ExistsOnPc(const QString &path)
{
    struct stat st;
    // lstat examines the link itself, so a symbolic link whose target is gone still counts as
    // present.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

QString ItemPath(const QString &folder, const QString &caption)
{
    // This avoids a doubled slash at the root: "/" with "etc" gives "/etc", and "/home" with "a"
    // gives "/home/a".
    return folder.endsWith(QLatin1Char('/')) ? folder + caption : folder + QLatin1Char('/') + caption;
}

} // namespace

TiOpenDlg::TiOpenDlg(QWidget *parent) : QDialog(parent)
{
    BuildForm();
    FormCreate();
}

void TiOpenDlg::BuildForm()
{
    setObjectName(QStringLiteral("iOpenDlg"));
    setWindowTitle(QStringLiteral("iOpenDlg"));
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    resize(451, 257);

    Panel1 = NewPanel(QStringLiteral("Panel1"), this);
    Panel1->setFixedHeight(41);
    PTShellCombo1 = new TPTShellCombo(Panel1);
    PTShellCombo1->setObjectName(QStringLiteral("PTShellCombo1"));
    PTShellCombo1->setGeometry(16, 8, 209, 22);
    BitBtn1 = NewImageButton(QStringLiteral("BitBtn1"), TPicture::ParentFolder, Panel1);
    BitBtn1->setGeometry(233, 6, 24, 24);
    BitBtn2 = NewImageButton(QStringLiteral("BitBtn2"), TPicture::IconView, Panel1);
    BitBtn2->setGeometry(264, 6, 24, 24);
    BitBtn3 = NewImageButton(QStringLiteral("BitBtn3"), TPicture::ReportView, Panel1);
    BitBtn3->setGeometry(297, 6, 24, 24);

    Panel2 = NewPanel(QStringLiteral("Panel2"), this);
    PTShellList1 = new TPTShellList(Panel2);
    PTShellList1->setObjectName(QStringLiteral("PTShellList1"));
    auto *listLayout = new QVBoxLayout(Panel2);
    listLayout->setContentsMargins(1, 1, 1, 1);
    listLayout->addWidget(PTShellList1);

    Panel3 = NewPanel(QStringLiteral("Panel3"), this);
    Panel3->setFixedHeight(41);
    Panel4 = new QFrame(Panel3);
    Panel4->setObjectName(QStringLiteral("Panel4"));
    Panel4->setFixedWidth(290);
    auto *bottomLayout = new QHBoxLayout(Panel3);
    bottomLayout->setContentsMargins(1, 1, 1, 1);
    // The stretch pushes the fixed-width Panel4 to the right edge, so Ok and Cancel stay in the
    // bottom-right corner as the dialog is resized.
    bottomLayout->addStretch();
    bottomLayout->addWidget(Panel4);
    Button1 = NewTextButton(QStringLiteral("Button1"), QStringLiteral("Ok"), Panel4);
    Button1->setGeometry(200, 5, 75, 25);
    Button2 = NewTextButton(QStringLiteral("Button2"), QStringLiteral("Cancel"), Panel4);
    Button2->setGeometry(112, 5, 75, 25);
    setTabOrder(Button1, Button2);

    auto *formLayout = new QVBoxLayout(this);
    formLayout->setContentsMargins(0, 0, 0, 0);
    formLayout->setSpacing(0);
    formLayout->addWidget(Panel1);
    formLayout->addWidget(Panel2, 1);
    formLayout->addWidget(Panel3);

    // Binds the places combo to the list it drives.
    PTShellCombo1->SetShellList(PTShellList1);
    connect(BitBtn1, &QPushButton::clicked, this, &TiOpenDlg::BitBtn1Click);
    connect(BitBtn2, &QPushButton::clicked, this, &TiOpenDlg::BitBtn2Click);
    connect(BitBtn3, &QPushButton::clicked, this, &TiOpenDlg::BitBtn3Click);
    connect(Button1, &QPushButton::clicked, this, &TiOpenDlg::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TiOpenDlg::Button2Click);
}

void TiOpenDlg::FormCreate()
{
    // FileList is emptied, so a new picker reports nothing until Ok fills it.
    FileList.clear();
    // The picker opens at the file system root; the places box offers the home folder first.
    PTShellCombo1->SetSelectedFolderPath(QStringLiteral("/"));
}

void TiOpenDlg::BitBtn1Click()
{
    PTShellList1->GoUp(1);
}

void TiOpenDlg::BitBtn2Click()
{
    PTShellList1->SetViewStyle(vsIcon);
}

void TiOpenDlg::BitBtn3Click()
{
    PTShellList1->SetViewStyle(vsReport);
}

void TiOpenDlg::Button1Click()
{
    // The list is rebuilt from scratch, so it holds only the items of this pick, in the order
    // Items() yields them.
    FileList.clear();
    const QString folder = PTShellList1->Folder().PathName;
    for (const TShellItem &item : PTShellList1->Items()) {
        if (!item.Selected)
            continue;
        const QString path = ItemPath(folder, item.Caption);
        // An item that vanished since the list showed it is left out.
        if (ExistsOnPc(path))
            FileList << path;
    }
    // accept() is reached whether or not any path survived; callers test FileList, not the
    // dialog's result.
    accept();
}

void TiOpenDlg::Button2Click()
{
    FileList.clear();
    reject();
}

void TiOpenDlg::keyPressEvent(QKeyEvent *event)
{
    // Neither key is bound to Ok or Cancel: only the buttons and the close box end the dialog.
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        return;
    QDialog::keyPressEvent(event);
}

void UpLoad(TDevEng &engine)
{
    // Each call builds a fresh picker, so nothing selected in an earlier pick carries over.
    const auto picker = std::make_unique<TiOpenDlg>();
    picker->exec();
    if (picker->FileList.isEmpty())
        return;
    // The list's folder is passed as the base of every picked path.
    engine.UpLoad(picker->PTShellList1->Folder().PathName, picker->FileList);
}
