/*
 * Reads the whole file into memory and walks its ELF structures by offset: file header, section
 * headers, the first dynamic symbol section, and the string table that section links to. Every
 * offset and size taken from the file is compared with the file's length before it is used, so a
 * damaged library ends in an error text, not a read outside the buffer. The C-only reader filters
 * the result of the full one.
 */
#include "tests/support/ElfExports.h"

#include "tests/support/TempRoot.h"

#include <elf.h>

#include <cstring>

namespace QvTest {

namespace {

// A copy of the T at `offset`, when the whole of it lies inside the file.
template <typename T>
bool At(const std::string& file, uint64_t offset, T& out)
{
    // The first test keeps the subtraction from wrapping. With a 100-byte file, offset 96 and an
    // 8-byte T, 100 - 96 = 4 is less than 8, so the read is refused.
    if (offset > file.size() || file.size() - offset < sizeof(T))
        return false;
    std::memcpy(&out, file.data() + offset, sizeof(T));
    return true;
}

bool Fail(std::string& error, const std::string& path, const char* why)
{
    error = path + ": " + why;
    return false;
}

} // namespace

bool ReadExportedFunctions(const std::string& path, std::set<std::string>& names, std::string& error)
{
    const std::string file = ReadFileBytes(path);
    Elf64_Ehdr header;
    if (!At(file, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return Fail(error, path, "not an ELF file (or not readable)");
    // The section table is indexed below in steps of sizeof(Elf64_Shdr), so a file with another
    // step would be misread.
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr))
        return Fail(error, path, "not a 64-bit ELF file");
    const auto section = [&](uint64_t index, Elf64_Shdr& out) {
        return index < header.e_shnum && At(file, header.e_shoff + index * sizeof(Elf64_Shdr), out);
    };
    for (uint64_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr symbols, strings;
        if (!section(i, symbols))
            return Fail(error, path, "a section header lies outside the file");
        if (symbols.sh_type != SHT_DYNSYM)
            continue;
        // sh_link holds the index of the string table that this symbol table's names point into.
        if (!section(symbols.sh_link, strings) || strings.sh_offset > file.size() ||
            file.size() - strings.sh_offset < strings.sh_size)
            return Fail(error, path, "the dynamic string table lies outside the file");
        if (symbols.sh_entsize != sizeof(Elf64_Sym))
            return Fail(error, path, "unexpected dynamic symbol size");
        for (uint64_t s = 0; s < symbols.sh_size / sizeof(Elf64_Sym); ++s) {
            Elf64_Sym symbol;
            if (!At(file, symbols.sh_offset + s * sizeof(Elf64_Sym), symbol))
                return Fail(error, path, "a dynamic symbol lies outside the file");
            const unsigned type = ELF64_ST_TYPE(symbol.st_info);
            const unsigned visibility = ELF64_ST_VISIBILITY(symbol.st_other);
            // Imports are undefined here and drop out, as do weak and local symbols, data objects,
            // and hidden or internal ones.
            if (symbol.st_shndx == SHN_UNDEF || ELF64_ST_BIND(symbol.st_info) != STB_GLOBAL ||
                (type != STT_FUNC && type != STT_GNU_IFUNC) ||
                (visibility != STV_DEFAULT && visibility != STV_PROTECTED))
                continue;
            if (symbol.st_name >= strings.sh_size)
                return Fail(error, path, "a symbol's name lies outside the string table");
            const char* name = file.data() + strings.sh_offset + symbol.st_name;
            // The search for the terminator stops at the table's end; a length equal to all the
            // remaining bytes means none was found.
            const std::size_t length = strnlen(name, strings.sh_size - symbol.st_name);
            if (length == strings.sh_size - symbol.st_name)
                return Fail(error, path, "a symbol's name is not terminated");
            names.emplace(name, length);
        }
        return true;
    }
    return Fail(error, path, "no dynamic symbol table");
}

bool ReadExportedCFunctions(const std::string& path, std::set<std::string>& names, std::string& error)
{
    // Collected apart, so `names` stays untouched when reading fails part way.
    std::set<std::string> all;
    if (!ReadExportedFunctions(path, all, error))
        return false;
    for (const std::string& name : all)
        if (name.rfind("_Z", 0) != 0)
            names.insert(name);
    return true;
}

std::string NamesLacking(const std::set<std::string>& names, const std::set<std::string>& others)
{
    std::string lacking;
    for (const std::string& name : names)
        if (!others.count(name))
            lacking += (lacking.empty() ? "" : ", ") + name;
    return lacking;
}

} // namespace QvTest
