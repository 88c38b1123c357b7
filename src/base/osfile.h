// File-system operations shared by the settings store and the log writer, with errors in the familiar form
// "open /path/config.json: permission denied". An error for a missing file carries ErrNotExist() as its cause.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::base {

// The sentinel "file does not exist"; compare with Error::Is.
const Error& ErrNotExist();

// The system's text for an errno value, starting in lower case ("no such file or directory").
std::string ErrnoText(int err);
// "<op> <path>: <errno text>"; ENOENT keeps ErrNotExist() reachable.
Error PathError(std::string_view op, std::string_view path, int err);

// Creates path and its missing parents with the given permission bits (less the umask). A path that exists
// as a directory is fine; one that exists as anything else is an error.
Result<void> MkdirAll(const std::string& path, unsigned mode);

// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);

// Replaces path with data: written to a temporary file in the same folder, flushed to disk, given `mode`
// and renamed over path, so that a crash leaves either the old or the new content, never a torn file.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// Appends data to path, creating it with `mode` when missing.
Result<void> AppendFile(const std::string& path, std::string_view data, unsigned mode);

}  // namespace qm::base
