/*
 * Finds a page file by binary search over the path-sorted table from All().
 */
#include "ui/assets/assets.h"

#include <algorithm>

namespace qm::ui::assets {

const Asset* Find(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  const auto all = All();
  const auto it = std::lower_bound(all.begin(), all.end(), path,
                                   [](const Asset& a, std::string_view p) { return a.Path < p; });
  // lower_bound may land on the next greater path, so equality decides.
  if (it == all.end() || it->Path != path) return nullptr;
  return &*it;
}

}  // namespace qm::ui::assets
