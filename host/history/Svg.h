// A small SVG writer: elements with escaped attribute values and text, closed in the order
// they were opened, so the document is always well-formed XML.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace host {

class SvgWriter {
public:
    using Attrs = std::vector<std::pair<std::string, std::string>>;

    // Starts the document with its <svg> element, width and height in user units.
    SvgWriter(double width, double height);

    void Open(const std::string& tag, const Attrs& attrs = {});
    void Close();  // the element opened last
    void Empty(const std::string& tag, const Attrs& attrs);
    void Text(const std::string& tag, const Attrs& attrs, const std::string& text);
    // Closes what is still open, the <svg> element last, and gives the whole document.
    std::string Finish();

    // A coordinate: at most two decimals, no trailing zeros.
    static std::string Number(double v);
    // XmlText (DeviceText.h): only characters XML allows, device text escaped as on a terminal.
    static std::string Escape(const std::string& text);

private:
    void Start(const std::string& tag, const Attrs& attrs);

    std::string out_;
    std::vector<std::string> open_;
};

}  // namespace host
