# The registry's programs and the URLs that reach them: the one list that
# the build (endpoints/), the install rules, the lighttpd routes, the
# Windows samples for IIS and Apache httpd and the bundles are made from.
# A new program or route is added here and nowhere else.

# Each program: NAME SOURCE (in endpoints/).
set(REGISTRY_PROGRAM_TABLE
  healthz:healthz.cpp
  status:status.cpp
  status_browse:status_browse.cpp
  metrics:metrics.cpp
  token:token.cpp
  v2_base:base.cpp
  v2_catalog:catalog.cpp
  v2_tags:tags.cpp
  v2_manifests:manifests.cpp
  v2_blobs:blobs.cpp
  v2_uploads:uploads.cpp
  v2_referrers:referrers.cpp)

# The routes, most specific first. A route: a short name (the IIS rule's),
# the program, the pattern of the request path (without the query string,
# as Apache httpd matches it), and the PATH_INFO the program gets ($1: the
# first group). The other servers' forms are derived from it below.
set(REGISTRY_ROUTES "")
function(registry_route name program pattern path_info)
  set(REGISTRY_ROUTES ${REGISTRY_ROUTES} "${name}|${program}|${pattern}|${path_info}" PARENT_SCOPE)
endfunction()
registry_route("base" v2_base [=[^/v2/?$]=] /v2/)
registry_route("catalog" v2_catalog [=[^/v2/_catalog/?$]=] /v2/_catalog)
registry_route("tags" v2_tags [=[^(/v2/.+/tags/list/?)$]=] $1)
registry_route("manifests" v2_manifests [=[^(/v2/.+/manifests/[^/]*)$]=] $1)
registry_route("uploads" v2_uploads [=[^(/v2/.+/blobs/uploads(/[^/]*)?)$]=] $1)
registry_route("blobs" v2_blobs [=[^(/v2/.+/blobs/[^/]*)$]=] $1)
registry_route("referrers" v2_referrers [=[^(/v2/.+/referrers/[^/]*)$]=] $1)
registry_route("other v2 paths" v2_base [=[^(/v2/.*)$]=] $1)
registry_route("token" token [=[^/token/?$]=] /token)
registry_route("status browser" status_browse [=[^(/status/repositories(/.+)?)$]=] $1)
registry_route("status" status [=[^/status/?$]=] /status)
registry_route("status uploads" status [=[^(/status/uploads/?)$]=] $1)
registry_route("metrics" metrics [=[^/metrics/?$]=] /metrics)
registry_route("health" healthz [=[^/healthz$]=] "")

set(REGISTRY_PROGRAMS "")
foreach(entry ${REGISTRY_PROGRAM_TABLE})
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 program)
  list(APPEND REGISTRY_PROGRAMS ${program})
endforeach()
# The access-log counters name a request by the route its logged path
# matches: the same table as a C include (name, pattern).
set(route_table "")
foreach(route ${REGISTRY_ROUTES})
  string(REPLACE "|" ";" parts "${route}")
  list(GET parts 0 name)
  list(GET parts 1 program)
  list(GET parts 2 pattern)
  if(NOT program IN_LIST REGISTRY_PROGRAMS)
    message(FATAL_ERROR "cmake/RegistryPrograms.cmake: a route names ${program}, no program")
  endif()
  string(REPLACE "\\" "\\\\" pattern "${pattern}")
  string(REPLACE "\"" "\\\"" pattern "${pattern}")
  string(APPEND route_table "{\"${name}\", \"${pattern}\"},\n")
endforeach()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/registry_routes.inc CONTENT "${route_table}" @ONLY)

# registry_route_forms(<route> <prefix>) sets <prefix>_name, _program,
# _pattern, _path_info, and the route as each server writes it:
#   _lighttpd_pattern, _lighttpd_target: lighttpd matches the path with its
#     query string, so no part of a pattern may reach past a "?" and the
#     query is carried over as the last group;
#   _apache_target: the program's file under /_registry/, its name ending in
#     @APACHE_EXE@ (nothing on Linux, .exe on Windows);
#   _iis_pattern, _iis_target: IIS matches the path without its leading "/"
#     and names groups {R:n}.
function(registry_route_forms route prefix)
  string(REPLACE "|" ";" parts "${route}")
  list(GET parts 0 name)
  list(GET parts 1 program)
  list(GET parts 2 pattern)
  list(LENGTH parts count)
  set(path_info "")
  if(count GREATER 3)
    list(GET parts 3 path_info)
  endif()
  string(REGEX MATCHALL "\\(" groups "${pattern}")
  list(LENGTH groups group_count)
  math(EXPR query_group "${group_count} + 1")
  string(REGEX REPLACE "\\$$" "" lighttpd "${pattern}")
  string(REPLACE ".+" "[^?]+" lighttpd "${lighttpd}")
  string(REPLACE "[^/]*" "[^/?]*" lighttpd "${lighttpd}")
  string(REGEX REPLACE "^\\^\\(/" "^(" iis "${pattern}")
  string(REGEX REPLACE "^\\^/" "^" iis "${iis}")
  string(REGEX REPLACE "\\$([0-9])" "/{R:\\1}" iis_info "${path_info}")
  set(${prefix}_name "${name}" PARENT_SCOPE)
  set(${prefix}_program "${program}" PARENT_SCOPE)
  set(${prefix}_pattern "${pattern}" PARENT_SCOPE)
  set(${prefix}_path_info "${path_info}" PARENT_SCOPE)
  set(${prefix}_lighttpd_pattern "${lighttpd}(\\?.*)?$" PARENT_SCOPE)
  set(${prefix}_lighttpd_target "/_registry/${program}${path_info}$${query_group}" PARENT_SCOPE)
  set(${prefix}_apache_target "/_registry/${program}@APACHE_EXE@${path_info}" PARENT_SCOPE)
  set(${prefix}_iis_pattern "${iis}" PARENT_SCOPE)
  set(${prefix}_iis_target "registry/${program}.exe${iis_info}" PARENT_SCOPE)
endfunction()

# text followed by spaces up to column width (at least one): the rules line
# up as the hand-written ones did.
function(registry_pad text width out)
  string(LENGTH "${text}" len)
  math(EXPR pad "${width} - ${len}")
  if(pad LESS 1)
    set(pad 1)
  endif()
  string(REPEAT " " ${pad} spaces)
  set(${out} "${text}${spaces}" PARENT_SCOPE)
endfunction()

# The generated files, from the templates in deploy/:
#   endpoints/programs.txt           the program names, one a line (for
#                                    scripts/lighttpd-conf.sh and the
#                                    Windows bundle)
#   endpoints/lighttpd-routes.conf  the hardening and the routes,
#                                    included by the configuration
#                                    lighttpd-conf.sh writes and by the
#                                    installed snippet
#   endpoints/apache-routes.conf    the same for Apache httpd, included by
#                                    the configuration apache-conf.sh
#                                    writes; the Windows sample carries
#                                    its text with the programs' .exe
#   deploy/windows/web.config, deploy/windows/httpd-registry.conf
set(lighttpd_routes "")
set(apache_rules "")
set(iis_rules "")
foreach(route ${REGISTRY_ROUTES})
  registry_route_forms("${route}" r)
  # lighttpd reaches the health probe through its alias, query and all.
  if(NOT r_program STREQUAL "healthz")
    registry_pad("  \"${r_lighttpd_pattern}\"" 51 line)
    string(APPEND lighttpd_routes "${line}=> \"${r_lighttpd_target}\",\n")
  endif()
  registry_pad("RewriteRule \"${r_pattern}\"" 53 line)
  string(APPEND apache_rules "${line}\"${r_apache_target}\" [PT,L]\n")
  string(APPEND iis_rules
         "        <rule name=\"registry: ${r_name}\" stopProcessing=\"true\">\n"
         "          <match url=\"${r_iis_pattern}\" />\n"
         "          <action type=\"Rewrite\" url=\"${r_iis_target}\" />\n"
         "        </rule>\n")
endforeach()
string(REGEX REPLACE "\n$" "" LIGHTTPD_ROUTES "${lighttpd_routes}")
string(REGEX REPLACE "\n$" "" apache_rules "${apache_rules}")
string(REGEX REPLACE "\n$" "" IIS_RULES "${iis_rules}")
list(JOIN REGISTRY_PROGRAMS "\n" programs_text)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/endpoints/programs.txt CONTENT "${programs_text}\n")
configure_file(${PROJECT_SOURCE_DIR}/deploy/lighttpd-routes.conf.in
               ${PROJECT_BINARY_DIR}/endpoints/lighttpd-routes.conf @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/deploy/windows/web.config.in
               ${PROJECT_BINARY_DIR}/deploy/windows/web.config @ONLY)
string(REPLACE "@APACHE_EXE@" "" APACHE_RULES "${apache_rules}")
configure_file(${PROJECT_SOURCE_DIR}/deploy/apache-routes.conf.in
               ${PROJECT_BINARY_DIR}/endpoints/apache-routes.conf @ONLY)
string(REPLACE "@APACHE_EXE@" ".exe" APACHE_RULES "${apache_rules}")
file(READ ${PROJECT_SOURCE_DIR}/deploy/apache-routes.conf.in apache_routes)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                                       ${PROJECT_SOURCE_DIR}/deploy/apache-routes.conf.in)
string(CONFIGURE "${apache_routes}" APACHE_ROUTES @ONLY)
string(REGEX REPLACE "\n$" "" APACHE_ROUTES "${APACHE_ROUTES}")
configure_file(${PROJECT_SOURCE_DIR}/deploy/windows/httpd-registry.conf.in
               ${PROJECT_BINARY_DIR}/deploy/windows/httpd-registry.conf @ONLY)
