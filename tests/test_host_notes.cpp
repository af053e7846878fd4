// The dev host's reading of a loaded plug-in's ELF notes: the version note oskvel.so carries and
// its build id, and note data that is cut short or lies about its sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "HostResult.h"
#include "OskvelVersion.h"
#include "host/plugin/PluginHandle.h"
#include "host/plugin/PluginNotes.h"

namespace {

using Bytes = std::vector<unsigned char>;

void Word(Bytes& b, uint32_t w) {
    unsigned char raw[4];
    std::memcpy(raw, &w, sizeof raw);  // notes are in the file's, here the machine's, byte order
    b.insert(b.end(), raw, raw + sizeof raw);
}

void Pad(Bytes& b, std::size_t align) {
    while (b.size() % align != 0) b.push_back(0);
}

// One note entry as a linker lays it out; the sizes may be given to lie.
Bytes Note(const std::string& owner, uint32_t type, const std::string& desc, std::size_t align = 4,
           uint32_t nameSize = 0, uint32_t descSize = 0) {
    Bytes b;
    Word(b, nameSize != 0 ? nameSize : static_cast<uint32_t>(owner.size() + 1));
    Word(b, descSize != 0 ? descSize : static_cast<uint32_t>(desc.size()));
    Word(b, type);
    b.insert(b.end(), owner.begin(), owner.end());
    b.push_back(0);
    Pad(b, align);
    b.insert(b.end(), desc.begin(), desc.end());
    Pad(b, align);
    return b;
}

Bytes Join(std::vector<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

host::PluginNotes Read(const Bytes& data, std::size_t align = 4) {
    host::PluginNotes notes;
    // A copy of exactly that size, so that a read past its end is one past the allocation.
    const std::vector<unsigned char> exact(data.begin(), data.end());
    host::ReadNotes(exact.data(), exact.size(), align, notes);
    return notes;
}

const std::string kId("\xde\xad\xbe\xef", 4);
const std::string kVersionText = std::string("oskvel 9.9.9 commit abc") + '\0';

TEST(HostNotes, TheLoadedPluginNamesItsVersionCommitAndBuildId) {
    const char* plugin = std::getenv("OSKVEL_PLUGIN");
    ASSERT_NE(plugin, nullptr) << "OSKVEL_PLUGIN names oskvel.so (ctest sets it)";
    const host::PluginNotes notes = Must(host::PluginHandle::Load(plugin)).Notes();
    EXPECT_EQ(notes.version, std::string("oskvel ") + oskvel_version::kVersion + " commit " + oskvel_version::kCommit);
    // --build-id's default, SHA-1.
    EXPECT_TRUE(std::regex_match(notes.buildId, std::regex("[0-9a-f]{40}"))) << notes.buildId;
    EXPECT_EQ(host::DescribeNotes(notes), notes.version + ", build id " + notes.buildId);
}

TEST(HostNotes, APluginWithoutTheVersionNoteSaysSo) {
    const host::PluginNotes notes = Must(host::PluginHandle::Load(OSKVEL_PROBE_PLUGIN)).Notes();
    EXPECT_EQ(notes.version, "");
    EXPECT_EQ(host::DescribeNotes({}), "without a version note, without a build id");
}

TEST(HostNotes, EntriesAreTakenByOwnerAndTypeWithTheirPadding) {
    struct Case {
        const char* name;
        Bytes data;
        std::size_t align;
        std::string buildId, version;
    };
    const std::vector<Case> cases = {
        {"both", Join({Note("GNU", 3, kId), Note("oskvel", 1, kVersionText)}), 4, "deadbeef",
         "oskvel 9.9.9 commit abc"},
        {"8-byte padding", Join({Note("GNU", 3, kId, 8), Note("oskvel", 1, kVersionText, 8)}), 8, "deadbeef",
         "oskvel 9.9.9 commit abc"},
        {"after another owner's note", Join({Note("GNU", 5, "xxxxxxxxxxxx"), Note("oskvel", 1, kVersionText)}), 4, "",
         "oskvel 9.9.9 commit abc"},
        {"another type of each owner", Join({Note("GNU", 1, kId), Note("oskvel", 2, kVersionText)}), 4, "", ""},
        {"an owner that only starts alike", Join({Note("GNUX", 3, kId), Note("oskvelx", 1, kVersionText)}), 4, "", ""},
        {"text without its zero, and unprintable bytes", Note("oskvel", 1, "a\tb\n\x80z"), 4, "",
         "a\\u0009b\\u000a\\x80z"},
        {"text up to its first zero", Note("oskvel", 1, std::string("1.0\0junk", 8)), 4, "", "1.0"},
        {"owner size past the end", Join({Note("GNU", 3, kId), Note("oskvel", 1, kVersionText, 4, 0xFFFFFFFFu)}), 4,
         "deadbeef", ""},
        {"description size past the end",
         Join({Note("GNU", 3, kId), Note("oskvel", 1, kVersionText, 4, 0, 0xFFFFFFF0u)}), 4, "deadbeef", ""},
        {"a lying entry ends the walk", Join({Note("GNU", 3, kId, 4, 0, 0x7FFFFFFFu), Note("oskvel", 1, kVersionText)}),
         4, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const host::PluginNotes notes = Read(c.data, c.align);
        EXPECT_EQ(notes.buildId, c.buildId);
        EXPECT_EQ(notes.version, c.version);
    }
}

// Every cut of a good pair of notes: an entry counts only once it is whole, and nothing past the
// cut is read (ASan sees to that).
TEST(HostNotes, NoteDataCutAnywhereIsReadUpToTheLastWholeEntry) {
    const Bytes first = Note("GNU", 3, kId);
    const Bytes both = Join({first, Note("oskvel", 1, kVersionText)});
    const std::size_t versionEnd = first.size() + 12 + 8 + kVersionText.size();
    for (std::size_t size = 0; size <= both.size(); ++size) {
        SCOPED_TRACE("first " + std::to_string(size) + " bytes");
        const host::PluginNotes notes = Read(Bytes(both.begin(), both.begin() + static_cast<std::ptrdiff_t>(size)));
        EXPECT_EQ(notes.buildId, size >= first.size() ? "deadbeef" : "");
        EXPECT_EQ(notes.version, size >= versionEnd ? "oskvel 9.9.9 commit abc" : "");
    }
}

}  // namespace
