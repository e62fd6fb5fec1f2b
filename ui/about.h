// TAboutfrm: the about box with the product's name and version, its icon, its
// web address and its support address.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

class TAboutfrm : public QDialog {
    Q_OBJECT
public:
    explicit TAboutfrm(QWidget *parent = nullptr);

    QPushButton *BitBtn1 = nullptr; // Close
    QLabel *Image1 = nullptr;
    QLabel *StaticText1 = nullptr;
    QLabel *LinkLabel1 = nullptr;
    QLabel *Label1 = nullptr;

    void BitBtn1Click();

    // The texts of the web address line and of what follows "Email: ".
    static QString WebAddress();
    static QString SupportAddress();
};

extern TAboutfrm *Aboutfrm;
