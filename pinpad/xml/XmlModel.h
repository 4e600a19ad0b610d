// The small XML document model of the PIN pad library: a hand-written parser
// for well-formed, machine-made documents (no entities, comments, CDATA or
// namespaces), the element and attribute tree it builds, and the writer that
// turns the tree back into indented text. Every copy is bounded by its limit.
//
// Memory and time grow with the text: a node holds its name, its value and
// its attributes as long as they are (no fixed fields, no copy of its
// source), appending a child is constant time (the element keeps its last
// child), and a parse builds at most kMaxParsedNodes elements.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace PinpadXml {

constexpr size_t kNameField = 1024;      // names keep at most 1023 characters
constexpr size_t kValueField = 20480;    // values keep at most 20479 bytes
constexpr size_t kPropertyTextRoom = 100; // name="value" written into 100 bytes
constexpr int kMaxDepth = 128;           // deeper elements are not parsed
// Elements one parse builds; the children past it are left out.
constexpr size_t kMaxParsedNodes = 131072;

class CXMLProperty {
public:
    CXMLProperty() = default;
    virtual ~CXMLProperty() = default;
    CXMLProperty(const CXMLProperty&) = delete;
    CXMLProperty& operator=(const CXMLProperty&) = delete;

    // The name is trimmed of white space at both ends.
    void SetName(const char* name, size_t length);
    void SetValue(const char* value, size_t length);
    // Parses name="value" or name='value'; false leaves the attribute alone.
    bool SetPropData(const char* text, size_t length);
    // name="value"; false when the text does not fit in room bytes with its terminator.
    bool GetProperData(char* out, size_t room) const;

    const char* GetName() const { return m_name.c_str(); }
    const char* GetValue() const { return m_value.c_str(); }
    CXMLProperty* GetNext() const { return m_next; }
    void SetNext(CXMLProperty* next) { m_next = next; }

private:
    std::string m_name;
    std::string m_value;
    CXMLProperty* m_next = nullptr; // owned by the element, not by this attribute
};

class CXMLNode {
public:
    CXMLNode() = default;
    virtual ~CXMLNode();
    CXMLNode(const CXMLNode&) = delete;
    CXMLNode& operator=(const CXMLNode&) = delete;

    void SetName(const char* name, size_t length);
    void SetValue(const char* value, size_t length);
    // Parses the text as one element into this node, replacing what it held.
    bool SetNodeData(const char* text, size_t length, size_t valueCapacity = kValueField);
    // Appends the element as text; indentation per level is eight spaces.
    void Write(std::string& out, const std::string& indent) const;

    const char* GetName() const { return m_name.c_str(); }
    const char* GetValue() const { return m_value.c_str(); }
    CXMLNode* GetFirstChild() const { return m_firstChild; }
    CXMLNode* GetNext() const { return m_next; }
    void SetNext(CXMLNode* next) { m_next = next; }
    CXMLProperty* GetFirstProperty() const { return m_firstProperty; }
    size_t GetStartPosition() const { return m_startPosition; }

    CXMLNode* FindChild(const char* name) const;
    CXMLProperty* FindProperty(const char* name) const;
    // Appends in constant time; a node that already has this parent stays put.
    void InsertChild(CXMLNode* child);
    // Deletes the child only when it is one of this element's children.
    bool RemoveChild(CXMLNode* child);
    // Deletes every child (the destructor and a new parse do this).
    void RemoveAllChildren();
    void InsertProperty(CXMLProperty* property);
    void RemoveAllProperties();

private:
    bool Parse(std::string_view text, size_t valueCapacity, int depth, size_t& budget);
    CXMLNode* LastChild();

    std::string m_name;
    std::string m_value;
    size_t m_valueCapacity = kValueField;
    size_t m_startPosition = 0;
    CXMLNode* m_firstChild = nullptr;
    // Where the last append ended; callers may relink siblings themselves
    // (Node_SetNextNode), so an append walks on from here to the real end.
    CXMLNode* m_lastChild = nullptr;
    CXMLProperty* m_firstProperty = nullptr;
    const CXMLNode* m_parent = nullptr; // set while this node is in a child list
    CXMLNode* m_next = nullptr;         // the next sibling belongs to the parent
};

class CXMLDoc {
public:
    CXMLDoc() = default;
    virtual ~CXMLDoc();
    CXMLDoc(const CXMLDoc&) = delete;
    CXMLDoc& operator=(const CXMLDoc&) = delete;

    bool LoadXML(const char* path);
    void SetXMLData(const char* data, size_t length);
    // Null when the declaration lacks "?xml" or the tags do not balance.
    CXMLNode* FindRootNode();
    // The declaration, a line feed and the root; false when there is no root.
    bool Render(std::string& out) const;
    bool SaveXML(const char* path) const;
    CXMLNode* GetRoot() const { return m_root; }

private:
    std::string m_declaration;
    std::string m_text;
    CXMLNode* m_root = nullptr;
};

} // namespace PinpadXml
