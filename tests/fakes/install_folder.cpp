/*
 * Builds a throwaway install folder on disk and removes it again, and does the same for a settings
 * file named by an environment variable. The constructor settles the folder path first and then
 * fills it as InstallOptions asks; the destructor takes back the module directory override, if one
 * was set, before deleting the tree. Folder paths are kept with a final separator, so file names
 * can simply be appended.
 */
#include "install_folder.h"

#include <filesystem>
#include <fstream>

#include "fake_overlay_control.h"
#include "seams/module_directory_override.h"
#include "support/environment.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps Windows from turning "\n" into "\r\n". Empty `bytes` still creates the file.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

}  // namespace

std::string MakeTempFolder(const std::string& tag) {
  return MakeFreshFolder(tag).string() + static_cast<char>(fs::path::preferred_separator);
}

std::string InstallFolder::VariantPath(FakeVariant variant) {
  switch (variant) {
    case FakeVariant::kFull: return QEL_FAKE_OVERLAY_FULL;
    case FakeVariant::kNoShowView: return QEL_FAKE_OVERLAY_NO_SHOW_VIEW;
    case FakeVariant::kNoSetViewRect: return QEL_FAKE_OVERLAY_NO_SET_VIEW_RECT;
    case FakeVariant::kNoButton: return QEL_FAKE_OVERLAY_NO_BUTTON;
    case FakeVariant::kNoCreateView: return QEL_FAKE_OVERLAY_NO_CREATE_VIEW;
    case FakeVariant::kUnloadable: return QEL_FAKE_OVERLAY_UNLOADABLE;
  }
  // Reached only by a value outside the enumerators.
  return QEL_FAKE_OVERLAY_FULL;
}

InstallFolder::InstallFolder(FakeVariant variant, const InstallOptions& options)
    : InstallFolder(variant, options, std::string()) {}

InstallFolder::InstallFolder(FakeVariant variant, const InstallOptions& options,
                             const std::string& subfolder)
    : root_(MakeTempFolder("install")), directory_(root_) {
  if (!subfolder.empty()) {
    fs::create_directories(fs::path(root_) / subfolder);
    // make_preferred comes before the separator check: on Windows "a/b/" becomes "a\b\", whose end
    // then matches and gets no second separator.
    directory_ = (fs::path(root_) / subfolder).make_preferred().string();
    if (directory_.back() != static_cast<char>(fs::path::preferred_separator)) {
      directory_ += static_cast<char>(fs::path::preferred_separator);
    }
  }
  const fs::path dir(directory_);
  if (options.overlayLibrary) fs::copy_file(VariantPath(variant), dir / "MorvikOverlay.dll");
  if (options.hostExe) WriteFile(dir / "MorvikOverlayHost.exe", "");
  if (options.webViewLoader) WriteFile(dir / "WebView2Loader.dll", "");
  if (options.buttonImages) {
    const fs::path images = dir / "qel_helper_btn";
    fs::create_directory(images);
    // normalImage matters only while buttonImages is on.
    if (options.normalImage) WriteFile(images / "normal.png", "\x89PNG");
    WriteFile(images / "hover.png", "\x89PNG");
    WriteFile(images / "clicked.png", "\x89PNG");
  }
  if (!options.pluginPath.empty()) {
    const fs::path plugin(options.pluginPath);
    fs::copy_file(plugin, dir / plugin.filename());
  }
}

InstallFolder::~InstallFolder() {
  if (overridden_) SetModuleDirectoryOverride(std::u16string());
  // The error_code overload reports a failed removal without throwing, which matters in a
  // destructor. Removing root_ also takes the folders above a nested directory_.
  std::error_code error;
  fs::remove_all(root_, error);
}

std::u16string InstallFolder::directory16() const { return Widen(directory_); }

std::u16string InstallFolder::overlayLibraryPath() const {
  return Widen(directory_ + "MorvikOverlay.dll");
}

void InstallFolder::UseAsModuleDirectory() {
  SetModuleDirectoryOverride(directory16());
  overridden_ = true;
}

ScopedSettingsFile::ScopedSettingsFile(const std::string& text, bool exists)
    : directory_(MakeTempFolder("settings")), path_(directory_ + "mvdebug.txt") {
  if (exists) WriteFile(path_, text);
  // Set even when the file was not written, so the variable then names a missing file in an
  // existing folder.
  SetEnvironment("QEL_SETTINGS_FILE", path_);
}

ScopedSettingsFile::~ScopedSettingsFile() {
  UnsetEnvironment("QEL_SETTINGS_FILE");
  std::error_code error;
  fs::remove_all(directory_, error);
}
