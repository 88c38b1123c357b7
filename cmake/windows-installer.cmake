# The Windows installer, quillmark-<version>-setup.exe in the build folder, made by the build machine's
# makensis from packaging/windows/quillmark.nsi around the cross-built agent (scripts/package builds it).
find_program(QM_MAKENSIS makensis)
if(NOT QM_MAKENSIS OR NOT TARGET quillmark)
  return()
endif()
set(QM_WINDOWS_INSTALLER ${CMAKE_BINARY_DIR}/quillmark-${QM_VERSION}-setup.exe)
add_custom_command(OUTPUT ${QM_WINDOWS_INSTALLER}
  COMMAND ${QM_MAKENSIS} -V2 -DVERSION=${QM_VERSION} -DEXE=$<TARGET_FILE:quillmark>
    -DOUTFILE=${QM_WINDOWS_INSTALLER} ${CMAKE_SOURCE_DIR}/packaging/windows/quillmark.nsi
  DEPENDS quillmark ${CMAKE_SOURCE_DIR}/packaging/windows/quillmark.nsi
  COMMENT "Building the Windows installer"
  VERBATIM)
add_custom_target(qm_windows_installer DEPENDS ${QM_WINDOWS_INSTALLER})
