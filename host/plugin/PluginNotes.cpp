// The plug-in's build id and version note, read from the note segments the loader mapped, so
// that what is named is the file actually loaded.
#include "host/plugin/PluginNotes.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "text/DeviceText.h"

namespace host {

namespace {

constexpr uint32_t kVersionNoteType = 1;  // plugin/VersionNote.cpp
constexpr std::size_t kMaxVersionText = 200;

std::size_t Padded(std::size_t n, std::size_t align) { return (n + align - 1) / align * align; }

bool OwnerIs(const unsigned char* name, uint32_t size, const char* owner) {
    return size == std::strlen(owner) + 1 && std::memcmp(name, owner, size) == 0;
}

std::string Hex(const unsigned char* bytes, std::size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0xF];
    }
    return hex;
}

// The text up to its first zero, escaped as device text is: it goes on one line of the host's.
std::string PrintableText(const unsigned char* bytes, std::size_t size) {
    std::size_t n = 0;
    while (n < size && n < kMaxVersionText && bytes[n] != 0) ++n;
    return TerminalText(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

struct Search {
    const link_map* object;
    PluginNotes notes;
};

int VisitObject(dl_phdr_info* info, std::size_t, void* data) {
    auto* search = static_cast<Search*>(data);
    if (info->dlpi_addr != search->object->l_addr || info->dlpi_name == nullptr ||
        std::strcmp(info->dlpi_name, search->object->l_name) != 0) {
        return 0;
    }
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_NOTE) continue;
        const auto* start = reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr);
        ReadNotes(start, segment.p_memsz, segment.p_align == 8 ? 8 : 4, search->notes);
    }
    return 1;
}

}  // namespace

void ReadNotes(const unsigned char* data, std::size_t size, std::size_t align, PluginNotes& notes) {
    std::size_t at = 0;
    while (size - at >= sizeof(ElfW(Nhdr))) {
        ElfW(Nhdr) header;
        std::memcpy(&header, data + at, sizeof header);
        const std::size_t name = at + sizeof header;
        if (header.n_namesz > size - name) return;
        // Padding counts from the entry's start, which is aligned: with 8, the header's 12 bytes
        // and the owner are padded together.
        const std::size_t desc = at + Padded(sizeof header + header.n_namesz, align);
        if (desc > size || header.n_descsz > size - desc) return;
        if (OwnerIs(data + name, header.n_namesz, "GNU") && header.n_type == NT_GNU_BUILD_ID) {
            notes.buildId = Hex(data + desc, header.n_descsz);
        } else if (OwnerIs(data + name, header.n_namesz, "oskvel") && header.n_type == kVersionNoteType) {
            notes.version = PrintableText(data + desc, header.n_descsz);
        }
        const std::size_t next = at + Padded(desc - at + header.n_descsz, align);
        if (next > size) return;
        at = next;
    }
}

PluginNotes LoadedNotes(void* handle) {
    link_map* object = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &object) != 0 || object == nullptr) return {};
    Search search{object, {}};
    dl_iterate_phdr(VisitObject, &search);
    return search.notes;
}

std::string DescribeNotes(const PluginNotes& notes) {
    return (notes.version.empty() ? std::string("without a version note") : notes.version) + ", " +
           (notes.buildId.empty() ? std::string("without a build id") : "build id " + notes.buildId);
}

}  // namespace host
