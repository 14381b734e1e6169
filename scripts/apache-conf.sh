#!/usr/bin/env bash
# Lays out a directory for Apache httpd to serve the registry from, as an
# ordinary user (its own server root, pid file and port; the system's
# configuration is never read):
#   SERVE_DIR/cgi/                the programs; their working directory holds
#                                 config.json and the default storage root
#   SERVE_DIR/www/                an empty document root
#   SERVE_DIR/run/                httpd's runtime files (the CGI socket)
#   SERVE_DIR/apache.conf         the configuration, which includes
#   SERVE_DIR/apache-routes.conf  the hardening and the routes (from the
#                                 build, as the Windows sample has them)
# Usage: apache-conf.sh SERVE_DIR PORT PROGRAM_DIR
# PROGRAM_DIR is the build's endpoints/ folder: the programs its
# programs.txt names, and apache-routes.conf. Run it with
#   apache2 -D FOREGROUND -f SERVE_DIR/apache.conf
# Environment:
#   REGISTRY_X_SENDFILE=0  whole blobs go through the programs' standard
#                          output; by default (1) httpd sends them itself
#                          (mod_xsendfile, package libapache2-mod-xsendfile)
#   REGISTRY_LISTEN=ADDR   address to listen on (default 127.0.0.1)
#   APACHE_MODULES=DIR     httpd's modules (default /usr/lib/apache2/modules)
#   APACHE_RUN_USER=NAME   started as root, httpd runs the programs as this
#                          user (default www-data), who then owns SERVE_DIR/cgi
#                          (the storage root) and must reach it
# HTTPS is served through lighttpd (scripts/lighttpd-conf.sh) or a proxy in
# front.
set -euo pipefail
serve_dir=$1 port=$2 programs=$3
here=$(cd "$(dirname "$0")" && pwd)
modules=${APACHE_MODULES:-/usr/lib/apache2/modules}
if [ -n "${REGISTRY_TLS_CERT:-}${REGISTRY_TLS_SELF_SIGNED:-}" ]; then
    echo "apache-conf: HTTPS is configured for lighttpd only (scripts/lighttpd-conf.sh)" >&2
    exit 1
fi
mkdir -p "$serve_dir/cgi" "$serve_dir/www" "$serve_dir/run"
serve_dir=$(cd "$serve_dir" && pwd)
for f in programs.txt apache-routes.conf; do
    [ -f "$programs/$f" ] || { echo "apache-conf: $programs/$f is missing (build first)" >&2; exit 1; }
done
while read -r p; do
    [ -f "$programs/$p" ] || { echo "apache-conf: $programs/$p is missing" >&2; exit 1; }
    # A running request keeps the old file; the new one replaces it whole.
    cp "$programs/$p" "$serve_dir/cgi/$p.new"
    mv -f "$serve_dir/cgi/$p.new" "$serve_dir/cgi/$p"
done < "$programs/programs.txt"
cp "$programs/apache-routes.conf" "$serve_dir/apache-routes.conf"
listen=${REGISTRY_LISTEN:-127.0.0.1}
case $listen in
    127.*|::1|localhost) ;;
    *) echo "apache-conf: warning: plain HTTP on $listen; clients refuse it beyond loopback" \
            "and passwords travel readably" >&2 ;;
esac
fill() { sed -e "s#@SERVE_DIR@#$serve_dir#g" -e "s#@PORT@#$port#g" -e "s#@LISTEN@#$listen#g" \
             -e "s#@MODULES@#$modules#g" "$@"; }
fill "$here/apache.conf.in" > "$serve_dir/apache.conf"
if [ "$(id -u)" -eq 0 ]; then
    # httpd refuses to run programs as root: they run as an ordinary user,
    # who owns what they write.
    user=${APACHE_RUN_USER:-www-data}
    group=$(id -gn "$user")
    chown -R "$user:$group" "$serve_dir/cgi" "$serve_dir/run"
    setpriv --reuid="$user" --regid="$group" --clear-groups -- test -w "$serve_dir/cgi" || {
        echo "apache-conf: $user cannot write $serve_dir/cgi (a folder above it is closed)" >&2
        exit 1
    }
    printf '\nUser %s\nGroup %s\n' "$user" "$group" >> "$serve_dir/apache.conf"
fi
if [ "${REGISTRY_X_SENDFILE:-1}" = 1 ]; then
    [ -f "$modules/mod_xsendfile.so" ] || {
        echo "apache-conf: $modules/mod_xsendfile.so is missing: install libapache2-mod-xsendfile" \
             "or set REGISTRY_X_SENDFILE=0" >&2
        exit 1
    }
    # httpd sends only files under the storage root the programs use.
    blobs=$(python3 "$here/blobs-dir.py" "$serve_dir/cgi")
    fill -e "s#@BLOBS_DIR@#$blobs#g" "$here/apache-x-sendfile.conf.in" >> "$serve_dir/apache.conf"
fi
echo "$serve_dir/apache.conf"
