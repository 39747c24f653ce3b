#include "metalink/xml_loader.h"

#include <dlfcn.h>

namespace qn {

namespace {

constexpr const char *kSoname = "libxml2.so.2";

struct Loaded {
  XmlLibrary library{};
  bool ok = false;
  std::string error;
};

std::string dl_error_text() {
  const char *text = dlerror();
  return text ? text : "unknown error";
}

template <typename F>
bool find(void *handle, const char *name, F &out) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  return out != nullptr;
}

Loaded load() {
  Loaded loaded;
  const auto failed = [&] {
    loaded.error = std::string(kSoname) + " could not be loaded: " + dl_error_text();
    return loaded;
  };
  // Local: its symbols stay out of the way of anything else in the process.
  void *handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle)
    return failed();
  XmlLibrary &x = loaded.library;
  void (*init_parser)() = nullptr;
  if (!find(handle, "xmlInitParser", init_parser) ||
      !find(handle, "xmlNewParserCtxt", x.new_parser_ctxt) ||
      !find(handle, "xmlFreeParserCtxt", x.free_parser_ctxt) ||
      !find(handle, "xmlCtxtReadMemory", x.ctxt_read_memory) ||
      !find(handle, "xmlCtxtGetLastError", x.ctxt_get_last_error) ||
      !find(handle, "xmlStopParser", x.stop_parser) || !find(handle, "xmlFreeDoc", x.free_doc) ||
      !find(handle, "xmlDocGetRootElement", x.doc_get_root_element) ||
      !find(handle, "xmlNodeGetContent", x.node_get_content) ||
      !find(handle, "xmlGetNoNsProp", x.get_no_ns_prop) ||
      !find(handle, "xmlGetLineNo", x.get_line_no) || !find(handle, "xmlStrEqual", x.str_equal)) {
    Loaded missing = failed();
    dlclose(handle);
    return missing;
  }
  // The thread-aware accessor where the library has one; the plain variable otherwise.
  if (!find(handle, "__xmlFree", x.free_of_thread) && !find(handle, "xmlFree", x.free_variable)) {
    Loaded missing = failed();
    dlclose(handle);
    return missing;
  }
  dlerror();  // a failed lookup of __xmlFree above is no error of ours
  init_parser();
  loaded.ok = true;
  return loaded;  // the handle stays open for the life of the process
}

}  // namespace

const XmlLibrary *xml_library(std::string &error) {
  static const Loaded loaded = load();
  if (!loaded.ok) {
    error = loaded.error;
    return nullptr;
  }
  return &loaded.library;
}

}  // namespace qn
