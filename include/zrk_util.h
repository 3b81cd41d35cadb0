/*
 * zrk_util: the public C API of the security utility library.
 *
 * Including this header declares every ZRK_UTIL_ function and type: the protected container and
 * its file and passphrase operations, the crypto-configuration queries, the PELAR block cipher,
 * SHA-2, HMAC and PBKDF2, the kernel entropy source and the Hash DRBG, Base64 and the helpers,
 * and the library's version.
 * The XML library has its own header, util_xml.h.
 *
 * Threads: any function may run in many threads at once, within what each module's header states
 * in its own Threads line.
 */
#ifndef ZRK_UTIL_H
#define ZRK_UTIL_H

#include "zrk_util_defs.h"
#include "zrk_util_version.h"
#include "zrk_util_misc.h"
#include "zrk_util_base64.h"
#include "zrk_util_pelar.h"
#include "zrk_util_sha2.h"
#include "zrk_util_hmac_sha2.h"
#include "zrk_util_pbkdf2.h"
#include "zrk_util_system_rng.h"
#include "zrk_util_hdrbg.h"
#include "zrk_util_file.h"
#include "zrk_util_general.h"

#endif
