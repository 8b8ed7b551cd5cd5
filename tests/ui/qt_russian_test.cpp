// Qt's own texts in the program's windows in Russian: a nick field's context menu and the standard
// buttons of a dialog, from the translations the program loads at start.
#include "ui/Unit1.h"
#include "ui/qt_russian.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>

class QtRussianTest final : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() {
        QApplication::setQuitOnLastWindowClosed(false);
        QVERIFY2(korvex::ui::InstallQtRussian(), "qtbase_ru.qm is not installed");
    }

    // The menu the user gets with the right button, as the field builds it.
    void nickFieldsContextMenuIsRussian() {
        TForm1 form(TForm1::Options{.quit = [] {}});
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        auto *field = form.findChild<QLineEdit *>(QStringLiteral("Edit6"));
        QVERIFY(field);
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), field->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(field, &event);
        QTRY_VERIFY(qobject_cast<QMenu *>(QApplication::activePopupWidget()));
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        QStringList items;
        for (const QAction *action : menu->actions())
            if (!action->isSeparator())
                items << action->text().section(u'\t', 0, 0); // the shortcut after the tab
        menu->close();
        QVERIFY(!items.isEmpty());
        const QString undo = QCoreApplication::translate("QLineEdit", "&Undo");
        QVERIFY2(undo != QStringLiteral("&Undo"), "no Russian text for Undo");
        QCOMPARE(items.first(), undo);
        QCOMPARE(items.last(), QCoreApplication::translate("QLineEdit", "Select All"));
        QVERIFY(items.last() != QStringLiteral("Select All"));
    }

    void standardButtonsAreRussian_data() {
        QTest::addColumn<int>("button");
        QTest::addColumn<QString>("english"); // Qt's source text
        QTest::newRow("Cancel") << int(QDialogButtonBox::Cancel) << "Cancel";
        QTest::newRow("Close") << int(QDialogButtonBox::Close) << "Close";
        QTest::newRow("Yes") << int(QDialogButtonBox::Yes) << "&Yes";
    }
    void standardButtonsAreRussian() {
        QFETCH(int, button);
        QFETCH(QString, english);
        const auto which = static_cast<QDialogButtonBox::StandardButton>(button);
        QDialogButtonBox box{which};
        const QString shown = box.button(which)->text().remove(u'&');
        QCOMPARE(shown, QCoreApplication::translate("QPlatformTheme", qPrintable(english)).remove(u'&'));
        QVERIFY2(shown != QString(english).remove(u'&'), qPrintable(shown));
    }
};

QTEST_MAIN(QtRussianTest)
#include "qt_russian_test.moc"
