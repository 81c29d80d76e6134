#include "tests/e2e/root_run/person_environment.h"

#include <algorithm>
#include <set>

namespace root_run {

namespace {

// pkexec's list of the caller's variables it keeps (besides SHELL, which must be a listed shell,
// and DISPLAY and XAUTHORITY, which the installer carries itself).
constexpr const char* kPkexecKeeps[] = {"LANG",        "LINGUAS",   "LANGUAGE",    "LC_COLLATE", "LC_CTYPE",
                                        "LC_MESSAGES", "LC_MONETARY", "LC_NUMERIC", "LC_TIME",    "LC_ALL",
                                        "TERM",        "COLORTERM"};
// sudo's default policy: kept as they are, and kept when they hold no "/" or "%" (TZ has a check
// of its own: no "..", no absolute path outside the zone files).
constexpr const char* kSudoKeeps[] = {"COLORS", "DISPLAY", "HOSTNAME", "KRB5CCNAME", "LS_COLORS", "PS1",
                                      "PS2", "TZ", "XAUTHORITY", "XAUTHORIZATION", "XDG_CURRENT_DESKTOP"};
constexpr const char* kSudoChecks[] = {"COLORTERM", "LANG", "LANGUAGE", "LINGUAS", "TERM"};

bool Listed(const std::string& name, const auto& list) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

std::string ValueOf(const std::string& variable) {
  const std::size_t equals = variable.find('=');
  return equals == std::string::npos ? "" : variable.substr(equals + 1);
}

}  // namespace

std::string NameOf(const std::string& variable) { return variable.substr(0, variable.find('=')); }

const std::vector<std::string>& PersonsWholeEnvironment() {
  static const std::vector<std::string> env = {
      // The locale and the terminal, which pkexec and sudo keep: values that pass their checks,
      // each a real setting that changes what a program prints, sorts or parses.
      "LANGUAGE=tr:ar:zh_TW", "LINGUAS=tr ar", "LC_CTYPE=tr_TR.UTF-8", "LC_NUMERIC=de_DE.UTF-8",
      "LC_TIME=fa_IR.UTF-8", "LC_COLLATE=tr_TR.UTF-8", "LC_MONETARY=ar_SA.UTF-8", "LC_MESSAGES=zh_TW.UTF-8",
      "LC_PAPER=en_US.UTF-8", "LC_NAME=ar_SA.UTF-8", "LC_ADDRESS=ar_SA.UTF-8", "LC_TELEPHONE=ar_SA.UTF-8",
      "LC_MEASUREMENT=en_US.UTF-8", "LC_IDENTIFICATION=ar_SA.UTF-8", "TERM=dumb", "COLORTERM=truecolor",
      // Kept by sudo: a clock 14:59 ahead of the world's, and the prompt and colours of a shell.
      "TZ=XYZ-14:59", "KRB5CCNAME=FILE:/root/krb5cc", "XDG_CURRENT_DESKTOP=../../root", "HOSTNAME=localhost",
      "PS1=$(touch /root/ps1)", "PS2=$(touch /root/ps2)", "LS_COLORS=*=01;31", "COLORS=/etc/shadow",
      "XAUTHORIZATION=/etc/shadow",
      // The session's folders and desktop.
      "XDG_CONFIG_HOME=/etc", "XDG_DATA_HOME=/var/lib/KestrimData", "XDG_CACHE_HOME=/root", "XDG_STATE_HOME=/root",
      "XDG_DATA_DIRS=/root:/etc", "XDG_CONFIG_DIRS=/root", "XDG_MENU_PREFIX=../../", "XDG_SESSION_TYPE=x11",
      "XDG_SESSION_DESKTOP=../../root", "XDG_SESSION_CLASS=greeter", "XDG_SESSION_ID=../1", "XDG_SEAT=seat0",
      "XDG_VTNR=-1", "XDG_DESKTOP_DIR=/usr/local/share/applications", "DESKTOP_SESSION=/root",
      // The toolkits' modules, themes and back ends.
      "GTK_MODULES=/root/evil", "GTK_PATH=/root", "GTK_THEME=/root/theme", "GTK_IM_MODULE=/root/im",
      "GTK_EXE_PREFIX=/root", "GTK_DATA_PREFIX=/root", "GTK_DEBUG=all", "GTK_RC_FILES=/etc/shadow",
      "GTK2_RC_FILES=/etc/shadow", "GDK_BACKEND=broadway", "GDK_SCALE=777", "GDK_DPI_SCALE=-1",
      "GDK_PIXBUF_MODULE_FILE=/root/loaders.cache", "GDK_PIXBUF_MODULEDIR=/root", "GDK_DEBUG=all",
      "GIO_MODULE_DIR=/root", "GIO_EXTRA_MODULES=/root", "GIO_USE_VFS=/root", "GIO_USE_VOLUME_MONITOR=/root",
      "GIO_LAUNCHED_DESKTOP_FILE=/etc/shadow", "GIO_LAUNCHED_DESKTOP_FILE_PID=1", "GSETTINGS_BACKEND=/root",
      "GSETTINGS_SCHEMA_DIR=/root", "G_MESSAGES_DEBUG=all", "G_DEBUG=fatal-warnings", "QT_PLUGIN_PATH=/root",
      "XMODIFIERS=@im=/root", "XCURSOR_PATH=/root", "BROWSER=/root/browser",
      // The loader, the C library and the libraries root links.
      "LD_PRELOAD=/root/evil.so", "LD_LIBRARY_PATH=/root", "LD_AUDIT=/root/audit.so", "LD_DEBUG=statistics",
      "GCONV_PATH=/root", "NLSPATH=/root/%N", "LOCPATH=/root", "MALLOC_CHECK_=3", "MALLOC_PERTURB_=165",
      "MALLOC_ARENA_MAX=1", "GLIBC_TUNABLES=glibc.malloc.check=3:glibc.malloc.perturb=165",
      "OPENSSL_CONF=/etc/shadow", "OPENSSL_MODULES=/root", "OPENSSL_ENGINES=/root", "SSLKEYLOGFILE=/tmp/keys",
      "SSL_CERT_FILE=/etc/shadow", "SSL_CERT_DIR=/root", "CURL_CA_BUNDLE=/etc/shadow", "CURL_HOME=/root",
      "TMPDIR=/etc", "TMP=/etc", "TEMP=/etc", "HOSTALIASES=/etc/shadow", "RESOLV_HOST_CONF=/etc/shadow",
      "LOCALDOMAIN=evil.example", "RES_OPTIONS=ndots:15 attempts:5", "KRB5_CONFIG=/etc/shadow",
      "KRB5_KTNAME=/etc/shadow", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/root/bus", "TERMINFO=/root",
      // Proxies: a host that takes nothing.
      "http_proxy=http://127.0.0.1:1", "https_proxy=http://127.0.0.1:1", "HTTP_PROXY=http://127.0.0.1:1",
      "HTTPS_PROXY=http://127.0.0.1:1", "all_proxy=socks5://127.0.0.1:1", "ALL_PROXY=socks5://127.0.0.1:1",
      "ftp_proxy=http://127.0.0.1:1", "no_proxy=nothing.example", "NO_PROXY=nothing.example",
      // What a script (a Setup.exe that is a shell, Python or Perl script) would run or read.
      "PYTHONPATH=/root", "PYTHONSTARTUP=/etc/shadow", "PYTHONHOME=/root", "PERL5LIB=/root", "PERL5OPT=-d",
      "PERLLIB=/root", "RUBYLIB=/root", "NODE_OPTIONS=--require=/root/x.js", "BASH_ENV=/root/env.sh",
      "ENV=/root/env.sh", "IFS=/", "SHELLOPTS=xtrace", "PS4=$(touch /root/ps4)", "CDPATH=/root",
      "POSIXLY_CORRECT=1",
  };
  return env;
}

std::vector<std::string> KeptByPkexec(const std::vector<std::string>& env) {
  std::vector<std::string> kept;
  for (const std::string& variable : env) {
    if (Listed(NameOf(variable), kPkexecKeeps)) kept.push_back(variable);
  }
  return kept;
}

std::vector<std::string> KeptBySudo(const std::vector<std::string>& env) {
  std::vector<std::string> kept;
  for (const std::string& variable : env) {
    const std::string name = NameOf(variable);
    const std::string value = ValueOf(variable);
    const bool checked_passes = value.find_first_of("/%") == std::string::npos;
    if (Listed(name, kSudoKeeps) || ((Listed(name, kSudoChecks) || name.rfind("LC_", 0) == 0) && checked_passes)) {
      kept.push_back(variable);
    }
  }
  return kept;
}

std::vector<std::string> WithMissing(std::vector<std::string> env, const std::vector<std::string>& more) {
  std::set<std::string> names;
  for (const std::string& variable : env) names.insert(NameOf(variable));
  for (const std::string& variable : more) {
    if (names.insert(NameOf(variable)).second) env.push_back(variable);
  }
  return env;
}

}  // namespace root_run
