// A fresh install folder for overlay tests: what the plug-in expects beside itself, with a chosen
// build of the test overlay library as "MorvikOverlay.dll". The folder (and the fresh folder it
// lies in) is removed again when the object goes. Use from the test's main thread.
//
// Bridge tests link the overlay code into the test program, so ModuleDirectory would name the
// test program's folder; UseAsModuleDirectory points it at this folder instead (a process-wide
// seam, seams/module_directory_override.h), and the destructor undoes that.
#pragma once

#include <string>

enum class FakeVariant {
  kFull,           // all 18 exports
  kNoShowView,     // without MVX_ShowView
  kNoSetViewRect,  // without MVX_SetViewRect
  kNoButton,       // without MVX_CreateButton, MVX_SetViewZOrder and MVX_DestroyView
  kNoCreateView,   // without the required MVX_CreateView
  kUnloadable,     // all 18, and it goes when its last user frees it (fake_overlay.cpp)
};

struct InstallOptions {
  bool overlayLibrary = true;
  bool hostExe = true;
  bool webViewLoader = true;
  bool buttonImages = true;   // qel_helper_btn/ with normal.png, hover.png, clicked.png
  bool normalImage = true;    // normal.png among them
  std::string pluginPath;     // copied in as its own file name when not empty
};

class InstallFolder {
 public:
  explicit InstallFolder(FakeVariant variant, const InstallOptions& options = InstallOptions());
  // The folder lies `subfolder` (a relative path) below a fresh temporary folder.
  InstallFolder(FakeVariant variant, const InstallOptions& options, const std::string& subfolder);
  ~InstallFolder();
  InstallFolder(const InstallFolder&) = delete;
  InstallFolder& operator=(const InstallFolder&) = delete;

  // The folder with its final separator.
  const std::string& directory() const { return directory_; }
  // The fresh temporary folder it lies in (itself without a subfolder), with its final separator.
  const std::string& root() const { return root_; }
  std::u16string directory16() const;
  // directory() + "MorvikOverlay.dll".
  std::u16string overlayLibraryPath() const;
  // Makes the overlay code's ModuleDirectory return this folder until destruction.
  void UseAsModuleDirectory();

  // Where each variant of the library was built.
  static std::string VariantPath(FakeVariant variant);

 private:
  std::string root_;
  std::string directory_;
  bool overridden_ = false;
};

// Writes `text` to a fresh file in a temporary folder and points QEL_SETTINGS_FILE at it while the
// object lives; with `exists` false the variable names a file that does not exist.
class ScopedSettingsFile {
 public:
  explicit ScopedSettingsFile(const std::string& text, bool exists = true);
  ~ScopedSettingsFile();
  ScopedSettingsFile(const ScopedSettingsFile&) = delete;
  ScopedSettingsFile& operator=(const ScopedSettingsFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string directory_;
  std::string path_;
};

// A fresh empty temporary folder (support/temp_folder.h), with its final separator.
std::string MakeTempFolder(const std::string& tag);
