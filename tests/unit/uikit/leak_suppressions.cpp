// The font stack keeps process-wide caches that it never frees (fontconfig's configuration
// and patterns, loaded by Pango on a thread of its own), so the leak checker skips them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
