// An ELF file of this machine's class read whole, for tests that look at a built library's
// sections themselves: no binutils for the target needed (cross builds run under qemu).
#pragma once

#include <elf.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

class ElfImage {
public:
    explicit ElfImage(const std::string& path) : path_(path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open " + path);
        image_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        header_ = At<ElfW(Ehdr)>(0);
        if (std::memcmp(header_.e_ident, ELFMAG, SELFMAG) != 0) throw std::runtime_error(path + " is not an ELF file");
        if (header_.e_ident[EI_CLASS] != (__ELF_NATIVE_CLASS == 64 ? ELFCLASS64 : ELFCLASS32))
            throw std::runtime_error(path + " is not of this machine's ELF class");
    }

    // A T at `offset`, copied out: the image need not be aligned for T.
    template <typename T>
    T At(std::size_t offset) const {
        T v{};
        if (offset > image_.size() || image_.size() - offset < sizeof v)
            throw std::runtime_error(path_ + " ends at " + std::to_string(image_.size()) + ", inside a structure at " +
                                     std::to_string(offset));
        std::memcpy(&v, image_.data() + offset, sizeof v);
        return v;
    }

    std::size_t SectionCount() const { return header_.e_shnum; }
    ElfW(Shdr) Section(std::size_t i) const { return At<ElfW(Shdr)>(header_.e_shoff + i * header_.e_shentsize); }

    // The text at `offset` in the string table `strings`.
    std::string Text(const ElfW(Shdr) & strings, std::size_t offset) const {
        const std::size_t at = strings.sh_offset + offset;
        const std::size_t end = image_.find('\0', at);
        if (at >= image_.size() || end == std::string::npos)
            throw std::runtime_error(path_ + ": a name points outside the file");
        return image_.substr(at, end - at);
    }

private:
    std::string path_;
    std::string image_;
    ElfW(Ehdr) header_{};
};
