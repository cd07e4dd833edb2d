// The operator's page (host/web), built into the program: each file's path, content type and bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace roomlink::host {

struct WebAsset {
    const char *path;         // "/index.html"
    const char *contentType;  // with its charset for texts
    const unsigned char *data;
    size_t size;
};

// The file served at path ("/" is "/index.html"), or null.
const WebAsset *findWebAsset(std::string_view path);

}  // namespace roomlink::host
