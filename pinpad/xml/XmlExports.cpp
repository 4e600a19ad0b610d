// The C boundary of the XML document model: checks every argument and lets
// no exception out.
#include "XmlExports.h"

#include "XmlModel.h"

#include <cstring>
#include <new>

using PinpadXml::CXMLDoc;
using PinpadXml::CXMLNode;
using PinpadXml::CXMLProperty;

namespace {

// Runs body and turns any exception, such as a failed allocation, into the given failure value, so
// none crosses the C boundary.
template <typename Body, typename Result> Result Guarded(Result failure, Body&& body)
{
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

// Handles are cast back without any check, so a handle of the wrong kind, or one already freed, is
// not detected.
CXMLNode* AsNode(void* handle)
{
    return static_cast<CXMLNode*>(handle);
}

CXMLProperty* AsProperty(void* handle)
{
    return static_cast<CXMLProperty*>(handle);
}

} // namespace

extern "C" {

void* Doc_LoadXML(const char* path)
{
    // A document that fails to load is deleted here, so the caller gets either null or a document
    // holding the file's text. That text is parsed only by Doc_FindRootNode.
    return Guarded<>(static_cast<void*>(nullptr), [&]() -> void* {
        if (path == nullptr)
            return nullptr;
        auto* doc = new CXMLDoc;
        if (!doc->LoadXML(path)) {
            delete doc;
            return nullptr;
        }
        return doc;
    });
}

void* Doc_SetXMLData(const char* data, uint32_t length)
{
    return Guarded<>(static_cast<void*>(nullptr), [&]() -> void* {
        // Null data with a nonzero length is refused; null data with length 0 gives a document
        // with empty text.
        if (data == nullptr && length != 0)
            return nullptr;
        auto* doc = new CXMLDoc;
        doc->SetXMLData(data, length);
        return doc;
    });
}

void* Doc_FindRootNode(void* doc)
{
    // Each call deletes the tree built by the previous call, so every node and attribute handle
    // taken from that tree is gone. The returned root stays owned by the document.
    return Guarded<>(static_cast<void*>(nullptr),
                     [&]() -> void* { return doc ? static_cast<CXMLDoc*>(doc)->FindRootNode() : nullptr; });
}

int Doc_SaveXML(void* doc, const char* path)
{
    // A null path fails inside SaveXML, and a document without a parsed root writes nothing and
    // returns 0.
    return Guarded(0, [&]() { return doc && static_cast<CXMLDoc*>(doc)->SaveXML(path) ? 1 : 0; });
}

void Doc_CloseHandle(void** doc)
{
    if (doc == nullptr)
        return;
    // Deleting the document deletes its root and the whole tree. The handle is then set to null,
    // so closing it again does nothing.
    delete static_cast<CXMLDoc*>(*doc);
    *doc = nullptr;
}

void* Node_CreateNode(const char* name, uint32_t nameLength, const char* value, uint32_t valueLength)
{
    return Guarded<>(static_cast<void*>(nullptr), [&]() -> void* {
        auto* node = new CXMLNode;
        // A null name or value is taken as length 0, which gives an empty field instead of a read
        // from null.
        node->SetName(name, name ? nameLength : 0);
        node->SetValue(value, value ? valueLength : 0);
        return node;
    });
}

void Node_FreeNode(void** node)
{
    if (node == nullptr)
        return;
    delete AsNode(*node);
    *node = nullptr;
}

void Node_SetNodeName(void* node, const char* name, uint32_t length)
{
    if (node != nullptr)
        AsNode(node)->SetName(name, name ? length : 0);
}

void Node_SetNodeValue(void* node, const char* value, uint32_t length)
{
    if (node != nullptr)
        AsNode(node)->SetValue(value, value ? length : 0);
}

int Node_SetNodeData(void* node, const char* text, uint32_t length)
{
    // Null text returns 0. Otherwise the node's earlier children and attributes are deleted before
    // parsing, whether or not the parse succeeds.
    return Guarded(0, [&]() { return node && text && AsNode(node)->SetNodeData(text, length) ? 1 : 0; });
}

int Node_GetNodeData(void* node, const char* indent, uint32_t capacity, char* out)
{
    return Guarded(-1, [&]() {
        if (node == nullptr || out == nullptr || capacity == 0)
            return -1;
        std::string text;
        AsNode(node)->Write(text, indent ? indent : "");
        // The capacity must hold the text plus its terminator, so a 10-byte element needs 11
        // bytes.
        if (text.size() + 1 > capacity) {
            out[0] = '\0';
            return -1;
        }
        std::memcpy(out, text.c_str(), text.size() + 1);
        return int(text.size());
    });
}

const char* Node_GetName(void* node)
{
    return node ? AsNode(node)->GetName() : nullptr;
}

const char* Node_GetValue(void* node)
{
    return node ? AsNode(node)->GetValue() : nullptr;
}

void* Node_GetFirstChild(void* node)
{
    return node ? AsNode(node)->GetFirstChild() : nullptr;
}

void* Node_GetNextNode(void* node)
{
    return node ? AsNode(node)->GetNext() : nullptr;
}

void Node_SetNextNode(void* node, void* next)
{
    // Linking a node to itself is refused, because the sibling walk would then loop forever.
    if (node != nullptr && node != next)
        AsNode(node)->SetNext(AsNode(next));
}

void* Node_FindChildNode(void* node, const char* name)
{
    return node ? AsNode(node)->FindChild(name) : nullptr;
}

void* Node_FindProperty(void* node, const char* name)
{
    return node ? AsNode(node)->FindProperty(name) : nullptr;
}

void Node_InsertChild(void* node, void* child)
{
    // InsertChild ignores a null child and the node itself, and it cuts any next link the child
    // already had.
    if (node != nullptr)
        AsNode(node)->InsertChild(AsNode(child));
}

void Node_RemoveChild(void* node, void* child)
{
    // A direct child is deleted with its whole subtree, so its handle must not be used afterwards.
    // Any other pointer is left alone.
    if (node != nullptr)
        AsNode(node)->RemoveChild(AsNode(child));
}

void Node_RemoveAllChild(void*)
{
    // Does nothing: callers keep handles to the children they walked, and
    // the children go with their element (or with a new Node_SetNodeData).
}

void Node_InsertProperty(void* node, void* property)
{
    if (node != nullptr)
        AsNode(node)->InsertProperty(AsProperty(property));
}

void* Prop_CreateProperty(const char* name, uint32_t nameLength, const char* value, uint32_t valueLength)
{
    // The name is trimmed of blanks and bounded to the name field; the value is stored as given.
    return Guarded<>(static_cast<void*>(nullptr), [&]() -> void* {
        auto* property = new CXMLProperty;
        property->SetName(name, name ? nameLength : 0);
        property->SetValue(value, value ? valueLength : 0);
        return property;
    });
}

void Prop_FreeProperty(void** property)
{
    if (property == nullptr)
        return;
    delete AsProperty(*property);
    *property = nullptr;
}

void Prop_SetName(void* property, const char* name, uint32_t length)
{
    if (property != nullptr)
        AsProperty(property)->SetName(name, name ? length : 0);
}

void Prop_SetValue(void* property, const char* value, uint32_t length)
{
    if (property == nullptr)
        return;
    // This is guarded because copying the value allocates and may throw.
    Guarded(0, [&]() {
        AsProperty(property)->SetValue(value, value ? length : 0);
        return 0;
    });
}

int Prop_SetPropData(void* property, const char* text, uint32_t length)
{
    // Only the first name="value" of the text is read. Null text, or text without a quoted value,
    // returns 0 and leaves the attribute unchanged.
    return Guarded(0, [&]() { return property && AsProperty(property)->SetPropData(text, length) ? 1 : 0; });
}

const char* Prop_GetName(void* property)
{
    return property ? AsProperty(property)->GetName() : nullptr;
}

const char* Prop_GetValue(void* property)
{
    return property ? AsProperty(property)->GetValue() : nullptr;
}

void* Prop_GetNextProperty(void* property)
{
    return property ? AsProperty(property)->GetNext() : nullptr;
}

void Prop_SetNextProperty(void* property, void* next)
{
    if (property != nullptr && property != next)
        AsProperty(property)->SetNext(AsProperty(next));
}

int Prop_GetProperData(void* property, char* out)
{
    return Guarded(0, [&]() {
        // The output is the name, '=', the value in double quotes and a terminator, so name "id"
        // with value "7" needs 7 bytes.
        return property && AsProperty(property)->GetProperData(out, PinpadXml::kPropertyTextRoom) ? 1 : 0;
    });
}

} /* extern "C" */
