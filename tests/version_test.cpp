// SPDX-License-Identifier: MIT
// The version has one source (the build's project version): the header's
// macros, the library's runtime query and, in shared builds, the SONAME of
// the library this test runs with must all say the same.
#include "kq_osal/version.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kq_osal/kq_osal.h"

namespace {

// DT_SONAME of an ELF file, or "" when it has none (an executable, or the
// library linked statically into one).
template <typename Ehdr, typename Shdr, typename Dyn>
std::string SonameOf(const std::vector<char>& file) {
  if (file.size() < sizeof(Ehdr)) return "";
  Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  auto section = [&](size_t i) {
    Shdr sh{};
    const size_t at = eh.e_shoff + i * sizeof(Shdr);
    if (at + sizeof sh <= file.size())
      std::memcpy(&sh, file.data() + at, sizeof sh);
    return sh;
  };
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Shdr dyn = section(i);
    if (dyn.sh_type != SHT_DYNAMIC) continue;
    const Shdr str = section(dyn.sh_link);
    for (size_t at = dyn.sh_offset;
         at + sizeof(Dyn) <= dyn.sh_offset + dyn.sh_size &&
         at + sizeof(Dyn) <= file.size();
         at += sizeof(Dyn)) {
      Dyn d;
      std::memcpy(&d, file.data() + at, sizeof d);
      if (d.d_tag == DT_NULL) break;
      if (d.d_tag == DT_SONAME && str.sh_offset + d.d_un.d_val < file.size()) {
        return std::string(file.data() + str.sh_offset + d.d_un.d_val);
      }
    }
  }
  return "";
}

// The file that holds kq::osal::version() in this process: the shared
// library in shared builds, the test executable itself in static ones.
std::string FileOfTheLibrary() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&kq::osal::version), &info) != 0 &&
      info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
    return info.dli_fname;
  }
  // The main program may be reported without a name.
  return "/proc/self/exe";
}

std::string SonameOfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  if (file.size() < EI_NIDENT ||
      std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
    return "";
  }
  if (file[EI_CLASS] == ELFCLASS64) {
    return SonameOf<Elf64_Ehdr, Elf64_Shdr, Elf64_Dyn>(file);
  }
  return SonameOf<Elf32_Ehdr, Elf32_Shdr, Elf32_Dyn>(file);
}

}  // namespace

TEST(Version, MacrosAgreeWithTheRuntimeQuery) {
  const std::string from_parts = std::to_string(KQ_OSAL_VERSION_MAJOR) + "." +
                                 std::to_string(KQ_OSAL_VERSION_MINOR) + "." +
                                 std::to_string(KQ_OSAL_VERSION_PATCH);
  EXPECT_EQ(from_parts, KQ_OSAL_VERSION_STRING);
  EXPECT_STREQ(kq::osal::version_string(), KQ_OSAL_VERSION_STRING);
  EXPECT_EQ(kq::osal::version(), KQ_OSAL_VERSION);
  EXPECT_EQ(KQ_OSAL_VERSION, KQ_OSAL_VERSION_MAJOR * 10000 +
                                 KQ_OSAL_VERSION_MINOR * 100 +
                                 KQ_OSAL_VERSION_PATCH);
  // The numeric form only works while minor and patch stay below 100.
  EXPECT_LT(KQ_OSAL_VERSION_MINOR, 100);
  EXPECT_LT(KQ_OSAL_VERSION_PATCH, 100);
}

TEST(Version, SharedLibrarySonameCarriesTheMajorVersion) {
  // The build's SOVERSION follows the major version...
  EXPECT_EQ(KQ_OSAL_TEST_SOVERSION, KQ_OSAL_VERSION_MAJOR);
  const std::string path = FileOfTheLibrary();
  const std::string soname = SonameOfFile(path);
  if (soname.empty()) {
    GTEST_SKIP() << "static build: the library is part of " << path;
  }
  // ...and the library this process loaded carries it in its SONAME.
  EXPECT_EQ(soname, "libkq_osal.so." + std::to_string(KQ_OSAL_TEST_SOVERSION))
      << path;
}
