// The page's address: the origin the settings' WebMode picks, the page path and the game mode.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "fakes/fake_overlay_control.h"
#include "fakes/install_folder.h"
#include "overlay/overlay_settings.h"
#include "overlay/qel_overlay_bridge.h"

namespace {

const std::string kPagePath = "/helper/mox/cross-qel-helper-v6.html#/ingame-qel/lineup?game_mode=";

TEST(PageUrlTest, WebModeChoosesTheOrigin) {
  static const struct {
    const char* settings;  // null: no settings file
    int32_t gameMode;
    const char* origin;
    const char* ending;  // what follows the page path
  } cases[] = {
      {nullptr, 1090, QEL_PAGE_ORIGIN_PRODUCTION, "1090"},
      {"[Quiren]\nWebMode=1\n", 1000, QEL_PAGE_ORIGIN_QA, "1000"},
      {"[Quiren]\nWebMode=2\n", 7000, QEL_PAGE_ORIGIN_TEST, "7000"},
      {"[Quiren]\nWebMode=3\n", 1090, QEL_PAGE_ORIGIN_PRODUCTION, "1090"},
      {"[Quiren]\nWebMode=-1\n", 4321, QEL_PAGE_ORIGIN_PRODUCTION, "4321"},
      {"[Other]\nWebMode=2\n", 1090, QEL_PAGE_ORIGIN_PRODUCTION, "1090"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings != nullptr ? c.settings : "no file");
    ScopedSettingsFile settings(c.settings != nullptr ? c.settings : "", c.settings != nullptr);
    EXPECT_EQ(Narrow(BuildPageUrl(c.gameMode)), std::string(c.origin) + kPagePath + c.ending);
  }
}

TEST(PageUrlTest, SettingsAreReadAtEveryCall) {
  ScopedSettingsFile settings("[quiren]\nwebmode=2\nOverlayRecreateOnResize=1\n");
  EXPECT_EQ(ReadWebMode(), 2);
  EXPECT_TRUE(ReadRecreateOnResize());
  std::ofstream(settings.path()) << "[Quiren]\nWebMode=x\n";
  EXPECT_EQ(ReadWebMode(), 0);
  EXPECT_FALSE(ReadRecreateOnResize());
}

}  // namespace
