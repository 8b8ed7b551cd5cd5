/*
 * Runs the help window: six picture labels, each tied to a radio button. A button that becomes
 * checked calls ShowOnly, which loads that picture and hides the other five. Pixmaps are decoded
 * lazily by LoadPicture, on first showing for the pictures already visible, and otherwise when a
 * button picks them. Each picture's accessible name and description come from a text resource that
 * matches it. ShowStartPage and ShowTopic are the entry points from outside.
 */
#include "ui/Unit4.h"

#include "ui/pixel_fonts.h"
#include "ui_Unit4.h"

#include <QFile>
#include <QPixmap>
#include <QRadioButton>

TForm4::TForm4(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      ui(std::make_unique<Ui::TForm4>()) {
    // Must run before any ":/help/" path below is opened.
    Q_INIT_RESOURCE(help); // the pictures live in a static library
    ui->setupUi(this);
    korvex::ui::UsePixelFonts(this);
    // As first laid out: page 1's button checked, and page 3's picture lying over page 1's.
    for (QLabel *picture : {ui->Image1, ui->Image4, ui->Image5, ui->Image6})
        picture->hide();
    ui->Image3->raise();

    // Button and picture names do not follow the same order: for example, RadioButton5 shows
    // Image2, the page 1 picture, which is the button ButtonOf gives for Topic::Start.
    const std::pair<QRadioButton *, QLabel *> pages[] = {
        {ui->RadioButton5, ui->Image2}, {ui->RadioButton2, ui->Image5}, {ui->RadioButton3, ui->Image3},
        {ui->RadioButton1, ui->Image1}, {ui->RadioButton4, ui->Image4}, {ui->RadioButton6, ui->Image6},
    };
    for (const auto &[button, picture] : pages) {
        // Only the newly checked button acts, so the toggled(false) of the button losing its check
        // shows nothing.
        connect(button, &QRadioButton::toggled, this, [this, picture = picture](bool checked) {
            if (checked)
                ShowOnly(picture);
        });
    }
    // Each picture is a page of text: a screen reader gets the page's title and text from the files
    // the pictures are made from.
    const std::pair<QLabel *, const char *> texts[] = {
        {ui->Image1, ":/help/page4.txt"}, {ui->Image2, ":/help/page1.txt"}, {ui->Image3, ":/help/page3.txt"},
        {ui->Image4, ":/help/page5.txt"}, {ui->Image5, ":/help/page2.txt"}, {ui->Image6, ":/help/page6.txt"},
    };
    for (const auto &[picture, file] : texts) {
        QFile page(QString::fromLatin1(file));
        // A missing or unreadable file gives an empty text, and so an empty accessible name and
        // description.
        const QString text =
            page.open(QIODevice::ReadOnly) ? QString::fromUtf8(page.readAll()).trimmed() : QString();
        // The title is the text up to its first newline, or the whole text when it has only one
        // line.
        picture->setAccessibleName(text.section(u'\n', 0, 0));
        picture->setAccessibleDescription(text);
    }
    setFixedSize(817, 553);
    move(171, 126);
}

TForm4::~TForm4() = default;

void TForm4::LoadPicture(QLabel *picture) {
    // A label that already holds a pixmap is skipped, so each file is decoded once. A file that
    // failed to load leaves the pixmap null and is tried again the next time.
    if (!picture->pixmap().isNull())
        return;
    const std::pair<QLabel *, const char *> files[] = {
        {ui->Image1, ":/help/page4.jpg"}, {ui->Image2, ":/help/page1.jpg"}, {ui->Image3, ":/help/page3.jpg"},
        {ui->Image4, ":/help/page5.jpg"}, {ui->Image5, ":/help/page2.jpg"}, {ui->Image6, ":/help/page6.jpg"},
    };
    for (const auto &[label, file] : files) {
        if (label == picture)
            picture->setPixmap(QPixmap(QString::fromLatin1(file)));
    }
}

void TForm4::showEvent(QShowEvent *event) {
    // At the first showing, only Image2 and Image3 are visible, so only those two are decoded.
    for (QLabel *picture : {ui->Image1, ui->Image2, ui->Image3, ui->Image4, ui->Image5, ui->Image6}) {
        if (picture->isVisibleTo(this))
            LoadPicture(picture);
    }
    QWidget::showEvent(event);
}

void TForm4::ShowOnly(QLabel *picture) {
    LoadPicture(picture);
    for (QLabel *each : {ui->Image1, ui->Image2, ui->Image3, ui->Image4, ui->Image5, ui->Image6})
        each->setVisible(each == picture);
}

QRadioButton *TForm4::ButtonOf(Topic topic) const {
    switch (topic) {
    case Topic::Start:
        return ui->RadioButton5;
    case Topic::Lookup:
        return ui->RadioButton2;
    case Topic::Wall:
        return ui->RadioButton3;
    case Topic::Graph:
        return ui->RadioButton1;
    case Topic::Status:
        return ui->RadioButton4;
    case Topic::Watch:
        return ui->RadioButton6;
    }
    // Reached only for a value outside the enumerators, which falls back to the start page's
    // button.
    return ui->RadioButton5;
}

void TForm4::ShowStartPage() {
    show();
    raise();
    activateWindow();
    // If RadioButton5 was already checked, this emits no toggled signal and ShowOnly does not run.
    // The lines below then uncover page 1 by hand and make sure its picture is loaded.
    ui->RadioButton5->setChecked(true);
    ui->Image1->hide();
    ui->Image3->hide();
    LoadPicture(ui->Image2);
    ui->Image2->show();
}

void TForm4::ShowTopic(Topic topic) {
    show();
    raise();
    activateWindow();
    ButtonOf(topic)->setChecked(true); // the others are unchecked by exclusivity
}
