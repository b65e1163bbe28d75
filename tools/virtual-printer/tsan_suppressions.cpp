// ThreadSanitizer builds only. Pango matches fonts on a thread of its own and
// hands the result back through GLib's locks, which wait on futexes that
// ThreadSanitizer cannot see; so it reports fontconfig's memory, read by the
// thread that asked, as a race with Pango's thread. Neither side is ours: the
// fonts are set up once before any render thread starts, and every picture is
// drawn under one lock. The patterns name the two libraries of those accesses.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
  return "race:libfontconfig.so\n"
         "race:libglib-2.0.so\n";
}
