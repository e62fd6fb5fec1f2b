// TMainfrm: the main window. It lays out the toolbar, the menus, the path bar,
// the folder tree and the search panel on the left, the file list on the right
// and the status bar with its progress bar; it creates the device engine, binds
// the engine's events to itself and to both views, and hands every command to
// the engine.
//
//   mainpas.cpp          layout, creation, closing
//   MainCommands.cpp     command handlers and dropped files
//   MainStatus.cpp       status bar, progress, command states, arrival and removal
#pragma once

#include "device/DevTypes.h"

#include <QMainWindow>
#include <QRect>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QAction;
class QIcon;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QMimeData;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTimer;
class QToolBar;
class QToolButton;
class TDevEng;

// The status bar: two panels of fixed width with plain texts, and a last panel
// that reaches to the right end and is drawn by its owner (the progress bar).
class TStatusBar : public QWidget {
    Q_OBJECT
public:
    explicit TStatusBar(QWidget *parent = nullptr);

    static constexpr int Panel0Width = 480;
    static constexpr int Panel1Width = 138;

    // The text last given to the panel, whether or not it shows yet.
    QString PanelText(int panel) const;
    // Shows the text at once.
    void SetPanelText(int panel, const QString &text);
    // For texts that follow each other fast (a name per listed entry): the panel shows
    // lead + rest, the latest of them, at most every ShowIntervalMs; a text given after
    // a quiet spell shows at once. The two pieces are joined only when shown.
    void SetPanelTextSoon(int panel, const QString &lead, const QString &rest);
    QRect PanelRect(int panel) const;

    static constexpr int ShowIntervalMs = 40;

    // Runs whenever the owner-drawn panel takes a new place or size.
    std::function<void(TStatusBar *StatusBar, int Panel, const QRect &Rect)> OnDrawPanel;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void DrawOwnerPanel();
    void ShowTexts();
    QLabel *FPanels[2] = {};
    struct TPanelText {
        QString lead, rest;
    };
    TPanelText FTexts[2];
    QTimer *FShowTimer = nullptr; // runs while texts come faster than they are shown
    bool FTextsWaiting = false;
};

class TMainfrm : public QMainWindow {
    Q_OBJECT
public:
    // libraryPath: the device library the engine loads (the program's own by default).
    explicit TMainfrm(QWidget *parent = nullptr, const QString &libraryPath = QString());
    ~TMainfrm() override;

    // Toolbar.
    QToolBar *ToolBar1 = nullptr;
    QToolButton *CpyToDevBtn = nullptr, *ToPcBtn = nullptr, *NewDirBtn = nullptr, *DelBtn = nullptr,
                *SearchBtn = nullptr, *Stopbtn = nullptr, *ToolButton5 = nullptr;
    // Path bar.
    QWidget *Panel3 = nullptr, *Panel4 = nullptr;
    QLineEdit *PathComb = nullptr;
    QPushButton *GoParentBtn = nullptr, *BitBtn1 = nullptr, *BitBtn2 = nullptr, *BitBtn3 = nullptr, *BitBtn4 = nullptr;
    // Left panel: the tree and the search panel.
    QSplitter *Splitter1 = nullptr;
    QWidget *Panel1 = nullptr, *SearchPnl = nullptr;
    QLabel *Label2 = nullptr, *Image2 = nullptr;
    QLineEdit *Edit1 = nullptr;
    QLabel *SearchNote = nullptr; // says when the results are gone and the search must run again
    QPushButton *Searchbutton = nullptr, *BitBtn5 = nullptr;
    // Right panel: the list.
    QWidget *Panel2 = nullptr, *Panel5 = nullptr;
    // Status bar and progress.
    TStatusBar *StatusBar1 = nullptr;
    QWidget *ProgressPanel = nullptr;
    QProgressBar *ProgressBar1 = nullptr;
    // Menus.
    QMenu *File1 = nullptr, *MmHelp = nullptr, *LPopup = nullptr;
    QAction *MmCopytodevice = nullptr, *MmCopytoPC = nullptr, *MmCreatefolder = nullptr, *MmDelete = nullptr,
            *N1 = nullptr, *MmExit = nullptr, *MmHomepage = nullptr, *MmOnlinehelp = nullptr, *N2 = nullptr,
            *MmAbout = nullptr;
    QAction *MenuCopytoPc = nullptr, *MenuDeleteselectedfile = nullptr, *MenuCreatefolder = nullptr;

    PStopFlag Stop = nullptr; // read by nothing but OnDeleting
    int64_t allfilesize = 0;
    int64_t allfilescount = 0;
    int64_t processfilecount = 0;

    // The images of the toolbar, indexes 0 to 6.
    static QIcon ToolbarImage(int index);

    // Creation, closing, destruction.
    void FormCreate();
    void FormClose();
    void FormDestroy();
    void MmExitClick();
    void MmAboutClick();
    void LPopupPopup();

    // Commands.
    void CpyToDevBtnClick();
    void ToPcBtnClick();
    void NewDirBtnClick();
    void DelBtnClick();
    void SearchBtnClick();
    void SearchbuttonClick();
    void Edit1Change();
    void BitBtn5Click();
    void SearchResultsDropped();
    void StopbtnClick();
    void GoParentBtnClick();
    void BitBtn1Click();
    void BitBtn4Click();
    void HomePageBtn();
    // Files and folders dropped from the desktop; the number of uploads queued.
    int WMDropFiles(const QMimeData *data, const QPoint &pos);
    bool OnDeleting(const QString &filename);

    // Status, progress and command states.
    void OnJobBeginEnd(bool BeginEndFlage, int64_t AlSize);
    void EnableCommands(bool Enable);
    void OnFileSelect(bool Selected);
    void OnScanFile(const QString &FileName, int64_t Size);
    void OnProcess(const QString &fileName, int32_t Percentage, const QString &SizeInfo);
    void OnDirChanged(const QString &Path, bool IncludeDir);
    void Connect(bool HasDev);
    void StatusBar1DrawPanel(TStatusBar *StatusBar, int Panel, const QRect &Rect);
    // What panel 0 says of the phone: its model and space, or that there is none.
    QString PhoneText() const;
    // What panel 0 says when a job has ended: the phone's text, then how the job ended.
    QString JobEndText(const QString &phoneText) const;

    // Whether a close waits for the jobs that run or wait (the window closes once they have ended).
    bool ClosesWhenJobsEnd() const { return FCloseWhenJobsEnd; }

    // The question that the delete command asks about the given entries.
    static QString DeleteQuestionText(const QStringList &entries);

protected:
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void BuildToolBar();
    void BuildPathBar();
    void BuildPanels();
    void BuildStatusBar();
    void BuildMenus();
    void BindEvents();
    void UnbindEngine();
    bool IsDesktopDrop(const QDropEvent *event) const;
    void SetDeviceCommandsEnabled(bool enabled);
    void ShowNoPhone();
    bool PhoneConnected() const;
    bool JobsPending() const;
    bool KeepOpenUntilJobsEnd();

    QString FLibraryPath;
    QString FPhoneText; // PhoneText as the end of the last job found it
    std::unique_ptr<TDevEng> FEngine;
    std::unique_ptr<TStopFlag> FStopRecord;
    bool FClosed = false;
    bool FJobRuns = false;
    bool FCloseWhenJobsEnd = false;
    QTimer *FCloseTimer = nullptr;
};

extern TMainfrm *Mainfrm;
