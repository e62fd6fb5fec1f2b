#include "ui/UDockF.h"

#include <QEvent>
#include <QFont>

TDockFrm::TDockFrm(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("DockFrm"));
    resize(393, 236);
    QFont f(QStringLiteral("Tahoma"));
    f.setPixelSize(11);
    setFont(f);
}

void TDockFrm::DockToPanel(QWidget *APanel)
{
    if (FPanel)
        FPanel->removeEventFilter(this);
    FPanel = APanel;
    setParent(APanel);
    if (!APanel)
        return;
    APanel->installEventFilter(this);
    FollowPanel();
}

// Qt has no anchors: following the panel's resize events keeps the form's
// left, top, right and bottom edges where docking put them.
bool TDockFrm::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == FPanel && event->type() == QEvent::Resize)
        FollowPanel();
    return QWidget::eventFilter(watched, event);
}

void TDockFrm::FollowPanel()
{
    setGeometry(1, 1, FPanel->width() - 1, FPanel->height() - 1);
}
