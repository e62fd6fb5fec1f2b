/*
 * Defines the global ProcessFrm and builds the dialog's fixed layout: two plain-text labels, a
 * progress bar from 0 to 100, and a Stop button.
 */
#include "ui/UProcess.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

TProcessFrm *ProcessFrm = nullptr;

TProcessFrm::TProcessFrm(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("ProcessFrm"));
    setWindowTitle(QStringLiteral("Process...."));
    setFixedSize(658, 167);

    Label1 = new QLabel(this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setTextFormat(Qt::PlainText);
    Label1->setGeometry(16, 16, 626, 20);
    Label2 = new QLabel(this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setTextFormat(Qt::PlainText);
    Label2->setGeometry(16, 44, 626, 20);
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setGeometry(16, 76, 626, 20);
    ProgressBar1->setRange(0, 100);
    BitBtn1 = new QPushButton(QStringLiteral("Stop"), this);
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    BitBtn1->setGeometry(284, 120, 90, 28);
    // Without auto-default, the button does not become the dialog's default when it takes the
    // focus.
    BitBtn1->setAutoDefault(false);
}
