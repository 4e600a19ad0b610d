// The XML document model through its C interface: a table of documents and
// what the parser makes of them, the limits, tree edits and saving.
#include "XmlExports.h"
#include "XmlModel.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The root written back as text, or "<no root>".
std::string Parse(const std::string& document)
{
    // A null handle gives "<no document>". The malformed cases in the table expect "<no root>", so
    // for them a handle comes back and only the root search fails.
    void* doc = Doc_SetXMLData(document.data(), uint32_t(document.size()));
    if (doc == nullptr)
        return "<no document>";
    // The root is found only when asked for: SaveAndLoadRoundTrip shows that saving fails until
    // this call has been made.
    void* root = Doc_FindRootNode(doc);
    std::string text = "<no root>";
    if (root != nullptr) {
        // A 1 MiB buffer leaves room for the 20479-byte value and the 1023-character names; a
        // negative length means the text did not fit.
        std::string buffer(1 << 20, '\0');
        const int length = Node_GetNodeData(root, "", uint32_t(buffer.size()), buffer.data());
        text = length < 0 ? "<too long>" : buffer.substr(0, size_t(length));
    }
    // Closing takes the handle's address and sets it to null, which the next line checks.
    Doc_CloseHandle(&doc);
    EXPECT_EQ(doc, nullptr);
    return text;
}

// The expected texts show the writer's rules: values are trimmed, attributes are written with
// double quotes, each nesting level is indented by eight spaces, and a self-closing element is
// written as an open and a close tag.
TEST(XmlModel, TableOfDocuments)
{
    const std::string decl = "<?xml version=\"1.0\"?>";
    struct Case {
        const char* what;
        std::string document;
        std::string written;
    };
    const Case cases[] = {
        {"plain", decl + "<a>hi</a>", "<a>hi</a>"},
        {"value trimmed", decl + "\n<a>\n\t  hi there \r\n</a>\n", "<a>hi there</a>"},
        {"attributes in order, both quotes", decl + "<a x=\"1\" y='two' >v</a>", "<a x=\"1\" y=\"two\">v</a>"},
        {"'>' inside a quoted value", decl + "<a t=\"x>y\"><b/></a>",
         "<a t=\"x>y\">\n        <b></b>\n</a>"},
        {"self-closing child has no value", decl + "<a><b k=\"1\"/>text</a>",
         "<a>\n        <b k=\"1\"></b>\n</a>"},
        {"text after a child is not kept", decl + "<a>first<b>x</b>second</a>",
         "<a>first\n        <b>x</b>\n</a>"},
        {"nested children indented per level", decl + "<r><s><t>1</t><u/></s><v>2</v></r>",
         "<r>\n        <s>\n                <t>1</t>\n                <u></u>\n        </s>\n        <v>2</v>\n</r>"},
        {"declaration without ?xml", "<?xyz version=\"1.0\"?><a>hi</a>", "<no root>"},
        {"no declaration", "<a>hi</a>", "<no root>"},
        {"unbalanced tag", decl + "<a><b</a>", "<no root>"},
        {"stray closing bracket", decl + "<a>x > y</a>", "<no root>"},
        {"unclosed quote", decl + "<a x=\"1>v</a>", "<no root>"},
        {"empty", "", "<no root>"},
        {"declaration only", decl, "<no root>"},
        {"unbalanced inner tags stay inside", decl + "<a><b><c></b></a>",
         "<a>\n        <b>\n                <c></c>\n        </b>\n</a>"},
        {"broken attribute ends the list", decl + "<a x=1 y=\"2\">v</a>", "<a>v</a>"},
    };
    // The case name is printed with a failure, so it shows which document broke.
    for (const Case& c : cases)
        EXPECT_EQ(Parse(c.document), c.written) << c.what;
}

TEST(XmlModel, FixedLimitsAreKept)
{
    const std::string decl = "<?xml version=\"1.0\"?>";
    // A value of 20480 bytes or more is dropped; one byte less is kept.
    EXPECT_EQ(Parse(decl + "<a>" + std::string(20480, 'v') + "</a>"), "<a></a>");
    EXPECT_EQ(Parse(decl + "<a>" + std::string(20479, 'v') + "</a>"), "<a>" + std::string(20479, 'v') + "</a>");
    // Names keep 1023 characters.
    const std::string longName(3000, 'n');
    // The long name is cut to 1023 characters in both the opening and the closing tag.
    EXPECT_EQ(Parse(decl + "<" + longName + ">x</" + longName + ">"),
              "<" + longName.substr(0, 1023) + ">x</" + longName.substr(0, 1023) + ">");
    // Deep nesting stops at the model's depth instead of exhausting the stack.
    std::string deep = decl;
    for (int i = 0; i < 5000; ++i)
        deep += "<d>";
    for (int i = 0; i < 5000; ++i)
        deep += "</d>";
    // With 5000 nested elements, the test asks only for some root that starts with <d>, not for
    // every level to be kept.
    const std::string written = Parse(deep);
    EXPECT_NE(written, "<no root>");
    EXPECT_EQ(written.find("<d>"), 0u);

    // A parse builds a bounded number of elements, in document order.
    const size_t bound = PinpadXml::kMaxParsedNodes;
    std::string wide = decl + "<r>";
    // Ten children more than the limit; each carries its index in v, so the survivors can be
    // checked against document order.
    for (size_t i = 0; i < bound + 10; ++i)
        wide += "<a v=\"" + std::to_string(i) + "\"/>";
    wide += "</r>";
    void* doc = Doc_SetXMLData(wide.data(), uint32_t(wide.size()));
    void* root = Doc_FindRootNode(doc);
    ASSERT_NE(root, nullptr);
    size_t count = 0;
    bool ordered = true;
    for (void* child = Node_GetFirstChild(root); child != nullptr; child = Node_GetNextNode(child)) {
        // Child n must carry v="n", so any gap or reordering makes ordered false from then on.
        ordered = ordered && std::to_string(count) == Prop_GetValue(Node_FindProperty(child, "v"));
        ++count;
    }
    // Exactly kMaxParsedNodes children are kept, and the ten extra ones are dropped.
    EXPECT_EQ(count, bound);
    EXPECT_TRUE(ordered);
    Doc_CloseHandle(&doc);
}

TEST(XmlModel, OutputCapacitiesAreHonoured)
{
    void* node = Node_CreateNode("name", 4, "value", 5);
    char out[64];
    std::memset(out, 'X', sizeof(out));
    // The text is 18 characters; with its terminator it needs 19 bytes, so a capacity of 20
    // succeeds and returns 18, the length without the terminator.
    EXPECT_EQ(Node_GetNodeData(node, "", 20, out), int(std::string("<name>value</name>").size()));
    EXPECT_STREQ(out, "<name>value</name>");
    std::memset(out, 'X', sizeof(out));
    // A capacity of 18 holds the text but not its terminator, so the call fails.
    EXPECT_EQ(Node_GetNodeData(node, "", 18, out), -1) << "the terminator does not fit";
    // On failure the first byte is set to the terminator and nothing after it is touched.
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], 'X') << "nothing written past the text";
    EXPECT_EQ(Node_GetNodeData(node, "", 0, out), -1);
    EXPECT_EQ(Node_GetNodeData(nullptr, "", 64, out), -1);

    char property[128];
    std::memset(property, 'X', sizeof(property));
    // Names and values are passed with explicit lengths; the name's surrounding spaces and tab are
    // removed.
    void* small = Prop_CreateProperty("  key\t", 6, "v", 1);
    EXPECT_STREQ(Prop_GetName(small), "key") << "names are trimmed";
    // Prop_GetProperData takes no capacity; it returns 1 when key="..." was written and 0 when it
    // was not.
    EXPECT_EQ(Prop_GetProperData(small, property), 1);
    EXPECT_STREQ(property, "key=\"v\"");
    // With a 94-byte value the text is 3 + 1 + 2 + 94 = 100 bytes, and 101 with the terminator,
    // which is refused; 93 bytes give 99 + 1 = 100, which is accepted.
    const std::string value(94, 'x'); // key="..." is 100 bytes plus the terminator
    Prop_SetValue(small, value.data(), uint32_t(value.size()));
    EXPECT_EQ(Prop_GetProperData(small, property), 0);
    EXPECT_EQ(property[0], '\0');
    Prop_SetValue(small, value.data(), uint32_t(value.size() - 1));
    EXPECT_EQ(Prop_GetProperData(small, property), 1);
    Prop_FreeProperty(&small);
    // Freeing takes the handle's address and sets it to null.
    EXPECT_EQ(small, nullptr);
    Node_FreeNode(&node);
}

TEST(XmlModel, TreeEdits)
{
    void* root = Node_CreateNode("root", 4, nullptr, 0);
    void* a = Node_CreateNode("a", 1, "1", 1);
    void* b = Node_CreateNode("b", 1, "2", 1);
    void* stranger = Node_CreateNode("c", 1, "3", 1);
    // Each insertion appends to the end of the child list.
    Node_InsertChild(root, a);
    Node_InsertChild(root, b);
    Node_InsertProperty(root, Prop_CreateProperty("k", 1, "v", 1));
    EXPECT_EQ(Node_GetFirstChild(root), a);
    EXPECT_EQ(Node_GetNextNode(a), b);
    EXPECT_EQ(Node_FindChildNode(root, "b"), b);
    // Child lookup by name is case-sensitive.
    EXPECT_EQ(Node_FindChildNode(root, "B"), nullptr);
    EXPECT_STREQ(Prop_GetValue(Node_FindProperty(root, "k")), "v");

    Node_RemoveChild(root, stranger); // not a child: left alone, still the caller's
    EXPECT_STREQ(Node_GetName(stranger), "c");
    Node_RemoveChild(root, nullptr);
    Node_RemoveChild(root, a);
    EXPECT_EQ(Node_GetFirstChild(root), b);
    Node_InsertChild(root, stranger);
    // A node that is already the last child is not linked a second time.
    Node_InsertChild(root, stranger); // already the last child: stays once
    EXPECT_EQ(Node_GetNextNode(b), stranger);
    EXPECT_EQ(Node_GetNextNode(stranger), nullptr);
    // Removing every child does nothing: the handles stay valid.
    Node_RemoveAllChild(root);
    EXPECT_EQ(Node_GetFirstChild(root), b);
    EXPECT_STREQ(Node_GetValue(stranger), "3");
    // Appending after a caller relinked the siblings follows the real end.
    void* d = Node_CreateNode("d", 1, nullptr, 0);
    void* e = Node_CreateNode("e", 1, nullptr, 0);
    Node_SetNextNode(stranger, d);
    // Insertion walks the sibling links to the real end, so e goes after d, which the caller
    // linked in by hand.
    Node_InsertChild(root, e);
    EXPECT_EQ(Node_GetNextNode(d), e);
    // Removing the last child and appending again keeps the list whole.
    Node_RemoveChild(root, e);
    EXPECT_EQ(Node_GetNextNode(d), nullptr);
    void* f = Node_CreateNode("f", 1, nullptr, 0);
    Node_InsertChild(root, f);
    EXPECT_EQ(Node_GetNextNode(d), f);

    // Parsing into an existing element replaces what it held.
    const std::string text = "<n a=\"1\"><m>x</m></n>";
    // Returns 1 and replaces the element's name, children and properties with those parsed from
    // the text.
    EXPECT_EQ(Node_SetNodeData(root, text.data(), uint32_t(text.size())), 1);
    EXPECT_STREQ(Node_GetName(root), "n");
    EXPECT_STREQ(Node_GetValue(Node_FindChildNode(root, "m")), "x");
    EXPECT_EQ(Node_FindProperty(root, "k"), nullptr);
    void* property = Node_FindProperty(root, "a");
    // Spaces around '=' and single quotes are accepted; the name and the value are both replaced.
    EXPECT_EQ(Prop_SetPropData(property, "b = 'two'", 9), 1);
    EXPECT_STREQ(Prop_GetName(property), "b");
    EXPECT_STREQ(Prop_GetValue(property), "two");
    // On a parse failure it returns 0 and leaves the property as it was.
    EXPECT_EQ(Prop_SetPropData(property, "broken", 6), 0);
    EXPECT_STREQ(Prop_GetName(property), "b");
    Node_FreeNode(&root);
}

TEST(XmlModel, SaveAndLoadRoundTrip)
{
    test::TempDir dir;
    const std::string path = dir.Path() + "/doc.xml";
    const std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<cfg v=\"2\"><item>one</item><item/></cfg>";
    void* doc = Doc_SetXMLData(document.data(), uint32_t(document.size()));
    // Saving returns 0 until the root has been found.
    EXPECT_EQ(Doc_SaveXML(doc, path.c_str()), 0) << "no root found yet";
    ASSERT_NE(Doc_FindRootNode(doc), nullptr);
    ASSERT_EQ(Doc_SaveXML(doc, path.c_str()), 1);
    // A path in a directory that does not exist fails with 0.
    EXPECT_EQ(Doc_SaveXML(doc, (dir.Path() + "/missing/doc.xml").c_str()), 0);
    Doc_CloseHandle(&doc);
    std::ifstream in(path);
    std::stringstream saved;
    saved << in.rdbuf();
    // The saved file keeps the declaration exactly as given, then a newline and the indented tree.
    EXPECT_EQ(saved.str(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<cfg v=\"2\">\n        <item>one</item>\n"
                           "        <item></item>\n</cfg>");

    void* loaded = Doc_LoadXML(path.c_str());
    ASSERT_NE(loaded, nullptr);
    void* root = Doc_FindRootNode(loaded);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(Node_GetValue(Node_GetFirstChild(root)), "one");
    Doc_CloseHandle(&loaded);
    // A missing file, a null path and null data each give a null handle, and closing a null handle
    // pointer is tolerated.
    EXPECT_EQ(Doc_LoadXML((dir.Path() + "/none.xml").c_str()), nullptr);
    EXPECT_EQ(Doc_LoadXML(nullptr), nullptr);
    EXPECT_EQ(Doc_SetXMLData(nullptr, 5), nullptr);
    Doc_CloseHandle(nullptr);
}

} // namespace
