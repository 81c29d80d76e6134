// libcurl, opened at run time rather than linked: the loader would otherwise map it and its ~27
// libraries (TLS, IDN, HTTP/2, LDAP, Kerberos, ...) at every start, before main. The installer
// starts the load at the top of main on a thread of its own (LoadCurl), so that it is done by
// the time the first request is made; other programs load it on first use.
//
// Every libcurl function the programs call is listed once below; its pointer has the type of its
// declaration in curl's own header. In C++ curl.h defines curl_easy_setopt, curl_easy_getinfo and
// curl_share_setopt as macros that expand to the same call, so members of those names work as is.
//
// Curl() may be called from any thread: the first call loads the library ("libcurl.so.4", once
// per process, never closed) and runs curl_global_init before any function is handed out; a call
// while the load is under way waits for it. When the library cannot be opened or lacks a
// function, every member is a stand-in that fails (no handle, CURLE_FAILED_INIT, ...), and the
// reason goes once to the failure log set by SetCurlFailureLog.
#pragma once

#include <curl/curl.h>

#include <string>

#include "platform/library/on_demand_library.h"

#define KESTRIM_CURL_FUNCTIONS(X) \
  X(curl_easy_cleanup)            \
  X(curl_easy_getinfo)            \
  X(curl_easy_init)               \
  X(curl_easy_perform)            \
  X(curl_easy_reset)              \
  X(curl_easy_setopt)             \
  X(curl_free)                    \
  X(curl_global_init)             \
  X(curl_mime_addpart)            \
  X(curl_mime_data)               \
  X(curl_mime_filename)           \
  X(curl_mime_free)               \
  X(curl_mime_init)               \
  X(curl_mime_name)               \
  X(curl_mime_type)               \
  X(curl_multi_add_handle)        \
  X(curl_multi_cleanup)           \
  X(curl_multi_info_read)         \
  X(curl_multi_init)              \
  X(curl_multi_perform)           \
  X(curl_multi_poll)              \
  X(curl_multi_remove_handle)     \
  X(curl_share_cleanup)           \
  X(curl_share_init)              \
  X(curl_share_setopt)            \
  X(curl_slist_append)            \
  X(curl_slist_free_all)          \
  X(curl_url)                     \
  X(curl_url_cleanup)             \
  X(curl_url_get)                 \
  X(curl_url_set)

namespace kits::curl {

KESTRIM_LIBRARY_TABLE(CurlApi, KESTRIM_CURL_FUNCTIONS)

// The functions, loaded and initialised; stand-ins that fail when libcurl cannot be used.
const CurlApi& Curl();

// Why libcurl cannot be used; "" when it can. Loads it and tells the log like Curl().
std::string CurlFailure();

// Told the reason once, on the thread of the first Curl() or CurlFailure() call after a failed
// load (not by the preload: the program's log is open by the first request). Set before main;
// `log` must be safe to call from any thread.
void SetCurlFailureLog(void (*log)(const std::string& reason));

// Opens libcurl now, so that the first Curl() need not wait (the installer calls it on a
// thread of its own at the top of main, platform::LoadAhead); tells no log.
void LoadCurl();

// For tests: the library to open instead of "libcurl.so.4" (call before anything loads
// libcurl), and whether a load was made (or tried) in this process.
void SetCurlLibraryForTest(const char* name);
bool CurlLoadTriedForTest();

}  // namespace kits::curl
