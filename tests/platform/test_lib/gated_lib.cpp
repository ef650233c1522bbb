// A library whose load waits, holding the loader's lock, until the file named by QEL_TEST_GATE
// exists (at most a minute); it creates that name with ".entered" added first.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/wait.h"
#include "test_export.h"

namespace {

__attribute__((constructor)) void WaitAtTheGate() {
  const char* gate = std::getenv("QEL_TEST_GATE");
  if (gate == nullptr || gate[0] == '\0') return;
  if (std::FILE* entered = std::fopen((std::string(gate) + ".entered").c_str(), "w")) {
    std::fclose(entered);
  }
  WaitUntil([gate] { return access(gate, F_OK) == 0; }, std::chrono::minutes(1),
            std::chrono::milliseconds(1));
}

}  // namespace

QEL_TEST_EXPORT int qel_test_gated() { return 1; }
