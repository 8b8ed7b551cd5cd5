#pragma once

namespace korvex::ui {

/// Qt's own texts (a text field's context menu, the standard buttons of dialogs) in Russian, as the
/// program's own texts are whatever the locale, from the translations installed with Qt
/// (qtbase_ru.qm). Needs the application object. False, Qt's English left, where they are missing.
bool InstallQtRussian();

} // namespace korvex::ui
