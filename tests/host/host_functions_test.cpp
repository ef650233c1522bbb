// The wrappers around the four host functions: null slots, host answers, the swap chain's GetDesc.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "host/host_functions.h"

namespace {

// What the fake host answers; reset for every case.
struct FakeHost {
  const char16_t* addTeamResult = nullptr;
  std::u16string lastTeamName, lastTeamCode, lastTeamId;
  uint8_t deleteResult = 0;
  void* swapChain = nullptr;
  int32_t windowWidth = 0, windowHeight = 0;
  int windowCalls = 0;
} g_host;

const char16_t* HostAddTeam(const char16_t* name, const char16_t* code) {
  g_host.lastTeamName = name;
  g_host.lastTeamCode = code;
  return g_host.addTeamResult;
}
uint8_t HostDeleteTeam(const char16_t* id) {
  g_host.lastTeamId = id;
  return g_host.deleteResult;
}
void* HostGetSwapChain() { return g_host.swapChain; }
void HostGetWindowSize(int32_t* width, int32_t* height, int32_t* third) {
  ++g_host.windowCalls;
  *width = g_host.windowWidth;
  *height = g_host.windowHeight;
  *third = 77;
}

// An object laid out like a COM object: its first word points at its interface table, and
// slot 12 is GetDesc. Each object records what the description held when GetDesc was called.
struct FakeSwapChain {
  void* const* table;
  int32_t result;
  uint32_t width;
  uint32_t height;
  bool descWasZero;
  void* self;
};

int32_t FakeGetDesc(void* self, void* desc) {
  auto* chain = static_cast<FakeSwapChain*>(self);
  chain->self = self;
  unsigned char zero[72] = {};
  chain->descWasZero = std::memcmp(desc, zero, sizeof zero) == 0;
  std::memcpy(static_cast<unsigned char*>(desc) + 0, &chain->width, 4);
  std::memcpy(static_cast<unsigned char*>(desc) + 4, &chain->height, 4);
  std::memset(static_cast<unsigned char*>(desc) + 8, 0x5A, 64);
  return chain->result;
}
int32_t WrongSlot(void*, void*) {
  ADD_FAILURE() << "a slot other than 12 was called";
  return -1;
}

struct SwapChainTable {
  void* slots[20];
  SwapChainTable() {
    for (void*& slot : slots) slot = reinterpret_cast<void*>(&WrongSlot);
    slots[12] = reinterpret_cast<void*>(&FakeGetDesc);
  }
};

class HostFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_host = FakeHost();
    HostFunctionTable() = QelHostFunctions{};
  }
  void TearDown() override { HostFunctionTable() = QelHostFunctions{}; }
  void InstallAll() {
    HostFunctionTable().AddTeam = HostAddTeam;
    HostFunctionTable().DeleteTeam = HostDeleteTeam;
    HostFunctionTable().GetSwapChain = HostGetSwapChain;
    HostFunctionTable().GetWindowSize = HostGetWindowSize;
  }
};

TEST_F(HostFunctionsTest, NullSlotsFailQuietly) {
  EXPECT_EQ(AddTeam(u"a", u"b"), u"");
  EXPECT_FALSE(DeleteTeam(u"id"));
  EXPECT_EQ(GetSwapChain(), nullptr);
  int32_t w = 5, h = 6;
  EXPECT_FALSE(QuerySwapChainSize(&w, &h));
  EXPECT_EQ(w, 5);
  EXPECT_EQ(h, 6);
  EXPECT_FALSE(GetWindowSize(&w, &h));
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
}

TEST_F(HostFunctionsTest, AddTeamCopiesTheHostText) {
  InstallAll();
  static const struct {
    const char16_t* hostResult;
    const char16_t* expected;
  } cases[] = {{nullptr, u""}, {u"", u""}, {u"team-42", u"team-42"}};
  for (const auto& c : cases) {
    g_host.addTeamResult = c.hostResult;
    EXPECT_EQ(AddTeam(u"Name", u"CODE"), c.expected);
    EXPECT_EQ(g_host.lastTeamName, u"Name");
    EXPECT_EQ(g_host.lastTeamCode, u"CODE");
  }
}

// A host whose result register holds more than the byte: only the low byte is its answer.
uint32_t g_wideDeleteResult = 0;
uint32_t WideHostDeleteTeam(const char16_t*) { return g_wideDeleteResult; }

TEST_F(HostFunctionsTest, DeleteTeamUsesTheResultByte) {
  InstallAll();
  g_host.deleteResult = 0;
  EXPECT_FALSE(DeleteTeam(u"t1"));
  EXPECT_EQ(g_host.lastTeamId, u"t1");
  g_host.deleteResult = 0x80;
  EXPECT_TRUE(DeleteTeam(u"t2"));

  // Called through the slot's type, as the plug-in calls every host; the result comes back in
  // the full register on x86-64.
  HostFunctionTable().DeleteTeam = reinterpret_cast<uint8_t (*)(QelHostText)>(
      reinterpret_cast<void (*)()>(&WideHostDeleteTeam));
  static const struct {
    uint32_t result;
    bool deleted;
  } cases[] = {{0x100, false}, {0xFFFFFF00u, false}, {0x101, true}, {0x1FF, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    g_wideDeleteResult = c.result;
    EXPECT_EQ(DeleteTeam(u"t3"), c.deleted);
  }
}

// The host may fill a slot at any time after IA; the wrapper sees it on the next call.
TEST_F(HostFunctionsTest, SlotsAreReadAtEveryCall) {
  EXPECT_FALSE(DeleteTeam(u"x"));
  HostFunctionTable().DeleteTeam = HostDeleteTeam;
  g_host.deleteResult = 1;
  EXPECT_TRUE(DeleteTeam(u"x"));
  HostFunctionTable().DeleteTeam = nullptr;
  EXPECT_FALSE(DeleteTeam(u"x"));
}

TEST_F(HostFunctionsTest, GetWindowSizeCases) {
  InstallAll();
  static const struct {
    int32_t hostWidth, hostHeight;
    bool ok;
    int32_t width, height;
  } cases[] = {
      {2560, 1440, true, 2560, 1440},
      {2560, 0, false, 1920, 1080},
      {0, 1440, false, 1920, 1080},
      {-3, 7, true, -3, 7},  // only zero means "not known"
  };
  for (const auto& c : cases) {
    g_host.windowWidth = c.hostWidth;
    g_host.windowHeight = c.hostHeight;
    int32_t w = 1, h = 1;
    EXPECT_EQ(GetWindowSize(&w, &h), c.ok) << c.hostWidth << "x" << c.hostHeight;
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
  }
  int32_t w = 1;
  EXPECT_FALSE(GetWindowSize(&w, nullptr));
  EXPECT_EQ(w, 1);
}

TEST_F(HostFunctionsTest, QuerySwapChainSizeCallsSlot12) {
  InstallAll();
  static const SwapChainTable table;
  static const struct {
    int32_t result;
    uint32_t width, height;
    bool ok;
  } cases[] = {
      {0, 1920, 1080, true},
      {1, 800, 600, true},  // S_FALSE is a success
      {static_cast<int32_t>(0x887A0001u), 1920, 1080, false},
      {0, 0, 1080, false},
      {0, 1920, 0, false},
  };
  for (const auto& c : cases) {
    FakeSwapChain chain{table.slots, c.result, c.width, c.height, false, nullptr};
    g_host.swapChain = &chain;
    int32_t w = -1, h = -2;
    EXPECT_EQ(QuerySwapChainSize(&w, &h), c.ok) << c.result << " " << c.width << "x" << c.height;
    EXPECT_EQ(chain.self, &chain);
    EXPECT_TRUE(chain.descWasZero);
    EXPECT_EQ(w, c.ok ? static_cast<int32_t>(c.width) : -1);
    EXPECT_EQ(h, c.ok ? static_cast<int32_t>(c.height) : -2);
  }
  g_host.swapChain = nullptr;
  int32_t w = -1, h = -2;
  EXPECT_FALSE(QuerySwapChainSize(&w, &h));
  EXPECT_EQ(w, -1);
  FakeSwapChain chain{table.slots, 0, 10, 10, false, nullptr};
  g_host.swapChain = &chain;
  EXPECT_FALSE(QuerySwapChainSize(nullptr, &h));
  EXPECT_EQ(chain.self, nullptr);
}

}  // namespace
