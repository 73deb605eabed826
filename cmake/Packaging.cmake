# Installation and packages.
#
# POSIX: `cmake --install` puts the program and flashtool-host in bin, their manual
# pages in share/man/man1, Ruffle's web files (with its licence files) in
# share/flashtool/ruffle, where the host finds them from bin, the web page (the web
# preset's site, if built) in share/flashtool/web, and the README in
# share/doc/flashtool with the doc/ folder it links to; cpack makes a .tar.gz and a .deb of that tree.
#
# Windows (the win32 preset): the package is one .zip with flashtool.exe and
# flashtool-host.exe (32-bit), the 64-bit builds in x64/, Ruffle's web files in
# ruffle/, the web page in web/ (if built), a player's README.txt and the developer
# README as README-developer.txt with the doc/ folder it links to. The 64-bit programs come from their own build tree (FLASHTOOL_WIN64_DIR);
# scripts/package-windows.sh builds both and runs cpack. The 64-bit program keeps
# the name flashtool.exe in its subfolder because the program title in its message
# boxes comes from that name; its host finds Ruffle in the folder above.

include(GNUInstallDirs)

set(FLASHTOOL_MAINTAINER "flashtool maintainers (no contact address configured)" CACHE STRING
    "Maintainer and contact written into the packages")

set(CPACK_PACKAGE_NAME flashtool)
set(CPACK_PACKAGE_VENDOR "flashtool")
set(CPACK_PACKAGE_CONTACT "${FLASHTOOL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "high-score lists and settings files for Flash applications")
set(CPACK_PACKAGE_DESCRIPTION
    "flashtool is a small command-line program that Flash applications start to keep
high-score lists and settings in plain variables-text files (&key=value groups),
the form a Flash movie loads with LoadVars or URLLoader. Each run carries out one
command on one file in the working directory and ends. flashtool-host serves a
folder over HTTP, plays its movies in a browser with the Ruffle that comes with it,
and runs the same commands for them.")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")

if(WIN32)
  set(FLASHTOOL_WIN64_DIR "${PROJECT_SOURCE_DIR}/build/win64" CACHE PATH
      "The 64-bit build tree whose programs go into the Windows package's x64 folder")
  install(TARGETS flashtool RUNTIME DESTINATION .)
  install(PROGRAMS "${FLASHTOOL_WIN64_DIR}/flashtool.exe" DESTINATION x64)
  if(TARGET flashtool-host)
    install(TARGETS flashtool-host RUNTIME DESTINATION .)
    install(PROGRAMS "${FLASHTOOL_WIN64_DIR}/flashtool-host.exe" DESTINATION x64)
  endif()
  # For players, README.txt: how to start, stop and move a game to another port, and
  # where its scores are; the developer README beside it as README-developer.txt.
  # Both with CR LF line ends: the form every Windows opens with a double click, in
  # Notepad, which before Windows 10 1809 shows a text with LF alone as one line.
  foreach(readme IN ITEMS "packaging/windows/README.txt:README.txt"
                          "README.md:README-developer.txt")
    string(REPLACE ":" ";" readme "${readme}")
    list(GET readme 0 from)
    list(GET readme 1 to)
    file(READ "${from}" text)
    string(REPLACE "@VERSION@" "${PROJECT_VERSION}" text "${text}")
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${to}" "${text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${from}")
    install(FILES "${CMAKE_CURRENT_BINARY_DIR}/${to}" DESTINATION .)
  endforeach()
  # The documents the developer README links to, beside it as in the source tree.
  file(GLOB doc_pages RELATIVE "${PROJECT_SOURCE_DIR}" CONFIGURE_DEPENDS doc/*.md)
  foreach(page IN LISTS doc_pages)
    file(READ "${page}" text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${page}" "${text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${page}")
    install(FILES "${CMAKE_CURRENT_BINARY_DIR}/${page}" DESTINATION doc)
  endforeach()
  install(FILES doc/screenshot.png DESTINATION doc)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "flashtool-${PROJECT_VERSION}-windows")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  install(TARGETS flashtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES doc/flashtool.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The documents the README links to, beside it as in the source tree.
  file(GLOB doc_pages CONFIGURE_DEPENDS doc/*.md)
  install(FILES ${doc_pages} doc/screenshot.png DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc)
  if(TARGET flashtool-host)
    install(TARGETS flashtool-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES doc/flashtool-host.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    # The service, installed and not enabled: its unit, its user and its folder.
    # Its ExecStart= names the program where this install puts it, so the unit is made
    # when the prefix is known: at install time (cmake --install --prefix). The .tar.gz
    # has no prefix of its own; its unit names the one CPackOptions.cmake gives it.
    if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
      set(unit_bindir "${CMAKE_INSTALL_BINDIR}")
    else()
      set(unit_bindir "\${prefix}/${CMAKE_INSTALL_BINDIR}")
    endif()
    set(unit "${CMAKE_CURRENT_BINARY_DIR}/flashtool-host.service")
    install(CODE "
      set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
      if(DEFINED ENV{FLASHTOOL_ARCHIVE_PREFIX})
        set(prefix \"\$ENV{FLASHTOOL_ARCHIVE_PREFIX}\")
      endif()
      set(FLASHTOOL_UNIT_BINDIR \"${unit_bindir}\")
      configure_file(\"${PROJECT_SOURCE_DIR}/packaging/systemd/flashtool-host.service.in\"
                     \"${unit}\" @ONLY)")
    install(FILES "${unit}" DESTINATION lib/systemd/system)
    install(FILES packaging/systemd/flashtool-host.sysusers DESTINATION lib/sysusers.d
            RENAME flashtool-host.conf)
    install(FILES packaging/systemd/flashtool-host.tmpfiles DESTINATION lib/tmpfiles.d
            RENAME flashtool-host.conf)
  endif()

  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/CPackOptions.cmake")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FLASHTOOL_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  if(FLASHTOOL_HOMEPAGE MATCHES "^https?://")
    set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${FLASHTOOL_HOMEPAGE}")
  endif()
endif()

# Ruffle goes with the host; its source maps only help those debugging Ruffle.
if(TARGET flashtool-host AND FLASHTOOL_HAS_RUFFLE)
  if(WIN32)
    set(ruffle_destination ruffle)
  else()
    set(ruffle_destination ${CMAKE_INSTALL_DATADIR}/flashtool/ruffle)
  endif()
  install(DIRECTORY "${FLASHTOOL_RUFFLE_BUILD_DIR}/" DESTINATION ${ruffle_destination}
          PATTERN "*.map" EXCLUDE)
endif()

# The browser's front end, built by the web preset into build/web/site: its page,
# code and module, with Ruffle and its licence files, to copy next to a game's movies.
set(FLASHTOOL_WEB_SITE "${PROJECT_SOURCE_DIR}/build/web/site" CACHE PATH
    "The web preset's site folder, installed as share/flashtool/web (web in the Windows zip)")
if(EXISTS "${FLASHTOOL_WEB_SITE}/flashtool-web.wasm")
  if(WIN32)
    set(web_destination web)
  else()
    set(web_destination ${CMAKE_INSTALL_DATADIR}/flashtool/web)
  endif()
  install(DIRECTORY "${FLASHTOOL_WEB_SITE}/" DESTINATION ${web_destination}
          PATTERN "*.map" EXCLUDE)
else()
  message(STATUS "No web page in ${FLASHTOOL_WEB_SITE}: build the web preset first "
                 "(Debian: emscripten) to install it")
endif()

include(CPack)
