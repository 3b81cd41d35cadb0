// Fuzzes the XPath compiler and evaluator: the input is an expression, evaluated from the
// document node and from an inner element of a fixed document with namespaces, comments, PIs,
// text and attributes. After each evaluation the returned array is released and the registry
// must be empty.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "util_xml.h"
#include "util_xml_internal.h"

namespace {

char kDocument[] =
    "<?xml version=\"1.0\"?>\n"
    "<!-- top -->\n"
    "<r xmlns=\"urn:d\" xmlns:p=\"urn:p\">"
    "<a id=\"1\" p:k=\"x\"><a/>t1<![CDATA[c]]></a>"
    "<p:b n=\"2\"><?pi data?><!--c--></p:b>"
    "<a id=\"3\">t3</a>"
    "<c xmlns=\"\"><d>5</d><d>6</d></c>"
    "</r>";

node_t *document() {
  static node_t *doc = zrk_util_xml_load_buf(kDocument);
  return doc;
}

void evaluate(node_t *context, char *expression) {
  int count = -1;
  node_t **answers = zrk_util_xml_xpath(context, expression, &count);
  if ((answers == nullptr) != (count == 0)) std::abort();
  zrk_util_xml_release(answers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  node_t *doc = document();
  if (doc == nullptr) std::abort();
  std::vector<char> expression(data, data + size);
  expression.push_back('\0');
  evaluate(doc, expression.data());
  node_t *r = zrk_util_xml_get_chld(doc, nullptr, 0);
  evaluate(zrk_util_xml_get_chld(r, nullptr, 1), expression.data());
  if (zrk_util_xml_mem_cells() != 0) std::abort();
  return 0;
}
