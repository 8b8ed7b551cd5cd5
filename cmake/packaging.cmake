# Desktop integration, documentation and the Debian package. The install() rules here and in
# src/ serve `cmake --install` and CPack alike, so both hold the same files.

# Package settings, fixed at build time like the site's addresses.
string(REGEX REPLACE "^[a-z]+://([^/:]+).*$" "\\1" korvex_project_host "${KORVEX_PROJECT_SITE_ADDRESS}")
set(KORVEX_PACKAGE_MAINTAINER "Korvex Zarfel <packages@${korvex_project_host}>"
    CACHE STRING "Maintainer of the Debian package, as \"Name <address>\"")
set(KORVEX_PACKAGE_HOMEPAGE "${KORVEX_PROJECT_SITE_ADDRESS}" CACHE STRING "Homepage of the package, ending in /")

set(korvex_dist ${PROJECT_SOURCE_DIR}/dist)
set(korvex_generated ${PROJECT_BINARY_DIR}/dist)
execute_process(COMMAND env LC_ALL=C date -u -R -d "${KORVEX_RELEASE_DATE}"
                OUTPUT_VARIABLE korvex_release_date_rfc2822 OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# Manual pages and the changelog, compressed as Debian wants them: gzip -9, no name or time stored.
set(korvex_manual_pages korvex-cli)
if(KORVEX_BUILD_UI)
  list(APPEND korvex_manual_pages korvex)
endif()
set(korvex_compressed)
foreach(page ${korvex_manual_pages})
  configure_file(${PROJECT_SOURCE_DIR}/man/${page}.1.in ${korvex_generated}/${page}.1 @ONLY)
  list(APPEND korvex_compressed ${page}.1)
endforeach()
configure_file(${korvex_dist}/changelog.in ${korvex_generated}/changelog @ONLY)
list(APPEND korvex_compressed changelog)
set(korvex_compressed_outputs)
foreach(file ${korvex_compressed})
  add_custom_command(
      OUTPUT ${korvex_generated}/${file}.gz
      COMMAND sh -c "gzip -9n -c \"$1\" > \"$1.gz\"" sh ${korvex_generated}/${file}
      DEPENDS ${korvex_generated}/${file}
      VERBATIM)
  list(APPEND korvex_compressed_outputs ${korvex_generated}/${file}.gz)
endforeach()
add_custom_target(korvex_compressed_docs ALL DEPENDS ${korvex_compressed_outputs})

configure_file(${korvex_dist}/copyright.in ${korvex_generated}/copyright @ONLY)

install(FILES ${korvex_generated}/korvex-cli.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${korvex_dist}/korvex-cli.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME korvex-cli)
install(FILES ${korvex_generated}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${korvex_generated}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(KORVEX_BUILD_UI)
  configure_file(${korvex_dist}/${KORVEX_APP_ID}.metainfo.xml.in ${korvex_generated}/${KORVEX_APP_ID}.metainfo.xml
                 @ONLY)
  install(FILES ${korvex_generated}/korvex.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${korvex_dist}/${KORVEX_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${korvex_generated}/${KORVEX_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  foreach(size 16 32 48 256)
    install(FILES ${PROJECT_SOURCE_DIR}/resources/icon-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME korvex.png)
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/resources/icon.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME korvex.svg)
endif()

# The Debian package (cpack -G DEB) and the source tarball (cpack --config CPackSourceConfig.cmake).
# The DEB generator installs under /usr; scripts/package.sh configures its Release build with that
# prefix too, so the library folder is /usr/lib/<multiarch> and the browser module lies where the
# installed program looks for it.
set(CPACK_PACKAGE_NAME korvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${KORVEX_DESIGNER_NICK}, ${KORVEX_PROGRAMMER_NICK}")
set(CPACK_PACKAGE_CONTACT "${KORVEX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "status and lookups of Korvex social site members")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${KORVEX_PACKAGE_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beside the libraries found: Qt's own texts (context menus, dialog buttons) in Russian.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The long description, in English and then in Russian; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[Korvex. Зарфель is a small desktop tool, with a Russian user interface, for
members of the Korvex social site. It tells what a member is doing on the
site right now, or that the member is off-line, blocked or unknown, turns a
nick into an account number and back, shows referral graphs and the
credit-exchange chart, keeps a watch list with desktop notifications and
lives in the tray. korvex-cli does the same checks from a terminal.

Статус и поиск пользователей социальной сети Korvex.
Korvex. Зарфель — небольшая программа с русским интерфейсом для
пользователей социальной сети Korvex. Она показывает, чем пользователь
занят на сайте сейчас, или что он не в сети, заблокирован или не
существует, находит ID по нику и ник по ID, показывает графики рефералов и
биржи кредитов, следит за списком пользователей с уведомлениями на рабочем
столе и живёт в трее. korvex-cli делает те же проверки из терминала.]=])

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME korvex-${PROJECT_VERSION})
set(CPACK_SOURCE_IGNORE_FILES "/\\.git$" "/\\.git/" "^${PROJECT_SOURCE_DIR}/build" "/fuzz-corpus/" "\\.swp$")

# Written into the CPack configuration as they stand, so the patterns above keep their escapes.
set(CPACK_VERBATIM_VARIABLES ON)
include(CPack)
