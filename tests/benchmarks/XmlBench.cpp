// The PIN pad library's XML document model on two large documents: 20,000
// sibling elements (80 KB) and a 1 MB document of nested records. Prints, for
// each, the time to load, find the root, walk every element and write the
// tree back, and the heap the parsed tree holds (the document's text
// excluded). Build with optimisation for meaningful numbers.
#include "XmlExports.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

size_t HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

size_t CountElements(void* node)
{
    size_t count = 0;
    for (; node != nullptr; node = Node_GetNextNode(node))
        count += 1 + CountElements(Node_GetFirstChild(node));
    return count;
}

void Measure(const char* what, const std::string& document)
{
    double best = 1e9;
    size_t held = 0;
    size_t elements = 0;
    size_t written = 0;
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        void* doc = Doc_SetXMLData(document.data(), uint32_t(document.size()));
        const size_t before = HeapInUse();
        void* root = Doc_FindRootNode(doc);
        held = HeapInUse() - before;
        elements = CountElements(root);
        std::string out(document.size() * 3 + 4096, '\0');
        const int length = Node_GetNodeData(root, "", uint32_t(out.size()), out.data());
        written = length > 0 ? size_t(length) : 0;
        Doc_CloseHandle(&doc);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        best = seconds < best ? seconds : best;
    }
    std::printf("%-28s %9zu bytes %7zu elements  %.3f s  tree %.1f MB  written %zu bytes\n", what,
                document.size(), elements, best, double(held) / (1024.0 * 1024.0), written);
}

} // namespace

int main()
{
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

    std::string siblings = decl + "<r>";
    for (int i = 0; i < 20000; ++i)
        siblings += "<a>" + std::to_string(i % 10) + "</a>";
    siblings += "</r>";
    Measure("20,000 siblings", siblings);

    std::string records = decl + "<transactions>";
    for (int i = 0; records.size() < 1024 * 1024 - 200; ++i) {
        records += "<record id=\"" + std::to_string(i) + "\" currency=\"CNY\"><payee>Account holder " +
                   std::to_string(i) + "</payee><amount>" + std::to_string(i * 7 % 100000) +
                   ".00</amount><memo>monthly transfer</memo></record>";
    }
    records += "</transactions>";
    Measure("1 MB of nested records", records);
    std::printf("Target: each under 0.2 s and 30 MB.\n");
    return 0;
}
