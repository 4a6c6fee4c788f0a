// The site key rule over paths built from arbitrary names: the key is
// the path below the content root without a final ".html", or the folder's
// path for a file whose name ends in "index.html".
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "site_index.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// A directory entry name: no "/" and no zero byte, never "." or "..".
std::string entry_name(FuzzedDataProvider& provider) {
    std::string name;
    for (char c : provider.ConsumeRandomLengthString(24))
        if (c != '/' && c != '\0') name += c;
    if (name.empty() || name == "." || name == "..") name += 'x';
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    std::vector<std::string> folders;
    for (int depth = provider.ConsumeIntegralInRange<int>(0, 4); depth > 0; --depth)
        folders.push_back(entry_name(provider));
    std::string name = entry_name(provider);

    std::string below;  // the folder's path below the content root
    for (const std::string& folder : folders) below += (below.empty() ? "" : "/") + folder;
    std::string path = below.empty() ? name : below + "/" + name;

    std::string key = site_key(path);
    if (name.ends_with("index.html")) {
        check(key == below);
    } else if (name.ends_with(".html")) {
        check(key == path.substr(0, path.size() - 5));
    } else {
        check(key == path);
    }
    check(!key.starts_with("./") && !key.starts_with("/"));
    // The one name that leaves a trailing "/" is ".html" itself: the rule
    // takes the text before its dot, which is the folder path and its "/".
    check(!key.ends_with("/") || name == ".html");
    return 0;
}
