// TProcessFrm: a progress dialog that the program creates at start and never
// shows; the main window's status bar carries the progress instead.
#pragma once

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;

class TProcessFrm : public QDialog {
    Q_OBJECT
public:
    explicit TProcessFrm(QWidget *parent = nullptr);

    QProgressBar *ProgressBar1 = nullptr;
    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    QPushButton *BitBtn1 = nullptr;
};

extern TProcessFrm *ProcessFrm;
