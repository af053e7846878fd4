// A minimal XML reader for the tests that read the host's SVG charts: elements, attributes and
// text, refusing what is not well-formed, bytes that are not UTF-8 and characters XML 1.0 does
// not allow (a browser refuses the whole document for one of them).
#pragma once

#include <cctype>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Utf8.h"

namespace harness {

// An element owns its children by value, so the pointers that All returns point into this tree and
// hold only as long as it is neither destroyed nor changed.
struct Node {
    std::string tag;
    std::map<std::string, std::string> attrs;
    // The element's own character data, joined across its children: <a>x<b/>y</a> gives "xy", and
    // where the child stood is not kept.
    std::string text;
    std::vector<Node> children;

    // Every element named `name` at or below this one, of class `cls` when one is given.
    std::vector<const Node*> All(const std::string& name, const std::string& cls = "") const {
        std::vector<const Node*> out;
        Collect(name, cls, out);
        return out;
    }
    // Walks parent before children, so matches come in document order. The class is compared as
    // the whole attribute value: cls "a" does not match class="a b".
    void Collect(const std::string& t, const std::string& cls, std::vector<const Node*>& out) const {
        const auto c = attrs.find("class");
        if (tag == t && (cls.empty() || (c != attrs.end() && c->second == cls))) out.push_back(this);
        for (const Node& n : children) n.Collect(t, cls, out);
    }
    // Own text comes first and the children's after it, not in reading order: <a>x<b>y</b>z</a>
    // gives "xzy".
    std::string AllText() const {
        std::string s = text;
        for (const Node& n : children) s += n.AllText();
        return s;
    }
};

class XmlReader {
public:
    // Keeps a reference, not a copy: the string must outlive the reader.
    explicit XmlReader(const std::string& s) : s_(s) {}
    Node Document() {
        if (s_.rfind("<?xml", 0) == 0) pos_ = s_.find("?>") + 2;
        Space();
        Node root = Element();
        Space();
        // A second element or a comment after the root ends up here.
        if (pos_ != s_.size()) Fail("content after the root element");
        return root;
    }

private:
    [[noreturn]] void Fail(const std::string& what) const {
        throw std::runtime_error(what + " at offset " + std::to_string(pos_));
    }
    // The cast is needed because isspace is undefined for negative values, which a char of a
    // multi-byte UTF-8 sequence can have.
    void Space() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    std::string Name() {
        const std::size_t start = pos_;
        while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '-' ||
                                    s_[pos_] == ':' || s_[pos_] == '_')) {
            ++pos_;
        }
        if (pos_ == start) Fail("name expected");
        return s_.substr(start, pos_ - start);
    }
    // Throws unless `raw` is UTF-8 of characters XML allows: #x9 | #xA | #xD | [#x20-#xD7FF] |
    // [#xE000-#xFFFD] | [#x10000-#x10FFFF].
    static void AllowedChars(const std::string& raw) {
        for (const uint32_t c : CodePoints(raw)) {
            const bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                                 (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
            if (!allowed) throw std::runtime_error("character " + std::to_string(c) + " is not allowed in XML");
        }
    }
    // Serves attribute values and text alike. Numeric references are refused too: for "&#10;" the
    // lookup finds no "#10".
    std::string Decoded(const std::string& raw) const {
        AllowedChars(raw);
        static const std::map<std::string, std::string> entities = {
            {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Text is cut before the next '<', so this can fire for attribute values alone.
            if (raw[i] == '<') throw std::runtime_error("'<' in text");
            if (raw[i] != '&') {
                out += raw[i];
                continue;
            }
            const auto semi = raw.find(';', i);
            if (semi == std::string::npos || entities.count(raw.substr(i + 1, semi - i - 1)) == 0) {
                throw std::runtime_error("bad entity in " + raw);
            }
            out += entities.at(raw.substr(i + 1, semi - i - 1));
            // The loop's ++i then steps past the semicolon and the replacement is not scanned
            // again: "&amp;lt;" becomes "&lt;", not "<".
            i = semi;
        }
        return out;
    }
    // Reads one element from its '<' to just past its end, calling itself for children. Comments,
    // CDATA and DOCTYPE fail as "name expected", since '!' starts no name. At the end of the input
    // compare sees an empty piece, which matches nothing, so a cut document throws.
    Node Element() {
        if (s_.compare(pos_, 1, "<") != 0) Fail("'<' expected");
        ++pos_;
        Node n;
        n.tag = Name();
        for (;;) {
            Space();
            if (s_.compare(pos_, 2, "/>") == 0) {
                pos_ += 2;
                return n;
            }
            if (s_.compare(pos_, 1, ">") == 0) {
                ++pos_;
                break;
            }
            const std::string name = Name();
            // Double quotes directly after the '=' are required; single quotes or spaces around
            // '=' are refused.
            if (s_.compare(pos_, 2, "=\"") != 0) Fail("attribute value expected");
            pos_ += 2;
            const auto end = s_.find('"', pos_);
            if (end == std::string::npos) Fail("unterminated attribute");
            // emplace leaves an existing key alone and returns false, which is how a repeated
            // attribute shows.
            if (!n.attrs.emplace(name, Decoded(s_.substr(pos_, end - pos_))).second) Fail("attribute twice");
            pos_ = end + 1;
        }
        for (;;) {
            const auto lt = s_.find('<', pos_);
            if (lt == std::string::npos) Fail("unclosed <" + n.tag + ">");
            n.text += Decoded(s_.substr(pos_, lt - pos_));
            pos_ = lt;
            if (s_.compare(pos_, 2, "</") == 0) {
                pos_ += 2;
                if (Name() != n.tag) Fail("</...> does not close <" + n.tag + ">");
                Space();
                if (s_.compare(pos_, 1, ">") != 0) Fail("'>' expected");
                ++pos_;
                return n;
            }
            n.children.push_back(Element());
        }
    }
    const std::string& s_;
    // Byte offset of the next unread character, also given in Fail's message.
    std::size_t pos_ = 0;
};

}  // namespace harness
