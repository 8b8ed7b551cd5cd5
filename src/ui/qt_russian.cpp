/*
 * Loads Qt's Russian qtbase catalogue from Qt's translations directory and installs it; the
 * application object parents the translator.
 */
#include "ui/qt_russian.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace korvex::ui {

bool InstallQtRussian() {
    auto *translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QStringLiteral("qtbase_ru"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(translator)) {
        // A translator that did not load or install is not kept.
        delete translator;
        return false;
    }
    return true;
}

} // namespace korvex::ui
