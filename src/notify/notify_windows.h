// The Windows side of notify, for its tests: the script a toast runs, and the PowerShell program used.
#pragma once

#include <string>
#include <string_view>

namespace qm::notify {

// The PowerShell script that shows one toast; the escaped title and message sit in it as single-quoted
// literals.
std::wstring ToastScript(std::string_view title, std::string_view message);

// Tests only: run this program in place of the system's Windows PowerShell; empty goes back to it.
void SetPowerShellForTesting(std::wstring path);

}  // namespace qm::notify
