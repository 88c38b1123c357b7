# The Debian package, quillmark_<version>_<arch>.deb, built by CPack (scripts/package): the agent and the
# window program in /usr/bin, the desktop entry, the icon in the hicolor sizes rendered at build time, the
# manual pages, the copyright and changelog. Dependencies are computed from the binaries. No maintainer
# scripts: the icon cache and the menu are refreshed by the triggers of the packages that own them.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows-installer.cmake)
  return()
endif()

set(QM_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(QM_PACKAGE_OUT ${CMAKE_BINARY_DIR}/package)

# `cmake --install` (and so CPack) installs what was built; it does not build everything first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

if(TARGET quillmark)
  install(TARGETS quillmark RUNTIME DESTINATION bin)
endif()
if(TARGET quillmark-window)
  install(TARGETS quillmark-window RUNTIME DESTINATION bin)
endif()

install(FILES ${QM_PACKAGING_DIR}/quillmark.desktop DESTINATION share/applications)
install(FILES ${QM_PACKAGING_DIR}/copyright DESTINATION share/doc/quillmark)

# Compressed without names or times, so that the package is the same from one build to the next.
set(QM_PACKAGE_DOCS)
foreach(doc changelog quillmark.1 quillmark-window.1)
  if(doc STREQUAL "changelog")
    set(src ${QM_PACKAGING_DIR}/changelog.in)
  else()
    set(src ${QM_PACKAGING_DIR}/${doc})
  endif()
  configure_file(${src} ${QM_PACKAGE_OUT}/${doc} @ONLY)
  add_custom_command(OUTPUT ${QM_PACKAGE_OUT}/${doc}.gz
    COMMAND gzip -9nf -k ${QM_PACKAGE_OUT}/${doc}
    DEPENDS ${QM_PACKAGE_OUT}/${doc}
    VERBATIM)
  list(APPEND QM_PACKAGE_DOCS ${QM_PACKAGE_OUT}/${doc}.gz)
endforeach()
add_custom_target(qm_package_docs ALL DEPENDS ${QM_PACKAGE_DOCS})
install(FILES ${QM_PACKAGE_OUT}/changelog.gz DESTINATION share/doc/quillmark)
install(FILES ${QM_PACKAGE_OUT}/quillmark.1.gz DESTINATION share/man/man1)
if(TARGET quillmark-window)
  install(FILES ${QM_PACKAGE_OUT}/quillmark-window.1.gz DESTINATION share/man/man1)
endif()

# The icon, rendered from its one source by qm-icons in every hicolor size.
set(QM_ICON_SIZES 16 24 32 48 64 128 256)
if(TARGET qm-icons)
  set(QM_ICON_FILES)
  foreach(size IN LISTS QM_ICON_SIZES)
    list(APPEND QM_ICON_FILES ${QM_PACKAGE_OUT}/icons/icon-${size}.png)
  endforeach()
  add_custom_command(OUTPUT ${QM_ICON_FILES}
    COMMAND qm-icons ${QM_PACKAGE_OUT}/icons
    DEPENDS qm-icons
    VERBATIM)
  add_custom_target(qm_package_icons ALL DEPENDS ${QM_ICON_FILES})
  foreach(size IN LISTS QM_ICON_SIZES)
    install(FILES ${QM_PACKAGE_OUT}/icons/icon-${size}.png
      DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME quillmark.png)
  endforeach()
endif()

# Everything the package holds, for scripts/package to build without the rest of the project.
add_custom_target(qm_package_files)
foreach(t quillmark quillmark-window qm_package_docs qm_package_icons)
  if(TARGET ${t})
    add_dependencies(qm_package_files ${t})
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmark)
set(CPACK_PACKAGE_VERSION ${QM_VERSION})
set(CPACK_PACKAGE_VENDOR Tarnwell)
set(CPACK_PACKAGE_CONTACT "Tarnwell <support@tarnwell.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "packing-desk agent: labels, invoices and fiscal receipts")
set(CPACK_PACKAGE_DESCRIPTION "Quillmark connects the packing desk to the shop's order system.
It prints the shipping labels and invoices that the server sends through CUPS,
prints fiscal receipts on an ELZAB or Posnet cash register over TCP or a serial
port, shows its state in a window and a tray icon, and updates itself from
verified release packages.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Self-update installs through apt-get, asking for the administrator's consent through pkexec.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
include(CPack)
