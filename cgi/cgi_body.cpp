/*
 * cgi_body.cpp - request-body intake: the whole body into one heap buffer,
 * or streamed to a callback in chunks through one fixed buffer.
 *
 * The body is the spooled file named by POST_BODY_FILE when it can be
 * opened, else standard input with CONTENT_LENGTH bytes. The spooled file
 * is read whole and CONTENT_LENGTH is then not looked at. A chunked body
 * that the server streams on without a length (Apache httpd does) is read
 * from standard input to its end.
 */
#include "tv_cgi.h"

#include "platform.h"

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>

namespace
{

constexpr size_t kChunkSize = 65536;
/* How far the web server may write ahead of the program into its pipe. */
constexpr size_t kReadAhead = 1048576;

/* Bytes of the body taken from standard input so far. */
int64_t s_stdin_taken = 0;

size_t read_stdin(void *buf, size_t n)
{
    const size_t got = fread(buf, 1, n, stdin);
    s_stdin_taken += static_cast<int64_t>(got);
    return got;
}

plat_file_ptr open_spooled()
{
    const char *name = getenv("POST_BODY_FILE");
    if (!name || !*name) return nullptr;
    return plat_file_ptr(fopen(name, "rb"));
}

/* The body's length on standard input, at most cap (32 bits unless a
 * caller allocates nothing by it, so no allocation goes beyond 2 GiB); cap
 * itself for a body without a length, read until the input ends; 0 when
 * there is none. Switches standard input to untranslated mode when there
 * is a body. */
int64_t stdin_length(int64_t cap = INT32_MAX)
{
    const int64_t n = cgi_body_unsized() ? cap : std::min(cgi_content_length(), cap);
    if (n <= 0) return 0;
    plat_stdin_binary();
    return n;
}

/* Size of the spooled file as the runtime reports it in 32 bits; -1 for a
 * file of 2 GiB or more, whose size cannot be learned that way. */
long spooled_size(FILE *f)
{
    if (fseek(f, 0, SEEK_END) != 0) return -1;
    const long size = ftell(f);
    if (size < 0 || size > INT32_MAX || fseek(f, 0, SEEK_SET) != 0) return -1;
    return size;
}

/* size bytes from f into a new buffer with a NUL after what arrived. */
char *read_all(FILE *f, size_t size, uint64_t *out_len)
{
    plat_heap_ptr<char> buf(static_cast<char *>(malloc(size + 1)));
    if (!buf) return nullptr;
    const size_t n = f == stdin ? read_stdin(buf.get(), size) : fread(buf.get(), 1, size, f);
    buf.get()[n] = '\0';
    if (out_len) *out_len = n;
    return buf.release();
}

/* At most cap bytes from f, to its end, into a buffer that grows as they
 * arrive, with a NUL after them. */
char *read_to_end(FILE *f, size_t cap, uint64_t *out_len)
{
    size_t size = 0, room = std::min<size_t>(kChunkSize, cap);
    plat_heap_ptr<char> buf(static_cast<char *>(malloc(room + 1)));
    if (!buf) return nullptr;
    while (size < cap) {
        if (size == room) {
            room = std::min(room * 2, cap);
            char *grown = static_cast<char *>(realloc(buf.get(), room + 1));
            if (!grown) return nullptr;
            buf.release();
            buf.reset(grown);
        }
        const size_t got = f == stdin ? read_stdin(buf.get() + size, room - size)
                                      : fread(buf.get() + size, 1, room - size, f);
        size += got;
        if (got == 0) break;
    }
    buf.get()[size] = '\0';
    if (out_len) *out_len = size;
    return buf.release();
}

} // namespace

int cgi_body_unsized(void)
{
    const char *length = getenv("CONTENT_LENGTH");
    if (length && *length) return 0;
    const char *coding = getenv("HTTP_TRANSFER_ENCODING");
    if (!coding) return 0;
    /* "chunked" is the last coding of any body sent without a length. */
    constexpr char kChunked[] = "chunked";
    for (const char *p = coding; *p; ++p) {
        size_t i = 0;
        while (kChunked[i] && (p[i] | 0x20) == kChunked[i])
            ++i;
        if (!kChunked[i]) return 1;
    }
    return 0;
}

int64_t cgi_content_length(void)
{
    const char *v = getenv("CONTENT_LENGTH");
    if (!v) return 0;
    const long long n = strtoll(v, nullptr, 10);
    return n > 0 ? static_cast<int64_t>(n) : 0;
}

char *cgi_read_post(uint64_t *out_len)
{
    if (out_len) *out_len = 0;
    if (plat_file_ptr f = open_spooled()) {
        const long size = spooled_size(f.get());
        if (size < 0) return nullptr;
        return read_all(f.get(), static_cast<size_t>(size), out_len);
    }
    if (cgi_body_unsized()) {
        stdin_length();
        return read_to_end(stdin, CGI_READ_POST_UNSIZED_MAX + 1, out_len);
    }
    const int64_t length = stdin_length();
    if (length <= 0) return nullptr;
    return read_all(stdin, static_cast<size_t>(length), out_len);
}

int cgi_stream_post(cgi_body_cb callback, void *ctx, uint64_t *out_total)
{
    if (out_total) *out_total = 0;
    if (!callback) return -1;

    /* A spooled file is read to its end whatever its size; standard input
     * only for the announced length, or to its end when there is none. */
    plat_file_ptr spooled = open_spooled();
    int64_t remaining = 0;
    if (!spooled) {
        /* Nothing is allocated by length here: a blob of more than 2 GiB
         * streams whole. */
        remaining = stdin_length(INT64_MAX);
        if (remaining <= 0) return 0;
    }
    FILE *in = spooled ? spooled.get() : stdin;
    if (!spooled) plat_pipe_reserve(0, kReadAhead);

    plat_heap_ptr<unsigned char> chunk(static_cast<unsigned char *>(malloc(kChunkSize)));
    if (!chunk) return -1;

    uint64_t total = 0;
    int rc = 0;
    while (true) {
        const size_t want =
            spooled ? kChunkSize : std::min(kChunkSize, static_cast<size_t>(remaining));
        if (want == 0) break;
        const size_t got =
            spooled ? fread(chunk.get(), 1, want, in) : read_stdin(chunk.get(), want);
        if (got == 0) {
            rc = ferror(in) ? -1 : 0;
            break;
        }
        if (callback(ctx, chunk.get(), got) != 0) {
            rc = -1;
            break;
        }
        total += got;
        if (spooled) {
            if (got < want) break; /* end of file */
        } else {
            /* A short read goes on: the next read meets the end of input. */
            remaining -= static_cast<int64_t>(got);
        }
    }
    if (out_total) *out_total = total;
    return rc;
}

void cgi_drain_body(void)
{
    const char *spooled = getenv("POST_BODY_FILE");
    if (spooled && *spooled) return;
    const bool unsized = cgi_body_unsized() != 0;
    int64_t left = unsized ? INT64_MAX : cgi_content_length() - s_stdin_taken;
    if (left <= 0) return;
    plat_stdin_binary();
    unsigned char buf[16384];
    while (left > 0) {
        const size_t got =
            read_stdin(buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
        if (got == 0) break;
        left -= static_cast<int64_t>(got);
    }
}
