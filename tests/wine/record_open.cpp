// Stands in for the system's handler of http, https, mailto and tel addresses in
// the Wine suite's prefixes: appends the address it was given, one per line, to
// the file named by KESTRO_RECORD_OPEN, and opens nothing.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* path = std::getenv("KESTRO_RECORD_OPEN");
  if (!path || argc < 2) return 2;
  std::FILE* f = std::fopen(path, "ab");
  if (!f) return 1;
  std::fprintf(f, "%s\n", argv[1]);
  std::fclose(f);
  return 0;
}
