#include "platform/version.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/version_record_posix.h"
#include "platform/text.h"

namespace platform {

namespace {

using posix::kVersionRecordMagic;
using posix::kVersionRecordSection;
using posix::kVersionRecordSize;
constexpr uint64_t kMaxSections = 65536;

class File {
 public:
  explicit File(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool Open(uint64_t& size) const {
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
  }

  // Reads exactly `length` bytes at `offset`; callers check the range against the size first.
  bool ReadAt(uint64_t offset, void* out, size_t length) const {
    auto* p = static_cast<char*>(out);
    while (length > 0) {
      const ssize_t n = pread(fd_, p, length, static_cast<off_t>(offset));
      if (n <= 0) return false;
      p += n;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  const int fd_;
};

bool InFile(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

bool ReadSection(const File& file, uint64_t size, const Elf64_Ehdr& header, uint64_t index,
                 Elf64_Shdr& section) {
  const uint64_t offset = header.e_shoff + index * header.e_shentsize;
  if (!InFile(offset, sizeof section, size)) return false;
  return file.ReadAt(offset, &section, sizeof section);
}

}  // namespace

bool ReadFileVersion(const std::u16string& path, uint16_t parts[4]) {
  if (parts == nullptr) return false;
  File file(ToUtf8(path));
  uint64_t size = 0;
  if (!file.Open(size)) return false;

  Elf64_Ehdr header{};
  if (size < sizeof header || !file.ReadAt(0, &header, sizeof header)) return false;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB) {
    return false;
  }
  if (header.e_shoff == 0 || header.e_shentsize < sizeof(Elf64_Shdr)) return false;
  if (header.e_shoff > size) return false;

  // Section counts and the name table index can overflow into section 0.
  uint64_t count = header.e_shnum;
  uint64_t namesIndex = header.e_shstrndx;
  if (count == 0 || namesIndex == SHN_XINDEX) {
    Elf64_Shdr zero{};
    if (!ReadSection(file, size, header, 0, zero)) return false;
    if (count == 0) count = zero.sh_size;
    if (namesIndex == SHN_XINDEX) namesIndex = zero.sh_link;
  }
  if (count == 0 || count > kMaxSections || namesIndex >= count) return false;
  if (!InFile(header.e_shoff, count * header.e_shentsize, size)) return false;

  Elf64_Shdr names{};
  if (!ReadSection(file, size, header, namesIndex, names)) return false;
  if (names.sh_type != SHT_STRTAB || !InFile(names.sh_offset, names.sh_size, size)) return false;

  for (uint64_t i = 1; i < count; ++i) {
    Elf64_Shdr section{};
    if (!ReadSection(file, size, header, i, section)) return false;
    if (section.sh_name >= names.sh_size) continue;
    const uint64_t room = names.sh_size - section.sh_name;
    if (room < sizeof kVersionRecordSection) continue;
    char name[sizeof kVersionRecordSection];
    if (!file.ReadAt(names.sh_offset + section.sh_name, name, sizeof name)) return false;
    if (std::memcmp(name, kVersionRecordSection, sizeof kVersionRecordSection) != 0) continue;

    if (section.sh_type != SHT_PROGBITS || section.sh_size < kVersionRecordSize ||
        !InFile(section.sh_offset, kVersionRecordSize, size)) {
      return false;
    }
    unsigned char record[kVersionRecordSize];
    if (!file.ReadAt(section.sh_offset, record, sizeof record)) return false;
    if (std::memcmp(record, kVersionRecordMagic, sizeof kVersionRecordMagic) != 0) return false;
    for (int k = 0; k < 4; ++k) {
      parts[k] = static_cast<uint16_t>(record[8 + 2 * k] | (record[9 + 2 * k] << 8));
    }
    return true;
  }
  return false;
}

}  // namespace platform
