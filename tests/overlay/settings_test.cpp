// The settings file beside the plug-in: WebMode and OverlayRecreateOnResize as read by the
// system's rules, what a resize does with them, and the files that are not read.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "fakes/bridge_rig.h"
#include "fakes/fake_overlay_control.h"
#include "fakes/install_folder.h"
#include "overlay/overlay_settings.h"
#include "overlay/qel_overlay_bridge.h"
#include "platform/clock.h"
#include "platform/pipe.h"
#include "support/environment.h"
#include "support/wait.h"

namespace {

const std::string kPagePath = "/helper/mox/cross-qel-helper-v6.html#/ingame-qel/lineup?game_mode=";

// Every value of the two keys as it stands: WebMode is handed on as read and only 1 and 2 pick
// another origin; any value of OverlayRecreateOnResize but 0 turns re-creation on. The values are
// read by the system's rules (a number beyond 32 bits wraps around, 0x is hexadecimal, quotes go).
TEST(SettingsTest, ValuesOtherThanZeroAndOneReadAsTheyStand) {
  static const struct {
    const char* settings;  // null: no settings file
    int32_t webMode;
    const char* origin;
    bool recreate;
  } cases[] = {
      {nullptr, 0, QEL_PAGE_ORIGIN_PRODUCTION, false},
      {"[Quiren]\n", 0, QEL_PAGE_ORIGIN_PRODUCTION, false},
      {"[Quiren]\nWebMode=0\nOverlayRecreateOnResize=0\n", 0, QEL_PAGE_ORIGIN_PRODUCTION, false},
      {"[Quiren]\nWebMode=1\nOverlayRecreateOnResize=1\n", 1, QEL_PAGE_ORIGIN_QA, true},
      {"[Quiren]\nWebMode=2\nOverlayRecreateOnResize=2\n", 2, QEL_PAGE_ORIGIN_TEST, true},
      {"[Quiren]\nWebMode=3\nOverlayRecreateOnResize=-1\n", 3, QEL_PAGE_ORIGIN_PRODUCTION, true},
      {"[Quiren]\nWebMode=-1\nOverlayRecreateOnResize=x\n", -1, QEL_PAGE_ORIGIN_PRODUCTION, false},
      {"[Quiren]\nWebMode=-2\nOverlayRecreateOnResize=0x10\n", -2, QEL_PAGE_ORIGIN_PRODUCTION, true},
      {"[Quiren]\nWebMode=12\nOverlayRecreateOnResize=0x0\n", 12, QEL_PAGE_ORIGIN_PRODUCTION, false},
      {"[Quiren]\nWebMode=4294967298\nOverlayRecreateOnResize=4294967296\n", 2,
       QEL_PAGE_ORIGIN_TEST, false},
      {"[Quiren]\nWebMode=0x1\nOverlayRecreateOnResize=\"3\"\n", 1, QEL_PAGE_ORIGIN_QA, true},
      {"[Quiren]\nWebMode=\"2\"\nOverlayRecreateOnResize=\n", 2, QEL_PAGE_ORIGIN_TEST, false},
      {"[Quiren]\nWebMode=-2147483648\n", -2147483647 - 1, QEL_PAGE_ORIGIN_PRODUCTION, false},
      {"[Other]\nWebMode=2\nOverlayRecreateOnResize=1\n", 0, QEL_PAGE_ORIGIN_PRODUCTION, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings != nullptr ? c.settings : "no file");
    ScopedSettingsFile settings(c.settings != nullptr ? c.settings : "", c.settings != nullptr);
    EXPECT_EQ(ReadWebMode(), c.webMode);
    EXPECT_EQ(ReadRecreateOnResize(), c.recreate);
    EXPECT_EQ(Narrow(BuildPageUrl(1090)), std::string(c.origin) + kPagePath + "1090");
  }
}

// The bridge reads OverlayRecreateOnResize when it loads the library: with any value but 0 a
// resize destroys the view and makes it anew at the new size; with 0, or none, it moves it.
TEST(SettingsTest, ANonZeroRecreateOnResizeRecreatesTheViewOnAResize) {
  static const struct {
    const char* settings;
    bool recreate;
  } cases[] = {
      {"[Quiren]\nOverlayRecreateOnResize=2\n", true},
      {"[Quiren]\nOverlayRecreateOnResize=-1\n", true},
      {"[Quiren]\nOverlayRecreateOnResize=0\n", false},
      {"[Quiren]\n", false},
  };
  const std::vector<int32_t> resized = {1620, 0, 466, 933};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    ScopedSettingsFile settings(c.settings);
    BridgeRig rig(FakeVariant::kFull);
    ASSERT_TRUE(rig.StartWithView());
    ASSERT_TRUE(rig.MakePageReady());
    rig.bridge->ApplyWindowSize(2560, 1440, 0);
    const auto createdAt = [&rig](const std::vector<int32_t>& rect) {
      for (const FakeOverlayCall& call : rig.control().Calls("MVX_CreateView")) {
        if (std::vector<int32_t>(call.args, call.args + 4) == rect) return true;
      }
      return false;
    };
    const auto movedTo = [&rig](const std::vector<int32_t>& rect) {
      for (const FakeOverlayCall& call : rig.control().Calls("MVX_SetViewRect")) {
        if (std::vector<int32_t>(call.args + 1, call.args + 5) == rect) return true;
      }
      return false;
    };
    ASSERT_TRUE(WaitUntil([&] { return createdAt(resized) || movedTo(resized); }));
    EXPECT_EQ(createdAt(resized), c.recreate);
    EXPECT_EQ(movedTo(resized), !c.recreate);
    EXPECT_EQ(rig.control().Calls("MVX_DestroyView").size(), c.recreate ? 1u : 0u);
    rig.Stop();
  }
}

TEST(SettingsTest, NoFileGivesTheDefaults) {
  ScopedSettingsFile settings("", /*exists=*/false);
  EXPECT_EQ(ReadWebMode(), 0);
  EXPECT_FALSE(ReadRecreateOnResize());
}

// Both settings, read on a thread of their own: a read that waits fails its case instead of
// holding the test. `release` is run once the deadline has passed, to free a reader held in an
// open or a read; the result is empty when the reader did not return in time.
std::optional<std::pair<int32_t, bool>> ReadSettingsWithin(const std::function<void()>& release) {
  auto result = std::make_shared<std::promise<std::pair<int32_t, bool>>>();
  std::future<std::pair<int32_t, bool>> future = result->get_future();
  std::thread reader([result] { result->set_value({ReadWebMode(), ReadRecreateOnResize()}); });
  if (future.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    reader.join();
    return future.get();
  }
  // Each of the two reads may wait anew: released every 10 ms, for 10 s.
  WaitUntil(
      [&] {
        if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
        if (release) release();
        return false;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(10));
  if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    reader.join();
  } else {
    reader.detach();  // stuck for good; the case has failed
  }
  return std::nullopt;
}

// Settings that set both keys, padded with a comment line to `size` bytes.
std::string SettingsOfSize(size_t size) {
  std::string text = "[Quiren]\nWebMode=2\nOverlayRecreateOnResize=1\n;";
  text.resize(size - 1, 'x');
  return text + "\n";
}

// Only a regular file of at most 64 KiB, found through links, is a settings file. Anything else
// named by the setting reads as a missing file would, at once: the defaults.
TEST(SettingsTest, AnythingButASmallRegularFileReadsAsMissing) {
  enum Kind { kFifo, kDevice, kSocket, kFolder, kPipe, kFile };
  static const struct {
    const char* what;
    Kind kind;
    size_t size;  // of a kFile
    bool link;
    int32_t webMode;
    bool recreate;
  } cases[] = {
#if !defined(_WIN32)
      {"a FIFO", kFifo, 0, false, 0, false},
      {"/dev/zero", kDevice, 0, false, 0, false},
      {"a socket", kSocket, 0, false, 0, false},
      {"a link to a FIFO", kFifo, 0, true, 0, false},
      {"a link to /dev/zero", kDevice, 0, true, 0, false},
      {"a link to a socket", kSocket, 0, true, 0, false},
      {"a link to a folder", kFolder, 0, true, 0, false},
      {"a link to a 64 KiB file is followed", kFile, 64 * 1024, true, 2, true},
#else
      {"the NUL device", kDevice, 0, false, 0, false},
      {"a named pipe that gives nothing", kPipe, 0, false, 0, false},
#endif
      {"a folder", kFolder, 0, false, 0, false},
      {"a 10 MiB file", kFile, 10 * 1024 * 1024, false, 0, false},
      {"64 KiB and one byte", kFile, 64 * 1024 + 1, false, 0, false},
      {"64 KiB are read", kFile, 64 * 1024, false, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedSettingsFile settings("", /*exists=*/false);
    const std::string folder = settings.path().substr(0, settings.path().find_last_of("\\/") + 1);
    std::string target = folder + "target";
    std::function<void()> release;
#if !defined(_WIN32)
    int socketFd = -1;
    switch (c.kind) {
      case kFifo:
        ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
        // A writer that comes and goes lets a reader held in the FIFO's open go.
        release = [target] {
          const int writer = ::open(target.c_str(), O_WRONLY | O_NONBLOCK);
          if (writer >= 0) ::close(writer);
        };
        break;
      case kDevice:
        target = "/dev/zero";
        break;
      case kSocket: {
        socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, target.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::bind(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
                  0);
        break;
      }
      case kFolder:
        std::filesystem::create_directory(target);
        break;
      case kPipe:
        break;
      case kFile:
        std::ofstream(target, std::ios::binary) << SettingsOfSize(c.size);
        break;
    }
    std::string path = target;
    if (c.link) {
      path = folder + "link";
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    }
#else
    std::unique_ptr<platform::Pipe> pipe;
    switch (c.kind) {
      case kDevice:
        target = "\\\\.\\NUL";
        break;
      case kPipe: {
        target = "\\\\.\\pipe\\qel_settings_" + std::to_string(platform::GetCurrentProcessId());
        pipe = platform::Pipe::CreateServer(Widen(target));
        ASSERT_TRUE(pipe);
        // The server going away ends a read held on the pipe.
        release = [&pipe] {
          if (pipe) pipe->Close();
        };
        break;
      }
      case kFolder:
        std::filesystem::create_directory(target);
        break;
      case kFile:
        std::ofstream(target, std::ios::binary) << SettingsOfSize(c.size);
        break;
      default:
        break;
    }
    const std::string path = target;
#endif
    SetEnvironment("QEL_SETTINGS_FILE", path);  // until the ScopedSettingsFile removes it
    const std::optional<std::pair<int32_t, bool>> read = ReadSettingsWithin(release);
    if (!read.has_value()) {
      ADD_FAILURE() << "the read waited on " << path;
    } else {
      EXPECT_EQ(read->first, c.webMode);
      EXPECT_EQ(read->second, c.recreate);
    }
#if !defined(_WIN32)
    if (socketFd >= 0) ::close(socketFd);
#endif
  }
}

}  // namespace
