#pragma once
// Builds one outbound XML document, element by element, straight into its compact text: what
// the plug-in posts, with no document tree and no printer. The text is byte for byte what
// tinyxml2 prints compactly for the document built by the same calls.
//
// REQUIRES of the callers: an element's attributes and text come right after its `Open`,
// before any child element; `Close` only closes an element that is open.

#include <cstdint>
#include <string>
#include <vector>

namespace rimvault {

class XmlWriter {
  public:
    // `Str()` gives the text written.
    XmlWriter();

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

    // The compact text written so far.
    const std::string& Str() const { return text_; }

  private:
    void Seal();
    void Escaped(const char* value, bool attribute);
    template <typename Integer>
    void IntegerAttribute(const char* name, Integer value);

    std::string text_;
    std::vector<const char*> open_;
    bool justOpened_ = false;
};

// The compact text of one log line, a "log_msg" document with its level
// (rimvaultpi/common/LogLevels.h) and text, as every part of the plug-in posts it.
std::string LogMessageText(int32_t level, const char* text);

// Decimal text of `value` as printf's "%d" / "%u" writes it, appended to `out`.
void AppendDecimal(std::string& out, int32_t value);
void AppendDecimal(std::string& out, uint32_t value);

}  // namespace rimvault
