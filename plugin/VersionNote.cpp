// The plug-in's version and commit as an ELF note (owner "oskvel", type 1), so that `readelf -n`,
// `strings` and a host reading the loaded file's notes can tell which build a controller runs.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "OskvelVersion.h"

namespace {

constexpr uint32_t kNoteType = 1;  // the version text; the owner's only type so far
constexpr char kOwner[] = "oskvel";
constexpr char kPrefix[] = "oskvel ";
constexpr char kCommitWord[] = " commit ";

constexpr std::size_t Padded(std::size_t n) { return (n + 3) / 4 * 4; }

// "oskvel VERSION commit COMMIT", with its terminating zero.
constexpr std::size_t kTextSize =
    sizeof kPrefix - 1 + sizeof oskvel_version::kVersion - 1 + sizeof kCommitWord - 1 + sizeof oskvel_version::kCommit;

// The layout of an ELF note: three 32-bit words, then the owner and the description, each padded
// to 4 bytes.
struct VersionNote {
    uint32_t nameSize = sizeof kOwner;
    uint32_t descSize = kTextSize;
    uint32_t type = kNoteType;
    char name[Padded(sizeof kOwner)] = {};
    char desc[Padded(kTextSize)] = {};

    constexpr VersionNote() {
        for (std::size_t i = 0; i < sizeof kOwner; ++i) name[i] = kOwner[i];
        std::size_t at = 0;
        for (const char* part : {kPrefix, oskvel_version::kVersion, kCommitWord, oskvel_version::kCommit}) {
            for (const char* c = part; *c != '\0'; ++c) desc[at++] = *c;
        }
    }
};

// A section whose name starts with .note is a note to the assembler and the linker, which put it
// in the note segment beside the build id; `used` keeps it although nothing refers to it.
[[gnu::section(".note.oskvel.version"), gnu::used, gnu::aligned(4)]] constexpr VersionNote kVersionNote{};

}  // namespace
