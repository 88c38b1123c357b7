# quillmark.exe's resources and subsystem. The icon group is rendered at build time by qm-icons from the
# same drawing as the Linux icons; a cross build cannot run its own programs, so qm-icons comes from a
# native build of this tree for the build machine (build-win/host-tools, kept between builds).
enable_language(RC)
include(ExternalProject)

set(qm_host ${CMAKE_BINARY_DIR}/host-tools)
ExternalProject_Add(qm_host_icons
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${qm_host}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DQM_GUI=OFF -DQM_TESTS=OFF -DQM_BENCH=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${qm_host} --target qm-icons
  INSTALL_COMMAND ""
  # The native build decides itself whether qm-icons is out of date (icon.cpp changed).
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${qm_host}/qm-icons)

set(qm_res ${CMAKE_BINARY_DIR}/resources)
add_custom_command(OUTPUT ${qm_res}/quillmark.ico
  COMMAND ${qm_host}/qm-icons ${qm_res}
  DEPENDS qm_host_icons ${qm_host}/qm-icons
  COMMENT "Rendering the icon group")

# The version block wants four numbers; the version text has three.
if(NOT QM_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "QM_VERSION \"${QM_VERSION}\" is not MAJOR.MINOR.PATCH")
endif()
set(QM_VERSION_4 "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.0")
set(QM_VERSION_COMMAS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
set(QM_ICO_FILE ${qm_res}/quillmark.ico)
set(QM_MANIFEST_FILE ${qm_res}/quillmark.exe.manifest)
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/quillmark.exe.manifest ${QM_MANIFEST_FILE} @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/quillmark.rc.in ${qm_res}/quillmark.rc @ONLY)
set_source_files_properties(${qm_res}/quillmark.rc PROPERTIES OBJECT_DEPENDS "${QM_ICO_FILE};${QM_MANIFEST_FILE}")

target_sources(quillmark PRIVATE ${qm_res}/quillmark.rc)
# The GUI subsystem: no console window opens beside the agent.
target_link_options(quillmark PRIVATE -mwindows)
