# Turns the operator's page (the files named in FILES, relative to SOURCE_DIR) into a C++ source of byte arrays,
# OUTPUT, so that the daemon serves the page without files of its own on disk.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DFILES="index.html;app.css;app.js" -P embed.cmake
set(body "")
set(table "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${SOURCE_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.svg$")
    set(type "image/svg+xml")
  else()
    set(type "application/octet-stream")
  endif()
  string(APPEND body "const unsigned char file${index}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"/${name}\", \"${type}\", file${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from host/web by host/web/embed.cmake; not to be edited.
#include \"api/web_assets.h\"

namespace roomlink::host {
namespace {
${body}
const WebAsset assets[] = {
${table}};
}  // namespace

const WebAsset *findWebAsset(std::string_view path) {
    if (path == \"/\") path = \"/index.html\";
    for (const WebAsset &a : assets)
        if (path == a.path) return &a;
    return nullptr;
}

}  // namespace roomlink::host
")
# Written only when it changed, so that an unchanged page rebuilds nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
