# Build settings. The two provider hosts are compiled in; nothing at run time can redirect them.
option(VOSTEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(VOSTEL_FUZZ "Build libFuzzer targets (needs clang)" OFF)
option(VOSTEL_SANDBOX "Configure for the local provider: sandbox host names and the sandbox CA" ON)

if(VOSTEL_SANDBOX)
  set(_webmail "webmail.vostel.test")
  set(_mail "mail.vostel.test")
  set(_ca "/run/vostel-sandbox/ca.pem")
else()
  set(_webmail "webmail.vostel.example")
  set(_mail "mail.vostel.example")
  set(_ca "")
endif()
set(VOSTEL_WEBMAIL_HOST "${_webmail}" CACHE STRING "The provider's webmail host (admission requests)")
set(VOSTEL_MAIL_HOST "${_mail}" CACHE STRING "The provider's IMAP/SMTP host")
set(VOSTEL_EXTRA_CA_FILE "${_ca}" CACHE STRING "Extra trusted CA (PEM) for sandbox builds; empty trusts only the system store")

if(VOSTEL_FUZZ)
  # Coverage for every library; the fuzz targets add the libFuzzer driver themselves. Address and
  # undefined-behaviour checks, less clang 14's function-type check: it cannot compile coroutine
  # frames ("cannot represent a difference across sections"); every other UBSan check can.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=function)
endif()

if(VOSTEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
