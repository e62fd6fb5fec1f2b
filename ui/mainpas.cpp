/*
 * Builds and runs the main window and its status bar. The constructor builds the menus, toolbar,
 * path bar, panels and status bar. FormCreate then docks the file list and folder tree views and
 * creates the engine, and BindEvents routes the engine's callbacks into the window's handlers.
 * FormDestroy undoes this: it clears the callbacks, deletes the views, then the engine. A close
 * runs FormClose once and keeps the window open, polling, while jobs are pending.
 */
#include "ui/mainpas.h"

#include "device/Prompts.h"
#include "engine/ExecuteU.h"
#include "engine/TaskManager.h"
#include "engine/UDevEng.h"
#include "ui/FileListCtrl.h"
#include "ui/Pictures.h"
#include "ui/about.h"
#include "ui/uTreeListFrm.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <iterator>
#include <utility>

TMainfrm *Mainfrm = nullptr;

namespace {

constexpr int ClientWidth = 920;
constexpr int ClientHeight = 584;

QFont tahoma(int pixelSize)
{
    QFont f(QStringLiteral("Tahoma"));
    f.setPixelSize(pixelSize);
    return f;
}

// The toolbar's pictures are drawn at one size, the largest that themes commonly
// hold for actions, on a canvas of the image size: a tool button puts its caption
// right under the picture it paints, so all captions stay on one line.
constexpr int ToolbarPictureSide = 48;
const QSize ToolbarImageSize(90, 67);

template <typename T>
T *named(T *object, const char *name)
{
    object->setObjectName(QString::fromLatin1(name));
    return object;
}

} // namespace

// ---- status bar -------------------------------------------------------------------

TStatusBar::TStatusBar(QWidget *parent) : QWidget(parent)
{
    setFixedHeight(18);
    // The panels lie side by side from x 0. The width right of both is the third area, which the
    // owner draws (PanelRect 2).
    const int widths[2] = {Panel0Width, Panel1Width};
    int left = 0;
    for (int i = 0; i < 2; ++i) {
        FPanels[i] = new QLabel(this);
        FPanels[i]->setObjectName(QStringLiteral("Panel%1").arg(i));
        FPanels[i]->setTextFormat(Qt::PlainText);
        FPanels[i]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        FPanels[i]->setGeometry(left, 0, widths[i], 18);
        left += widths[i];
    }
    FShowTimer = new QTimer(this);
    FShowTimer->setInterval(ShowIntervalMs);
    connect(FShowTimer, &QTimer::timeout, this, [this] {
        // exchange reads and clears the waiting flag in one step. Texts that arrived during the
        // interval are shown once; a quiet interval stops the timer, so the next text is shown at
        // once.
        if (std::exchange(FTextsWaiting, false))
            ShowTexts();
        else
            FShowTimer->stop();
    });
}

QString TStatusBar::PanelText(int panel) const
{
    // An out-of-range panel gives an empty text; otherwise lead and rest are joined.
    return panel >= 0 && panel < 2 ? FTexts[panel].lead + FTexts[panel].rest : QString();
}

void TStatusBar::SetPanelText(int panel, const QString &text)
{
    if (panel < 0 || panel >= 2)
        return;
    // Shows the text at once, without the timer. A later ShowTexts finds the label unchanged and
    // leaves it alone.
    FTexts[panel] = {text, QString()};
    FPanels[panel]->setText(text);
}

// A label that takes a new text lays itself out and paints again: a listing that
// gave it every one of 100,000 names spent more time there than reading the phone.
void TStatusBar::SetPanelTextSoon(int panel, const QString &lead, const QString &rest)
{
    if (panel < 0 || panel >= 2)
        return;
    FTexts[panel] = {lead, rest};
    // While the timer runs, texts are only stored and the next tick shows the latest ones. Labels
    // are then redrawn about once per interval, however many calls come in between.
    if (FShowTimer->isActive()) {
        FTextsWaiting = true;
        return;
    }
    ShowTexts();
    FShowTimer->start();
}

void TStatusBar::ShowTexts()
{
    for (int i = 0; i < 2; ++i) {
        const QString text = PanelText(i);
        // Comparing first spares the label its relayout and repaint when the text is unchanged.
        if (FPanels[i]->text() != text)
            FPanels[i]->setText(text);
    }
}

QRect TStatusBar::PanelRect(int panel) const
{
    switch (panel) {
    case 0:
        return QRect(0, 0, Panel0Width, height());
    case 1:
        return QRect(Panel0Width, 0, Panel1Width, height());
    // Any other panel gives the area right of both panels. qMax keeps its width at zero when the
    // bar is narrower than the two panels.
    default: {
        const int left = Panel0Width + Panel1Width;
        return QRect(left, 0, qMax(0, width() - left), height());
    }
    }
}

void TStatusBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Each resize hands the owner the new third area.
    DrawOwnerPanel();
}

void TStatusBar::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    DrawOwnerPanel();
}

void TStatusBar::DrawOwnerPanel()
{
    // Without a handler the third area is left as it is; BuildStatusBar sets one.
    if (OnDrawPanel)
        OnDrawPanel(this, 2, PanelRect(2));
}

// ---- main window ------------------------------------------------------------------

QIcon TMainfrm::ToolbarImage(int index)
{
    // Indexes 0 to 6 map to these pictures in this order, and the toolbar definitions and the
    // search panel's picture (6) rely on it. Any other index gives an empty icon.
    static const TPicture pictures[] = {TPicture::CopyToDevice, TPicture::CopyToPc, TPicture::NewFolder,
                                        TPicture::Delete,       TPicture::Stop,     TPicture::Website,
                                        TPicture::Search};
    if (index < 0 || index >= int(std::size(pictures)))
        return QIcon();
    return ActionPicture(pictures[index]);
}

// An empty library path means the engine's default path.
TMainfrm::TMainfrm(QWidget *parent, const QString &libraryPath)
    : QMainWindow(parent), FLibraryPath(libraryPath.isEmpty() ? TDevEng::DefaultLibraryPath() : libraryPath)
{
    setObjectName(QStringLiteral("Mainfrm"));
    setWindowTitle(QStringLiteral("Brontal"));
    setFont(tahoma(11));
    setWindowFlags(windowFlags() | Qt::WindowContextHelpButtonHint);

    auto *client = new QWidget(this);
    auto *column = new QVBoxLayout(client);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    setCentralWidget(client);

    BuildMenus();
    BuildToolBar();
    BuildPathBar();
    BuildPanels();
    BuildStatusBar();
    column->addWidget(ToolBar1);
    column->addWidget(Panel3);
    column->addWidget(Splitter1, 1);
    column->addWidget(StatusBar1);

    // The constants give the client area, so the menu bar's height is added on top.
    resize(ClientWidth, ClientHeight + menuBar()->sizeHint().height());
    // Centred on the primary screen's available area when there is a screen.
    if (const QScreen *screen = QApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    Mainfrm = this;
    FormCreate();
}

TMainfrm::~TMainfrm()
{
    FormDestroy();
}

void TMainfrm::BuildToolBar()
{
    ToolBar1 = named(new QToolBar(this), "ToolBar1");
    ToolBar1->setFixedHeight(91);
    ToolBar1->setMovable(false);
    ToolBar1->setFloatable(false);
    ToolBar1->setIconSize(ToolbarImageSize);
    ToolBar1->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    ToolBar1->setContextMenuPolicy(Qt::PreventContextMenu);

    struct ButtonDef {
        // A pointer to the member that receives the button, so that one loop creates and stores
        // every button.
        QToolButton *TMainfrm::*field;
        const char *name;
        const char *caption;
        int image;
        void (TMainfrm::*handler)();
    };
    // The buttons appear in this order. Their image indexes follow ToolbarImage, so Search uses 6
    // yet comes before Stop at 4.
    const ButtonDef buttons[] = {
        {&TMainfrm::CpyToDevBtn, "CpyToDevBtn", "Copy to device", 0, &TMainfrm::CpyToDevBtnClick},
        {&TMainfrm::ToPcBtn, "ToPcBtn", "Copy to PC", 1, &TMainfrm::ToPcBtnClick},
        {&TMainfrm::NewDirBtn, "NewDirBtn", "Create folder", 2, &TMainfrm::NewDirBtnClick},
        {&TMainfrm::DelBtn, "DelBtn", "Delete from device", 3, &TMainfrm::DelBtnClick},
        {&TMainfrm::SearchBtn, "SearchBtn", "Search device", 6, &TMainfrm::SearchBtnClick},
        {&TMainfrm::Stopbtn, "Stopbtn", "Stop", 4, &TMainfrm::StopbtnClick},
        {&TMainfrm::ToolButton5, "ToolButton5", "Website", 5, &TMainfrm::HomePageBtn},
    };
    for (const ButtonDef &def : buttons) {
        auto *button = named(new QToolButton(ToolBar1), def.name);
        button->setText(QString::fromLatin1(def.caption));
        button->setIcon(PictureOnCanvas(ToolbarImage(def.image), ToolbarPictureSide, ToolbarImageSize));
        button->setIconSize(ToolbarImageSize);
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        // 97 wide, or wider where the desktop's font needs more for the caption.
        button->setMinimumWidth(97);
        button->setFixedHeight(87);
        button->setAutoRaise(true);
        ToolBar1->addWidget(button);
        this->*def.field = button;
        // Each button captures its own handler by value and calls it on the window.
        connect(button, &QToolButton::clicked, this, [this, handler = def.handler] { (this->*handler)(); });
    }
    // Only Search stays pressed between clicks.
    SearchBtn->setCheckable(true);
}

void TMainfrm::BuildPathBar()
{
    Panel3 = named(new QWidget(this), "Panel3");
    Panel3->setFixedHeight(28);
    auto *row = new QHBoxLayout(Panel3);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    PathComb = named(new QLineEdit(Panel3), "PathComb");
    // The path bar shows a path that the program sets and takes no typing.
    PathComb->setReadOnly(true);
    PathComb->setFont(tahoma(13));
    row->addWidget(PathComb, 1);

    Panel4 = named(new QWidget(Panel3), "Panel4");
    Panel4->setFixedWidth(271);
    row->addWidget(Panel4);

    // Places a 25-pixel square button at x in Panel4. TabFocus means a click on it does not take
    // the focus from the widget that has it.
    auto pictureButton = [this](const char *name, int x, const QIcon &icon, const QString &tip) {
        auto *button = named(new QPushButton(Panel4), name);
        button->setGeometry(x, 1, 25, 25);
        button->setIcon(icon);
        button->setToolTip(tip);
        button->setAutoDefault(false);
        button->setFocusPolicy(Qt::TabFocus);
        return button;
    };
    BitBtn2 = pictureButton("BitBtn2", 6, QIcon(), QString());
    GoParentBtn = pictureButton("GoParentBtn", 34, ActionPicture(TPicture::ParentFolder),
                                QStringLiteral("Parent folder"));
    BitBtn1 = pictureButton("BitBtn1", 63, ActionPicture(TPicture::ReportView),
                            QStringLiteral("Details"));
    BitBtn4 = pictureButton("BitBtn4", 92, ActionPicture(TPicture::IconView),
                            QStringLiteral("Icons"));
    BitBtn3 = pictureButton("BitBtn3", 121, QIcon(), QString());
    // BitBtn2 and BitBtn3 exist but stay hidden, with no picture and no handler.
    BitBtn2->setVisible(false);
    BitBtn3->setVisible(false);
    connect(GoParentBtn, &QPushButton::clicked, this, [this] { GoParentBtnClick(); });
    connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
    connect(BitBtn4, &QPushButton::clicked, this, [this] { BitBtn4Click(); });
}

void TMainfrm::BuildPanels()
{
    Splitter1 = named(new QSplitter(Qt::Horizontal, this), "Splitter1");
    Splitter1->setChildrenCollapsible(false);
    Splitter1->setHandleWidth(3);

    Panel1 = named(new QWidget(Splitter1), "Panel1");
    Panel1->setMinimumWidth(30);
    auto *left = new QVBoxLayout(Panel1);
    left->setContentsMargins(0, 0, 0, 0);
    SearchPnl = named(new QWidget(Panel1), "SearchPnl");
    left->addWidget(SearchPnl);
    // The search panel starts hidden.
    SearchPnl->setVisible(false);

    Label2 = named(new QLabel(SearchPnl), "Label2");
    Label2->setTextFormat(Qt::PlainText);
    Label2->setWordWrap(true);
    Label2->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label2->setGeometry(13, 56, 180, 42);
    Image2 = named(new QLabel(SearchPnl), "Image2");
    Image2->setGeometry(8, 104, 25, 25);
    Image2->setPixmap(ToolbarImage(6).pixmap(25, 25));
    Edit1 = named(new QLineEdit(SearchPnl), "Edit1");
    Edit1->setGeometry(39, 105, 154, 24);
    Edit1->setFont(tahoma(13));
    SearchNote = named(new QLabel(SearchPnl), "SearchNote");
    SearchNote->setTextFormat(Qt::PlainText);
    SearchNote->setWordWrap(true);
    SearchNote->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    SearchNote->setGeometry(13, 168, 180, 70);
    Searchbutton = named(new QPushButton(QStringLiteral("Search"), SearchPnl), "Searchbutton");
    Searchbutton->setGeometry(79, 135, 50, 25);
    BitBtn5 = named(new QPushButton(QStringLiteral("Close"), SearchPnl), "BitBtn5");
    BitBtn5->setGeometry(143, 135, 50, 25);
    connect(Searchbutton, &QPushButton::clicked, this, [this] { SearchbuttonClick(); });
    connect(BitBtn5, &QPushButton::clicked, this, [this] { BitBtn5Click(); });
    connect(Edit1, &QLineEdit::textChanged, this, [this] { Edit1Change(); });

    Panel2 = named(new QWidget(Splitter1), "Panel2");
    auto *right = new QVBoxLayout(Panel2);
    right->setContentsMargins(0, 0, 0, 0);
    Panel5 = named(new QWidget(Panel2), "Panel5");
    right->addWidget(Panel5);

    Splitter1->addWidget(Panel1);
    Splitter1->addWidget(Panel2);
    // Only the right panel grows with the window; the left one starts at 209 pixels and keeps its
    // width.
    Splitter1->setStretchFactor(0, 0);
    Splitter1->setStretchFactor(1, 1);
    Splitter1->setSizes({209, ClientWidth - 209});
}

void TMainfrm::BuildStatusBar()
{
    StatusBar1 = named(new TStatusBar(this), "StatusBar1");
    // Lies on the form with no height until the status bar first places it.
    ProgressPanel = named(new QWidget(this), "ProgressPanel");
    ProgressPanel->setGeometry(0, 0, 185, 0);
    auto *fill = new QVBoxLayout(ProgressPanel);
    fill->setContentsMargins(0, 0, 0, 0);
    ProgressBar1 = named(new QProgressBar(ProgressPanel), "ProgressBar1");
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    fill->addWidget(ProgressBar1);
    // The window draws the status bar's third area through this callback.
    StatusBar1->OnDrawPanel = [this](TStatusBar *bar, int panel, const QRect &r) { StatusBar1DrawPanel(bar, panel, r); };
}

void TMainfrm::BuildMenus()
{
    auto action = [this](QMenu *menu, const char *name, const char *caption, void (TMainfrm::*handler)()) {
        QAction *a = named(menu->addAction(QString::fromLatin1(caption)), name);
        // A null handler leaves the action unconnected.
        if (handler)
            connect(a, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
        return a;
    };
    auto separator = [](QMenu *menu, const char *name) { return named(menu->addSeparator(), name); };

    File1 = named(menuBar()->addMenu(QStringLiteral("File")), "File1");
    MmCopytodevice = action(File1, "MmCopytodevice", "Copy to device", &TMainfrm::CpyToDevBtnClick);
    MmCopytoPC = action(File1, "MmCopytoPC", "Copy to PC", &TMainfrm::ToPcBtnClick);
    MmCreatefolder = action(File1, "MmCreatefolder", "Create new folder", &TMainfrm::NewDirBtnClick);
    MmDelete = action(File1, "MmDelete", "Delete from device", &TMainfrm::DelBtnClick);
    N1 = separator(File1, "N1");
    MmExit = action(File1, "MmExit", "Exit", &TMainfrm::MmExitClick);

    MmHelp = named(menuBar()->addMenu(QStringLiteral("Help")), "MmHelp");
    MmHomepage = action(MmHelp, "MmHomepage", "Home page", &TMainfrm::HomePageBtn);
    MmOnlinehelp = action(MmHelp, "MmOnlinehelp", "Online help", &TMainfrm::HomePageBtn);
    // Hidden, though it runs the same handler as Home page.
    MmOnlinehelp->setVisible(false);
    N2 = separator(MmHelp, "N2");
    MmAbout = action(MmHelp, "MmAbout", "About", &TMainfrm::MmAboutClick);

    LPopup = named(new QMenu(this), "LPopup");
    MenuCopytoPc = action(LPopup, "MenuCopytoPc", "Copy to Pc", &TMainfrm::ToPcBtnClick);
    MenuDeleteselectedfile = action(LPopup, "MenuDeleteselectedfile", "Delete selected file", &TMainfrm::DelBtnClick);
    MenuCreatefolder = action(LPopup, "MenuCreatefolder", "Create folder", &TMainfrm::NewDirBtnClick);
    // Before the popup appears, LPopupPopup passes the file list's selected state to OnFileSelect.
    connect(LPopup, &QMenu::aboutToShow, this, [this] { LPopupPopup(); });
}

void TMainfrm::FormCreate()
{
    // A window made after an earlier one closed waits for opened files again.
    SetAppClosing(false);

    // The views are made before the engine, because BindEvents hands the engine to both of them.
    FileListFrm = new TFileListFrm(this);
    FileListFrm->DockToPanel(Panel5);
    FileListFrm->OnSelect = [this](bool selected) { OnFileSelect(selected); };
    FileListFrm->SetPopuMenu(LPopup);
    FileListFrm->show();

    TreeListFrm = new TTreeListFrm(this);
    TreeListFrm->DockToPanel(Panel1);
    TreeListFrm->show();
    TreeListFrm->OnConnected(false);

    // Stop points into FStopRecord, which the window owns from here until it is destroyed.
    FStopRecord = std::make_unique<TStopFlag>();
    Stop = FStopRecord.get();

    // Files dropped from the desktop; drags of the views themselves carry their source and are left to them.
    setAcceptDrops(true);

    FEngine = std::make_unique<TDevEng>(FLibraryPath);
    BindEvents();
    // The library tells of a phone only from the event loop: until it does, the
    // window is as after a removal, with nothing to act on and no job to stop.
    ShowNoPhone();
    Stopbtn->setEnabled(false);
}

void TMainfrm::BindEvents()
{
    TDevEng *eng = FEngine.get();
    // Each callback reaches into this window; UnbindEngine clears them before the window goes.
    eng->OnConnected = [this](bool hasDev) { Connect(hasDev); };
    eng->OnJobBeginEnd = [this](bool begins, int64_t size) { OnJobBeginEnd(begins, size); };
    eng->OnScanFile = [this](const QString &name, int64_t size) { OnScanFile(name, size); };
    eng->OnProcess = [this](const QString &name, int32_t pct, const QString &info) { OnProcess(name, pct, info); };
    eng->OnDirChange1 = [this](const QString &path, bool includeDir) { OnDirChanged(path, includeDir); };
    eng->OnSearchResultsDropped = [this] { SearchResultsDropped(); };

    TreeListFrm->SetDevEng(eng);
    FileListFrm->SetDevEng(eng);
    // Checks the global, because FormDestroy sets TreeListFrm to null after deleting the tree
    // view.
    FileListFrm->OnTreeDirChange = [](const QString &dir, bool includeDir) {
        if (TreeListFrm)
            TreeListFrm->OnDirChange(dir, includeDir);
    };
}

// Whatever the engine still reports after the window is gone reaches nobody.
void TMainfrm::UnbindEngine()
{
    if (!FEngine)
        return;
    TDevEng &eng = *FEngine;
    eng.OnSearchFile = nullptr;
    eng.OnGetFileForTree = nullptr;
    eng.OnJobBeginEnd = nullptr;
    eng.OnProcess = nullptr;
    eng.OnScanFile = nullptr;
    eng.OnConnected = nullptr;
    eng.OnDirChange = nullptr;
    eng.OnDirChange1 = nullptr;
    eng.OnSearchResultsDropped = nullptr;
    // The callbacks are cleared first, so anything the engine reports while it stops reaches no
    // handler.
    eng.StopProcess();
}

void TMainfrm::closeEvent(QCloseEvent *event)
{
    // Once: a close that waits for the jobs comes back here when they have ended.
    if (!FClosed)
        FormClose();
    // The close is refused while jobs are pending. The timer calls close again later, and this
    // path then runs with FClosed already set.
    if (KeepOpenUntilJobsEnd()) {
        event->ignore();
        return;
    }
    // The uploads the close asked for have run: what did not reach the device stays.
    RemoveOpenedCopies();
    QMainWindow::closeEvent(event);
}

bool TMainfrm::JobsPending() const
{
    // Pending means the engine is busy or its task list, when it has one, is not empty. With no
    // engine, nothing is pending.
    return FEngine && (FEngine->Busy || (FEngine->Tasks && !FEngine->Tasks->TaskList().empty()));
}

// A job may still need an answer (an overwrite question) or be stopped: while jobs
// run or wait, the window stays with its questions and Stop, says that it will
// close, and closes once they have ended.
bool TMainfrm::KeepOpenUntilJobsEnd()
{
    if (!JobsPending())
        return false;
    // The flag, title and timer are set up once; a second close during the wait only refuses
    // again.
    if (!FCloseWhenJobsEnd) {
        FCloseWhenJobsEnd = true;
        setWindowTitle(QStringLiteral("Brontal - closes when the job has ended"));
        FCloseTimer = new QTimer(this);
        // Polls every 100 ms. The close it calls comes back to closeEvent, which finds no jobs
        // left and lets the window close.
        FCloseTimer->setInterval(100);
        connect(FCloseTimer, &QTimer::timeout, this, [this] {
            if (!JobsPending())
                close();
        });
        FCloseTimer->start();
    }
    return true;
}

void TMainfrm::FormClose()
{
    // Also ends every wait for an application that has an opened file.
    CloseOpenedCopies(FEngine.get());
    // Keeps a close that comes back after waiting from running FormClose a second time.
    FClosed = true;
}

void TMainfrm::FormDestroy()
{
    setAcceptDrops(false);
    UnbindEngine();
    // The views go before the engine they are bound to.
    delete TreeListFrm;
    TreeListFrm = nullptr;
    delete FileListFrm;
    FileListFrm = nullptr;
    // The engine goes only after both views that hold it are deleted.
    FEngine.reset();
    // Cleared only when it still points here, so the global of a newer window is left alone.
    if (Mainfrm == this)
        Mainfrm = nullptr;
}

void TMainfrm::MmExitClick()
{
    close();
}

void TMainfrm::MmAboutClick()
{
    // Aboutfrm is null until main creates the box and again once main destroys it; in those times
    // About does nothing.
    if (Aboutfrm)
        Aboutfrm->exec();
}

void TMainfrm::LPopupPopup()
{
    // Called on the popup's aboutToShow with the file list's selected state.
    OnFileSelect(FileListFrm->selected);
}
