// The file version record a module carries on POSIX, where there is no version resource.
//
// QEL_VERSION_RECORD(major, minor, patch, tweak) at namespace scope in exactly one source of a
// module puts 16 bytes into the module's ELF section ".qel_version": the magic "QELVER1\0" and
// the four parts as little-endian 16-bit numbers. platform::ReadFileVersion reads them back from
// the file. On Windows the macro expands to nothing: the version resource carries the numbers.
#pragma once

#if defined(_WIN32)
#define QEL_VERSION_RECORD(major, minor, patch, tweak)
#else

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

#define QEL_VERSION_RECORD(major, minor, patch, tweak)                                         \
  __attribute__((section(".qel_version"), used)) QEL_VERSION_RECORD_RETAIN_ static const       \
      unsigned char qel_version_record_[16] = {'Q', 'E', 'L', 'V', 'E', 'R', '1', '\0',       \
                                               QEL_VERSION_RECORD_U16_(major),                \
                                               QEL_VERSION_RECORD_U16_(minor),                \
                                               QEL_VERSION_RECORD_U16_(patch),                \
                                               QEL_VERSION_RECORD_U16_(tweak)}

#endif
