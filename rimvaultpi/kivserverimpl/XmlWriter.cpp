/*
 * Writes XML text straight into one string as calls arrive. Open appends an unterminated start tag
 * and pushes its name; Seal ends that tag with ">" only once content or a child follows, and Close
 * writes "/>" for an element still unsealed. Escaped copies runs of ordinary characters and
 * replaces each special one with an entity or a decimal character reference. NewLine indents four
 * spaces per open element but stays silent while textDepth_ marks text being written, so text
 * gains no added white space.
 */
#include "rimvaultpi/kivserverimpl/XmlWriter.h"

#include <cstring>

namespace rimvault {

namespace {

constexpr char kDeclarationValue[] = "xml version=\"1.0\" encoding=\"UTF-8\"";

// What an attribute value escapes when control characters become character references.
constexpr char kAttributeSpecialAndControls[] =
    "&<>\"'\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F"
    "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F";

// The entity of a character that must be escaped, or nullptr. Attribute values escape all five
// characters the XML printer knows; text escapes only "&", "<" and ">".
const char* Entity(char c, bool attribute) {
    switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '"':
            return attribute ? "&quot;" : nullptr;
        case '\'':
            return attribute ? "&apos;" : nullptr;
        default:
            return nullptr;
    }
}

}  // namespace

// Digits are produced least significant first into a buffer of 10, enough for 4294967295, then
// appended in reverse; the do-while still writes "0" for zero.
void AppendDecimal(std::string& out, uint32_t value) {
    char digits[10];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n != 0) out += digits[--n];
}

void AppendDecimal(std::string& out, int32_t value) {
    if (value < 0) {
        out += '-';
        // The magnitude of INT32_MIN does not fit in int32_t; it does in uint32_t.
        AppendDecimal(out, 0u - static_cast<uint32_t>(value));
    } else {
        AppendDecimal(out, static_cast<uint32_t>(value));
    }
}

XmlWriter::XmlWriter() : XmlWriter(XmlLayout{}) {}

XmlWriter::XmlWriter(const XmlLayout& layout) : layout_(layout) { text_.reserve(256); }

void XmlWriter::Declaration() {
    Seal();
    NewLine();
    text_ += "<?";
    text_ += kDeclarationValue;
    text_ += "?>";
}

void XmlWriter::Open(const char* name) {
    Seal();
    NewLine();
    text_ += '<';
    text_ += name;
    open_.push_back(name);
    justOpened_ = true;
}

void XmlWriter::Attribute(const char* name, const char* value) {
    text_ += ' ';
    text_ += name;
    text_ += "=\"";
    Escaped(value, true);
    text_ += '"';
}

void XmlWriter::Attribute(const char* name, int32_t value) { IntegerAttribute(name, value); }

void XmlWriter::Attribute(const char* name, uint32_t value) { IntegerAttribute(name, value); }

template <typename Integer>
void XmlWriter::IntegerAttribute(const char* name, Integer value) {
    text_ += ' ';
    text_ += name;
    text_ += "=\"";
    AppendDecimal(text_, value);
    text_ += '"';
}

void XmlWriter::Text(const char* text) {
    if (text == nullptr) text = "";
    Seal();
    // Records the depth of the element holding the text, e.g. 0 for the root, so that NewLine adds
    // no line breaks until that element closes.
    textDepth_ = static_cast<int>(open_.size()) - 1;
    Escaped(text, false);
}

void XmlWriter::Close() {
    // open_ must not be empty here; back() on an empty vector is undefined.
    const char* name = open_.back();
    open_.pop_back();
    if (justOpened_) {
        text_ += "/>";
    } else {
        NewLine();
        text_ += "</";
        text_ += name;
        text_ += '>';
    }
    // Once the text's element is popped, open_.size() equals its recorded depth, so indentation
    // resumes for what follows.
    if (textDepth_ == static_cast<int>(open_.size())) textDepth_ = -1;
    if (layout_.indented && open_.empty()) text_ += '\n';
    justOpened_ = false;
}

void XmlWriter::Finish() {
    while (!open_.empty()) Close();
}

// Ends the start tag of the element just opened, before its content.
void XmlWriter::Seal() {
    if (!justOpened_) return;
    justOpened_ = false;
    text_ += '>';
}

void XmlWriter::NewLine() {
    // No line end precedes the very first output, so the text never starts with a blank line.
    if (!layout_.indented || textDepth_ >= 0 || text_.empty()) return;
    text_ += '\n';
    text_.append(4 * open_.size(), ' ');
}

void XmlWriter::Escaped(const char* value, bool attribute) {
    const bool references = attribute && layout_.controlReferences;
    // strcspn stops at the first character in this set or at the terminator.
    const char* const special = !attribute ? "&<>" : references ? kAttributeSpecialAndControls
                                                                : "&<>\"'";
    for (const char* p = value;;) {
        const size_t run = std::strcspn(p, special);
        text_.append(p, run);
        p += run;
        if (*p == '\0') return;
        if (const char* entity = Entity(*p, attribute)) {
            text_ += entity;
        } else {
            text_ += "&#";
            // A control character without an entity, such as tab (9), becomes "&#9;".
            AppendDecimal(text_, static_cast<uint32_t>(static_cast<unsigned char>(*p)));
            text_ += ';';
        }
        ++p;
    }
}

// For level 2 and "a<b" this yields the declaration followed by <log_msg
// level="2">a&lt;b</log_msg>; a null text still seals the tag, giving <log_msg
// level="2"></log_msg> rather than "/>".
std::string LogMessageText(int32_t level, const char* text) {
    XmlWriter out;
    out.Declaration();
    out.Open("log_msg");
    out.Attribute("level", level);
    out.Text(text);
    out.Finish();
    return out.Str();
}

}  // namespace rimvault
