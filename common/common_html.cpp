/*
 * common_html.cpp - the frame of the pages for people (the status pages):
 * one head and style, one navigation, one escape for text and one for
 * values carried in links. Everything from the store, the log or the
 * request passes through oci_html_text or oci_html_url_part.
 */
#include "oci_common.h"
#include "v2_healthz.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void oci_html_begin(const char *title)
{
    fputs("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
          "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
          "<title>",
          stdout);
    oci_html_text(title);
    fputs("</title><style>"
          ":root{color-scheme:light dark;--bg:#fff;--fg:#111;--mu:#666;--ac:#2a6fdb}"
          "@media(prefers-color-scheme:dark){:root{--bg:#111;--fg:#eee;--mu:#999;--ac:#7ab7ff}}"
          "body{background:var(--bg);color:var(--fg);font-family:system-ui,sans-serif;"
          "margin:0 auto;padding:1em;max-width:60em}"
          "table{border-collapse:collapse;width:100%}td,th{text-align:left;padding:.2em .4em;"
          "border-bottom:1px solid var(--mu);overflow-wrap:anywhere}"
          ".bar{height:.8em;background:var(--mu);border-radius:.4em;overflow:hidden}"
          ".bar span{display:block;height:100%;background:var(--ac)}"
          "nav a{margin-right:1em}a{color:var(--ac)}code{font-size:.85em}"
          "</style></head>\n<body>\n<nav><a href=\"/status\">Overview</a>"
          "<a href=\"/status/repositories\">Repositories</a>"
          "<a href=\"/status/uploads\">Uploads</a></nav>\n<h1>",
          stdout);
    oci_html_text(title);
    fputs("</h1>\n", stdout);
}

void oci_html_end(void)
{
    fputs("</body></html>\n", stdout);
}

void oci_html_text(const char *text)
{
    health_html_escape(stdout, text ? text : "");
}

/* Anything outside the unreserved set is percent-encoded, so a name
 * cannot break out of the URL it is carried in. */
void oci_html_url_part(const char *text)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text ? text : ""); *p;
         ++p) {
        unsigned char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~')
            fputc(c, stdout);
        else
            printf("%%%02X", c);
    }
}

int oci_html_wants_json(void)
{
    const char *fmt = cgi_query("format");
    if (fmt && (strcmp(fmt, "json") == 0 || strcmp(fmt, "JSON") == 0)) return 1;
    const char *accept = cgi_env("HTTP_ACCEPT", "");
    return strstr(accept, "application/json") && !strstr(accept, "text/html");
}

int oci_html_page_size(void)
{
    constexpr long kDefault = 20, kMax = 100;
    const char *n = cgi_query("n");
    if (!n || !*n) return kDefault;
    char *end = nullptr;
    const long v = strtol(n, &end, 10);
    if (*end || v < 1) return kDefault;
    return static_cast<int>(v > kMax ? kMax : v);
}

void oci_html_headers(int status, const char *reason, int json)
{
    cgi_header_status(status, reason);
    if (json)
        cgi_header_json();
    else
        cgi_header_html();
    cgi_header_extra("Cache-Control: no-store");
    cgi_headers_end();
}
