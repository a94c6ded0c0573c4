#pragma once
// Names the function of a loaded program or library that holds a code address, from the file's own
// symbol table (.symtab): a bundle built with hidden visibility exports almost nothing, so dladdr
// cannot name its functions, but an unstripped file still lists them all. For telling whose code
// made a call a probe saw (a lock, a system call); never for code on a real-time path.

#include <dlfcn.h>
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace brindlex::test_support {

struct CodeSite {
  std::string file;      // the program or library; empty when the address is in none
  std::string function;  // its mangled name; empty when the file lists no function there
};

namespace detail {

struct FunctionSymbol {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  std::string name;
};

// The functions a 64-bit ELF file lists in .symtab (or, stripped, in .dynsym), by start address.
inline std::map<std::uint64_t, FunctionSymbol> read_function_symbols(const std::string& path) {
  std::map<std::uint64_t, FunctionSymbol> functions;
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr header{};
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr)) {
    return functions;
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  in.seekg(static_cast<std::streamoff>(header.e_shoff));
  if (!in.read(reinterpret_cast<char*>(sections.data()), static_cast<std::streamsize>(sections.size() * sizeof(Elf64_Shdr)))) {
    return functions;
  }
  const auto read_section = [&](const Elf64_Shdr& section) {
    std::vector<char> bytes(section.sh_size);
    in.seekg(static_cast<std::streamoff>(section.sh_offset));
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) bytes.clear();
    return bytes;
  };
  for (const std::uint32_t wanted : {std::uint32_t{SHT_SYMTAB}, std::uint32_t{SHT_DYNSYM}}) {
    for (const auto& section : sections) {
      if (section.sh_type != wanted || section.sh_link >= sections.size() || section.sh_entsize != sizeof(Elf64_Sym)) continue;
      const std::vector<char> table = read_section(section);
      const std::vector<char> names = read_section(sections[section.sh_link]);
      for (std::size_t at = 0; at + sizeof(Elf64_Sym) <= table.size(); at += sizeof(Elf64_Sym)) {
        Elf64_Sym symbol{};
        std::memcpy(&symbol, table.data() + at, sizeof symbol);
        if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_size == 0 || symbol.st_name >= names.size()) continue;
        functions[symbol.st_value] = FunctionSymbol{symbol.st_value, symbol.st_size, std::string(names.data() + symbol.st_name)};
      }
    }
    if (!functions.empty()) break;
  }
  return functions;
}

}  // namespace detail

// Where `address` lies: its file, and the function of that file that holds it.
inline CodeSite code_site_of(const void* address) {
  Dl_info where{};
  if (address == nullptr || dladdr(address, &where) == 0 || where.dli_fname == nullptr) return {};
  CodeSite site{where.dli_fname, {}};
  static std::mutex guard;
  static std::map<std::string, std::map<std::uint64_t, detail::FunctionSymbol>> files;
  const std::lock_guard lock(guard);
  auto known = files.find(site.file);
  if (known == files.end()) known = files.emplace(site.file, detail::read_function_symbols(site.file)).first;
  // Symbols of a position-independent file are relative to where it was loaded.
  const auto offset =
      static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(where.dli_fbase));
  auto after = known->second.upper_bound(offset);
  if (after != known->second.begin()) {
    const auto& function = std::prev(after)->second;
    if (offset < function.start + function.size) site.function = function.name;
  }
  return site;
}

}  // namespace brindlex::test_support
