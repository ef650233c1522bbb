// Rectangles, page addresses, page message types and the settings and paths beside the plug-in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#else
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
#include "platform/module.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "support/child_program.h"
#include "support/wait.h"

namespace {

const std::string kPagePath = "/helper/mox/cross-qel-helper-v6.html#/ingame-qel/lineup?game_mode=";

TEST(GeometryTest, RectanglesFollowTheWindowInSinglePrecision) {
  static const struct {
    uint32_t width, height;
    OverlayRect button, view;
  } cases[] = {
      {2560, 1440, {1664, 0, 301, 48}, {1620, 0, 466, 933}},
      {1280, 720, {832, 0, 150, 24}, {810, 0, 233, 466}},
      // 1920 x 0.65 in double precision would truncate to 1247.
      {1920, 1080, {1248, 0, 226, 36}, {1215, 0, 350, 700}},
      {0, 0, {1248, 0, 226, 36}, {1215, 0, 350, 700}},
      // Tiny heights still give lengths of at least one pixel.
      {100, 1, {65, 0, 1, 1}, {64, 0, 1, 1}},
      // Each default alone: a width of 0 is 1920, a height of 0 is 1080.
      {0, 720, {1248, 0, 150, 24}, {1226, 0, 233, 466}},
      {1280, 0, {832, 0, 226, 36}, {799, 0, 350, 700}},
      // The button's 36.5 pixels: 73 at twice the height, where 36 would give 72.
      {3840, 2160, {2496, 0, 452, 73}, {2430, 0, 700, 1400}},
      // Where half a pixel decides. 180 x 0x3F266666 is 116.99999 in single precision (117 with
      // 0.65 in double precision, or with the next float up).
      {180, 1080, {116, 0, 226, 36}, {83, 0, 350, 700}},
      // 6.5 - 33 = -26.5 truncates toward zero, to -26 (not -27).
      {10, 1080, {6, 0, 226, 36}, {-26, 0, 350, 700}},
      // 87.1 - 1.1 is 86 once the difference is rounded to single precision (85.99999 before);
      // and 36.5 x 18 / 1080 is below 1 and raised to 1 beside lengths that are not.
      {134, 36, {87, 0, 7, 1}, {86, 0, 11, 23}},
      {407, 18, {264, 0, 3, 1}, {264, 0, 5, 11}},
      // 700 x 0.35f is 244.999996, which single precision rounds to 245.
      {1920, 378, {1248, 0, 79, 12}, {1236, 0, 122, 245}},
      // 702 / 1080 rounds to 0.64999998: 700 x that is 454.99997 in single precision.
      {1920, 702, {1248, 0, 146, 23}, {1226, 0, 227, 454}},
      // 162 / 1080 is 0.15 rounded once; times 700 it is 105 (the reciprocal of 1080 times 162,
      // rounded twice, gives 104).
      {1920, 162, {1248, 0, 33, 5}, {1243, 0, 52, 105}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const OverlayRect button = ComputeButtonRect(c.width, c.height);
    const OverlayRect view = ComputeViewRect(c.width, c.height);
    EXPECT_EQ(button, c.button) << button.x << "," << button.y << "," << button.width << ","
                                << button.height;
    EXPECT_EQ(view, c.view) << view.x << "," << view.y << "," << view.width << ","
                            << view.height;
  }
}

TEST(GeometryTest, HugeSizesSaturateInsteadOfOverflowing) {
  const OverlayRect view = ComputeViewRect(0xFFFFFFFFu, 0xFFFFFFFFu);
  EXPECT_EQ(view.x, INT32_MAX);
  EXPECT_EQ(view.height, INT32_MAX);
}

TEST(GeometryTest, GameModeAndSwapChainLimits) {
  static const struct {
    int32_t mode, clamped;
  } modes[] = {{1000, 1000}, {7000, 7000}, {999, 1090}, {7001, 1090}, {0, 1090}, {-5, 1090}};
  for (const auto& c : modes) EXPECT_EQ(ClampGameMode(c.mode), c.clamped) << c.mode;

  static const struct {
    int32_t w, h;
    bool plausible;
  } sizes[] = {{640, 480, true},   {7680, 4320, true}, {7681, 1000, false},
               {639, 480, false},  {1280, 479, false}, {1280, 4321, false}};
  for (const auto& c : sizes) EXPECT_EQ(IsPlausibleSwapChainSize(c.w, c.h), c.plausible);
}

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
  // Each of the two reads may wait anew.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (future.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < giveUp) {
    if (release) release();
  }
  if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    reader.join();
  } else {
    reader.detach();  // stuck for good; the case has failed
  }
  return std::nullopt;
}

// QEL_SETTINGS_FILE names `path` until the ScopedSettingsFile of the case removes it.
void PointSettingsAt(const std::string& path) {
#if defined(_WIN32)
  _putenv_s("QEL_SETTINGS_FILE", path.c_str());
#else
  setenv("QEL_SETTINGS_FILE", path.c_str(), 1);
#endif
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
    PointSettingsAt(path);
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

TEST(MessageTypeTest, OnlyTheTwoSpellingsMatch) {
  static const struct {
    const char* text;
    bool close;
  } cases[] = {
      {"{\"type\":\"close\"}", true},
      {"{\"type\": \"close\"}", true},
      {"{\"type\" : \"close\"}", false},
      {"{\"type\":  \"close\"}", false},
      {"{\"type\":\"closed\"}", false},
      {"{\"type\":\"Close\"}", false},
      {"{\"data\":{\"type\":\"close\"}}", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageHasType(c.text, "close"), c.close) << c.text;
  EXPECT_FALSE(MessageHasType(nullptr, "close"));
  EXPECT_FALSE(MessageHasType("{\"type\":\"close\"}", nullptr));
}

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

TEST(ProcessCheckTest, NoLibraryAndNoParent) {
  EXPECT_EQ(CountChildProcesses(0, u"MorvikOverlayHost.exe", nullptr), 0);
  int32_t host = 9, engines = 9;
  EXPECT_EQ(CheckOverlayProcesses(&host, &engines), -1);
  EXPECT_EQ(host, 0);
  EXPECT_EQ(engines, 0);

  InstallFolder folder(FakeVariant::kFull);
  FakeOverlayControl library(folder.overlayLibraryPath());
  ASSERT_TRUE(library.loaded());
  // The library is loaded, but this process has started no overlay host.
  EXPECT_EQ(CheckOverlayProcesses(&host, &engines), -2);
}

// A child of this process under the host's file name (in capitals: names compare without letter
// case) with a number of web engine children of its own. POSIX: the host is a copy of the shell,
// the engines copies of sleep; closing the host's input ends them all. Windows: both are copies
// of qel_overlay_process (overlay_process_main.cpp); removing its marker file ends them all.
class OverlayProcesses {
 public:
  explicit OverlayProcesses(int engines)
      : dir_(MakeTempFolder("processes")), host_(Host(dir_, engines, &marker_)) {}
  ~OverlayProcesses() {
    std::error_code ignored;
    if (!marker_.empty()) std::filesystem::remove(marker_, ignored);
    host_->CloseInput();
    host_->WaitExit();
    host_.reset();
    std::filesystem::remove_all(dir_, ignored);
  }
  bool started() const { return host_->started(); }

  // What a failed check saw: this process's children and grandchildren as the snapshot lists
  // them ("pid:name", a grandchild as "pid<parent:name"), and how the host ended when it is gone.
  std::string Describe() {
    std::vector<platform::ProcessEntry> all;
    if (!platform::SnapshotProcesses(all)) return "no snapshot";
    const uint32_t self = platform::GetCurrentProcessId();
    std::vector<uint32_t> children;
    for (const platform::ProcessEntry& p : all) {
      if (p.parentProcessId == self) children.push_back(p.processId);
    }
    std::string text = "this process " + std::to_string(self) + ", children:";
    if (children.empty() && started()) {
      // No child at all: the host has ended, so this wait returns at once.
      text = "host ended with status " + std::to_string(host_->WaitExit(0)) + "; " + text;
    }
    for (const platform::ProcessEntry& p : all) {
      const bool child = p.parentProcessId == self;
      bool grandchild = false;
      for (uint32_t c : children) grandchild |= p.parentProcessId == c;
      if (!child && !grandchild) continue;
      text += " " + std::to_string(p.processId) +
              (grandchild ? "<" + std::to_string(p.parentProcessId) : std::string()) + ":" +
              std::string(p.exeFile.begin(), p.exeFile.end());
    }
    return text;
  }

 private:
  static std::unique_ptr<ChildProgram> Host(const std::string& dir, int engines,
                                            std::string* marker) {
    namespace fs = std::filesystem;
    const std::string host = dir + "MORVIKOVERLAYHOST.EXE";
    const std::string engine = dir + "msedgewebview2.exe";
#if defined(_WIN32)
    fs::copy_file(QEL_OVERLAY_PROCESS, host);
    fs::copy_file(QEL_OVERLAY_PROCESS, engine);
    *marker = dir + "running";
    std::ofstream(*marker).put('1');
    const std::vector<std::string> args = {*marker, engine, std::to_string(engines)};
#else
    fs::copy_file(fs::canonical("/bin/sh"), host);
    fs::copy_file(fs::exists("/bin/sleep") ? "/bin/sleep" : "/usr/bin/sleep", engine);
    fs::permissions(host, fs::perms::owner_all);
    fs::permissions(engine, fs::perms::owner_all);
    std::string script;
    std::string pids;
    for (int i = 0; i < engines; ++i) {
      script += "\"$0\" 60 & p" + std::to_string(i) + "=$!; ";
      pids += " $p" + std::to_string(i);
    }
    script += "read x; kill" + pids + " 2>/dev/null; exit 0";
    const std::vector<std::string> args = {"-c", script, engine};
#endif
    return std::make_unique<ChildProgram>(host, args);
  }

  std::string dir_;
  std::string marker_;  // Windows
  std::unique_ptr<ChildProgram> host_;
};

TEST(ProcessCheckTest, HostAndEngineChildrenAreCounted) {
  InstallFolder folder(FakeVariant::kFull);
  FakeOverlayControl library(folder.overlayLibraryPath());
  ASSERT_TRUE(library.loaded());
  static const struct {
    int engines;
    int32_t code;
  } cases[] = {{0, -3}, {2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engines);
    OverlayProcesses processes(c.engines);
    ASSERT_TRUE(processes.started());
    int32_t host = 0, engines = -1;
    // Each check walks the system's process list twice; under Wine every walk is a round trip to
    // the one wineserver that the starting children need too, so the polls are spaced out.
    WaitUntil(
        [&] { return CheckOverlayProcesses(&host, &engines) == c.code && engines == c.engines; },
        kTestWait, std::chrono::milliseconds(50));
    EXPECT_EQ(CheckOverlayProcesses(&host, &engines), c.code) << processes.Describe();
    EXPECT_EQ(engines, c.engines);
    uint32_t first = 0;
    EXPECT_EQ(CountChildProcesses(platform::GetCurrentProcessId(), u"MorvikOverlayHost.exe",
                                  &first),
              1);
    EXPECT_NE(host, 0);
    EXPECT_EQ(static_cast<uint32_t>(host), first);
    EXPECT_EQ(CountChildProcesses(first, u"MSEDGEWEBVIEW2.EXE", nullptr), c.engines);
    // Without outputs the check still answers.
    EXPECT_EQ(CheckOverlayProcesses(nullptr, nullptr), c.code);
  }
}

}  // namespace
