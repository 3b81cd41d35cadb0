/* Prints a parameter of a crypto-configuration file: its enabled flag and its value, decoded
 * and decrypted according to its content type.
 *
 *   crypto_config_query <xml_file> <param_name>
 *
 * Exit status 0 when the parameter was found and has a value, 1 otherwise. A value holding
 * bytes that are not printable is shown as hex. */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include "zrk_util.h"

static int printable(const char *value, int length) {
  for (int i = 0; i < length; ++i)
    if (!isprint((unsigned char)value[i]) && value[i] != '\n') return 0;
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <xml_file> <param_name>\n", argv[0]);
    return 1;
  }
  char *xml_file = argv[1];
  const char *param_name = argv[2];
  if (!ZRK_UTIL_xml_crypto_param_is_exists(xml_file, param_name)) {
    printf("%s: no such parameter\n", param_name);
    return 1;
  }
  int length = 0;
  char *value = ZRK_UTIL_xml_crypto_param_get_content(xml_file, param_name, &length);
  printf("%s (enabled %d): ", param_name, ZRK_UTIL_xml_crypto_param_enabled(xml_file, param_name));
  if (value == NULL) {
    printf("no value\n");
    return 1;
  }
  if (printable(value, length)) {
    printf("%s\n", value);
  } else {
    for (int i = 0; i < length; ++i) printf("%02x", (unsigned char)value[i]);
    printf("\n");
  }
  /* The value may be a key: wiped before it is released. */
  ZRK_UTIL_release_secret(value, (size_t)length);
  return 0;
}
