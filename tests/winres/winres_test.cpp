// What Windows reads from quillmark.exe: the GUI subsystem, the version block, the manifest, and the icon
// group, whose every image decodes to the same picture the agent draws at run time.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/win.h"
#include "support/icon_pixels_windows.h"
#include "tray/icon.h"
#include "version/version.h"

namespace {

namespace fs = std::filesystem;

// quillmark.exe lies at the top of the build, two folders above this test.
fs::path Agent() { return fs::path(qm::base::win::ExeFolder()).parent_path().parent_path() / "quillmark.exe"; }

// Looks one string up in the version block. The hex key in the path is the string table's language
// and code page, so a block built under another pair gives "<missing>" for each name, and so does
// an empty value. The pointer that comes back lies inside block, so block must outlive the
// conversion.
std::string VersionString(const std::vector<uint8_t>& block, const std::wstring& name) {
  void* v = nullptr;
  UINT n = 0;
  std::wstring path = L"\\StringFileInfo\\000004b0\\" + name;
  if (!::VerQueryValueW(block.data(), path.c_str(), &v, &n) || n == 0) return "<missing>";
  return qm::base::win::Narrow(static_cast<const wchar_t*>(v));
}

using qm::testsupport::IconPicture;

TEST(AgentResources, SubsystemVersionBlockAndManifest) {
  std::ifstream f(Agent(), std::ios::binary);
  ASSERT_TRUE(f) << Agent();
  std::vector<char> exe((std::istreambuf_iterator<char>(f)), {});
  ASSERT_GT(exe.size(), sizeof(IMAGE_DOS_HEADER));
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(exe.data());
  // The buffer holds the file as it lies on disk, so e_lfanew, a file offset, can be added to its
  // start directly.
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(exe.data() + dos->e_lfanew);
  EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);

  std::wstring path = Agent().wstring();
  DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), nullptr);
  ASSERT_GT(size, 0u);
  std::vector<uint8_t> block(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT n = 0;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &n));
  std::string version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                        std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                        std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
                        std::to_string(LOWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(version, std::string(qm::version::Version) + ".0");
  const std::vector<std::pair<std::wstring, std::string>> want = {
      {L"ProductName", "Quillmark"},
      {L"FileDescription", "Quillmark"},
      {L"ProductVersion", std::string(qm::version::Version)},
      {L"CompanyName", "kv-printer"},
      {L"Comments", "Automatic label printing and ELZAB cash register integration"},
  };
  for (auto& [name, value] : want) EXPECT_EQ(VersionString(block, name), value) << qm::base::win::Narrow(name);
  // Only its presence is checked, so the wording can change without touching this test.
  EXPECT_NE(VersionString(block, L"LegalCopyright"), "<missing>");

  // Maps the program for reading its resources without running its code.
  HMODULE m = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(m, nullptr);
  HRSRC r = ::FindResourceW(m, MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_NE(r, nullptr);
  // Resource data carries no terminating zero, so the length comes from SizeofResource.
  std::string manifest(static_cast<const char*>(::LockResource(::LoadResource(m, r))), ::SizeofResource(m, r));
  for (const char* part : {"level=\"asInvoker\"", ">PerMonitorV2, System<", "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
  ::FreeLibrary(m);
}

TEST(AgentResources, IconGroupHoldsTheProductPictureAtSevenSizes) {
  HMODULE m = ::LoadLibraryExW(Agent().wstring().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(m, nullptr);
  HRSRC group = ::FindResourceW(m, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
  ASSERT_NE(group, nullptr);
  auto* dir = static_cast<PBYTE>(::LockResource(::LoadResource(m, group)));
  // The group header is three WORDs: reserved, type and image count.
  EXPECT_EQ(reinterpret_cast<const WORD*>(dir)[2], 7) << "images in the group";
  for (int size : {256, 128, 64, 48, 32, 24, 16}) {
    // The lookup returns the best match, not an exact one. If 48 were missing, another image would
    // be found and the width check below would fail.
    int id = ::LookupIconIdFromDirectoryEx(dir, TRUE, size, size, LR_DEFAULTCOLOR);
    HRSRC img = ::FindResourceW(m, MAKEINTRESOURCEW(id), RT_ICON);
    ASSERT_NE(img, nullptr) << size;
    // With both wanted dimensions 0 and no LR_DEFAULTSIZE, the icon keeps the size stored in the
    // resource. Scaling here would spoil the pixel comparison.
    HICON icon = ::CreateIconFromResourceEx(static_cast<PBYTE>(::LockResource(::LoadResource(m, img))),
                                            ::SizeofResource(m, img), TRUE, 0x00030000, 0, 0, LR_DEFAULTCOLOR);
    ASSERT_NE(icon, nullptr) << size;
    qm::tray::Picture p = IconPicture(icon);
    ::DestroyIcon(icon);
    EXPECT_EQ(p.W, size);
    // Compared as one boolean, so a mismatch names the size and does not print the pixels.
    EXPECT_TRUE(p.Pix == qm::tray::renderProduct(size).Pix) << size;
  }
  ::FreeLibrary(m);
}

}  // namespace
