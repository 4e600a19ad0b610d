// Fuzz target of the PIN pad library's XML document model: any bytes as a
// document, as an element and as an attribute text; the tree is walked and
// written back into bounded buffers.
#include "XmlExports.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const uint32_t length = uint32_t(size);
    void* doc = Doc_SetXMLData(text, length);
    if (void* root = Doc_FindRootNode(doc)) {
        std::vector<char> out(1 << 16);
        Node_GetNodeData(root, "  ", uint32_t(out.size()), out.data());
        char property[100];
        for (void* child = Node_GetFirstChild(root); child != nullptr; child = Node_GetNextNode(child)) {
            Node_FindChildNode(child, Node_GetName(child));
            for (void* p = Node_FindProperty(child, "a"); p != nullptr; p = Prop_GetNextProperty(p))
                Prop_GetProperData(p, property);
        }
        Node_GetNodeData(root, "", 16, out.data());
    }
    Doc_CloseHandle(&doc);

    void* node = Node_CreateNode(text, length, text, length);
    Node_SetNodeData(node, text, length);
    void* attribute = Prop_CreateProperty(text, length, text, length);
    Prop_SetPropData(attribute, text, length);
    Node_InsertProperty(node, attribute);
    Node_FreeNode(&node);
    return 0;
}
