// What a loaded plug-in's ELF notes say of its build: the linker's build id and the version note
// the plug-in carries, read from the notes the loader mapped.
#pragma once

#include <cstddef>
#include <string>

namespace host {

struct PluginNotes {
    std::string buildId;  // lower-case hex, empty without a build-id note
    std::string version;  // the version note's text, empty without one
};

// Notes found in `size` bytes of note data whose entries are padded to `align` (4 or 8). An
// entry running past the end ends the walk; what came before it stays.
void ReadNotes(const unsigned char* data, std::size_t size, std::size_t align, PluginNotes& notes);

// The notes of the object a dlopen handle stands for, from its note segments in memory.
PluginNotes LoadedNotes(void* handle);

// "oskvel 0.1.0 commit ..., build id ..." for the host's start line, saying what is missing.
std::string DescribeNotes(const PluginNotes& notes);

}  // namespace host
