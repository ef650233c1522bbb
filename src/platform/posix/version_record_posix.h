// The file version record a module carries on POSIX, where there is no version resource (a
// Windows module carries a version resource instead, cmake/QelWindows.cmake).
//
// QEL_VERSION_RECORD(major, minor, patch, tweak) at namespace scope in exactly one source of a
// module puts 16 bytes into the module's ELF section ".qel_version": the magic "QELVER1\0" and
// the four parts as little-endian 16-bit numbers. platform::ReadFileVersion (version_posix.cpp)
// reads them back from the file.
#pragma once

#include <cstddef>

#define QEL_VERSION_RECORD_SECTION_ ".qel_version"

namespace platform {
namespace posix {

inline constexpr char kVersionRecordSection[] = QEL_VERSION_RECORD_SECTION_;
// The first bytes of the record, as QEL_VERSION_RECORD below writes them.
inline constexpr unsigned char kVersionRecordMagic[8] = {'Q', 'E', 'L', 'V', 'E', 'R', '1', '\0'};
inline constexpr size_t kVersionRecordSize = 16;  // the magic, then the four parts

}  // namespace posix
}  // namespace platform

#if defined(__has_attribute)
#if __has_attribute(retain)
#define QEL_VERSION_RECORD_RETAIN_ __attribute__((retain))
#endif
#endif
#ifndef QEL_VERSION_RECORD_RETAIN_
#define QEL_VERSION_RECORD_RETAIN_
#endif

#define QEL_VERSION_RECORD_U16_(v) \
  static_cast<unsigned char>((v)&0xFF), static_cast<unsigned char>(((v) >> 8) & 0xFF)

#define QEL_VERSION_RECORD(major, minor, patch, tweak)                                           \
  __attribute__((section(QEL_VERSION_RECORD_SECTION_), used))                                    \
  QEL_VERSION_RECORD_RETAIN_ static const unsigned char                                          \
      qel_version_record_[platform::posix::kVersionRecordSize] = {                               \
          'Q', 'E', 'L', 'V', 'E', 'R', '1', '\0', QEL_VERSION_RECORD_U16_(major),               \
          QEL_VERSION_RECORD_U16_(minor), QEL_VERSION_RECORD_U16_(patch),                        \
          QEL_VERSION_RECORD_U16_(tweak)}
