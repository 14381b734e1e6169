/*
 * digest_blocks.h - what SHA-256 and SHA-512 do alike: a message fed
 * through whole blocks with one partial block held between calls, and a
 * file hashed in fixed chunks. Only the digest module includes this.
 */
#ifndef REGISTRY_DIGEST_BLOCKS_H
#define REGISTRY_DIGEST_BLOCKS_H

#include "platform.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace digest_blocks
{

/* Adds len bytes to a context of Block-byte blocks: tops up the partial
 * block first; whole blocks after it are compressed straight from the
 * caller's memory (one backend call for all of them) and only the tail is
 * copied. The digest is the same as copying byte by byte. */
template <size_t Block, class Ctx, class Compress>
void feed(Ctx *ctx, const void *data, size_t len, Compress compress)
{
    if (len == 0) return;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    ctx->bit_count += static_cast<uint64_t>(len) * 8;

    if (ctx->buffer_len > 0) {
        size_t take = Block - static_cast<size_t>(ctx->buffer_len);
        if (take > len) take = len;
        std::memcpy(ctx->buffer + ctx->buffer_len, p, take);
        ctx->buffer_len += take;
        p += take;
        len -= take;
        if (ctx->buffer_len < Block) return;
        compress(ctx->state, ctx->buffer, 1);
        ctx->buffer_len = 0;
    }
    const size_t whole = len / Block;
    if (whole > 0) {
        compress(ctx->state, p, whole);
        p += whole * Block;
        len -= whole * Block;
    }
    if (len > 0) {
        std::memcpy(ctx->buffer, p, len);
        ctx->buffer_len = len;
    }
}

/* Hashes the file at path into out with a context's init, update and
 * final; 0, or -1 when it cannot be opened or read. A fixed chunk on the
 * stack: memory use does not grow with the file. */
template <class Ctx, class Init, class Update, class Final>
int hash_file(const char *path, uint8_t *out, Init init, Update update, Final final)
{
    plat_file_ptr f(std::fopen(path, "rb"));
    if (!f) return -1;
    uint8_t chunk[65536];
    Ctx ctx;
    init(&ctx);
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f.get())) > 0)
        update(&ctx, chunk, got);
    const bool failed = std::ferror(f.get()) != 0;
    f.reset();
    if (failed) return -1;
    final(&ctx, out);
    return 0;
}

} // namespace digest_blocks

#endif
