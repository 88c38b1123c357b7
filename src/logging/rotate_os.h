// The few file calls the rotating writer needs from the platform; paths are UTF-8 and descriptors are C
// runtime ones on every platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::logging::detail {

// Opens path for appending (creating it, readable by the user alone, when create is set); the descriptor
// is not inherited by child programs.
base::Result<int> OpenAppend(const std::string& path, bool create);
void Close(int fd);
// Writes all of p; an error names path.
base::Result<void> WriteAll(int fd, std::string_view p, const std::string& path);
// The size of the file at path, or nothing when there is none.
std::optional<int64_t> FileSize(const std::string& path);
int64_t DescriptorSize(int fd);
bool Exists(const std::string& path);
// Renames from to to; false when from does not exist.
base::Result<bool> Rename(const std::string& from, const std::string& to);

}  // namespace qm::logging::detail
