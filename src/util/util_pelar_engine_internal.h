// The cipher module's engine choice (util_pelar.cpp), for the modules that size their work by the
// cipher's speed and for the tests.
#ifndef ZRK_UTIL_PELAR_ENGINE_INTERNAL_H
#define ZRK_UTIL_PELAR_ENGINE_INTERNAL_H

// The table engine, the constant-time AVX2 engine (counter mode bit-sliced) and the GFNI engine
// (counter mode on AVX-512 and GFNI, key schedules on the AVX2 engine).
enum class PelarEngine { table, bitsliced, gfni };

// The engine in use: the fastest the processor runs, decided once, unless a test chose one.
PelarEngine zrk_util_pelar_engine() noexcept;
// True when the key schedules and counter mode run on a constant-time engine.
bool zrk_util_pelar_simd_engine_selected() noexcept;
// TEST ONLY: every entry point uses `engine` from now on; false, and no change, where the
// processor lacks it. zrk_util_pelar_test_automatic_engine() restores the processor's choice.
bool zrk_util_pelar_test_use_engine(PelarEngine engine) noexcept;
void zrk_util_pelar_test_automatic_engine() noexcept;

#endif
