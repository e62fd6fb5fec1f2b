// The window's pictures: an icon theme with file type pictures where the platform
// names none, type icons from it, one size for the toolbar's pictures, and one
// picture per action in the main window and the PC picker.
#include "ui/FileAssociationDetails.h"
#include "ui/Opendlg.h"
#include "ui/Pictures.h"
#include "ui/mainpas.h"

#include <QApplication>
#include <QIcon>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <memory>

namespace {

// The smallest rectangle that holds every pixel that is not fully transparent.
QRect OpaqueBounds(const QImage &image)
{
    QRect bounds;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0)
                bounds |= QRect(x, y, 1, 1);
    return bounds;
}

QImage Solid(int side)
{
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(Qt::darkGreen);
    return image;
}

QImage Picture(const QIcon &icon, const QSize &size)
{
    return icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

class TestPictures : public QObject {
    Q_OBJECT

    QString m_platformTheme;
    QStringList m_platformPaths;

    // The platform's choice, as a program finds it at start.
    void restorePlatformTheme()
    {
        QIcon::setThemeSearchPaths(m_platformPaths);
        QIcon::setThemeName(m_platformTheme);
    }

private slots:
    void initTestCase()
    {
        m_platformTheme = QIcon::themeName();
        m_platformPaths = QIcon::themeSearchPaths();
    }

    void init() { restorePlatformTheme(); }
    void cleanupTestCase() { restorePlatformTheme(); }

    void themeWithFileTypes_data()
    {
        QTest::addColumn<QString>("named");
        QTest::newRow("the platform's") << QStringLiteral("=");
        QTest::newRow("none") << QString();
        QTest::newRow("hicolor") << QStringLiteral("hicolor");
        QTest::newRow("not installed") << QStringLiteral("no-such-theme");
    }
    // Whatever the platform names, a theme with pictures of file types is in use
    // afterwards (the install script brings Adwaita).
    void themeWithFileTypes()
    {
        QFETCH(QString, named);
        if (named != QStringLiteral("="))
            QIcon::setThemeName(named);
        const QString used = UseInstalledIconTheme();
        QVERIFY(!used.isEmpty());
        QCOMPARE(QIcon::themeName(), used);
        for (const char *name : {"image-x-generic", "video-x-generic", "text-x-generic"})
            QVERIFY2(QIcon::hasThemeIcon(QString::fromLatin1(name)), name);
    }

    // Images, videos, documents and text each have a picture of their own, not
    // the one of an unknown type.
    void typeIconsDiffer()
    {
        UseInstalledIconTheme();
        const QStringList keys{".PNG", ".MP4", ".ODP", ".TXT"};
        const QImage generic = DesktopFileTypeInfo(QString(), 128).LargeIcon.toImage();
        QList<QImage> seen;
        for (const QString &key : keys) {
            const QImage image = DesktopFileTypeInfo(key, 128).LargeIcon.toImage();
            QVERIFY2(image != generic, qPrintable(key));
            QVERIFY2(!seen.contains(image), qPrintable(key));
            seen << image;
        }
    }

    void pictureOnCanvas_data()
    {
        QTest::addColumn<int>("source");
        for (int side : {16, 24, 32, 48, 64, 256})
            QTest::addRow("%d pixels", side) << side;
    }
    // Whatever size the theme holds, the picture fills the same square, centred.
    void pictureOnCanvas()
    {
        QFETCH(int, source);
        const QIcon icon(QPixmap::fromImage(Solid(source)));
        const QIcon drawn = PictureOnCanvas(icon, 48, QSize(90, 67));
        const QImage image = Picture(drawn, QSize(90, 67));
        QCOMPARE(image.size(), QSize(90, 67));
        const QRect bounds = OpaqueBounds(image);
        QCOMPARE(bounds.size(), QSize(48, 48));
        QVERIFY(qAbs(bounds.center().x() - 45) <= 1);
        QVERIFY(qAbs(bounds.center().y() - 33) <= 1);
    }

    void toolbarPicturesHaveOneSize_data()
    {
        QTest::addColumn<bool>("theme");
        QTest::newRow("installed theme") << true;
        QTest::newRow("style's pictures") << false;
    }
    // The seven toolbar pictures are drawn at one size: none is much smaller than
    // the square they are given, with a theme or with the style's own pictures.
    void toolbarPicturesHaveOneSize()
    {
        QFETCH(bool, theme);
        if (theme)
            QVERIFY(!UseInstalledIconTheme().isEmpty());
        else
            QIcon::setThemeName(QStringLiteral("no-such-theme"));
        TMainfrm window;
        QList<QToolButton *> buttons{window.CpyToDevBtn, window.ToPcBtn,     window.NewDirBtn,  window.DelBtn,
                                     window.SearchBtn,   window.Stopbtn,     window.ToolButton5};
        for (QToolButton *button : buttons) {
            const QRect bounds = OpaqueBounds(Picture(button->icon(), button->iconSize()));
            const int side = qMax(bounds.width(), bounds.height());
            QVERIFY2(side >= 36 && side <= 48,
                     qPrintable(QStringLiteral("%1: %2 pixels").arg(button->objectName()).arg(side)));
        }
    }

    // The view and parent-folder buttons of the main window and of the PC picker
    // show the same picture for the same action.
    void onePicturePerAction()
    {
        UseInstalledIconTheme();
        TMainfrm window;
        TiOpenDlg picker;
        const QList<std::pair<QPushButton *, QPushButton *>> same{
            {window.GoParentBtn, picker.BitBtn1}, {window.BitBtn4, picker.BitBtn2}, {window.BitBtn1, picker.BitBtn3}};
        for (const auto &[main, dialog] : same)
            QVERIFY2(Picture(main->icon(), QSize(16, 16)) == Picture(dialog->icon(), QSize(16, 16)),
                     qPrintable(main->objectName() + " / " + dialog->objectName()));
        QVERIFY(Picture(window.BitBtn4->icon(), QSize(16, 16)) != Picture(window.BitBtn1->icon(), QSize(16, 16)));
    }
};

QTEST_MAIN(TestPictures)
#include "tst_pictures.moc"
