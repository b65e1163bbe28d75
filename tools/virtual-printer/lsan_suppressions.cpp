// Sanitizer builds only: fontconfig and Pango keep their font caches for the
// life of the process and never free them; LeakSanitizer would report those.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libpango\n"
         "leak:libharfbuzz.so\n";
}
