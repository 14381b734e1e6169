/*
 * sha512.cpp - the SHA-512 context (init, update, final), file hashing and
 * the choice of compression backend.
 */
#if defined(_MSC_VER) && !defined(_CRT_SECURE_NO_WARNINGS)
#define _CRT_SECURE_NO_WARNINGS /* fopen and getenv are used as the C library defines them */
#endif

#include "sha512.h"
#include "sha512_internal.h"
#include "digest_blocks.h"
#include "platform.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace
{

// SHA-512 ends each message with a 128-bit length, so 112 is where the last 16 bytes of a 128-byte
// block begin.
constexpr size_t kLengthOffset = 112; /* where the 16-byte bit length starts in the last block */

/* FIPS 180-4 section 5.3.5. */
constexpr uint64_t kInitialState[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

/* 0 until first use; racing threads compute the same value. */
std::atomic<int> s_backend{0};

// Any non-empty value other than "0" in the environment variable forces the portable code, even on
// a CPU with AVX2. An unset, empty or "0" value falls through to the CPU check.
int choose_backend()
{
    const char *force = std::getenv(SHA512_PORTABLE_ENV);
    if (force && force[0] != '\0' && std::strcmp(force, "0") != 0) return SHA512_BACKEND_PORTABLE;
    if (sha512_avx2_available()) return SHA512_BACKEND_AVX2;
    return SHA512_BACKEND_PORTABLE;
}

// Caches the choice in s_backend, where 0 means not chosen yet. Relaxed ordering is enough because
// the stored int is read on its own and guards no other data.
int current_backend()
{
    int b = s_backend.load(std::memory_order_relaxed);
    if (b == 0) {
        b = choose_backend();
        s_backend.store(b, std::memory_order_relaxed);
    }
    return b;
}

// The backend is read again on every call, so a reselect or force takes effect from the next
// compressed block, even partway through a message.
void compress(uint64_t state[8], const uint8_t *blocks, size_t count)
{
    if (current_backend() == SHA512_BACKEND_AVX2)
        sha512_compress_avx2(state, blocks, count);
    else
        sha512_compress_portable(state, blocks, count);
}

// Writes the last byte first and shifts right eight bits each step, so 0x0102030405060708 is
// stored as the bytes 01 02 03 04 05 06 07 08.
void store_be64(uint8_t *p, uint64_t v)
{
    for (int i = 7; i >= 0; --i, v >>= 8)
        p[i] = static_cast<uint8_t>(v);
}

} // namespace

extern "C" {

int sha512_backend(void)
{
    return current_backend();
}

void sha512_backend_reselect(void)
{
    s_backend.store(choose_backend(), std::memory_order_relaxed);
}

// Returns 0 and keeps the current choice for any value it does not know, and for AVX2 on a CPU
// without it.
int sha512_backend_force(int backend)
{
    const bool runs = backend == SHA512_BACKEND_PORTABLE ||
                      (backend == SHA512_BACKEND_AVX2 && sha512_avx2_available());
    if (!runs) return 0;
    s_backend.store(backend, std::memory_order_relaxed);
    return 1;
}

void sha512_init(sha512_ctx *ctx)
{
    std::memcpy(ctx->state, kInitialState, sizeof ctx->state);
    ctx->bit_count = 0;
    ctx->buffer_len = 0;
}

void sha512_update(sha512_ctx *ctx, const void *data, size_t len)
{
    digest_blocks::feed<SHA512_BLOCK_BYTES>(
        ctx, data, len, [](auto *state, const uint8_t *b, size_t n) { compress(state, b, n); });
}

void sha512_final(sha512_ctx *ctx, uint8_t out[SHA512_DIGEST_BYTES])
{
    const uint64_t bits = ctx->bit_count;
    size_t n = static_cast<size_t>(ctx->buffer_len);
    // buffer_len must be below the block size here, so the 0x80 marker always has a byte free.
    ctx->buffer[n++] = 0x80;
    // With 111 bytes buffered, the marker makes n 112 and the length still fits after it. With 112
    // buffered, n becomes 113, so this block is zero-filled and compressed, and the length goes
    // into a fresh block.
    if (n > kLengthOffset) {
        std::memset(ctx->buffer + n, 0, SHA512_BLOCK_BYTES - n);
        compress(ctx->state, ctx->buffer, 1);
        n = 0;
    }
    /* The high 64 bits of the length are 0. */
    std::memset(ctx->buffer + n, 0, SHA512_BLOCK_BYTES - 8 - n);
    // The low 64 bits of the length fill the block's last 8 bytes, big-endian.
    store_be64(ctx->buffer + SHA512_BLOCK_BYTES - 8, bits);
    compress(ctx->state, ctx->buffer, 1);

    for (int i = 0; i < 8; ++i)
        store_be64(out + 8 * i, ctx->state[i]);
    // Wipes the whole context, state included, so it must go through sha512_init again before it
    // is reused.
    std::memset(ctx, 0, sizeof *ctx);
}

int sha512_file(const char *path, uint8_t out[SHA512_DIGEST_BYTES])
{
    return digest_blocks::hash_file<sha512_ctx>(path, out, sha512_init, sha512_update,
                                                sha512_final);
}

} // extern "C"
