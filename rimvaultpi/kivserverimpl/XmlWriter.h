#pragma once
// Builds one XML document, element by element, straight into its text, with no document tree
// and no printer: the compact text of what the plug-in posts, or the indented text of the state
// file. The text is byte for byte what tinyxml2 prints (compactly, or indented) for the document
// built by the same calls.
//
// REQUIRES of the callers: an element's attributes and text come right after its `Open`,
// before any child element; `Close` only closes an element that is open.

#include <cstdint>
#include <string>
#include <vector>

namespace rimvault {

// How an XmlWriter lays out its text; the default is the compact text of posted documents.
struct XmlLayout {
    // One element per line, each level indented by four spaces, and a line end after the root,
    // as a file is printed.
    bool indented = false;
    // Control characters in attribute values as character references ("&#9;"), so that a
    // parser gives them back unchanged instead of normalising white space.
    bool controlReferences = false;
};

class XmlWriter {
  public:
    // `Str()` gives the text written.
    XmlWriter();
    explicit XmlWriter(const XmlLayout& layout);

    XmlWriter(const XmlWriter&) = delete;
    XmlWriter& operator=(const XmlWriter&) = delete;

    // The standard declaration: <?xml version="1.0" encoding="UTF-8"?>
    void Declaration();
    void Open(const char* name);
    // Attribute values are escaped as attributes (" & ' < >), text as text (& < >).
    void Attribute(const char* name, const char* value);
    void Attribute(const char* name, int32_t value);
    void Attribute(const char* name, uint32_t value);
    // A null text is written as an empty one.
    void Text(const char* text);
    void Close();
    // Closes every element still open.
    void Finish();

    // The text written so far.
    const std::string& Str() const { return text_; }

  private:
    void Seal();
    // Starts the line of an element at the current depth, in an indented text.
    void NewLine();
    void Escaped(const char* value, bool attribute);
    template <typename Integer>
    void IntegerAttribute(const char* name, Integer value);

    const XmlLayout layout_;
    std::string text_;
    std::vector<const char*> open_;
    bool justOpened_ = false;
    // The depth of the element whose text is being written, or -1: inside a text no line ends.
    int textDepth_ = -1;
};

// The compact text of one log line, a "log_msg" document with its level
// (rimvaultpi/common/LogLevels.h) and text, as every part of the plug-in posts it.
std::string LogMessageText(int32_t level, const char* text);

// Decimal text of `value` as printf's "%d" / "%u" writes it, appended to `out`.
void AppendDecimal(std::string& out, int32_t value);
void AppendDecimal(std::string& out, uint32_t value);

}  // namespace rimvault
