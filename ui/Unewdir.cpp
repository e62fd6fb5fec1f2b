#include "ui/Unewdir.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

TNewFolderDlg *NewFolderDlg = nullptr;

TNewFolderDlg::TNewFolderDlg(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("NewFolderDlg"));
    setWindowTitle(QStringLiteral("New folder"));
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    setFont(font);
    setFixedSize(361, 48);

    Edit1 = new QLineEdit(this);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setGeometry(33, 8, 193, 21);
    BitBtn1 = new QPushButton(QStringLiteral("Ok"), this);
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    BitBtn1->setGeometry(248, 8, 75, 25);
    BitBtn1->setAutoDefault(false);
    setTabOrder(Edit1, BitBtn1);
    connect(BitBtn1, &QPushButton::clicked, this, &TNewFolderDlg::BitBtn1Click);
}

void TNewFolderDlg::FormShow()
{
    NewDir.clear();
}

void TNewFolderDlg::BitBtn1Click()
{
    NewDir = Edit1->text();
    accept();
}

// At every showing the name box has the focus with the proposed name selected, so
// that typing replaces it: the focus would otherwise stay where the last showing
// left it, on Ok after a click.
void TNewFolderDlg::showEvent(QShowEvent *event)
{
    FormShow();
    QDialog::showEvent(event);
    Edit1->setFocus(Qt::OtherFocusReason);
    Edit1->selectAll();
}

void TNewFolderDlg::keyPressEvent(QKeyEvent *event)
{
    // The dialog has neither a default nor a cancel button: Enter and Escape leave it open.
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        return;
    QDialog::keyPressEvent(event);
}
