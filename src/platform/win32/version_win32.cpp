/*
 * Reads a file's four-part version from the fixed block of its version resource. The parts are
 * written only once every check has passed, so a failure leaves the caller's array as it was.
 */
#include <vector>

#include "platform/version.h"
#include "platform/win32/win32_util.h"

namespace platform {

bool ReadFileVersion(const std::u16string& path, uint16_t parts[4]) {
  if (parts == nullptr || path.empty()) return false;
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(win32::Wide(path), &ignored);
  if (size == 0) return false;
  std::vector<unsigned char> block(size);
  if (!::GetFileVersionInfoW(win32::Wide(path), 0, size, block.data())) return false;
  void* root = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(block.data(), L"\\", &root, &length) || root == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO)) {
    return false;
  }
  // Points into block, so it is valid only while block lives.
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(root);
  if (info->dwSignature != 0xFEEF04BDu) return false;
  // Each DWORD packs two parts, high word first: 0x00020005 gives 2, then 5.
  parts[0] = HIWORD(info->dwFileVersionMS);
  parts[1] = LOWORD(info->dwFileVersionMS);
  parts[2] = HIWORD(info->dwFileVersionLS);
  parts[3] = LOWORD(info->dwFileVersionLS);
  return true;
}

}  // namespace platform
