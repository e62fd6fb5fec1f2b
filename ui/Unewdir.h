// TNewFolderDlg: asks for the name of a folder to create in the current device folder.
#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;
class QPushButton;

class TNewFolderDlg : public QDialog {
    Q_OBJECT
public:
    explicit TNewFolderDlg(QWidget *parent = nullptr);

    QLineEdit *Edit1 = nullptr;     // the name; the caller puts the proposed one in
    QPushButton *BitBtn1 = nullptr; // Ok
    // The name taken by Ok, as typed; empty when the dialog was closed any other way.
    QString NewDir;

    void FormShow();
    void BitBtn1Click();

protected:
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
};

extern TNewFolderDlg *NewFolderDlg;
