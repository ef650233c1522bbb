// The paths beside the plug-in: its own folder, the overlay library's and the button images', and
// the mask of the files that are there.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "fakes/install_folder.h"
#include "overlay/overlay_settings.h"
#include "platform/module.h"

namespace {

TEST(PathsTest, ModuleDirectoryIsTheFolderOfThisProgram) {
  const std::u16string dir = ModuleDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), platform::kPathSeparator);
  const std::u16string self = platform::GetModuleFileName(
      platform::ModuleFromAddress(reinterpret_cast<const void*>(&OwnModuleDirectory)));
  EXPECT_EQ(self.substr(0, dir.size()), dir);
  EXPECT_EQ(self.find(platform::kPathSeparator, dir.size()), std::u16string::npos);
  EXPECT_EQ(OverlayLibraryPath(), dir + u"MorvikOverlay.dll");
  EXPECT_EQ(ButtonImageDirectory(), dir + u"qel_helper_btn" + platform::kPathSeparator);
}

TEST(PathsTest, PresenceMaskCountsFilesOnly) {
  static const struct {
    InstallOptions options;
    int32_t mask;
  } cases[] = {
      {InstallOptions(), 7},
      {InstallOptions{false, true, true, true, true, ""}, 6},
      {InstallOptions{true, false, true, true, true, ""}, 5},
      {InstallOptions{true, true, false, true, true, ""}, 3},
  };
  for (const auto& c : cases) {
    InstallFolder folder(FakeVariant::kFull, c.options);
    folder.UseAsModuleDirectory();
    EXPECT_EQ(FilePresenceMask(), c.mask);
  }

  // A folder under the host file's name is not the file.
  InstallFolder folder(FakeVariant::kFull, InstallOptions{true, false, true, true, true, ""});
  std::filesystem::create_directory(folder.directory() + "MorvikOverlayHost.exe");
  folder.UseAsModuleDirectory();
  EXPECT_FALSE(FileExists(folder.directory16() + u"MorvikOverlayHost.exe"));
  EXPECT_TRUE(FileExists(folder.directory16() + u"MorvikOverlay.dll"));
  EXPECT_EQ(FilePresenceMask(), 5);
}

}  // namespace
