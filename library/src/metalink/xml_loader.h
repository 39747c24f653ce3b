// libxml2, loaded the first time a Metalink is read rather than by every program at start: it
// brings ICU and liblzma along, tens of megabytes mapped for a document most runs never see.
// The headers still give the types and constants; the functions come from this table.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <string>

namespace qn {

struct XmlLibrary {
  decltype(&xmlNewParserCtxt) new_parser_ctxt;
  decltype(&xmlFreeParserCtxt) free_parser_ctxt;
  decltype(&xmlCtxtReadMemory) ctxt_read_memory;
  decltype(&xmlCtxtGetLastError) ctxt_get_last_error;
  decltype(&xmlStopParser) stop_parser;
  decltype(&xmlFreeDoc) free_doc;
  decltype(&xmlDocGetRootElement) doc_get_root_element;
  decltype(&xmlNodeGetContent) node_get_content;
  decltype(&xmlGetNoNsProp) get_no_ns_prop;
  decltype(&xmlGetLineNo) get_line_no;
  decltype(&xmlStrEqual) str_equal;

  // What xmlFree stands for. In a thread-enabled libxml2 the name is a macro over __xmlFree(),
  // which gives the calling thread's deallocator; otherwise it is a variable holding it.
  void free(void *p) const { (free_of_thread ? *free_of_thread() : *free_variable)(p); }

  xmlFreeFunc *(*free_of_thread)() = nullptr;
  xmlFreeFunc *free_variable = nullptr;
};

// The library, loaded and initialised once per process on the first call (from any thread).
// Null when it cannot be loaded or lacks a function; `error` then says why, naming the library.
const XmlLibrary *xml_library(std::string &error);

}  // namespace qn
