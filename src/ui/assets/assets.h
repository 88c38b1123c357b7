// The page shown in the agent's window, compiled into the program: every file of the built page with its
// path (relative to the page's root, "/"-separated) and MIME type. Read-only; any thread.
#pragma once

#include <span>
#include <string_view>

namespace qm::ui::assets {

struct Asset {
  std::string_view Path;      // "index.html", "assets/index-1a2b3c.js"
  std::string_view MimeType;  // "text/html", "text/javascript", ...
  std::string_view Data;      // the file's bytes
};

// The file at the path of a request ("/", "/index.html", "assets/x.js"); one leading "/" is ignored and the
// page's root is "index.html". nullptr when the page has no such file.
const Asset* Find(std::string_view path);

// Every file, sorted by path.
std::span<const Asset> All();

}  // namespace qm::ui::assets
