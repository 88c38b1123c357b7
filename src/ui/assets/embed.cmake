# cmake -DDIST=<built page> -DOUT=<generated .cpp> -P embed.cmake
# Writes a C++ source holding every file of the built page with its path and MIME type, sorted by path.
if(NOT IS_DIRECTORY "${DIST}" OR NOT EXISTS "${DIST}/index.html")
  message(FATAL_ERROR "embed: no built page in ${DIST}")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)

function(mime_of path out)
  string(TOLOWER "${path}" p)
  set(types
    "\\.html?$" "text/html"
    "\\.m?js$" "text/javascript"
    "\\.css$" "text/css"
    "\\.svg$" "image/svg+xml"
    "\\.png$" "image/png"
    "\\.ico$" "image/x-icon"
    "\\.webmanifest$" "application/manifest+json"
    "\\.json$" "application/json"
    "\\.woff2$" "font/woff2"
    "\\.woff$" "font/woff"
    "\\.txt$" "text/plain")
  set(result "application/octet-stream")
  list(LENGTH types n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    list(GET types ${i} re)
    if(p MATCHES "${re}")
      math(EXPR j "${i} + 1")
      list(GET types ${j} result)
      break()
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

string(REPEAT "." 128 line)
set(data "")
set(table "")
set(index 0)
foreach(f IN LISTS files)
  file(READ "${DIST}/${f}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # Every byte as \xNN: binary files survive, and no escape can run into the next character.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${hex}")
  # Lines of 32 bytes: each byte is four characters now.
  string(REGEX REPLACE "(${line})" "\\1\"\n    \"" bytes "${bytes}")
  mime_of("${f}" mime)
  string(REPLACE "\\" "\\\\" cpath "${f}")
  string(REPLACE "\"" "\\\"" cpath "${cpath}")
  string(APPEND data "constexpr char kData${index}[] =\n    \"${bytes}\";\n")
  string(APPEND table "    {\"${cpath}\", \"${mime}\", std::string_view(kData${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Generated from the built page by embed.cmake; do not edit.
#include <span>
#include <string_view>

#include \"ui/assets/assets.h\"

namespace qm::ui::assets {
namespace {

${data}
constexpr Asset kAssets[] = {
${table}};

}  // namespace

std::span<const Asset> All() { return kAssets; }

}  // namespace qm::ui::assets
")
# Rewritten only when it changed, so that an unchanged page does not recompile.
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
