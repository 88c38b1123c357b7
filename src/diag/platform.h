// What the report says about the machine and the build.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace qm::diag {

// The operating system and processor the agent was built for, "linux/amd64".
std::string BuildPlatform();
// The short name and version of the tool-chain that built the agent ("gcc", "12.2.0").
std::string ToolchainName();
std::string ToolchainVersion();
// The computer's name, when it can be read.
std::optional<std::string> Hostname();
// The running system's name and version ("Windows 10.0.19045"), when the platform reports one apart.
std::optional<std::string> OSVersion();
// fopen for reading in binary mode, with path in UTF-8; errno tells why on failure.
std::FILE* OpenForReading(const std::string& path);

}  // namespace qm::diag
