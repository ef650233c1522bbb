/*
 * Each table function is a plain function that forwards to the one SimHost instance, because a
 * table slot carries no object pointer. Team calls work on a list under one mutex and print a line
 * to stdout with their outcome. Window size and swap chain state are atomics instead, so those
 * calls take no lock. GetSwapChain returns null until StartSwapChainClock has run and its delay
 * has passed; the object it then returns reports the current size through GetDesc.
 */
#include "host_simulator/sim_host.h"

#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/text.h"

namespace qeltools {
namespace {

constexpr int32_t kENotImpl = static_cast<int32_t>(0x80004001u);
constexpr int32_t kENoInterface = static_cast<int32_t>(0x80004002u);
// Slots 0 to 17. IDXGISwapChain's own methods begin at 3 + 4 + 1 = 8, and GetDesc is the fifth of
// them, hence slot 12.
constexpr int kSwapChainSlots = 18;  // IUnknown (3), IDXGIObject (4), IDXGIDeviceSubObject (1), IDXGISwapChain (10)

int32_t QueryInterface(void*, const void*, void** out) {
  if (out != nullptr) *out = nullptr;
  return kENoInterface;
}
// The count can stay constant: the object is a member of the never deleted SimHost, so no Release
// may free it.
uint32_t AddRef(void*) { return 1; }
uint32_t Release(void*) { return 1; }
int32_t NotImplemented(void*) { return kENotImpl; }

const void* const* SwapChainTable() {
  static const void* table[kSwapChainSlots] = {};
  // A static's initializer runs once even when threads race here. The default goes into every slot
  // first, so the four real entries must follow it.
  static bool filled = [] {
    for (auto& slot : table) slot = reinterpret_cast<const void*>(&NotImplemented);
    table[0] = reinterpret_cast<const void*>(&QueryInterface);
    table[1] = reinterpret_cast<const void*>(&AddRef);
    table[2] = reinterpret_cast<const void*>(&Release);
    table[12] = reinterpret_cast<const void*>(&SimHost::GetDesc);
    return true;
  }();
  (void)filled;
  return table;
}

uint64_t PackSize(int32_t width, int32_t height) {
  // Without the inner casts a negative width would sign-extend over the height's half. 1920 x 1080
  // packs to 0x0000043800000780.
  return static_cast<uint32_t>(width) | (static_cast<uint64_t>(static_cast<uint32_t>(height)) << 32);
}

std::u16string Copy(const char16_t* text) { return text == nullptr ? std::u16string() : text; }

void HostLine(const std::string& line) {
  std::printf("host: %s\n", line.c_str());
  // Piped output would otherwise sit in the buffer instead of appearing as the calls happen.
  std::fflush(stdout);
}

QelHostText TableAddTeam(QelHostText name, QelHostText code) {
  return SimHost::Instance().AddTeam(name, code);
}
uint8_t TableDeleteTeam(QelHostText id) { return SimHost::Instance().DeleteTeam(id); }
void* TableGetSwapChain() { return SimHost::Instance().GetSwapChain(); }
void TableGetWindowSize(int32_t* width, int32_t* height, int32_t* third) {
  if (width == nullptr || height == nullptr) return;
  SimHost::Instance().GetSize(width, height);
  if (third != nullptr) *third = 0;
}

}  // namespace

SimHost& SimHost::Instance() {
  static SimHost* host = new SimHost();  // the plug-in may call in until it is unloaded
  return *host;
}

SimHost::SimHost() : size_(PackSize(1920, 1080)), swapChain_{SwapChainTable()} {}

// The table lives in the plug-in, whose threads may already read it (one atomic load per call):
// each slot is written with one atomic store, so no thread sees a torn or half-written slot.
template <typename Slot>
static void StoreSlot(Slot* slot, Slot value) {
  __atomic_store_n(slot, value, __ATOMIC_RELEASE);
}

void SimHost::FillHostTable(QelHostFunctions* table) {
  StoreSlot(&table->AddTeam, &TableAddTeam);
  StoreSlot(&table->DeleteTeam, &TableDeleteTeam);
  StoreSlot(&table->GetSwapChain, &TableGetSwapChain);
  StoreSlot(&table->GetWindowSize, &TableGetWindowSize);
}

void SimHost::StartSwapChainClock(uint32_t delayMs) {
  swapChainDelayMs_ = delayMs;
  swapChainStartTick_ = platform::GetTickCount();
  // Set last: GetSwapChain tests this flag first, so on the first start it cannot pass with the
  // delay or start tick still unset.
  clockStarted_ = true;
}

void SimHost::SetSwapChainPresent(bool present) { swapChainPresent_ = present; }

void SimHost::SetSize(int32_t width, int32_t height) { size_ = PackSize(width, height); }

void SimHost::GetSize(int32_t* width, int32_t* height) const {
  // One load yields both halves, so width and height come from the same SetSize.
  const uint64_t packed = size_.load();
  *width = static_cast<int32_t>(static_cast<uint32_t>(packed));
  *height = static_cast<int32_t>(static_cast<uint32_t>(packed >> 32));
}

void SimHost::SetFailures(bool failAddTeam, bool failDeleteTeam) {
  std::lock_guard<std::mutex> lock(teamMutex_);
  failAddTeam_ = failAddTeam;
  failDeleteTeam_ = failDeleteTeam;
}

std::vector<SimTeam> SimHost::Teams() const {
  std::lock_guard<std::mutex> lock(teamMutex_);
  return teams_;
}

const char16_t* SimHost::AddTeam(const char16_t* name, const char16_t* code) {
  // The returned text is the host's: valid until the next call on this thread, which is longer
  // than the plug-in needs (it copies the text before the call returns).
  thread_local std::u16string result;
  SimTeam team{u"", Copy(name), Copy(code)};
  bool added = false;
  {
    std::lock_guard<std::mutex> lock(teamMutex_);
    // A refused call uses up no id. Deleted ids are not handed out again, and a repeated name gets
    // its own entry.
    if (!failAddTeam_ && !team.name.empty()) {
      team.id = platform::FromUtf8(std::to_string(nextTeamId_++));
      teams_.push_back(team);
      added = true;
    }
  }
  // Printed after the lock is released, so slow output holds up no other team call; lines from two
  // threads may therefore appear in another order than their list changes.
  HostLine("AddTeam name=\"" + platform::ToUtf8(team.name) + "\" code=\"" + platform::ToUtf8(team.code) +
           "\" -> " + (added ? "id " + platform::ToUtf8(team.id) : std::string("refused")));
  if (!added) return nullptr;
  result = team.id;
  return result.c_str();
}

uint8_t SimHost::DeleteTeam(const char16_t* id) {
  // A null id becomes empty text, which matches no team since ids are decimal numbers.
  const std::u16string wanted = Copy(id);
  bool deleted = false;
  {
    std::lock_guard<std::mutex> lock(teamMutex_);
    if (!failDeleteTeam_) {
      for (auto it = teams_.begin(); it != teams_.end(); ++it) {
        if (it->id == wanted) {
          teams_.erase(it);
          deleted = true;
          // The erase invalidated the iterator, so the loop must end here.
          break;
        }
      }
    }
  }
  HostLine("DeleteTeam id=\"" + platform::ToUtf8(wanted) + "\" -> " +
           (deleted ? "deleted" : "not deleted"));
  return deleted ? 1 : 0;
}

void* SimHost::GetSwapChain() {
  if (!swapChainPresent_ || !clockStarted_) return nullptr;
  // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFF00 to 0x00000100 gives
  // 0x200, or 512 ms.
  if (platform::GetTickCount() - swapChainStartTick_.load() < swapChainDelayMs_.load()) {
    return nullptr;
  }
  return &swapChain_;
}

int32_t SimHost::GetDesc(void* self, void* desc) {
  if (self == nullptr || desc == nullptr) return static_cast<int32_t>(0x80070057u);  // E_INVALIDARG
  int32_t width = 0, height = 0;
  Instance().GetSize(&width, &height);
  auto* bytes = static_cast<unsigned char*>(desc);
  // Only the first 8 bytes are written; the rest of the description keeps what the caller had
  // there.
  std::memcpy(bytes + 0, &width, sizeof width);
  std::memcpy(bytes + 4, &height, sizeof height);
  return 0;
}

}  // namespace qeltools
