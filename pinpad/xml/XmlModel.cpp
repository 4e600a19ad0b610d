// Parsing, tree edits and writing of the XML document model.
#include "XmlModel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace PinpadXml {

namespace {

constexpr size_t npos = std::string::npos;
// This is the upper bound on the bytes LoadXML reads; a larger file fails the load.
constexpr long kMaxFileSize = 64L * 1024 * 1024;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// At most room - 1 bytes, and nothing from the first NUL on (what a
// terminated field of that size would hold).
void AssignBounded(std::string& field, size_t room, const char* text, size_t length)
{
    field.clear();
    if (text == nullptr || room == 0)
        return;
    // With room 4, "abcdef" keeps "abc", and "a", NUL, "bc" keeps only "a". A null text or zero
    // room leaves the field empty.
    length = std::min(length, room - 1);
    const void* nul = std::memchr(text, '\0', length);
    if (nul != nullptr)
        length = size_t(static_cast<const char*>(nul) - text);
    field.assign(text, length);
}

// Shrinks the view in place from both ends; nothing is copied.
void Trim(const char*& text, size_t& length)
{
    while (length > 0 && IsBlank(text[0])) {
        ++text;
        --length;
    }
    while (length > 0 && IsBlank(text[length - 1]))
        --length;
}

// The '>' that ends the tag opened by the '<' at from, quotes inside the tag
// taken into account; npos when the tag never ends.
size_t TagEnd(std::string_view text, size_t from)
{
    // A '>' inside single or double quotes does not end the tag, so in <a b=">"> the last '>' is
    // returned.
    char quote = 0;
    for (size_t i = from + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return npos;
}

// Reads one name="value" (or name='value') at pos; returns the position after
// it, or npos when no attribute could be read before end.
size_t ReadAttribute(std::string_view text, size_t pos, size_t end, std::string_view& name, std::string_view& value)
{
    // Blanks are allowed around the '=', and the value keeps its content as written, with no
    // trimming or entity decoding. For example, " id = 'x'" gives name "id" and value "x".
    while (pos < end && IsBlank(text[pos]))
        ++pos;
    const size_t nameStart = pos;
    while (pos < end && text[pos] != '=' && !IsBlank(text[pos]))
        ++pos;
    if (pos == nameStart)
        return npos;
    name = text.substr(nameStart, pos - nameStart);
    while (pos < end && IsBlank(text[pos]))
        ++pos;
    if (pos >= end || text[pos] != '=')
        return npos;
    ++pos;
    while (pos < end && IsBlank(text[pos]))
        ++pos;
    if (pos >= end || (text[pos] != '"' && text[pos] != '\''))
        return npos;
    const char quote = text[pos++];
    // The closing quote is searched for in the whole text and rejected when it lies at or past
    // end, so a quote outside the tag cannot close the value.
    const size_t close = text.find(quote, pos);
    if (close == npos || close >= end)
        return npos;
    value = text.substr(pos, close - pos);
    return close + 1;
}

} // namespace

// ------------------------------------------------------------- attribute

void CXMLProperty::SetName(const char* name, size_t length)
{
    // Names are trimmed of blanks and cut to the name field's size, while values are kept whole.
    if (name == nullptr)
        length = 0;
    Trim(name, length);
    AssignBounded(m_name, kNameField, name, length);
}

void CXMLProperty::SetValue(const char* value, size_t length)
{
    if (value == nullptr)
        m_value.clear();
    else
        m_value.assign(value, length);
}

bool CXMLProperty::SetPropData(const char* text, size_t length)
{
    if (text == nullptr)
        return false;
    const std::string_view data(text, length);
    std::string_view name;
    std::string_view value;
    // Blanks may come before the first attribute, and anything after it is ignored.
    if (ReadAttribute(data, 0, data.size(), name, value) == npos)
        return false;
    SetName(name.data(), name.size());
    SetValue(value.data(), value.size());
    return true;
}

bool CXMLProperty::GetProperData(char* out, size_t room) const
{
    if (out == nullptr || room == 0)
        return false;
    // Room counts the terminator too. When the text does not fit, out is left empty instead of
    // cut.
    const std::string text = m_name + "=\"" + m_value + "\"";
    if (text.size() + 1 > room) {
        out[0] = '\0';
        return false;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

// --------------------------------------------------------------- element

CXMLNode::~CXMLNode()
{
    // Each child's destructor does the same, so deleting a node frees its whole subtree and all
    // its attributes.
    RemoveAllChildren();
    RemoveAllProperties();
}

void CXMLNode::SetName(const char* name, size_t length)
{
    AssignBounded(m_name, kNameField, name, length);
}

void CXMLNode::SetValue(const char* value, size_t length)
{
    // Values are bounded by the capacity a parse gave this node as well as by the field size.
    AssignBounded(m_value, std::min(m_valueCapacity, kValueField), value, length);
}

void CXMLNode::RemoveAllChildren()
{
    CXMLNode* child = m_firstChild;
    // Head and tail are cleared first, so the node never points at deleted children.
    m_firstChild = nullptr;
    m_lastChild = nullptr;
    while (child != nullptr) {
        CXMLNode* next = child->m_next;
        delete child;
        child = next;
    }
}

void CXMLNode::RemoveAllProperties()
{
    CXMLProperty* property = m_firstProperty;
    m_firstProperty = nullptr;
    while (property != nullptr) {
        CXMLProperty* next = property->GetNext();
        delete property;
        property = next;
    }
}

bool CXMLNode::SetNodeData(const char* text, size_t length, size_t valueCapacity)
{
    size_t budget = kMaxParsedNodes;
    return Parse(text == nullptr ? std::string_view() : std::string_view(text, length), valueCapacity, 0, budget);
}

bool CXMLNode::Parse(std::string_view text, size_t valueCapacity, int depth, size_t& budget)
{
    // Everything is cleared before any check, so a failed parse leaves an empty node with no
    // children or attributes.
    RemoveAllChildren();
    RemoveAllProperties();
    m_name.clear();
    m_value.clear();
    // A capacity of 0 becomes 1, which, after the room kept for the terminator, leaves values
    // empty.
    m_valueCapacity = std::min(std::max<size_t>(valueCapacity, 1), kValueField);
    if (text.empty())
        return false;

    // The element runs from its first '<' to its last '>'.
    const size_t first = text.find('<');
    const size_t lastClose = text.rfind('>');
    if (first == npos || lastClose == npos || first >= lastClose)
        return false;
    // Text before the first '<' and after the last '>' is dropped.
    const std::string_view span = text.substr(first, lastClose - first + 1);

    const size_t startTagEnd = TagEnd(span, 0);
    if (startTagEnd == npos)
        return false;
    // For <a/> the '>' is at 3 and span[2] is '/', so attributes end at 2 and no value or children
    // are read.
    const bool selfClosing = startTagEnd > 0 && span[startTagEnd - 1] == '/';
    const size_t attributesEnd = selfClosing ? startTagEnd - 1 : startTagEnd;

    size_t pos = 1;
    // The name runs from after the '<' to the first blank, '/' or '>', so "<item id="1">" gives
    // "item".
    while (pos < attributesEnd && !IsBlank(span[pos]) && span[pos] != '/' && span[pos] != '>')
        ++pos;
    SetName(span.data() + 1, pos - 1);

    std::string_view name;
    std::string_view value;
    CXMLProperty* lastProperty = nullptr;
    while (pos < attributesEnd) {
        // Attributes are read until the first one that fails, and any text after it in the tag is
        // ignored.
        const size_t next = ReadAttribute(span, pos, attributesEnd, name, value);
        if (next == npos)
            break;
        auto* property = new CXMLProperty;
        property->SetName(name.data(), name.size());
        property->SetValue(value.data(), value.size());
        if (lastProperty == nullptr)
            m_firstProperty = property;
        else
            lastProperty->SetNext(property);
        lastProperty = property;
        pos = next;
    }

    if (selfClosing)
        return true;

    // The first text run after the start tag, kept when it fits.
    size_t valueEnd = span.find('<', startTagEnd + 1);
    if (valueEnd == npos)
        valueEnd = span.size();
    const char* valueText = span.data() + startTagEnd + 1;
    size_t valueLength = valueEnd - startTagEnd - 1;
    Trim(valueText, valueLength);
    // A value that does not fit is dropped whole instead of cut. With capacity 4, "abc" is kept,
    // but "abcd" leaves the value empty.
    if (valueLength < m_valueCapacity)
        AssignBounded(m_value, m_valueCapacity, valueText, valueLength);

    // Past the depth limit the element is kept, but its children are not read.
    if (depth >= kMaxDepth)
        return true;

    // Children: each opening tag starts one; it ends where its openings and
    // closings balance.
    pos = startTagEnd + 1;
    while (pos < span.size()) {
        const size_t open = span.find('<', pos);
        if (open == npos || open + 1 >= span.size())
            break;
        const char kind = span[open + 1];
        // Closing tags, processing instructions and comments between children are skipped whole,
        // which also steps over the element's own end tag.
        if (kind == '/' || kind == '?' || kind == '!') {
            const size_t end = TagEnd(span, open);
            if (end == npos)
                break;
            pos = end + 1;
            continue;
        }
        size_t openings = 0;
        size_t closings = 0;
        size_t childEnd = npos;
        // Tags are counted, not matched by name. In "<b><c/></b>" the start tag gives one opening,
        // "<c/>" one opening and one closing, and "</b>" the second closing, so the child ends at
        // that '>'.
        for (size_t scan = open; scan < span.size();) {
            if (span[scan] != '<') {
                const size_t nextTag = span.find('<', scan);
                if (nextTag == npos)
                    break;
                scan = nextTag;
                continue;
            }
            const size_t end = TagEnd(span, scan);
            if (end == npos)
                break;
            const char tagKind = scan + 1 < span.size() ? span[scan + 1] : '\0';
            if (tagKind == '/')
                ++closings;
            else if (tagKind != '?' && tagKind != '!') {
                ++openings;
                if (span[end - 1] == '/')
                    ++closings;
            }
            if (openings > 0 && openings == closings) {
                childEnd = end;
                break;
            }
            scan = end + 1;
        }
        // An unbalanced child or an exhausted budget ends the reading of children. The budget is
        // passed by reference through the whole parse, which caps the total number of elements
        // below the root.
        if (childEnd == npos || budget == 0)
            break;
        --budget;
        auto* child = new CXMLNode;
        // The child's start offset is relative to this element's span, not to the document.
        child->m_startPosition = open;
        // A child that fails to parse is deleted and skipped, and reading resumes after its end.
        if (child->Parse(span.substr(open, childEnd - open + 1), m_valueCapacity, depth + 1, budget))
            InsertChild(child);
        else
            delete child;
        pos = childEnd + 1;
    }
    return true;
}

void CXMLNode::Write(std::string& out, const std::string& indent) const
{
    // Self-closing elements are written with an explicit end tag, and each child goes on its own
    // line, indented by eight more spaces. For example, a with one empty child b gives "<a>", a
    // newline, eight spaces and "<b></b>", a newline, then "</a>".
    out += indent;
    out += '<';
    out += m_name;
    for (const CXMLProperty* property = m_firstProperty; property != nullptr; property = property->GetNext()) {
        out += ' ';
        out += property->GetName();
        out += "=\"";
        out += property->GetValue();
        out += '"';
    }
    out += '>';
    out += m_value;
    if (m_firstChild != nullptr) {
        const std::string childIndent = indent + "        ";
        for (const CXMLNode* child = m_firstChild; child != nullptr; child = child->m_next) {
            out += '\n';
            child->Write(out, childIndent);
        }
        out += '\n';
        out += indent;
    }
    out += "</";
    out += m_name;
    out += '>';
}

CXMLNode* CXMLNode::FindChild(const char* name) const
{
    if (name == nullptr)
        return nullptr;
    // Only direct children are searched, and the first one with the name wins.
    for (CXMLNode* child = m_firstChild; child != nullptr; child = child->m_next)
        if (child->m_name == name)
            return child;
    return nullptr;
}

CXMLProperty* CXMLNode::FindProperty(const char* name) const
{
    if (name == nullptr)
        return nullptr;
    for (CXMLProperty* property = m_firstProperty; property != nullptr; property = property->GetNext())
        if (std::strcmp(property->GetName(), name) == 0)
            return property;
    return nullptr;
}

CXMLNode* CXMLNode::LastChild()
{
    // The walk starts from the cached tail and goes on, because Node_SetNextNode can link siblings
    // past it. The cache is then refreshed.
    CXMLNode* last = m_lastChild != nullptr ? m_lastChild : m_firstChild;
    while (last != nullptr && last->m_next != nullptr)
        last = last->m_next;
    m_lastChild = last;
    return last;
}

void CXMLNode::InsertChild(CXMLNode* child)
{
    if (child == nullptr || child == this)
        return;
    // A child already in this list is not linked twice. Otherwise it is appended at the tail with
    // its next link cut, so siblings it pointed to are not pulled in.
    if (child->m_parent == this) {
        // Inserted before: only a caller's relinking can have taken it out.
        for (const CXMLNode* node = m_firstChild; node != nullptr; node = node->m_next)
            if (node == child)
                return;
    }
    child->m_next = nullptr;
    child->m_parent = this;
    CXMLNode* last = LastChild();
    if (last == nullptr)
        m_firstChild = child;
    else
        last->m_next = child;
    m_lastChild = child;
}

bool CXMLNode::RemoveChild(CXMLNode* child)
{
    // When child is not a direct child, false is returned and nothing is deleted.
    if (child == nullptr)
        return false;
    CXMLNode* previous = nullptr;
    // Walking a pointer to each link unlinks the head and inner links the same way, and previous
    // keeps the tail cache right when the last child goes.
    for (CXMLNode** link = &m_firstChild; *link != nullptr; link = &(*link)->m_next) {
        if (*link == child) {
            *link = child->m_next;
            if (m_lastChild == child)
                m_lastChild = previous;
            child->m_next = nullptr;
            delete child;
            return true;
        }
        previous = *link;
    }
    return false;
}

void CXMLNode::InsertProperty(CXMLProperty* property)
{
    // A null property is ignored; otherwise it is appended at the end of the attribute list.
    if (property == nullptr)
        return;
    property->SetNext(nullptr);
    CXMLProperty* last = m_firstProperty;
    if (last == nullptr) {
        m_firstProperty = property;
        return;
    }
    while (last->GetNext() != nullptr) {
        if (last == property)
            return;
        last = last->GetNext();
    }
    if (last != property)
        last->SetNext(property);
}

// -------------------------------------------------------------- document

CXMLDoc::~CXMLDoc()
{
    delete m_root;
}

bool CXMLDoc::LoadXML(const char* path)
{
    if (path == nullptr)
        return false;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return false;
    std::string text;
    char block[8192];
    size_t got = 0;
    bool ok = true;
    // The file is read in 8 KiB blocks. The previous text is replaced only when the whole file was
    // read without error and within the size limit.
    while ((got = std::fread(block, 1, sizeof(block), file)) > 0) {
        text.append(block, got);
        if (long(text.size()) > kMaxFileSize) {
            ok = false;
            break;
        }
    }
    if (std::ferror(file))
        ok = false;
    std::fclose(file);
    if (ok)
        m_text.swap(text);
    return ok;
}

void CXMLDoc::SetXMLData(const char* data, size_t length)
{
    // Only the text is stored; parsing waits for FindRootNode.
    if (data == nullptr)
        m_text.clear();
    else
        m_text.assign(data, length);
}

CXMLNode* CXMLDoc::FindRootNode()
{
    // The previous tree is deleted first, so handles into it are gone even when this call fails.
    delete m_root;
    m_root = nullptr;
    m_declaration.clear();
    const std::string& text = m_text;

    size_t start = text.find('<');
    // Leading "<?" tags are skipped so the root starts at the first other tag, and trailing "?>"
    // ends are skipped from the back.
    while (start != npos && start + 1 < text.size() && text[start + 1] == '?')
        start = text.find('<', start + 1);
    size_t end = text.rfind('>');
    while (end != npos && end > 0 && text[end - 1] == '?')
        end = end == 0 ? npos : text.rfind('>', end - 1);
    if (start == npos || end == npos || end <= start)
        return nullptr;

    // Every '<' outside quotes must be closed by a '>' outside quotes.
    bool inTag = false;
    char quote = 0;
    // Outside a tag a '>' fails the document, and inside a tag an unquoted '<' fails it. So
    // "<a><b>" passes, while "<a <b>" and "<a>>" fail.
    for (size_t i = start; i <= end; ++i) {
        const char c = text[i];
        if (!inTag) {
            if (c == '<')
                inTag = true;
            else if (c == '>')
                return nullptr;
        } else if (quote != 0) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '<') {
            return nullptr;
        } else if (c == '>') {
            inTag = false;
        }
    }
    if (inTag)
        return nullptr;

    const size_t declarationEnd = text.find("?>");
    // A declaration closed by "?>" must come before the root and contain "?xml"; otherwise no root
    // is built.
    if (declarationEnd == npos || declarationEnd > start)
        return nullptr;
    m_declaration.assign(text, 0, declarationEnd + 2);
    if (m_declaration.find("?xml") == npos) {
        m_declaration.clear();
        return nullptr;
    }

    auto* root = new CXMLNode;
    // The value capacity is the text's size, capped at the field size.
    if (!root->SetNodeData(text.data() + start, end - start + 1, std::min(text.size(), kValueField))) {
        delete root;
        return nullptr;
    }
    m_root = root;
    return m_root;
}

bool CXMLDoc::Render(std::string& out) const
{
    if (m_root == nullptr)
        return false;
    // The declaration is written as it stood in the text, then the tree as it is now, so edits
    // made through handles are saved.
    out = m_declaration;
    out += '\n';
    m_root->Write(out, "");
    return true;
}

bool CXMLDoc::SaveXML(const char* path) const
{
    std::string text;
    if (path == nullptr || !Render(text))
        return false;
    FILE* file = std::fopen(path, "w");
    if (file == nullptr)
        return false;
    // Succeeds only when every byte was written and the file closed without error. The file is
    // opened in text mode.
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
}

} // namespace PinpadXml
