/* Built by .ci/check-install against an installed copy of the library: a C11 caller of the
 * public headers (the ZRK_UTIL_ API and the XML API) that hashes, encodes, loads, queries and
 * closes a document. Exit status 0 when every result is as expected. */
#include <stdio.h>
#include <string.h>

#include <util_xml.h>
#include <zrk_util.h>

static int failures = 0;

static void expect(int ok, const char *what) {
  if (!ok) {
    printf("FAILED: %s\n", what);
    ++failures;
  }
}

int main(void) {
  unsigned char digest[32];
  char hex[65];
  ZRK_UTIL_SHA256_get_hash((const unsigned char *)"abc", 3, digest);
  expect(ZRK_UTIL_hex_to_str((const char *)digest, 32, hex, sizeof hex) == hex &&
             strcmp(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") == 0,
         "SHA-256 of abc");

  unsigned char text[8];
  expect(ZRK_UTIL_BASE64_encode_buffer((const unsigned char *)"abc", text, 3) == 5 &&
             memcmp(text, "YWJj\n", 5) == 0,
         "Base64 of abc");

  char xml[] = "<r><item name=\"a\">one</item><item name=\"b\">two</item></r>";
  node_t *doc = zrk_util_xml_load_buf(xml);
  expect(doc != NULL, "load");
  int count = 0;
  node_t **items = zrk_util_xml_xpath(doc, "/r/item[@name='b']", &count);
  expect(items != NULL && count == 1, "xpath");
  if (items != NULL && count == 1) {
    char *content = zrk_util_xml_get_content(items[0], NULL, 0, NULL);
    expect(content != NULL && strcmp(content, "two") == 0, "content");
    zrk_util_xml_release(content);
  }
  zrk_util_xml_release(items);
  zrk_util_xml_close(doc);

  if (failures == 0) printf("installed headers and library work from C\n");
  return failures == 0 ? 0 : 1;
}
