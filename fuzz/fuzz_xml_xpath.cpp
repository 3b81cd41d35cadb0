// Fuzzes the XPath compiler and evaluator: the input is an expression, evaluated from the
// document node and from an inner element of a fixed document with namespaces, comments, PIs,
// text and attributes. The same text is also loaded from a file (which is then unlinked; the
// document keeps it open), and every evaluation there must select the nodes at the same places
// as in memory: names read from a file are compared in their own way. After each evaluation the
// returned array is released and the registry must be empty.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

node_t *file_document() {
  static node_t *doc = [] {
    char path[] = "/tmp/fuzz_xml_xpath_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return static_cast<node_t *>(nullptr);
    const std::size_t len = std::strlen(kDocument);
    const bool written = write(fd, kDocument, len) == static_cast<ssize_t>(len);
    close(fd);
    node_t *loaded = written ? zrk_util_xml_load_doc(path) : nullptr;
    unlink(path);
    return loaded;
  }();
  return doc;
}

// The places of the answers (offsets and kind); -1 alone when the evaluation selected nothing.
std::vector<long> evaluate(node_t *context, char *expression) {
  int count = -1;
  node_t **answers = zrk_util_xml_xpath(context, expression, &count);
  if ((answers == nullptr) != (count == 0)) std::abort();
  std::vector<long> places;
  for (int i = 0; i < count; ++i) {
    places.push_back(answers[i]->pos);
    places.push_back(answers[i]->end);
    places.push_back(zrk_util_xml_get_type(answers[i]));
  }
  zrk_util_xml_release(answers);
  return places;
}

node_t *inner(node_t *doc) {
  return zrk_util_xml_get_chld(zrk_util_xml_get_chld(doc, nullptr, 0), nullptr, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  node_t *doc = document();
  node_t *file = file_document();
  if (doc == nullptr || file == nullptr) std::abort();
  std::vector<char> expression(data, data + size);
  expression.push_back('\0');
  if (evaluate(doc, expression.data()) != evaluate(file, expression.data())) std::abort();
  if (evaluate(inner(doc), expression.data()) != evaluate(inner(file), expression.data()))
    std::abort();
  if (zrk_util_xml_mem_cells() != 0) std::abort();
  return 0;
}
