// TiOpenDlg: the modal picker of the PC files and folders that Copy to device
// uploads into the current device folder.
#pragma once

#include "ui/ShellControls.h"

#include <QDialog>
#include <QStringList>

class QFrame;
class QPushButton;
class TDevEng;

class TiOpenDlg : public QDialog {
    Q_OBJECT
public:
    explicit TiOpenDlg(QWidget *parent = nullptr);

    QFrame *Panel1 = nullptr;
    QFrame *Panel2 = nullptr;
    QFrame *Panel3 = nullptr;
    QFrame *Panel4 = nullptr;
    QPushButton *Button1 = nullptr; // Ok
    TPTShellList *PTShellList1 = nullptr;
    TPTShellCombo *PTShellCombo1 = nullptr;
    QPushButton *Button2 = nullptr; // Cancel
    QPushButton *BitBtn1 = nullptr; // up one folder
    QPushButton *BitBtn2 = nullptr; // icon view
    QPushButton *BitBtn3 = nullptr; // report view

    // The full paths of the items selected when Ok was pressed that exist on the PC,
    // in list order. Empty until Ok; Cancel empties it again.
    QStringList FileList;

    void FormCreate();
    void BitBtn1Click();
    void BitBtn2Click();
    void BitBtn3Click();
    void Button1Click();
    void Button2Click();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void BuildForm();
};

extern TiOpenDlg *iOpenDlg;

// Copy to device: lets the user pick PC files and folders and has the engine
// upload them into the current device folder.
void UpLoad(TDevEng &engine);
