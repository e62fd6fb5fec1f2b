#include "ui/about.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTextDocument>

TAboutfrm *Aboutfrm = nullptr;

namespace {

QLabel *NewTextLabel(const QString &name, const QString &text, const QRect &place, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setGeometry(place);
    // An address longer than its place keeps its beginning and its end in sight;
    // the whole of it is in the tool tip.
    const QString shown = label->fontMetrics().elidedText(text, Qt::ElideMiddle, place.width());
    label->setText(shown);
    if (shown != text)
        label->setToolTip(Qt::convertFromPlainText(text, Qt::WhiteSpaceNoWrap));
    return label;
}

} // namespace

TAboutfrm::TAboutfrm(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("Aboutfrm"));
    setWindowTitle(QStringLiteral("About"));
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    setFont(font);
    setFixedSize(252, 154);

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(16, 16, 41, 41);
    const QIcon icon = QIcon::fromTheme(QStringLiteral("phone"), style()->standardIcon(QStyle::SP_ComputerIcon));
    Image1->setPixmap(icon.pixmap(32, 32));
    Image1->setAlignment(Qt::AlignCenter);

    StaticText1 =
        NewTextLabel(QStringLiteral("StaticText1"), QStringLiteral("Brontal V3.2"), QRect(72, 16, 116, 17), this);
    QFont bold = StaticText1->font();
    bold.setBold(true);
    StaticText1->setFont(bold);
    LinkLabel1 = NewTextLabel(QStringLiteral("LinkLabel1"), WebAddress(), QRect(72, 39, 131, 17), this);
    Label1 = NewTextLabel(QStringLiteral("Label1"), QStringLiteral("Email: ") + SupportAddress(),
                          QRect(72, 62, 145, 13), this);

    BitBtn1 = new QPushButton(QStringLiteral("Close"), this);
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    BitBtn1->setGeometry(142, 104, 75, 25);
    setTabOrder(BitBtn1, StaticText1);
    BitBtn1->setFocus();
    connect(BitBtn1, &QPushButton::clicked, this, &TAboutfrm::BitBtn1Click);
}

void TAboutfrm::BitBtn1Click()
{
    accept();
}

// The project has no web site and no support mailbox of its own; the lines say so
// rather than show a local file as an address. Help is in the README, which the
// Help menu's Home page opens.
QString TAboutfrm::WebAddress()
{
    return QStringLiteral("Web site: none");
}

QString TAboutfrm::SupportAddress()
{
    return QStringLiteral("none");
}
