// TDockFrm: the base form of the two views that the main window docks into
// panels of its own (the device folder tree and the device file list).
#pragma once

#include <QWidget>

class TDockFrm : public QWidget {
    Q_OBJECT
public:
    explicit TDockFrm(QWidget *parent = nullptr);

    // Re-parents the form into APanel at 1, 1 with one pixel less than the panel
    // in each direction, and keeps it so when the panel is resized.
    void DockToPanel(QWidget *APanel);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void FollowPanel();
    QWidget *FPanel = nullptr;
};
