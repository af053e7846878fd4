// Writing SVG elements.
#include "host/history/Svg.h"

#include <cmath>
#include <cstdio>

#include "text/DeviceText.h"

namespace host {

// Builds an SVG document in one string, indented a space per open element. The constructor opens
// the root; Open pushes its tag on a stack and Close ends the innermost one, while Empty and Text
// write whole elements and leave the stack alone. Finish closes whatever is still open, the root
// included, so it comes last.
SvgWriter::SvgWriter(double width, double height) {
    out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    Open("svg", {{"xmlns", "http://www.w3.org/2000/svg"},
                 {"width", Number(width)},
                 {"height", Number(height)},
                 {"viewBox", "0 0 " + Number(width) + " " + Number(height)}});
}

std::string SvgWriter::Escape(const std::string& text) { return XmlText(text); }

std::string SvgWriter::Number(double v) {
    if (!std::isfinite(v)) return "0";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    std::string s = buf;
    while (!s.empty() && s.back() == '0') s.pop_back();
    // "100.00" has become "100." here: the point stopped the trimming before the whole number's
    // zeros. -0.001 ends as "-0", which the next line makes "0".
    if (!s.empty() && s.back() == '.') s.pop_back();
    if (s == "-0") s = "0";
    return s;
}

void SvgWriter::Start(const std::string& tag, const Attrs& attrs) {
    out_ += std::string(open_.size(), ' ') + "<" + tag;
    for (const auto& a : attrs) out_ += " " + a.first + "=\"" + Escape(a.second) + "\"";
}

void SvgWriter::Open(const std::string& tag, const Attrs& attrs) {
    Start(tag, attrs);
    out_ += ">\n";
    open_.push_back(tag);
}

void SvgWriter::Close() {
    if (open_.empty()) return;
    const std::string tag = open_.back();
    // Popped before indenting, so the end tag lines up with its start tag.
    open_.pop_back();
    out_ += std::string(open_.size(), ' ') + "</" + tag + ">\n";
}

void SvgWriter::Empty(const std::string& tag, const Attrs& attrs) {
    Start(tag, attrs);
    out_ += "/>\n";
}

void SvgWriter::Text(const std::string& tag, const Attrs& attrs, const std::string& text) {
    Start(tag, attrs);
    out_ += ">" + Escape(text) + "</" + tag + ">\n";
}

std::string SvgWriter::Finish() {
    while (!open_.empty()) Close();
    return out_;
}

}  // namespace host
