# Shared by the tool's benchmark and soak scripts (sourced from the source tree's root).

# The release build of the tool, built first; its path in $tool.
build_release_tool() {
  cmake --preset release >/dev/null
  cmake --build --preset release --target util_pelar_encrypt_encode_file >/dev/null
  tool=$PWD/build/release/tools/util_pelar_encrypt_encode_file
}

# A size with a K, M or G suffix (KiB, MiB, GiB) in bytes.
bytes_of() {
  local n=${1%[KMG]}
  case "$1" in
    *K) echo $((n * 1024)) ;; *M) echo $((n * 1024 * 1024)) ;; *G) echo $((n * 1024 * 1024 * 1024)) ;;
    *) echo "$1" ;;
  esac
}
