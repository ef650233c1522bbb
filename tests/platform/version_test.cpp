#include "platform/version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Bytes that open the version in the module file: the record's magic on POSIX, the signature of
// VS_FIXEDFILEINFO in the version resource on Windows.
std::string VersionMarker() {
#if defined(_WIN32)
  return std::string("\xBD\x04\xEF\xFE", 4);
#else
  return std::string("QELVER1\0", 8);
#endif
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ReadFileVersionTest, ReadsTheEmbeddedRecord) {
  uint16_t parts[4] = {9, 9, 9, 9};
  ASSERT_TRUE(platform::ReadFileVersion(fs::path(QEL_TEST_VERSIONED_LIB).u16string(), parts));
  EXPECT_EQ(parts[0], 1);
  EXPECT_EQ(parts[1], 2);
  EXPECT_EQ(parts[2], 3);
  EXPECT_EQ(parts[3], 4);
}

TEST(ReadFileVersionTest, FilesWithoutAGoodRecordGiveFalseAndLeavePartsAlone) {
  TempFolder dir;
  const std::string good = ReadAll(QEL_TEST_VERSIONED_LIB);
  ASSERT_GT(good.size(), 1024u);
  // A file cut before its version: the ELF section table sits at the end of the file, and a
  // Windows module loses its version resource.
  const size_t marker = good.find(VersionMarker());
  ASSERT_NE(marker, std::string::npos);
  const auto truncated =
      dir.Write("truncated.so", good.substr(0, std::min(good.size() / 2, marker)));
  // A file that only contains the version's bytes somewhere is not versioned.
  const auto textWithMagic =
      dir.Write("magic.txt", VersionMarker() + std::string("\1\0\2\0\3\0\4\0", 8));
  std::string badMagic = good;
  const size_t at = badMagic.find(VersionMarker());
  ASSERT_NE(at, std::string::npos);
  badMagic[at] = 'X';
  const auto damaged = dir.Write("damaged.so", badMagic);

  const struct {
    const char* what;
    std::u16string path;
  } cases[] = {
      {"no record", fs::path(QEL_TEST_PLAIN_LIB).u16string()},
      {"missing file", qel_test::Wide(dir.path() / "missing.so")},
      {"folder", qel_test::Wide(dir.path())},
      {"truncated", qel_test::Wide(truncated)},
      {"not ELF", qel_test::Wide(textWithMagic)},
      {"bad magic", qel_test::Wide(damaged)},
  };
  for (const auto& c : cases) {
    uint16_t parts[4] = {9, 9, 9, 9};
    EXPECT_FALSE(platform::ReadFileVersion(c.path, parts)) << c.what;
    EXPECT_EQ(parts[0], 9) << c.what;
    EXPECT_EQ(parts[3], 9) << c.what;
  }
}

}  // namespace

#if !defined(_WIN32)
namespace {

// Damaged headers must never be read past the file or yield a wrong version.
TEST(ReadFileVersionTest, DamagedHeadersNeverGiveAWrongVersion) {
  TempFolder dir;
  const std::string good = ReadAll(QEL_TEST_VERSIONED_LIB);
  ASSERT_GT(good.size(), 64u);
  uint64_t sectionTable = 0;
  uint16_t sectionCount = 0;
  std::memcpy(&sectionTable, good.data() + 0x28, sizeof sectionTable);  // e_shoff
  std::memcpy(&sectionCount, good.data() + 0x3C, sizeof sectionCount);  // e_shnum
  ASSERT_LE(sectionTable + sectionCount * 64u, good.size());

  std::vector<size_t> offsets;
  for (size_t i = 0; i < 64; ++i) offsets.push_back(i);
  for (size_t i = 0; i < sectionCount * 64u; i += 4) offsets.push_back(sectionTable + i);
  const auto file = dir.path() / "damaged.so";
  int stillRead = 0;
  for (size_t at : offsets) {
    for (unsigned char value : {0x00, 0x7F, 0xFF}) {
      std::string bytes = good;
      bytes[at] = static_cast<char>(value);
      dir.Write("damaged.so", bytes);
      uint16_t parts[4] = {9, 9, 9, 9};
      if (platform::ReadFileVersion(qel_test::Wide(file), parts)) {
        ++stillRead;
        EXPECT_EQ(parts[0], 1) << "byte " << at << " = " << int(value);
        EXPECT_EQ(parts[1], 2) << "byte " << at << " = " << int(value);
        EXPECT_EQ(parts[2], 3) << "byte " << at << " = " << int(value);
        EXPECT_EQ(parts[3], 4) << "byte " << at << " = " << int(value);
      } else {
        EXPECT_EQ(parts[0], 9) << "byte " << at << " = " << int(value);
      }
    }
  }
  EXPECT_GT(stillRead, 0) << "bytes the reader does not use should not matter";
}

}  // namespace
#endif
