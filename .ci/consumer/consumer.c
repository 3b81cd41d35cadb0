/* A caller of an installed copy of the library, built by .ci/check-install against the
 * installed files only, as C (CMake's find_package, or cc with pkg-config) and as C++ (to check
 * that string literals go to every read-only parameter). It hashes, runs a protected container
 * there and back, queries a small document with XPath and a configuration file by name, and
 * compares the library's version with its headers'. Run it in a scratch directory: it writes
 * consumer_config.xml there. Exit status 0 when every result is as expected. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util_xml.h"
#include "zrk_util.h"

static int failures = 0;

static void expect(int ok, const char *what) {
  if (!ok) {
    printf("FAILED: %s\n", what);
    ++failures;
  }
}

static void hash_abc(void) {
  unsigned char digest[ZRK_UTIL_SHA256_DIGEST_SIZE];
  char hex[2 * ZRK_UTIL_SHA256_DIGEST_SIZE + 1];
  ZRK_UTIL_SHA256_get_hash((const unsigned char *)"abc", 3, digest);
  expect(ZRK_UTIL_hex_to_str((const char *)digest, sizeof digest, hex, sizeof hex) == hex &&
             strcmp(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") == 0,
         "SHA-256 of abc");
}

static void container_round_trip(void) {
  const char message[] = "a protected container, there and back";
  unsigned char in[sizeof message];
  unsigned char encoded[2 * sizeof message + 100];
  unsigned char plain[sizeof encoded];
  int encoded_length = 0;
  int plain_length = 0;
  memcpy(in, message, sizeof message);
  expect(ZRK_UTIL_encrypt_encode_buffer(in, (int)sizeof message, encoded, &encoded_length) == 1,
         "container encryption");
  expect(memcmp(in, message, sizeof message) != 0, "encryption works in place");
  expect(ZRK_UTIL_decode_decrypt_buffer(encoded, encoded_length, plain, &plain_length) == 1 &&
             plain_length == (int)sizeof message && memcmp(plain, message, sizeof message) == 0,
         "container round trip");
}

static void xpath_query(void) {
  node_t *doc =
      zrk_util_xml_load_buf("<r><item name=\"a\">one</item><item name=\"b\">two</item></r>");
  int count = 0;
  node_t **items = NULL;
  expect(doc != NULL, "document loads");
  if (doc == NULL) return;
  items = zrk_util_xml_xpath(doc, "/r/item[@name='b']", &count);
  expect(items != NULL && count == 1, "XPath selects one item");
  if (items != NULL && count == 1) {
    char *content = zrk_util_xml_get_content(items[0], NULL, 0, NULL);
    expect(content != NULL && strcmp(content, "two") == 0, "content of the selected item");
    zrk_util_xml_release(content);
  }
  zrk_util_xml_release(items);
  zrk_util_xml_close(doc);
}

static void configuration_query(void) {
  FILE *f = fopen("consumer_config.xml", "wb");
  char *value = NULL;
  int length = 0;
  expect(f != NULL, "configuration file written");
  if (f == NULL) return;
  fputs(
      "<crypto_config>\n<params>\n<item name=\"abc_b64\" enabled=\"1\" content_type=\"b64\">\n"
      "QUJD\n</item>\n</params>\n</crypto_config>\n",
      f);
  fclose(f);
  expect(ZRK_UTIL_xml_crypto_param_is_exists("consumer_config.xml", "abc_b64") == 1,
         "parameter exists");
  value = ZRK_UTIL_xml_crypto_param_get_content("consumer_config.xml", "abc_b64", &length);
  expect(value != NULL && length == 3 && strcmp(value, "ABC") == 0, "parameter decoded");
  ZRK_UTIL_release_secret(value, (size_t)length);
}

int main(void) {
  hash_abc();
  container_round_trip();
  xpath_query();
  configuration_query();
  expect(strcmp(ZRK_UTIL_version(), ZRK_UTIL_VERSION_STRING) == 0, "library version = headers'");
  if (failures == 0) printf("installed zrk_util %s works\n", ZRK_UTIL_version());
  return failures == 0 ? 0 : 1;
}
