// The font stack keeps process-wide caches that it never frees (fontconfig's configuration
// and patterns), and Pango loads fonts on a GLib thread whose locks the thread checker cannot
// see inside these uninstrumented libraries; the sanitizers skip both.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

extern "C" const char* __tsan_default_suppressions() {
  return "race:libfontconfig.so\nrace:libpango-1.0.so\nrace:libpangoft2-1.0.so\nrace:libglib-2.0.so\n"
         "race:libharfbuzz.so\nrace:libcairo.so\n";
}
